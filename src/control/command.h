#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

// The command socket: a UNIX datagram socket on which local processes send
// one-line text commands and receive one text datagram in reply.

// The directory of the daemon's socket and of the utility's reply sockets.
#define ZUVD_RUN_DIR "/run/zuvd"
#define ZUVD_COMMAND_SOCKET ZUVD_RUN_DIR "/ZUVD"
// A link to the socket in /tmp, made by the daemon and the utility.
#define ZUVD_COMMAND_LINK "/tmp/ZUVD"

// Bytes of one reply formatted into the caller's buffer.
#define COMMAND_REPLY_SIZE 1500

// Creates and binds the socket and installs the SIGINT/SIGTERM handler;
// returns the descriptor. Exits the process when the socket cannot be made.
int Command_Initialize();
// Closes the socket and removes its path (the /tmp link stays).
void CloseCommand();
// The main loop's callback: answers every datagram that is waiting, and
// leaves those after one that asked for a stop (`stopAsked` answers true)
// unread. A preset trigger whose outcome the preset thread has yet to give
// is answered later, by Command_SendDueReplies, so the loop is not held;
// the replies to the client's later requests wait behind it, so that each
// client reads its replies in the order it asked. So do those behind a
// reply that the client's queue refused, until it takes it.
void CommandProc(const std::function<bool()>& stopAsked = {});
// Main loop, each pass: sends the replies that waited for an outcome, once
// it is known (the outcome wakes the loop) or at the end of their wait, and
// those behind them; offers again those a client's socket refused, and
// drops a client that has gone or has long taken nothing.
void Command_SendDueReplies();
// At a stop: sends every waiting reply now, with what is known of its
// outcome, waiting a bounded time for the clients' sockets to take them.
void Command_SendWaitingReplies();
// Milliseconds until the first waiting reply goes without its outcome, or
// until refused replies are looked at again; INT64_MAX when none waits.
int64_t Command_UntilReplyDueMS();
// Readable once a client whose queue was full has read, or gone (-1 when
// there is nothing to watch): the main loop watches it and calls
// Command_TakeReplyWakes, and its pass's Command_SendDueReplies sends what
// that client can take now.
int Command_ReplyWakeDescriptor();
void Command_TakeReplyWakes();

// Runs one request. The reply goes into response (COMMAND_REPLY_SIZE bytes)
// and null is returned, or an allocated reply is returned that the caller
// frees with free().
char* ProcessCommand(char* command, char* response);
// The same for a request taken by its length, NULs and all (a datagram);
// the reply, whatever its length.
std::string ProcessCommand(const std::string& command);

// The SIGINT and SIGTERM handler: passes the signal to the main loop.
void exit_handler(int signal);
// The work of a SIGINT, SIGTERM or SIGHUP, run on the main loop.
void HandleExitSignal(int signal);

// When the socket was created: the daemon's start for the uptime command.
extern time_t zuvdStartTime;

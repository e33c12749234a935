#pragma once

#include <string>
#include <vector>

// What one run of the command-line utility does, chosen from its arguments.
struct ZUVAction {
    enum class Kind {
        Nothing,      // no argument: only the client socket is set up
        Send,         // one command-socket request, its reply printed
        Version,      // the version banner
        Usage,        // the usage text, asked for
        Misused,      // an unknown option, a word left over or a wrong number of arguments: what is
                      // wrong, then the usage text, as a failure
        PostCommand,  // a command posted to the local web interface
        ListDisplays, // frame-buffer devices and display connectors
        Refused,      // a mistake in the arguments, told without asking the daemon
    };
    Kind kind = Kind::Nothing;
    // Send: the datagram, possibly empty (the daemon then sends no reply).
    std::string request;
    // PostCommand: the command name and its arguments.
    std::string command;
    std::vector<std::string> args;
    // ListDisplays: with each connector's modes and the card's formats.
    bool details = false;
    // Refused: what is wrong, and what would be right.
    std::string refusal;
    // Misused: each mistake in the arguments ("unknown option -x").
    std::vector<std::string> mistakes;
};

// Longest request the utility sends; longer ones are cut.
constexpr size_t ZUV_MAX_REQUEST = 8191;

// The action for the arguments after the program path: one option, by its
// whole word, followed by the arguments it takes. Every word is checked:
// an unknown option, a second option or a word the option does not take
// makes the run Misused, whatever comes before or after it.
ZUVAction ParseZUVArguments(const std::vector<std::string>& args);

// The usage text with the program path in it.
std::string ZUVUsage(const std::string& program);

// The body posted for a command: {"command":...,"args":[...]}, compact, the
// keys in that order.
std::string CommandPostBody(const std::string& command, const std::vector<std::string>& args);

// Whether the daemon's reply to a request says it failed: its second field
// (the success flag of most replies) is 0, or the daemon did not know the
// request. The status line, whose second field is the player's status, and
// "Not playing" (a stop with nothing to stop) are no failures.
bool ReplyReportsFailure(const std::string& request, const std::string& reply);

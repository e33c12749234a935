#pragma once

#include <string>

struct termios;

// The daemon's serial-port helpers, used by the serial and USB outputs and
// by the smart-receiver listeners. They keep no state and may be called
// from any thread; all port calls go through serialPortIO().

// Opens path (a full device path such as "/dev/ttyUSB0", looked up below
// the system root) non-blocking and raw, at baud with the character format
// mode: data bits "5" to "8", parity "N", "O" or "E", stop bits "1" or "2"
// ("8N1"). output: written (read-write) rather than only read. Puts the
// port's UART pin into its serial function first. The descriptor, or -1
// (errno tells why when the open itself failed).
int SerialOpen(const std::string& path, int baud, const std::string& mode, bool output);

// The termios speed constant for baud: the standard ones for 9600, 19200,
// 57600, 115200, 230400 and 1000000, the 38400 one for everything else
// (SerialOpen then sets any other rate exactly).
int SerialGetBaudRate(int baud);

// Puts tty attributes into raw mode (no echo, no line editing, no output
// processing, VMIN and VTIME 0) with the character format mode, as
// SerialOpen applies them.
void SerialMakeRaw(struct termios& tty, const std::string& mode);

// Holds a break on the line for the given time; returns 0. Blocks the
// calling thread for that time.
int SerialSendBreak(int fd, int microseconds);

// Clears the RTS modem line; 0, or -1 (logged).
int SerialResetRTS(int fd);

// Discards unsent output and closes; -1 for a negative descriptor.
int SerialClose(int fd);

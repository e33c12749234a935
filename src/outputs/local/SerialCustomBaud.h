#pragma once

// Exact line speeds through termios2 (BOTHER). Kept apart from the rest of
// the serial code because <asm/termbits.h>, which defines termios2, clashes
// with <termios.h>.

enum class CustomBaudResult { Set, ReadFailed, WriteFailed };

// Sets both speeds of the open port to exactly baud; errno tells why not.
CustomBaudResult SerialSetCustomBaud(int fd, int baud);

#pragma once

// A self-pipe for signals whose work cannot run in signal context: the
// handler only writes the signal number, and the main loop reads it and does
// the work on its own thread.
class SignalPipe {
public:
    // Creates the pipe (close-on-exec, non-blocking) once; false on failure.
    static bool Init();
    // The read end for the main loop, -1 before Init.
    static int ReadFD() noexcept;
    // Async-signal-safe: writes the signal number; a full pipe drops it.
    static void Notify(int signal) noexcept;
    // The next pending signal number, or -1 when none is waiting.
    static int Take() noexcept;
    static void Close() noexcept;
};

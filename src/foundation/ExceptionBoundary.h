#pragma once

#include <exception>
#include <string>
#include <type_traits>

#include "log.h"

// Where an exception must stop: a thread body, a main-loop or library
// callback, a request handler, a command run. CatchAndLog runs the work
// and catches whatever it throws, logs it at error level on the facility as
// "<context>: <what>\n" ("<context>: unknown exception\n" for anything that
// is not a std::exception), with the caller's file and line, and returns
// false so the caller can answer an error. True when the work returned.
//
// The context is a text or a callable that makes one; a callable runs only
// when something was thrown, so a hot path formats nothing. When what is
// given it receives the exception's text (empty for an unknown exception).
//
// The caller's file and line come from the compilers' call-site builtins
// (std::source_location is not available to every compiler the project uses).
template <typename Context, typename Work>
bool CatchAndLog(ZUVLoggerInstance& facility, Context&& context, Work&& work, std::string* what = nullptr,
                 const char* file = __builtin_FILE(), int line = __builtin_LINE());

// ----------------------------------------------------------------------------

void LogCaughtException(ZUVLoggerInstance& facility, const char* file, int line, const std::string& context,
                        const char* what) noexcept;

template <typename Context>
void LogCaughtException(ZUVLoggerInstance& facility, const char* file, int line, Context& context, const char* what,
                        std::string* whatOut) noexcept {
    try {
        if (whatOut) {
            *whatOut = what ? what : "";
        }
        if constexpr (std::is_invocable_v<Context&>) {
            LogCaughtException(facility, file, line, std::string(context()), what);
        } else {
            LogCaughtException(facility, file, line, std::string(context), what);
        }
    } catch (...) {
        // Nothing more can be said without memory; the work is still refused.
    }
}

template <typename Context, typename Work>
bool CatchAndLog(ZUVLoggerInstance& facility, Context&& context, Work&& work, std::string* what, const char* file,
                 int line) {
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        LogCaughtException(facility, file, line, context, e.what(), what);
    } catch (...) {
        LogCaughtException(facility, file, line, context, nullptr, what);
    }
    return false;
}

#include "ExceptionBoundary.h"

void LogCaughtException(ZUVLoggerInstance& facility, const char* file, int line, const std::string& context,
                        const char* what) noexcept {
    try {
        _LogWrite(file, line, LOG_ERR, facility, context + ": " + (what ? what : "unknown exception") + "\n");
    } catch (...) {
        // Out of memory while logging: the caller still answers an error.
    }
}

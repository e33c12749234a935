#include "ExceptionBoundary.h"

#include "common.h"

void LogCaughtException(ZUVLoggerInstance& facility, const char* file, int line, const std::string& context,
                        const char* what) noexcept {
    try {
        // Both often carry a name from a request; the logger keeps it inside the line.
        _LogWrite(file, line, LOG_ERR, facility,
                  LogExcerpt(context) + ": " + (what ? LogExcerpt(what) : "unknown exception") + "\n");
    } catch (...) {
        // Out of memory while logging: the caller still answers an error.
    }
}

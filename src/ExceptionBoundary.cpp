#include "ExceptionBoundary.h"

void LogCaughtException(ZUVLoggerInstance& facility, const std::source_location& where, const std::string& context,
                        const char* what) noexcept {
    try {
        _LogWrite(where.file_name(), (int)where.line(), LOG_ERR, facility,
                  context + ": " + (what ? what : "unknown exception") + "\n");
    } catch (...) {
        // Out of memory while logging: the caller still answers an error.
    }
}

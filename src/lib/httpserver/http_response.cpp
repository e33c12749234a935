#include "http_response.h"

namespace httpserver {

const std::string& http_response::get_content() const noexcept {
    static const std::string empty;
    return empty;
}

} // namespace httpserver

#pragma once

#include <string>

namespace Json {
class Value;
}

namespace zuvtest {

// Writes a cape image through tests/fixtures/make_cape_image.py, which
// follows the documented image format and shares no code with the reader.
// The description's keys are listed in that script. True when it ran.
bool WriteCapeImage(const std::string& path, const Json::Value& description);

} // namespace zuvtest

#include "support/CapeImage.h"

#include <unistd.h>

#include <json/value.h>
#include <json/writer.h>

#include "support/TestSupport.h"

namespace zuvtest {

bool WriteCapeImage(const std::string& path, const Json::Value& description) {
    const std::string desc = path + ".json";
    Json::StreamWriterBuilder builder;
    writeFile(desc, Json::writeString(builder, description));
    // Debian's interpreter: a version manager's shim in PATH costs a second a call.
    const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    int status = -1;
    CommandOutput(python + " '" + sourceDir() + "/tests/fixtures/make_cape_image.py' '" + path + "' '" + desc +
                      "' 2>&1",
                  &status);
    return status == 0;
}

} // namespace zuvtest

#include "support/TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zuvtest {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zuvtest-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

static std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

std::string sourceDir() { return envOr("ZUV_SOURCE_DIR", ZUV_TEST_SOURCE_DIR); }
std::string buildDir() { return envOr("ZUV_BUILD_DIR", ZUV_TEST_BUILD_DIR); }

} // namespace zuvtest

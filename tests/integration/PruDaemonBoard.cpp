#include "integration/PruDaemonBoard.h"

#include <cstdlib>
#include <filesystem>

#include <json/json.h>

#include "SystemRoot.h"
#include "support/CapeImage.h"

namespace zuvtest {

PruDaemonBoard::PruDaemonBoard(DaemonHarness& daemon) : m_daemon(daemon) {
    const char* oldTmp = getenv("TMPDIR");
    // Copied because the setenv below may invalidate the pointer from getenv.
    const std::string savedTmp = oldTmp ? oldTmp : "";
    setenv("TMPDIR", daemon.mediaDir().c_str(), 1);
    m_tree = std::make_unique<SystemRootTree>();
    m_scripts = std::make_unique<TempDir>();
    if (oldTmp) {
        setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    m_root = m_tree->path();
    // The explicit length keeps the trailing NUL: 26 characters plus one.
    m_tree->write("/proc/device-tree/model", std::string("TI AM335x BeagleBone Black\0", 27));
    // Tests derive frame addresses from this base and size, e.g. 0x8f000000 + 0x400000 - 0x15000
    // for serial.
    m_tree->write("/sys/class/uio/uio0/maps/map1/addr", "0x8f000000\n");
    m_tree->write("/sys/class/uio/uio0/maps/map1/size", "0x00400000\n");
    m_tree->makeDirectory("/tmp");
    m_tree->makeDevMem();
    SetSystemRoot("");
}

bool PruDaemonBoard::writeCape(const std::string& capeName, const std::string& pinoutName,
                               const std::string& pinoutText) const {
    Json::Value image;
    image["name"] = capeName;
    image["version"] = "1.0";
    image["serial"] = "SN-1";
    Json::Value record;
    record["type"] = 0;
    record["name"] = "tmp/strings/" + pinoutName + ".json";
    record["data"] = pinoutText;
    image["records"].append(record);
    std::filesystem::create_directories(m_daemon.mediaDir() + "/config");
    return WriteCapeImage(m_daemon.mediaDir() + "/config/cape-eeprom.bin", image);
}

void PruDaemonBoard::fakeScript(const std::string& relative, const std::string& program) const {
    const std::string path = scripts() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // printf reuses its format for each argument; exec makes python's exit status the script's.
    writeFile(path, "printf '%s\\n' \"$@\" > '" + m_root +
                        "/tmp/args'\n"
                        "exec python3 '" +
                        sourceDir() + "/tests/platform/pru/make_pru_elf.py' '" + m_root + "/tmp/" + program +
                        "' '{\"segments\": [{\"vaddr\": 0, \"words\": [1]}]}'\n");
}

} // namespace zuvtest

#include "CapeRoot.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <json/value.h>

#include "SystemRoot.h"
#include "settings.h"
#include "support/CapeImage.h"

namespace {

void makeFile(const std::string& path, const std::string& text = "") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    zuvtest::writeFile(path, text);
}

} // namespace

CapeRoot::CapeRoot(bool withBus) {
    m_root = m_dir.path() + "/root";
    m_media = m_dir.path() + "/media";
    std::filesystem::create_directories(m_media + "/config");
    std::filesystem::create_directories(m_dir.path() + "/scratch");
    std::filesystem::create_directories(m_root + "/opt/zuv-vendor");
    std::filesystem::create_directories(m_root + "/opt/zuv/capes/bbb/strings");
    std::filesystem::create_directories(m_root + "/opt/zuv/capes/pb/strings");
    std::filesystem::create_directories(m_root + "/boot");
    if (withBus) {
        for (const char* bus : { "i2c-1", "i2c-2" }) {
            makeFile(m_root + "/sys/bus/i2c/devices/" + bus + "/new_device");
            makeFile(m_root + "/sys/bus/i2c/devices/" + bus + "/delete_device");
        }
        for (const char* pin : { "P9_17", "P9_18", "P2_09", "P2_11" }) {
            makeFile(m_root + "/sys/devices/platform/ocp/ocp:" + pin + "_pinmux/state", "default\n");
        }
    }

    const std::string bin = m_dir.path() + "/bin";
    makeFile(bin + "/i2cdetect", "#!/bin/sh\n"
                                 "# i2cdetect -y -r BUS FIRST LAST, one address probed\n"
                                 "here=$(dirname \"$0\")\n"
                                 "echo \"$*\" >> \"$here/i2cdetect.log\"\n"
                                 "echo '     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f'\n"
                                 "if [ -e \"$here/answer-$3\" ]; then echo '50: 50'; else echo '50: --'; fi\n");
    chmod((bin + "/i2cdetect").c_str(), 0755);
    const char* path = getenv("PATH");
    m_oldPath = path ? path : "";
    setenv("PATH", (bin + ":" + m_oldPath).c_str(), 1);

    SetSystemRoot(m_root);
    setZUVMediaDir(m_media);
    SetSystemActions(&recorder);
}

CapeRoot::~CapeRoot() {
    SetSystemActions(nullptr);
    SetSystemRoot("");
    setZUVMediaDir("");
    setenv("PATH", m_oldPath.c_str(), 1);
}

void CapeRoot::answerOn(int bus) {
    zuvtest::writeFile(m_dir.path() + "/bin/answer-" + std::to_string(bus), "");
}

std::string CapeRoot::i2cdetectCalls() const {
    std::error_code ec;
    if (!std::filesystem::exists(m_dir.path() + "/bin/i2cdetect.log", ec)) {
        return "";
    }
    return zuvtest::readFile(m_dir.path() + "/bin/i2cdetect.log");
}

void CapeRoot::writeImage(const std::string& path, const Json::Value& description) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Whole or not at all, as the kernel shows an eeprom: a detector that
    // looks while the file is being written must not read half an image.
    const std::string part = path + ".part";
    if (!zuvtest::WriteCapeImage(part, description)) {
        throw std::runtime_error("could not write the cape image " + path);
    }
    std::filesystem::rename(part, path);
}

Json::Value CapeImageHeader(const std::string& name) {
    Json::Value image;
    image["name"] = name;
    image["version"] = "2.1";
    image["serial"] = "SN-0042";
    image["records"] = Json::Value(Json::arrayValue);
    return image;
}

void AddFileRecord(Json::Value& image, const std::string& name, const std::string& text, int type) {
    Json::Value r;
    r["type"] = type;
    r["name"] = name;
    r["data"] = text;
    image["records"].append(r);
}

void AddFileRecordFrom(Json::Value& image, const std::string& name, const std::string& path, int type) {
    Json::Value r;
    r["type"] = type;
    r["name"] = name;
    r["file"] = path;
    image["records"].append(r);
}

void AddKeyValue(Json::Value& image, const std::string& key, const std::string& value) {
    Json::Value r;
    r["type"] = 97;
    r["key"] = key;
    r["value"] = value;
    image["records"].append(r);
}

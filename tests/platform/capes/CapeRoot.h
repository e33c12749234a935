#pragma once

#include <string>

#include "SystemActions.h"
#include "support/TestSupport.h"

namespace Json {
class Value;
}

// A machine for cape detection laid out in a temporary directory: the system
// root (I2C bus control files, pin multiplexers, boot configuration, the
// installed cape data, the vendor image path), a media directory, and an
// i2cdetect stand-in first in PATH that answers "50" on the buses the test
// names and "--" on the others. Cape processing acts on a recorder.
class CapeRoot {
public:
    // withBus: the cape bus's control files exist (a full run waits 15 s
    // for them otherwise).
    explicit CapeRoot(bool withBus = true);
    ~CapeRoot();
    CapeRoot(const CapeRoot&) = delete;
    CapeRoot& operator=(const CapeRoot&) = delete;

    std::string root(const std::string& path = "") const { return m_root + path; }
    std::string media(const std::string& path = "") const { return m_media + path; }
    std::string scratch(const std::string& path = "") const { return m_dir.path() + "/scratch" + path; }

    // The EEPROM answers on that bus.
    void answerOn(int bus);
    // What the i2cdetect stand-in was asked, one call a line.
    std::string i2cdetectCalls() const;

    // Writes an image made from the description at the path (made absolute
    // under the root when it starts with "/opt" or "/sys").
    void writeImage(const std::string& path, const Json::Value& description) const;
    void vendorImage(const Json::Value& description) const {
        writeImage(root("/opt/zuv-vendor/cape-eeprom.bin"), description);
    }

    RecordingSystemActions recorder;

private:
    zuvtest::TempDir m_dir;
    std::string m_root;
    std::string m_media;
    std::string m_oldPath;
};

// The standard header of a test image, without records.
Json::Value CapeImageHeader(const std::string& name = "Test-Cape");
// Adds a plain file record (type 0) with the text.
void AddFileRecord(Json::Value& image, const std::string& name, const std::string& text, int type = 0);
// Adds a file record whose data is the file at path (archives).
void AddFileRecordFrom(Json::Value& image, const std::string& name, const std::string& path, int type);
void AddKeyValue(Json::Value& image, const std::string& key, const std::string& value);

// zuvcapedetect as the boot scripts run it, over the root, in mount and PID
// namespaces of its own: the mount namespace gives it the root's media
// directory through the installation's www directory, and in a PID
// namespace a restart would only end the namespace, never the machine the
// tests run on. Its exit status and all it printed.
struct CapeToolRun {
    int status = -1;
    std::string output;
};
CapeToolRun RunCapeTool(const CapeRoot& cape);
// Runs the shell text in such namespaces, with the tool's www and a private
// /tmp (the directory of the test's files bound back in): $TOOL runs the
// tool over the test's root, $OUT is a file for its output, and the text
// may list what the tool left in /tmp with `leftovers`. Its output, and its
// status in status.
std::string InCapeToolNamespace(const CapeRoot& cape, const std::string& script, int& status);

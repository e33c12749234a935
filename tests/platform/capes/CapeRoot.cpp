/*
 * Builds the temporary machine and points the process at it: the constructor fills the directory
 * tree, then redirects PATH, the system root, the media directory and the system actions, and the
 * destructor resets all four. These are process-wide and three of them go back to fixed empty
 * values, so only one such object should live at a time. Images start as JSON descriptions, which
 * writeImage turns into files under the tree. The two run functions then start the tool over that
 * tree through a shell command, in namespaces that keep its mounts from the host.
 */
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
    // In a call such as "i2cdetect -y -r 2 FIRST LAST", $3 is the bus, so the script looks for
    // answer-2 beside itself. It looks on every call, so answerOn() takes effect at any time after
    // construction.
    makeFile(bin + "/i2cdetect", "#!/bin/sh\n"
                                 "# i2cdetect -y -r BUS FIRST LAST, one address probed\n"
                                 "here=$(dirname \"$0\")\n"
                                 "echo \"$*\" >> \"$here/i2cdetect.log\"\n"
                                 "echo '     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f'\n"
                                 "if [ -e \"$here/answer-$3\" ]; then echo '50: 50'; else echo '50: --'; fi\n");
    chmod((bin + "/i2cdetect").c_str(), 0755);
    // getenv gives null for an unset variable, from which a std::string must not be built.
    const char* path = getenv("PATH");
    m_oldPath = path ? path : "";
    setenv("PATH", (bin + ":" + m_oldPath).c_str(), 1);

    SetSystemRoot(m_root);
    setZUVMediaDir(m_media);
    SetSystemActions(&recorder);
}

CapeRoot::~CapeRoot() {
    // The recorder is a member and dies after this body, so the pointer to it is withdrawn first.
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

// The path is used as it stands, so callers put it under the root themselves, as vendorImage does
// with root().
void CapeRoot::writeImage(const std::string& path, const Json::Value& description) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Whole or not at all, as the kernel shows an eeprom: a detector that
    // looks while the file is being written must not read half an image.
    const std::string part = path + ".part";
    // A failure throws before the rename, so an image already at the path stays as it was.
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
    // Set explicitly, so that an image without records still carries an empty array.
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

// Only the path is stored and nothing is read here, so the file must exist by the time the image
// is written.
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

namespace {

// The installation's www directory the tool is given: it names the root's
// media directory.
std::string toolWww(const CapeRoot& cape) {
    const std::string www = cape.scratch("/www");
    std::filesystem::create_directories(www);
    zuvtest::writeFile(www + "/media_root.txt", cape.media());
    return www;
}

} // namespace

CapeToolRun RunCapeTool(const CapeRoot& cape) {
    const std::string www = toolWww(cape);
    const std::string build = zuvtest::buildDir();
    // In the inner shell $1 is www, $2 the build and $3 the root; the word before them fills $0.
    // The paths stand in single quotes and so must not contain one. Through exec the tool replaces
    // the shell, and its exit status becomes that of the command; if the bind mount fails, the
    // tool does not run.
    CapeToolRun run;
    run.output =
        zuvtest::CommandOutput("unshare --mount --pid --fork --propagation private /bin/sh -c '"
                               "mount --bind \"$1\" \"$2/www\" && exec \"$2/src/zuvcapedetect\" --system-root \"$3\"' "
                               "zuvcapedetect '" +
                                   www + "' '" + build + "' '" + cape.root() + "' 2>&1",
                               &run.status);
    return run;
}

std::string InCapeToolNamespace(const CapeRoot& cape, const std::string& script, int& status) {
    const std::string www = toolWww(cape);
    // Descriptor 3 keeps the old /tmp reachable once the tmpfs covers it. With ROOT=/tmp/abc/root,
    // top becomes "abc" and the old abc is bound back at /tmp/abc, which also brings back $OUT and
    // this script, as they share the root's temporary directory. A BUILD under the same top finds
    // it present and is not bound twice. leftovers hides exactly those names; with none bound, its
    // pattern matches only empty lines, so every entry is listed.
    zuvtest::writeFile(cape.scratch("/script.sh"),
                       "set -u\n"
                       "exec 3</tmp\n"
                       "mount -t tmpfs -o mode=1777 tmpfs /tmp\n"
                       // The system root, and the build when the checkout lies
                       // below /tmp, stay where they were on the new /tmp.
                       "tops=\n"
                       "for dir in \"$ROOT\" \"$BUILD\"; do\n"
                       "    case \"$dir\" in /tmp/?*)\n"
                       "        top=${dir#/tmp/}; top=${top%%/*}\n"
                       "        if [ ! -d \"/tmp/$top\" ]; then\n"
                       "            mkdir -p \"/tmp/$top\"\n"
                       "            mount --no-canonicalize --rbind \"/proc/self/fd/3/$top\" \"/tmp/$top\"\n"
                       "        fi\n"
                       "        tops=\"$tops -e $top\" ;;\n"
                       "    esac\n"
                       "done\n"
                       "exec 3<&-\n"
                       "TOOL=\"$BUILD/src/zuvcapedetect --system-root $ROOT\"\n"
                       "leftovers() { ls -A /tmp | grep -vx ${tops:--e ''} | sed 's/^/left: /'; }\n" +
                           script);
    // $4 and $5 are the output file and the script. BUILD, ROOT and OUT are passed as environment
    // variables, which the script needs because set -u ends it on an unset name.
    return zuvtest::CommandOutput(
        "unshare --mount --pid --fork --mount-proc --propagation private /bin/sh -c '"
        "mount --bind \"$1\" \"$2/www\" && BUILD=\"$2\" ROOT=\"$3\" OUT=\"$4\" exec /bin/sh \"$5\"' "
        "zuvcapedetect '" +
            www + "' '" + zuvtest::buildDir() + "' '" + cape.root() + "' '" + cape.scratch("/out.txt") + "' '" +
            cape.scratch("/script.sh") + "' 2>&1",
        &status);
}

#include "CapeUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include <json/reader.h>
#include <json/value.h>

#include "BBBUtils.h"
#include "CapeProgram.h"
#include "SystemActions.h"
#include "SystemHandles.h"
#include "SystemRoot.h"
#include "common.h"
#include "settings.h"

CapeUtils CapeUtils::INSTANCE;

namespace {

const std::string PLATFORM_DIR_BBB = "bbb";
const std::string PLATFORM_DIR_PB = "pb";
const std::string CAPES_DIR = "/opt/zuv/capes";
const std::string VENDOR_IMAGE = "/opt/zuv-vendor/cape-eeprom.bin";
const std::string REBOOT_MARKER = "/.zuvcapereboot";
const std::string UENV = "/boot/uEnv.txt";

// Earlier string configurations ("type:subType") and the virtual cape
// image that replaces each.
const std::map<std::string, std::string> CONFIG_EEPROM_UPGRADE_MAP = {
    { "RPIWS281X:Ravel", "Ravel" },
    { "spixels:spixels", "spixels" },
    { "RPIWS281X:Ravel-Mix", "Ravel-Mix" },
    { "RPIWS281X:Ravel-Dual", "Ravel-Dual" },
    { "BBB48String:Pilvo", "Pilvo" },
    { "BBB48String:Pilvo-Sen", "Pilvo" },
    { "BBB48String:Pilvo-Tal", "Pilvo" },
    { "BBB48String:Pilvo-Wide", "Pilvo" },
    { "BBB48String:Pilvo-Wide-Sen", "Pilvo" },
    { "BBB48String:Pilvo-Wide-Tal", "Pilvo" },
    { "BBB48String:Drumo", "Drumo" },
    { "BBB48String:Drumo-Sen", "Drumo" },
    { "BBB48String:Drumo-Tal", "Drumo" },
    { "BBB48String:Ostra", "Ostra" },
    { "BBB48String:Kelso", "Kelso-Base" },
    { "BBB48String:Kelso-Sen", "Kelso-Base" },
    { "BBB48String:Kelso-Tal", "Kelso-Base" },
    { "BBB48String:Lumak", "Lumak-Base" },
    { "BBB48String:Lumira-A", "Lumak-Base" },
    { "BBB48String:Lumira-C", "Lumak-Base" },
    { "BBB48String:Lumira-F", "Lumak-Base" },
    { "BBB48String:Tessa", "Tessa" },
    { "BBB48String:Tessa-Wide", "Tessa" },
};

// Every message of a run goes to standard output, where the tool's caller
// (the boot scripts) collects it.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

std::string format(const char* fmt, long long value) {
    char buffer[256];
    snprintf(buffer, sizeof(buffer), fmt, value);
    return buffer;
}

// Text fields are padded with spaces or NUL bytes.
std::string trim(std::string text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\0' || isspace((unsigned char)text[end - 1]))) {
        --end;
    }
    size_t start = 0;
    while (start < end && isspace((unsigned char)text[start])) {
        ++start;
    }
    return text.substr(start, end - start);
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool isRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A name from a cape image or description that stays below the directory
// it is taken in: not empty, not absolute, no ".." part.
bool isConfinedName(const std::string& name) {
    return !name.empty() && name[0] != '/' && !HasParentDirectoryPart(name);
}

bool isInside(const std::string& path, const std::string& dir) {
    return !HasParentDirectoryPart(path) && path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

bool hasControlCharacters(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// Creates every missing directory of path with mode 0775. Existing parts
// must be directories (a symbolic link is not followed).
bool makeDirectories(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    size_t pos = 0;
    do {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (part.empty() || part == "/") {
            continue;
        }
        struct stat st;
        if (lstat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return false;
            }
            continue;
        }
        if (mkdir(part.c_str(), 0775) != 0 && errno != EEXIST) {
            return false;
        }
        chmod(part.c_str(), 0775); // the umask may have taken bits away
        SetFilePerms(part, true);
    } while (pos != std::string::npos);
    return true;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

// Removes the tree without following symbolic links.
void removeTree(const std::string& path) {
    nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool writeAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= (size_t)n;
    }
    return true;
}

// Copies source to target through a temporary file beside the target, so
// a reader never sees half a file and a link at the target is replaced,
// not followed. Missing parent directories are made (mode 0775).
bool copyFile(const std::string& source, const std::string& target) {
    FileDescriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) {
        say("Failed to open src %s - %s\n", source.c_str(), strerror(errno));
        return false;
    }
    makeDirectories(parentOf(target));
    std::string tmpName = parentOf(target) + "/.capecopy.XXXXXX";
    FileDescriptor out(mkostemp(tmpName.data(), O_CLOEXEC));
    if (!out.valid()) {
        say("Failed to open target %s - %s\n", target.c_str(), strerror(errno));
        return false;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(in.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || (n > 0 && !writeAll(out.get(), buffer, (size_t)n))) {
            say("Error copying file %s - %s\n", source.c_str(), strerror(errno));
            unlink(tmpName.c_str());
            return false;
        }
        if (n == 0) {
            break;
        }
    }
    fchmod(out.get(), 0664);
    if (!out.close() || rename(tmpName.c_str(), target.c_str()) != 0) {
        say("Error copying file %s - %s\n", source.c_str(), strerror(errno));
        unlink(tmpName.c_str());
        return false;
    }
    SetFilePerms(target);
    return true;
}

// Writes into a sysfs control file, which must exist already.
bool writeControlFile(const std::string& path, const std::string& text) {
    FileDescriptor fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    return fd.valid() && writeAll(fd.get(), text.data(), text.size());
}

std::string readWholeFile(const std::string& path) {
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd.valid()) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, (size_t)n);
    }
    return text;
}

// The unit's own JSON reader: quiet about a missing file, loud about a
// broken one. Kept apart from the foundation's reader, which logs both.
bool readJsonText(const std::string& what, const std::string& text, Json::Value& value) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool ok = false;
    try {
        ok = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    } catch (const std::exception& e) {
        errors = e.what();
    }
    if (!ok) {
        say("Failed to parse %s: %s\n", what.c_str(), errors.c_str());
        value = Json::Value();
    }
    return ok;
}

bool readJsonFile(const std::string& path, Json::Value& value) {
    if (!FileExists(path)) {
        return false;
    }
    return readJsonText(path, readWholeFile(path), value);
}

bool writeJsonFile(const std::string& path, const Json::Value& value) {
    return SaveJsonToFile(value, path, "\t");
}

// Non-throwing reads of untrusted JSON.
const Json::Value& member(const Json::Value& object, const char* key) {
    static const Json::Value none;
    if (!object.isObject()) {
        return none;
    }
    const Json::Value* found = object.find(key, key + strlen(key));
    return found ? *found : none;
}

std::string stringMember(const Json::Value& object, const char* key) {
    const Json::Value& v = member(object, key);
    return v.isString() ? v.asString() : std::string();
}

std::vector<std::string> stringsOf(const Json::Value& array) {
    std::vector<std::string> out;
    if (array.isArray()) {
        for (const auto& v : array) {
            if (v.isString()) {
                out.push_back(v.asString());
            }
        }
    }
    return out;
}

// A setting value as the settings file holds it; false for values that
// have no one-line text.
bool settingText(const Json::Value& value, std::string& text) {
    if (value.isString() || value.isNumeric() || value.isBool()) {
        text = value.asString();
        return true;
    }
    if (value.isNull()) {
        text.clear();
        return true;
    }
    return false;
}

bool isPocketBeagle() {
    return getBeagleBoneType() == 4;
}

std::string getPlatformCapeDir() {
    return isPocketBeagle() ? PLATFORM_DIR_PB : PLATFORM_DIR_BBB;
}

int ConfigurePin(const std::string& pin, const std::string& mode) {
    std::string path = SystemPath("/sys/devices/platform/ocp/ocp:" + pin + "_pinmux/state");
    return writeControlFile(path, mode + "\n") ? 1 : 0;
}

void ConfigureI2C1BusPins(bool enable) {
    const char* mode = enable ? "i2c" : "default";
    if (isPocketBeagle()) {
        ConfigurePin("P2_09", mode);
        ConfigurePin("P2_11", mode);
    } else {
        ConfigurePin("P9_17", mode);
        ConfigurePin("P9_18", mode);
    }
}

// Checks every 10 ms, up to count times, whether the path exists.
bool waitForPath(const std::string& path, int count) {
    for (int i = 0; i < count; ++i) {
        if (FileExists(path)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return FileExists(path);
}

// A decimal number field: leading white space and a sign allowed, trailing
// characters ignored, at least one digit required.
long long numberField(const std::string& text, const char* what) {
    size_t i = 0;
    while (i < text.size() && isspace((unsigned char)text[i])) {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    if (i >= text.size() || !isdigit((unsigned char)text[i])) {
        throw std::runtime_error(std::string("Invalid ") + what + " '" + trim(text) + "'");
    }
    errno = 0;
    long long value = strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > INT32_MAX || value < INT32_MIN) {
        throw std::runtime_error(std::string("Invalid ") + what + " '" + trim(text) + "'");
    }
    return value;
}

std::string readField(FILE* image, size_t count, const char* what) {
    std::string bytes(count, '\0');
    if (fread(bytes.data(), 1, count, image) != count) {
        throw std::runtime_error(std::string("Truncated image: no room for the ") + what);
    }
    return bytes;
}

long long readNumber(FILE* image, size_t count, const char* what) {
    return numberField(readField(image, count, what), what);
}

void skipBytes(FILE* image, long long length) {
    if (fseeko(image, (off_t)length, SEEK_CUR) != 0) {
        throw std::runtime_error("Truncated image: cannot skip a record");
    }
}

// Moves every entry of from into to; directories that exist in both are
// merged. A file never replaces a directory nor the other way round.
void mergeInto(const std::string& from, const std::string& to) {
    DirHandle dir(opendir(from.c_str()));
    if (!dir) {
        return;
    }
    while (dirent* e = readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string src = from + "/" + name;
        std::string dst = to + "/" + name;
        struct stat s, d;
        if (lstat(src.c_str(), &s) != 0) {
            continue;
        }
        bool exists = lstat(dst.c_str(), &d) == 0;
        if (S_ISDIR(s.st_mode) && exists && S_ISDIR(d.st_mode)) {
            mergeInto(src, dst);
        } else if (exists && (S_ISDIR(s.st_mode) != S_ISDIR(d.st_mode) || S_ISLNK(d.st_mode))) {
            say("Not replacing %s with an unpacked entry of another kind\n", dst.c_str());
        } else if (rename(src.c_str(), dst.c_str()) != 0) {
            say("Could not move %s into place - %s\n", dst.c_str(), strerror(errno));
        }
    }
}

// The first entry of the tree that is neither a directory nor a regular
// file (a link, a device, a pipe), or empty when there is none.
std::string findOddEntry(const std::string& dir) {
    DirHandle d(opendir(dir.c_str()));
    if (!d) {
        return "";
    }
    while (dirent* e = readdir(d.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            std::string odd = findOddEntry(path);
            if (!odd.empty()) {
                return odd;
            }
        } else if (!S_ISREG(st.st_mode)) {
            return path;
        }
    }
    return "";
}

bool isModuleName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (unsigned char c : name) {
        if (!isalnum(c) && c != '_' && c != '-') {
            return false;
        }
    }
    return name[0] != '-'; // never an option of modprobe
}

} // namespace

// ------------------------------------------------------------------ the run

CapeInfo::CapeInfo(bool ro) : readOnly(ro) {
    char dirTemplate[] = "/tmp/zuvcuXXXXXX";
    if (!mkdtemp(dirTemplate)) {
        say("Could not create a working directory: %s\n", strerror(errno));
        return;
    }
    tmpDir = dirTemplate;
    mkdir((tmpDir + "/tmp").c_str(), 0700);

    try {
        findCapeEEPROM();
    } catch (const std::exception& e) {
        say("Could not look for a cape: %s\n", e.what());
        eepromFile.clear();
    }
    if (!eepromFile.empty()) {
        try {
            parseEEPROM();
            processEEPROM();
        } catch (const std::exception& e) {
            corrupt = true;
            say("Corrupt EEPROM: %s\n", e.what());
        }
    }
    try {
        loadFiles();
    } catch (const std::exception& e) {
        say("Could not deliver the cape's files: %s\n", e.what());
    }
    removeTree(tmpDir);
}

bool CapeInfo::HasI2CDevice(int address, int onBus) {
    std::string addr = format("0x%llX", address);
    ProgramRun run = RunProgram({ "i2cdetect", "-y", "-r", std::to_string(onBus), addr, addr });
    return run.started && !run.output.empty() && run.output.find("--") == std::string::npos;
}

void CapeInfo::findCapeEEPROM() {
    const std::string mediaTmp = getZUVMediaDir("/tmp");
    // A machine without any I2C bus has no cape EEPROM: the daemon does not
    // hold up its output set-up waiting for one. The tool still waits, as
    // the bus driver may come up late at boot.
    const bool lookOnI2C = !readOnly || DirectoryExists(SystemPath("/sys/bus/i2c/devices"));
    if (lookOnI2C) {
        const std::string newDevice = SystemPath(format("/sys/bus/i2c/devices/i2c-%lld/new_device", bus));
        const bool haveBus0 = FileExists(SystemPath("/sys/bus/i2c/devices/i2c-0/new_device"));
        for (int sleeps = 0; sleeps < 1500 && !FileExists(newDevice); ++sleeps) {
            if (haveBus0 && sleeps >= 101) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!HasI2CDevice(0x50, 2)) {
            say("Did not find 0x50 on i2c2, trying i2c1.\n");
            ConfigureI2C1BusPins(true);
            if (HasI2CDevice(0x50, 1)) {
                bus = 1;
            } else {
                ConfigureI2C1BusPins(false);
            }
        }
        if (HasI2CDevice(0x50, bus)) {
            const std::string location = format("/sys/bus/i2c/devices/%lld-0050/eeprom", bus);
            const std::string eeprom = SystemPath(location);
            const std::string busDevice = SystemPath(format("/sys/bus/i2c/devices/i2c-%lld/new_device", bus));
            if (!FileExists(eeprom)) {
                writeControlFile(busDevice, "24c256 0x50");
                if (!waitForPath(eeprom, 1500)) {
                    writeControlFile(busDevice, "24c256 0x50");
                    if (!waitForPath(eeprom, 200)) {
                        say("Couldn't get eeprom\n");
                    }
                }
            }
            const std::string copy = mediaTmp + "/eeprom.bin";
            say("Copyng eeprom %s -> %s\n", location.c_str(), copy.c_str());
            unlink(copy.c_str());
            copyFile(eeprom, copy);
            eepromLocation = location;
            makeDirectories(mediaTmp);
            PutFileContents(mediaTmp + "/eeprom_location.txt", eepromLocation);
            eepromFile = copy;
            writeControlFile(SystemPath(format("/sys/bus/i2c/devices/i2c-%lld/delete_device", bus)), "0x50");
        } else {
            say("Did not find eeprom on i2c.\n");
        }
    }

    const std::string configImage = getZUVMediaDir("/config/cape-eeprom.bin");
    if (!isRegularFile(eepromFile)) {
        say("EEPROM file doesn't exist %s.\n", eepromFile.c_str());
        eepromFile = SystemPath(VENDOR_IMAGE);
    }
    if (!isRegularFile(eepromFile)) {
        say("EEPROM file doesn't exist %s.\n", eepromFile.c_str());
        eepromFile = configImage;
    }
    if (!isRegularFile(eepromFile)) {
        say("EEPROM file doesn't exist %s.\n", eepromFile.c_str());
        eepromFile = mapV5Config(eepromFile);
    }
    if (!isRegularFile(eepromFile)) {
        say("Could not detect any cape\n");
        eepromFile.clear();
        return;
    }

    say("Using %s\n", eepromFile.c_str());
    std::string magic = readWholeFile(eepromFile).substr(0, 6);
    if (magic.compare(0, 5, "ZUV02") != 0) {
        say("EEPROM header miss-match\n");
        if (isRegularFile(configImage)) {
            eepromFile = configImage;
            say("Using %s\n", eepromFile.c_str());
        } else {
            eepromFile.clear();
        }
    }
}

void CapeInfo::parseEEPROM() {
    FileStream image(fopen(eepromFile.c_str(), "rbe"));
    if (!image) {
        int err = errno;
        say("Failed to open eeprom: %s\n", eepromFile.c_str());
        say("   error: %s\n", strerror(err));
        return;
    }
    struct stat st;
    long long size = fstat(fileno(image.get()), &st) == 0 ? (long long)st.st_size : 0;

    char magic[6];
    if (fread(magic, 1, sizeof(magic), image.get()) != sizeof(magic) || memcmp(magic, "ZUV02", 5) != 0) {
        say("EEPROM header miss-match\n");
        return;
    }
    capeName = trim(readField(image.get(), 26, "cape name"));
    capeVersion = trim(readField(image.get(), 10, "cape version"));
    capeSerial = trim(readField(image.get(), 16, "serial number"));
    say("Found cape %s, Version %s, Serial Number: %s\n", capeName.c_str(), capeVersion.c_str(), capeSerial.c_str());
    readRecords(image.get(), size);
}

void CapeInfo::readRecords(FILE* image, long long size) {
    long long length = readNumber(image, 6, "record length");
    while (length != 0) {
        if (length < 0) {
            throw std::runtime_error("Invalid record length " + std::to_string(length));
        }
        const int type = (int)readNumber(image, 2, "record type");
        if (type < 50) {
            std::string name = trim(readField(image, 64, "file name"));
            const long long remaining = size - (long long)ftello(image);
            if (length > remaining) {
                throw std::runtime_error("Truncated image: file record of " + std::to_string(length) +
                                         " bytes for " + std::to_string(remaining) + " left");
            }
            extractFile(image, type, name, length, remaining);
        } else if (type == 97) {
            if (length < 12) {
                throw std::runtime_error("Key/value record of " + std::to_string(length) + " bytes has no room for its key");
            }
            const long long remaining = size - (long long)ftello(image);
            if (length > remaining) {
                throw std::runtime_error("Truncated image: key/value record of " + std::to_string(length) + " bytes");
            }
            std::string key = trim(readField(image, 12, "key"));
            std::string value = trim(readField(image, (size_t)(length - 12), "value"));
            keyValues[key].push_back(value);
        } else {
            const long long remaining = size - (long long)ftello(image);
            if (length > remaining) {
                throw std::runtime_error("Truncated image: record of " + std::to_string(length) + " bytes");
            }
            say("Don't know how to handle -%s- with type %d and length %d\n", "", type, (int)length);
            skipBytes(image, length);
        }
        length = readNumber(image, 6, "record length");
    }
}

void CapeInfo::extractFile(FILE* image, int type, const std::string& name, long long length, long long) {
    const std::string path = tmpDir + "/" + name;
    if (type < 0 || type > 3) {
        say("Don't know how to handle -%s- with type %d and length %d\n", path.c_str(), type, (int)length);
        skipBytes(image, length);
        return;
    }
    // Cape processing runs as root: a name must not lead out of the
    // working directory.
    if (!isConfinedName(name)) {
        say("Refusing file -%s- with type %d: its name leaves the working directory\n", name.c_str(), type);
        skipBytes(image, length);
        return;
    }
    if (!makeDirectories(parentOf(path))) {
        say("Refusing file -%s-: its directory cannot be made\n", name.c_str());
        skipBytes(image, length);
        return;
    }
    FileDescriptor out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664));
    if (!out.valid()) {
        say("Failed to write %s - %s\n", path.c_str(), strerror(errno));
        skipBytes(image, length);
        return;
    }
    // Records are read in pieces: a virtual image may hold files larger
    // than the EEPROM part.
    char buffer[32768];
    long long left = length;
    bool written = true;
    while (left > 0) {
        size_t want = (size_t)std::min<long long>(left, (long long)sizeof(buffer));
        if (fread(buffer, 1, want, image) != want) {
            throw std::runtime_error("Truncated image: file record " + name);
        }
        written = written && writeAll(out.get(), buffer, want);
        left -= (long long)want;
    }
    out.close();
    if (!written) {
        say("Failed to write %s - %s\n", path.c_str(), strerror(errno));
        unlink(path.c_str());
        return;
    }
    SetFilePerms(path);
    say("- extracted file: %s\n", path.c_str());
    if (type != 0) {
        unpackArchive(path, type);
        unlink(path.c_str());
    }
}

void CapeInfo::unpackArchive(const std::string& archive, int type) {
    // Unpacked apart first: the archive's members are checked before any
    // of them joins the working directory.
    std::string fresh = tmpDir + "/.unpackXXXXXX";
    if (!mkdtemp(fresh.data())) {
        throw std::runtime_error("popen() failed!");
    }
    std::vector<std::string> args;
    if (type == 1) {
        args = { "unzip", "-o", "-q", archive };
    } else {
        args = { "tar", "--no-same-owner", "--no-same-permissions", type == 2 ? "-xzf" : "-xjf", archive };
    }
    ProgramRun run = RunProgram(args, fresh, true);
    if (!run.started) {
        removeTree(fresh);
        throw std::runtime_error("popen() failed!");
    }
    // unzip reports 1 for warnings about members it still unpacked.
    const bool ok = run.exitStatus == 0 || (type == 1 && run.exitStatus == 1);
    if (!ok) {
        say("Failed to unpack %s (status %d): %s\n", archive.c_str(), run.exitStatus,
            LogExcerpt(run.output).c_str());
        removeTree(fresh);
        return;
    }
    // A link among the members could lead later records, or later members,
    // out of the working directory.
    const std::string odd = findOddEntry(fresh);
    if (!odd.empty()) {
        say("Refusing archive %s: %s is not a plain file or directory\n", archive.c_str(),
            odd.substr(fresh.size()).c_str());
        removeTree(fresh);
        return;
    }
    mergeInto(fresh, parentOf(archive));
    removeTree(fresh);
}

void CapeInfo::getFileList(const std::string& dir, const std::string& prefix, std::list<std::string>& list) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        return;
    }
    if (S_ISREG(st.st_mode)) {
        list.push_back(prefix);
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        return;
    }
    list.push_back(prefix + "/");
    DirHandle d(opendir(dir.c_str()));
    if (!d) {
        return;
    }
    while (dirent* e = readdir(d.get())) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            getFileList(dir + "/" + name, prefix + "/" + name, list);
        }
    }
}

void CapeInfo::loadFiles() {
    if (tmpDir.empty()) {
        return;
    }
    if (!readOnly) {
        const std::string mediaTmp = getZUVMediaDir("/tmp");
        std::list<std::string> entries;
        getFileList(tmpDir + "/tmp", "", entries);
        for (const auto& entry : entries) {
            const std::string target = mediaTmp + entry;
            if (!entry.empty() && entry.back() == '/') {
                makeDirectories(target.substr(0, target.size() - 1));
                SetFilePerms(target, true);
            } else {
                copyFile(tmpDir + "/tmp" + entry, target);
            }
        }
    }
    std::list<std::string> entries;
    getFileList(tmpDir, "", entries);
    for (const auto& entry : entries) {
        if (entry.empty() || entry.back() == '/') {
            continue;
        }
        const std::string content = readWholeFile(tmpDir + entry);
        files[entry] = std::vector<uint8_t>(content.begin(), content.end());
    }
}

// ------------------------------------------------------- the cape's description

void CapeInfo::processEEPROM() {
    const std::string infoPath = tmpDir + "/tmp/cape-info.json";
    Json::Value info;
    bool haveInfo = false;
    if (!isRegularFile(infoPath)) {
        say("Did not find cape-info.json\n");
    } else if (readJsonFile(infoPath, info)) {
        haveInfo = info.isObject();
        if (!haveInfo) {
            say("Ignoring cape-info.json: it is not a JSON object\n");
        }
    }

    if (haveInfo) {
        info["eepromLocation"] = eepromLocation.empty() ? eepromFile : eepromLocation;
        std::set<std::string> remove;
        for (const auto& name : stringsOf(member(info, "removeSettings"))) {
            remove.insert(name);
        }
        for (const auto& [key, values] : keyValues) {
            if (values.size() == 1) {
                info[key] = values.front();
            } else {
                if (!info[key].isArray()) {
                    info[key] = Json::Value(Json::arrayValue);
                }
                for (const auto& v : values) {
                    info[key].append(v);
                }
            }
        }
        const std::string id = stringMember(info, "id");
        if (id != "Unsupported" && id != "Unknown") {
            info["serialNumber"] = capeSerial;
        }

        if (!readOnly) {
            const std::string settingsPath = getZUVMediaDir("/settings");
            std::vector<std::string> lines;
            for (auto& line : split(readWholeFile(settingsPath), '\n')) {
                if (!line.empty()) {
                    lines.push_back(line);
                }
            }
            bool changed = false;
            // Whole names only: "Foo" must not take the line of "FooBar".
            auto lineOf = [&lines](const std::string& name) {
                for (size_t i = 0; i < lines.size(); ++i) {
                    if (startsWith(lines[i], name + " = ")) {
                        return (long)i;
                    }
                }
                return -1L;
            };
            for (const auto& name : remove) {
                long i = lineOf(name);
                if (i >= 0) {
                    lines.erase(lines.begin() + i);
                    changed = true;
                }
            }
            const Json::Value& defaults = member(info, "defaultSettings");
            if (defaults.isObject()) {
                for (const auto& name : defaults.getMemberNames()) {
                    std::string value;
                    if (!settingText(defaults[name], value) || hasControlCharacters(name) ||
                        hasControlCharacters(value) || value.find('"') != std::string::npos || name.empty()) {
                        say("Skipping default setting %s: not a one-line value\n", name.c_str());
                        continue;
                    }
                    if (lineOf(name) < 0) {
                        lines.push_back(name + " = \"" + value + "\"");
                        changed = true;
                    }
                }
            }

            if (!applyBootConfig(member(info, "bootConfig"))) {
                return; // the machine is restarting; the next boot's run makes the edits again
            }

            for (const auto& name : stringsOf(member(info, "modules"))) {
                if (isModuleName(name)) {
                    GetSystemActions().LoadModule(name);
                } else {
                    say("Refusing to load module '%s': not a module name\n", name.c_str());
                }
            }
            copyCapeFiles(member(info, "copyFiles"));
            for (const auto& device : stringsOf(member(info, "i2cDevices"))) {
                writeControlFile(SystemPath(format("/sys/bus/i2c/devices/i2c-%lld/new_device", bus)), device);
            }
            disableOutputs(member(info, "disableOutputs"));

            if (changed) {
                const std::string bootActions = "BootActions = \"settings\"";
                long i = lineOf("BootActions");
                if (i >= 0) {
                    lines[(size_t)i] = bootActions;
                } else {
                    lines.push_back(bootActions);
                }
                std::string text;
                for (const auto& line : lines) {
                    text += line + "\n";
                }
                PutFileContents(settingsPath, text);
            }
        }
        writeJsonFile(infoPath, info);
    }

    if (!readOnly) {
        installDefaults();
    }
    prepareStringPinouts();
}

bool CapeInfo::applyBootConfig(const Json::Value& bootConfig) {
    const std::string uEnv = SystemPath(UENV);
    const std::string marker = SystemPath(REBOOT_MARKER);
    const std::string original = readWholeFile(uEnv);
    if (original.empty()) {
        unlink(marker.c_str());
        return true;
    }
    std::string text = original;
    for (const auto& r : stringsOf(member(bootConfig, "remove"))) {
        if (r.empty()) {
            continue; // erasing "" would never end
        }
        for (size_t pos = text.find(r); pos != std::string::npos; pos = text.find(r)) {
            text.erase(pos, r.size());
        }
    }
    for (const auto& a : stringsOf(member(bootConfig, "append"))) {
        if (!a.empty() && text.find(a) == std::string::npos) {
            say("Adding config option: %s\n", a.c_str());
            text += "\n" + a + "\n";
        }
    }
    if (text == original) {
        unlink(marker.c_str());
        return true;
    }
    PutFileContents(uEnv, text);
    SystemActions& actions = GetSystemActions();
    actions.SyncFileSystems();
    if (FileExists(marker)) {
        return true; // restarted once already for this change
    }
    PutFileContents(marker, " ");
    actions.SyncFileSystems();
    actions.Reboot();
    return false;
}

void CapeInfo::copyCapeFiles(const Json::Value& copyFiles) {
    if (!copyFiles.isObject()) {
        return;
    }
    const std::string media = getZUVMediaDir();
    const std::string capes = SystemPath(CAPES_DIR);
    for (const auto& source : copyFiles.getMemberNames()) {
        const Json::Value& t = copyFiles[source];
        if (!t.isString()) {
            continue;
        }
        const std::string target = t.asString();
        const std::string from = source.empty() || source[0] != '/' ? tmpDir + "/" + source : source;
        const std::string to = target.empty() || target[0] != '/' ? media + "/" + target : target;
        // Cape files land in the media directory or the cape data, and come
        // from the image, the media directory or the cape data: nowhere else.
        if (!(isInside(from, tmpDir) || isInside(from, media) || isInside(from, capes))) {
            say("Refusing to copy %s: the source is outside the cape and media directories\n", source.c_str());
            continue;
        }
        if (!(isInside(to, media) || isInside(to, capes))) {
            say("Refusing to copy %s to %s: the target is outside the media and cape directories\n", source.c_str(),
                target.c_str());
            continue;
        }
        if (copyFile(from, to)) {
            SetFilePerms(to);
        }
    }
}

void CapeInfo::disableOutputs(const Json::Value& list) {
    if (!list.isArray()) {
        return;
    }
    for (const auto& element : list) {
        const std::string file = stringMember(element, "file");
        const std::string type = stringMember(element, "type");
        const std::string subType = stringMember(element, "subType");
        if (file.empty() || HasParentDirectoryPart(file)) {
            say("Skipping disableOutputs entry '%s': not a file of the media directory\n", file.c_str());
            continue;
        }
        const std::string path = getZUVMediaDir("/") + file;
        Json::Value config;
        if (!FileExists(path)) {
            say("Skipping disableOutputs entry %s: the file does not exist\n", file.c_str());
            continue;
        }
        if (!readJsonFile(path, config)) {
            continue; // the reader said why
        }
        const Json::Value& outputs = member(config, "channelOutputs");
        if (!outputs.isArray()) {
            continue;
        }
        bool changed = false;
        for (auto& output : config["channelOutputs"]) {
            if (!output.isObject() || stringMember(output, "type") != type) {
                continue;
            }
            if (!subType.empty() && (!member(output, "subType").isString() || stringMember(output, "subType") != subType)) {
                continue;
            }
            const Json::Value& enabled = member(output, "enabled");
            if ((enabled.isNumeric() && enabled.asDouble() == 1) || (enabled.isBool() && enabled.asBool())) {
                output["enabled"] = 0;
                changed = true;
            }
        }
        if (changed) {
            writeJsonFile(path, config);
        }
    }
}

void CapeInfo::installDefaults() {
    const std::string media = getZUVMediaDir();
    std::list<std::string> entries;
    getFileList(tmpDir + "/tmp/defaults", "", entries);
    for (const auto& entry : entries) {
        const std::string target = media + entry;
        if (!entry.empty() && entry.back() == '/') {
            makeDirectories(target.substr(0, target.size() - 1));
            continue;
        }
        struct stat st;
        if (lstat(target.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0)) {
            copyFile(tmpDir + "/tmp/defaults" + entry, target);
        }
        SetFilePerms(target);
    }
}

void CapeInfo::prepareStringPinouts() {
    const std::string dir = tmpDir + "/tmp/strings";
    std::list<std::string> entries;
    getFileList(dir, "", entries);
    for (const auto& entry : entries) {
        if (entry.empty() || entry.back() == '/') {
            continue;
        }
        Json::Value pinout;
        if (readJsonFile(dir + entry, pinout) && pinout.isObject()) {
            pinout["supportsSmartReceivers"] = true;
            writeJsonFile(dir + entry, pinout);
        }
    }
}

std::string CapeInfo::mapV5Config(const std::string& path) {
    Json::Value config;
    if (!readJsonFile(getZUVMediaDir("/config/co-bbbStrings.json"), config)) {
        return path;
    }
    const Json::Value& outputs = member(config, "channelOutputs");
    if (!outputs.isArray() || outputs.empty() || !outputs[0].isObject()) {
        return path;
    }
    const Json::Value& first = outputs[0];
    const Json::Value& enabled = member(first, "enabled");
    if ((enabled.isNumeric() && enabled.asDouble() == 0) || (enabled.isBool() && !enabled.asBool())) {
        return path;
    }
    const std::string key = stringMember(first, "type") + ":" + stringMember(first, "subType");
    const std::string version = member(first, "pinoutVersion").isString() ? stringMember(first, "pinoutVersion") : "1.x";
    auto found = CONFIG_EEPROM_UPGRADE_MAP.find(key);
    if (found == CONFIG_EEPROM_UPGRADE_MAP.end()) {
        return path;
    }
    std::string stem = found->second;
    if (version == "2.x") {
        stem += "v2";
    }
    const std::string candidate = SystemPath(CAPES_DIR + "/" + getPlatformCapeDir() + "/" + stem + "-eeprom.bin");
    if (!isRegularFile(candidate)) {
        return path;
    }
    if (readOnly) {
        // Installing changes the system: that is the tool's job at boot.
        say("Reading virtual eeprom %s based on prior string configuration\n", stem.c_str());
        return candidate;
    }
    say("Installing new virtual eeprom based on prior string configuration: %s\n", stem.c_str());
    const std::string installed = getZUVMediaDir("/config/cape-eeprom.bin");
    return copyFile(candidate, installed) ? installed : path;
}

// ------------------------------------------------------------------ the calls

CapeUtils::~CapeUtils() = default;

CapeInfo* CapeUtils::initCapeInfo(bool readOnly) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_info) {
        m_info = std::make_unique<CapeInfo>(readOnly);
    }
    return m_info.get();
}

int CapeUtils::initCape(bool readOnly) {
    CapeInfo* info = initCapeInfo(readOnly);
    if (info->eepromFile.empty()) {
        return 0;
    }
    return info->corrupt ? 1 : 2;
}

bool CapeUtils::hasFile(const std::string& path) {
    return initCapeInfo(true)->files.count(path) > 0;
}

std::vector<uint8_t> CapeUtils::getFile(const std::string& path) {
    CapeInfo* info = initCapeInfo(true);
    auto found = info->files.find(path);
    return found == info->files.end() ? std::vector<uint8_t>() : found->second;
}

bool CapeUtils::getStringConfig(const std::string& name, Json::Value& result) {
    if (name.empty() || HasParentDirectoryPart(name)) {
        return false;
    }
    CapeInfo* info = initCapeInfo(true);
    const std::string inImage = "/tmp/strings/" + name + ".json";
    auto found = info->files.find(inImage);
    if (found != info->files.end()) {
        const std::string text(found->second.begin(), found->second.end());
        if (!readJsonText(inImage, text, result) || !result.isObject()) {
            return false;
        }
        result["supportsSmartReceivers"] = true;
        return true;
    }
    const std::string installed = SystemPath(CAPES_DIR + "/" + getPlatformCapeDir() + "/strings/" + name + ".json");
    if (!FileExists(installed)) {
        return false;
    }
    return readJsonFile(installed, result) && result.isObject();
}

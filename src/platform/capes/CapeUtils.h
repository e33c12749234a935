#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Json {
class Value;
}

// One cape detection run: finds the cape image (the EEPROM on the cape's I2C
// bus, or an image file), reads its header and records into a private
// working directory, applies the cape's description and delivers the files.
// The run is over when the constructor returns.
class CapeInfo {
public:
    // readOnly: change nothing on the system (the daemon's run); only
    // "eeprom.bin" and "eeprom_location.txt" reach the media tmp directory.
    explicit CapeInfo(bool readOnly);

    // What one run takes from an image. A cape brings pinouts and a few
    // configuration files, far below these; a virtual image or an archive
    // may claim any size, and what is over is refused with a message.
    static constexpr long long MAX_FILE_BYTES = 4LL << 20;  // one file: a record or an unpacked member
    static constexpr long long MAX_RUN_BYTES = 8LL << 20;   // all the run's files together
    static constexpr int MAX_ENTRIES = 512;                 // the run's files and directories
    static constexpr int MAX_RECORDS = 256;                 // records read from one image
    static constexpr long long MAX_VALUE_BYTES = 64 * 1024; // one key/value record
    static constexpr unsigned MAX_LIST_ENTRIES = 64;        // entries used of each list of cape-info.json
    ~CapeInfo() = default;
    CapeInfo(const CapeInfo&) = delete;
    CapeInfo& operator=(const CapeInfo&) = delete;

    void findCapeEEPROM();
    void parseEEPROM();
    void processEEPROM();
    void loadFiles();
    std::string mapV5Config(const std::string& path);
    void disableOutputs(const Json::Value& list);

    // The tree at dir as relative paths: directories end with "/".
    // Symbolic links and special files are not listed.
    static void getFileList(const std::string& dir, const std::string& prefix, std::list<std::string>& list);
    bool HasI2CDevice(int address, int bus);

    bool readOnly;
    int bus = 2;
    std::string eepromFile;
    std::string eepromLocation;
    std::string tmpDir;
    std::string capeName;
    std::string capeVersion;
    std::string capeSerial;
    std::map<std::string, std::vector<std::string>> keyValues;
    bool corrupt = false;
    // The image's files and archives (by their names in it) that did not
    // reach the working directory, or in a full run the media tmp directory:
    // a full /tmp, a failed unpacking, a refused record. The run warns of
    // them, as reading the cape alone does not mean its files are there.
    std::vector<std::string> undelivered;
    // Every file of the run, at most MAX_RUN_BYTES together.
    std::map<std::string, std::vector<uint8_t>> files;

private:
    // Whether bytes in entries more files and directories still fit the
    // run's bounds; counts them when they do.
    bool takeRoom(long long bytes, int entries);
    void readRecords(FILE* image, long long size);
    void extractFile(FILE* image, int type, const std::string& name, long long length, long long remaining);
    // True when the archive's members joined the working directory.
    bool unpackArchive(const std::string& archive, int type);
    void applySettings(const Json::Value& info, const std::vector<std::string>& remove, bool& changed,
                       std::vector<std::string>& lines);
    bool applyBootConfig(const Json::Value& bootConfig);
    void copyCapeFiles(const Json::Value& copyFiles);
    void installDefaults();
    void prepareStringPinouts();

    long long storedBytes = 0;
    int storedEntries = 0;
};

// The process's one detection run, made on first use. The daemon's first
// lookup makes a read-only run; the cape-detection tool makes a full one.
class CapeUtils {
public:
    CapeUtils() = default;
    ~CapeUtils();
    CapeUtils(const CapeUtils&) = delete;
    CapeUtils& operator=(const CapeUtils&) = delete;

    static CapeUtils INSTANCE;

    // 0: no cape image found, 1: the image was corrupt, 2: a cape was read.
    int initCape(bool readOnly);
    // path: a file's path inside the image with a leading "/"
    // ("/tmp/strings/X.json").
    bool hasFile(const std::string& path);
    std::vector<uint8_t> getFile(const std::string& path);
    // The string pinout called name: the image's own (marked as supporting
    // smart receivers) or the installed one for this board. False when
    // neither exists or parses.
    bool getStringConfig(const std::string& name, Json::Value& result);

    CapeInfo* initCapeInfo(bool readOnly);

private:
    std::mutex m_lock;
    std::unique_ptr<CapeInfo> m_info;
};

// zuvmm: shows and changes the daemon's overlay models from the command
// line. Everything goes through the daemon's HTTP API on the loopback
// interface, except the file load, which writes the model's shared overlay
// buffer directly and marks it for the next output frame.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <json/value.h>

#include "ModelShmNames.h"
#include "SystemHandles.h"
#include "common.h"
#include "commonHttp.h"
#include "log.h"
#include "version.h"

namespace {

// Request paths are appended straight to this, so it has no trailing slash and each path starts
// with one.
const std::string API = "http://127.0.0.1:32322";

// The overlay buffer's header: width, height, flags; pixels after it.
constexpr size_t HEADER_SIZE = 12;
// Two 4-byte fields come first, so the flags word starts at 4 + 4 = 8 and ends where the pixels
// begin, at 12.
constexpr size_t FLAGS_OFFSET = 8;

void usage(const char* program) {
    printf("Usage: %s [OPTIONS]\n", program);
    printf("\n");
    puts("  Options:");
    puts("   -V                     - Print version information");
    puts("   -c CHANNEL -s VALUE    - Set channel number CHANNEL to VALUE");
    puts("                            VALUE of -1 will delete the range");
    puts("   -m MODEL               - List info about Pixel Overlay MODEL");
    puts("   -m MODEL -o MODE       - Set Pixel Overlay mode, Mode is one of:");
    puts("                            off, on, transparent, transparentrgb");
    puts("   -m MODEL -f FILENAME   - Copy raw FILENAME data to MODEL");
    puts("   -m MODEL -s VALUE      - Fill MODEL with VALUE for all channels");
    puts("   -h                     - This help output");
}

// Reads a field that may arrive as a number or as text: 12 and "12" both give 12. A key that is
// absent, or holds another type, gives 0, because the const lookup returns a null value instead of
// adding the key. The document must be an object, which getModel has checked.
int intMember(const Json::Value& doc, const char* key) {
    const Json::Value& v = doc[key];
    return v.isNumeric() ? v.asInt() : (v.isString() ? atoi(v.asCString()) : 0);
}

// The model document; false when the daemon does not answer with one.
bool getModel(const std::string& model, Json::Value& doc) {
    std::string response;
    // The order of the tests matters: the text is parsed only once it has arrived, and isMember
    // may only be asked of an object. Valid JSON without a "Name" counts as not found.
    if (!urlGet(API + "/overlays/model/" + model, response) || !LoadJsonFromString(response, doc) || !doc.isObject() ||
        !doc.isMember("Name")) {
        printf("ERROR: Could not find model %s\n", model.c_str());
        return false;
    }
    return true;
}

// False when the daemon did not answer or refused the request.
bool put(const std::string& path, const std::string& body) {
    std::string response;
    long status = 0;
    const bool answered = urlHelper("PUT", API + path, body, response, {}, 30, &status);
    printf("Response: %s\n", response.c_str());
    if (!answered) {
        // Standard output is flushed first so that the response line comes before this one when
        // both streams go to the same place.
        fflush(stdout);
        fprintf(stderr, "zuvmm: zuvd did not answer on %s\n", API.c_str());
        return false;
    }
    // A refusal is still an answer: 200 gives true, 404 gives false, and the body printed above
    // shows what the daemon said.
    return status < 400;
}

bool printModel(const std::string& model) {
    Json::Value doc;
    if (!getModel(model, doc)) {
        return false;
    }
    const int start = intMember(doc, "StartChannel");
    const int count = intMember(doc, "ChannelCount");
    printf("Block Name: %s\n", doc["Name"].isString() ? doc["Name"].asCString() : "");
    // The range is inclusive, hence the minus one: start 1 with 300 channels prints 1-300.
    printf("Channels  : %d-%d (%d channels)\n", start, start + count - 1, count);
    printf("String Cnt: %d\n", intMember(doc, "StringCount"));
    printf("Strand Cnt: %d\n", intMember(doc, "StrandsPerString"));
    printf("Layout    : %dx%d\n", intMember(doc, "width"), intMember(doc, "height"));
    printf("Status    : ");
    // Indexed by isActive, in the same order as the numbers main sends for -o: off 0, on 1,
    // transparent 2, transparentrgb 3.
    static const char* const STATES[] = { "Idle", "Active", "Active (Transparent)", "Active (Transparent RGB)" };
    const int state = intMember(doc, "isActive");
    // A state outside the table leaves the status blank instead of reading past the array.
    if (state >= 0 && state <= 3) {
        printf("%s", STATES[state]);
    }
    printf("\n");
    printf("Effect running : ");
    // Only a JSON boolean counts here; a 1 or a "true" in text prints No.
    if (doc["effectRunning"].isBool() && doc["effectRunning"].asBool()) {
        printf("Yes - %s\n", doc["effectName"].isString() ? doc["effectName"].asCString() : "");
    } else {
        printf("No\n");
    }
    return true;
}

// The model's overlay buffer, asking the daemon to create it when it does
// not exist yet (a block made here would be cleared when the daemon first
// uses it).
FileDescriptor openOverlayBuffer(const std::string& model) {
    const std::string shmName = ModelShmName("Overlay-Buffer", model);
    // Without O_CREAT a block that does not exist fails with ENOENT, which is what triggers the
    // request below. The mode argument has no effect on an open that creates nothing.
    FileDescriptor fd(shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0666));
    if (!fd.valid() && errno == ENOENT) {
        std::string response;
        // The outcome of the request is judged by the second shm_open, not by the answer.
        urlPut(API + "/overlays/model/" + model + "/mmap", "", response);
        fd.reset(shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0666));
    }
    if (!fd.valid()) {
        printf("ERROR: Unable to open the overlay buffer of model %s: %s\n", model.c_str(), strerror(errno));
    }
    return fd;
}

// Takes the sizes from the model document, reads the file into memory, and only then opens and
// maps the block. Every failing return comes before the first write to the block, so a refused
// import leaves its pixels and flags alone.
bool loadFile(const std::string& model, const std::string& file) {
    Json::Value doc;
    if (!getModel(model, doc)) {
        return false;
    }
    if (!FileExists(file)) {
        printf("ERROR: Input file %s does not exist!\n", file.c_str());
        return false;
    }
    std::unique_ptr<FILE, StreamCloser> in(fopen(file.c_str(), "rbe"));
    if (!in) {
        printf("ERROR: Unable to open input file %s: %s", file.c_str(), strerror(errno));
        return false;
    }
    // A negative count would become a huge size in the cast below, so it is raised to 0.
    const int count = std::max(intMember(doc, "ChannelCount"), 0);
    std::vector<uint8_t> data((size_t)count);
    const size_t got = fread(data.data(), 1, data.size(), in.get());
    // A short file is not imported in part: for 300 channels, 299 bytes are refused, while of 400
    // bytes the first 300 are used.
    if (got < data.size()) {
        printf("WARNING: Expected %d bytes of data but only read %d.\n", count, (int)got);
        return false;
    }
    const int width = intMember(doc, "width");
    const int height = intMember(doc, "height");
    // Must come before the size is worked out, where a negative number cast to size_t would turn
    // into an enormous one.
    if (width <= 0 || height <= 0) {
        printf("ERROR: Model %s has no pixels\n", model.c_str());
        return false;
    }
    // The cast makes the whole product a size_t. A 100x50 model needs 15000 pixel bytes and a
    // mapping of 15012.
    const size_t pixelBytes = (size_t)width * height * 3;
    const size_t mapSize = pixelBytes + HEADER_SIZE;
    FileDescriptor fd = openOverlayBuffer(model);
    if (!fd.valid()) {
        return false;
    }
    // Mapping past the block's end would fault on the first write there.
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || (size_t)st.st_size < mapSize) {
        printf("ERROR: The overlay buffer of model %s is smaller than its %dx%d pixels\n", model.c_str(), width,
               height);
        return false;
    }
    void* map = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    // A mapping stays valid after its descriptor is closed.
    fd.reset();
    if (map == MAP_FAILED) {
        printf("ERROR: Unable to map the overlay buffer of model %s: %s\n", model.c_str(), strerror(errno));
        return false;
    }
    uint8_t* block = (uint8_t*)map;
    // Models of more than three channels a node have an RGB buffer only.
    if (data.size() > pixelBytes) {
        printf("WARNING: Model %s has %d channels, its pixel buffer %d bytes; the rest is left out.\n", model.c_str(),
               count, (int)pixelBytes);
    }
    // The smaller size bounds the copy on both sides; with fewer channels than pixel bytes, the
    // remaining pixels keep their old values.
    memcpy(block + HEADER_SIZE, data.data(), std::min(data.size(), pixelBytes));
    uint32_t flags;
    memcpy(&flags, block + FLAGS_OFFSET, sizeof(flags));
    // Bit 0 is the mark for the output. The other bits are kept, so 4 becomes 5, and the mark is
    // written after the pixels it announces.
    flags |= 1;
    memcpy(block + FLAGS_OFFSET, &flags, sizeof(flags));
    munmap(map, mapSize);
    printf("Data imported\n");
    return true;
}

} // namespace

// Collects the options first, then carries out a single action, so the order of the options does
// not matter. A model takes precedence over a channel.
int main(int argc, char* argv[]) {
    // Standard output carries the answers alone.
    SetLogFile("stderr", false);

    static const option LONG_OPTIONS[] = {
        { "displayvers", no_argument, nullptr, 'V' },
        { "mapname", required_argument, nullptr, 'm' },
        { "overlaymode", required_argument, nullptr, 'o' },
        { "filename", required_argument, nullptr, 'f' },
        { "channel", required_argument, nullptr, 'c' },
        { "setvalue", required_argument, nullptr, 's' },
        { "help", no_argument, nullptr, 'h' },
        { nullptr, 0, nullptr, 0 },
    };
    std::string model;
    std::string file;
    std::string channel;
    // -1 means that no mode has been chosen.
    int state = -1;
    // -1 is also the value that lists a model or deletes a channel range further down.
    long value = -1;
    int c;
    while ((c = getopt_long(argc, argv, "m:o:f:t:c:s:hV", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        case 'm':
            model = optarg;
            break;
        case 'o': {
            const std::string mode = optarg;
            if (mode == "off") {
                state = 0;
            } else if (mode == "on") {
                state = 1;
            } else if (mode == "transparent") {
                state = 2;
            } else if (mode == "transparentrgb") {
                state = 3;
            }
            break;
        }
        case 'f':
            file = optarg;
            break;
        case 'c':
            channel = optarg;
            break;
        case 's':
            value = strtol(optarg, nullptr, 10);
            break;
        case 'V':
            printVersionInfo();
            return 0;
        case 'h':
            usage(argv[0]);
            return 0;
        default:
            usage(argv[0]);
            return 1;
        }
    }

    // Every action exits 1 when it did not happen: the model or the file is
    // not there, or the daemon did not answer or refused the request.
    if (!model.empty()) {
        bool done;
        // The first match wins: mode, then file, then listing or fill. With both -o on and -f,
        // only the mode is set.
        if (state != -1) {
            done = put("/overlays/model/" + model + "/state", "{\"State\": " + std::to_string(state) + "}");
        } else if (!file.empty()) {
            done = loadFile(model, file);
        } else if (value < 0) {
            done = printModel(model);
        } else {
            done = put("/overlays/model/" + model + "/fill", "{ \"Value\": " + std::to_string(value) + " }");
        }
        return done ? 0 : 1;
    }
    if (!channel.empty()) {
        // 300 is sent as 255. The L suffix gives std::min two arguments of the same type.
        value = std::min(value, 255L);
        bool done;
        if (value == -1) {
            done = put("/overlays/range/" + channel, "{\"delete\": true}");
        } else if (value < 0) {
            // Anything below -1, such as -2, clears every range, and the channel given is not
            // used.
            done = put("/overlays/range", "{\"deleteAll\": true}");
        } else {
            done = put("/overlays/range/" + channel, "{\"Value\": " + std::to_string(value) + "}");
        }
        return done ? 0 : 1;
    }
    // Neither a model nor a channel was named, so this counts as an error, unlike -h.
    usage(argv[0]);
    return 1;
}

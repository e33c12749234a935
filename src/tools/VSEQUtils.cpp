// vsequtils: prints, dumps, converts and merges sequence files.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "VSEQFile.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "version.h"

// The tool has no installation of its own: shared code that asks for the
// installation directory gets a scratch place.
std::string getZUVDDir(const std::string& suffix) {
    return "/tmp";
}

namespace {

constexpr uint32_t CHANNEL_BUFFER_SIZE = 8216576;

struct MergeVSEQ {
    std::string filename;
    std::vector<VSEQFile::ChannelRange> ranges;
    bool copyZero = false;
    std::unique_ptr<VSEQFile> file;
};

// What a conversion writes for frames of the input that cannot be read.
enum class DamagedFrames {
    refuse,   // nothing: a damaged input is not converted
    blank,    // all channels 0
    previous, // the frame before them again, as playback holds it
};

// getopt_long's value of the long option that has no short form.
constexpr int KEEP_DAMAGED_OPTION = 1000;

// The longest sequence whose header is believed when its data holds fewer
// frames than the header claims. A sequence is a show element played beside
// its audio; none runs for a day. A count beyond it is a broken or hostile
// header (the field's largest value at 50 ms a frame claims 6.8 years), and
// writing it out would fill the disk with frames that never existed. A file
// that holds all its frames is never refused.
constexpr uint64_t MAX_BELIEVABLE_MS = 24ull * 60 * 60 * 1000;

int compressionType = VSEQFile::CompressionType::zstd;
int compressionLevel = -99;
int vseqMajVersion = 2;
int vseqMinVersion = 0;
bool sparse = true;
bool json = false;
bool dump = false;
bool verbose = false;
const char* outputFilename = nullptr;
std::vector<VSEQFile::ChannelRange> ranges;
std::vector<MergeVSEQ> mergeVseqs;
DamagedFrames damagedFrames = DamagedFrames::refuse;

// Why path cannot be read as a file, in the system's words, or empty when
// it can: the reader itself only logs that it could not open it.
std::string whyUnreadable(const std::string& path) {
    // Without waiting on a named pipe.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return strerror(errno);
    }
    struct stat st {};
    std::string why;
    if (fstat(fd, &st) != 0) {
        why = strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        why = strerror(EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
        why = "Not a regular file";
    }
    close(fd);
    return why;
}

// Opens a sequence file, or says on standard output why it cannot; what
// introduces the message (may be empty) names the file's role.
std::unique_ptr<VSEQFile> openOrSay(const std::string& path, const std::string& what) {
    const std::string why = whyUnreadable(path);
    if (!why.empty()) {
        printf("%s%s: %s\n", what.c_str(), path.c_str(), why.c_str());
        return nullptr;
    }
    std::unique_ptr<VSEQFile> file(VSEQFile::openVSEQFile(path));
    if (!file) {
        // The reader has logged what is wrong with it.
        printf("%s%s: not a sequence file that can be read\n", what.c_str(), path.c_str());
    }
    return file;
}

// False, said on standard output, when the header claims frames its data
// does not hold and more of them than any sequence could have.
bool frameCountBelievable(const VSEQFile& file) {
    const uint32_t claimed = file.getNumFrames();
    const uint64_t ms = uint64_t(claimed) * std::max(file.getStepTime(), 1);
    if (claimed <= file.getFramesInData() || ms <= MAX_BELIEVABLE_MS) {
        return true;
    }
    printf("%s: the header claims %u frames (%.1f days at %d ms a frame) but its data holds at most %u; a frame "
           "count this large is not believed\n",
           file.getFilename().c_str(), claimed, ms / 86400000.0, file.getStepTime(), file.getFramesInData());
    return false;
}

void usage(const char* appname) {
    printf("Usage: %s [OPTIONS] FileName.vseq\n", appname);
    printf("\n");
    printf("  Options:\n");
    printf("   -V                - Print version information\n");
    printf("   -v                - verbose\n");
    printf("   -o OUTPUTFILE     - Filename for Output VSEQ\n");
    printf("   -m VSEQFILE       - VSEQ to merge onto the input, ignoring 0\n");
    printf("   -M[ VSEQFILE      - VSEQ to merge onto the input, copy 0\n");
    printf("   -f #              - VSEQ Version\n");
    printf("   -c (none|zstd|zlib) - Compession type\n");
    printf("   -l #              - Compression level (-99 for default)\n");
    printf("   -r (#-# | #+#)    - Channel Range.  Use - to separate start/end channel\n");
    printf("                            Use + to separate start channel + num channels\n");
    printf("                       If used before first -m/-M argument, sets a sparse range of output\n");
    printf("                       If used after -m/-M argument, sets a range to read from last merged sequence.\n");
    printf("                       If used before -d argument, sets the range to dump.\n");
    printf("   -n                - No Sparse. -r will only read the range, but the resulting vseq is not sparse.\n");
    printf("   -j                - Output the vseq file metadata to json\n");
    printf("   -d                - Dump the vseq data to stdout in human-readable format\n");
    printf("   -h                - This help output\n");
    printf("   --keep-damaged=blank    - Convert a damaged file, writing frames that cannot be read as all 0\n");
    printf("   --keep-damaged=previous - Convert a damaged file, writing the frame before them in place of frames\n");
    printf("                             that cannot be read\n");
}

// "A-B" (channels A to B) or "A+N" (N channels from A), 1-based. Ranges
// that do not fit the channel buffers are refused: they would be copied
// into them channel by channel.
bool parseRanges(const char* text) {
    char* end = nullptr;
    unsigned long a = strtoul(text, &end, 10);
    char sep = *end;
    unsigned long b = sep ? strtoul(end + 1, nullptr, 10) : 0;
    unsigned long long start = a ? a - 1 : 0;
    unsigned long long length = sep == '-' ? (b >= a ? b - a + 1 : 0) : b;
    if (a == 0 || length == 0 || start + length > CHANNEL_BUFFER_SIZE) {
        printf("Invalid channel range: %s (channels 1 to %u)\n", text, CHANNEL_BUFFER_SIZE);
        return false;
    }
    VSEQFile::ChannelRange range(static_cast<uint32_t>(start), static_cast<uint32_t>(length));
    if (mergeVseqs.empty()) {
        ranges.push_back(range);
    } else {
        mergeVseqs.back().ranges.push_back(range);
    }
    return true;
}

// Exits on -h, -V and errors; returns the index of the input file name.
int parseArguments(int argc, char** argv) {
    static struct option longOptions[] = {
        { "help", no_argument, nullptr, 'h' },
        { "output", required_argument, nullptr, 'o' },
        { "keep-damaged", required_argument, nullptr, KEEP_DAMAGED_OPTION },
        { nullptr, 0, nullptr, 0 },
    };
    int c;
    while ((c = getopt_long(argc, argv, "c:l:o:f:r:m:M:hdjVvn", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'c':
            if (!strcmp(optarg, "none")) {
                compressionType = VSEQFile::CompressionType::none;
            } else if (!strcmp(optarg, "zlib")) {
                compressionType = VSEQFile::CompressionType::zlib;
            } else if (!strcmp(optarg, "zstd")) {
                compressionType = VSEQFile::CompressionType::zstd;
            } else {
                printf("Unknown compression type: %s\n", optarg);
                exit(1);
            }
            break;
        case 'l':
            compressionLevel = static_cast<int>(strtol(optarg, nullptr, 10));
            break;
        case 'o':
            outputFilename = optarg;
            break;
        case 'f': {
            char* end = nullptr;
            vseqMajVersion = static_cast<int>(strtol(optarg, &end, 10));
            if (*end == '.') {
                vseqMinVersion = static_cast<int>(strtol(end + 1, nullptr, 10));
            }
            break;
        }
        case 'r':
            if (!parseRanges(optarg)) {
                exit(1);
            }
            break;
        case 'm':
        case 'M': {
            MergeVSEQ merge;
            merge.filename = optarg;
            merge.copyZero = c == 'M';
            mergeVseqs.push_back(std::move(merge));
            break;
        }
        case 'n':
            sparse = false;
            break;
        case KEEP_DAMAGED_OPTION:
            if (!strcmp(optarg, "blank")) {
                damagedFrames = DamagedFrames::blank;
            } else if (!strcmp(optarg, "previous")) {
                damagedFrames = DamagedFrames::previous;
            } else {
                printf("Unknown --keep-damaged choice: %s (blank or previous)\n", optarg);
                exit(1);
            }
            break;
        case 'j':
            json = true;
            break;
        case 'd':
            dump = true;
            break;
        case 'v':
            verbose = true;
            break;
        case 'V':
            printVersionInfo();
            exit(0);
        case 'h':
            usage(argv[0]);
            exit(0);
        default:
            usage(argv[0]);
            exit(1);
        }
    }
    if (optind >= argc) {
        // The file name is required and comes last.
        usage(argv[0]);
        exit(1);
    }
    return optind;
}

std::string escapeJson(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
        }
        out += ch;
    }
    return out;
}

bool printableHeader(const VSEQFile::VariableHeader& header) {
    for (uint8_t c : header.code) {
        if (c < 33 || c > 127) {
            return false;
        }
    }
    for (uint8_t b : header.data) {
        if (b != 0 && (b < 32 || b > 127)) {
            return false;
        }
    }
    return true;
}

void printJson(VSEQFile& src) {
    std::string name = src.getFilename();
    auto slash = name.find_last_of('/');
    if (slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    std::string out = "{\"Name\": \"" + escapeJson(name) + "\"";
    char buf[128];
    snprintf(buf, sizeof(buf), "%d.%d", src.getVersionMajor(), src.getVersionMinor());
    out += ", \"Version\": \"" + std::string(buf) + "\"";
    snprintf(buf, sizeof(buf), "%llu", (unsigned long long)src.getUniqueId());
    out += ", \"ID\": \"" + std::string(buf) + "\"";
    out += ", \"StepTime\": " + std::to_string(src.getStepTime());
    out += ", \"NumFrames\": " + std::to_string(src.getNumFrames());
    out += ", \"MaxChannel\": " + std::to_string(src.getMaxChannel());
    out += ", \"ChannelCount\": " + std::to_string(src.getChannelCount());
    if (!src.getVariableHeaders().empty()) {
        out += ", \"variableHeaders\": {";
        bool first = true;
        for (const auto& h : src.getVariableHeaders()) {
            if (!printableHeader(h)) {
                continue;
            }
            if (!first) {
                out += ", ";
            }
            first = false;
            out += "\"";
            out += static_cast<char>(h.code[0]);
            out += static_cast<char>(h.code[1]);
            out += "\": \"" + escapeJson(h.text()) + "\"";
        }
        out += "}";
    }
    if (src.getVersionMajor() >= 2) {
        auto* v2 = dynamic_cast<V2VSEQFile*>(&src);
        if (v2) {
            if (!v2->getRanges().empty()) {
                out += ", \"Ranges\": [";
                bool first = true;
                for (const auto& [start, length] : v2->getRanges()) {
                    if (!first) {
                        out += ",";
                    }
                    first = false;
                    out += "{\"Start\": " + std::to_string(start) + ", \"Length\": " + std::to_string(length) + "}";
                }
                out += "]";
            }
            int type = v2->getCompressionType();
            out += ", \"CompressionType\": " + std::to_string(type);
            out += ", \"CompressionTypeString\": \"" + std::string(VSEQFile::CompressionTypeStrings[type]) + "\"";
        }
    }
    out += "}";
    printf("%s\n", out.c_str());
}

// Frame numbers, added in rising order, kept as runs: a file cut short may
// miss millions of frames.
class FrameRuns {
public:
    void add(uint32_t frame) { addRange(frame, frame); }
    void addRange(uint32_t first, uint32_t last) {
        if (!m_runs.empty() && m_runs.back().second + 1 == first) {
            m_runs.back().second = last;
        } else {
            m_runs.emplace_back(first, last);
        }
        m_count += uint64_t(last) - first + 1;
    }
    bool empty() const noexcept { return m_runs.empty(); }
    uint64_t count() const noexcept { return m_count; }
    const std::vector<std::pair<uint32_t, uint32_t>>& runs() const noexcept { return m_runs; }

private:
    std::vector<std::pair<uint32_t, uint32_t>> m_runs;
    uint64_t m_count = 0;
};

// Reads frame i of the file into buffer; false when the file holds it
// damaged (it cannot be decoded, or part of it lies past the file's end, or
// the file ends before it). A frame without channels to read is no damage.
bool readFrameInto(VSEQFile& file, uint32_t i, uint8_t* buffer) {
    if (i >= file.getFramesInData()) {
        return false;
    }
    std::unique_ptr<VSEQFile::FrameData> frame(file.getFrame(i));
    if (!frame) {
        return false;
    }
    if (frame->damaged) {
        return false;
    }
    return frame->size == 0 || frame->readFrame(buffer, CHANNEL_BUFFER_SIZE);
}

// "3, 60-69": the frames as runs.
std::string describeFrames(const FrameRuns& frames) {
    constexpr size_t MAX_RUNS = 20;
    std::string text;
    const auto& runs = frames.runs();
    for (size_t r = 0; r < runs.size(); r++) {
        if (r == MAX_RUNS) {
            uint64_t more = 0;
            for (size_t m = r; m < runs.size(); m++) {
                more += uint64_t(runs[m].second) - runs[m].first + 1;
            }
            text += " and " + std::to_string(more) + " more";
            break;
        }
        if (r) {
            text += ", ";
        }
        text += std::to_string(runs[r].first);
        if (runs[r].second > runs[r].first) {
            text += "-" + std::to_string(runs[r].second);
        }
    }
    return text;
}

std::string damagedText(const std::string& file, const FrameRuns& frames) {
    return file + (frames.count() == 1 ? ": frame " : ": frames ") + describeFrames(frames) + " cannot be read";
}

// The frames of the file (read over the ranges) that are damaged or that
// its data does not hold.
FrameRuns findDamagedFrames(const std::string& path, const std::vector<VSEQFile::ChannelRange>& ranges) {
    FrameRuns damaged;
    std::unique_ptr<VSEQFile> file(VSEQFile::openVSEQFile(path));
    if (!file) {
        return damaged;
    }
    file->prepareRead(ranges, 0);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[CHANNEL_BUFFER_SIZE]());
    for (uint32_t i = 0; i < file->getFramesInData(); i++) {
        if (!readFrameInto(*file, i, buffer.get())) {
            damaged.add(i);
        }
    }
    if (file->getNumFrames() > file->getFramesInData()) {
        damaged.addRange(file->getFramesInData(), file->getNumFrames() - 1);
    }
    return damaged;
}

int dumpData(VSEQFile& src) {
    if (ranges.empty()) {
        printf("No channel range specified\n");
        return 1;
    }
    if (!frameCountBelievable(src)) {
        return 1;
    }
    src.prepareRead(ranges, 0);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[CHANNEL_BUFFER_SIZE]());
    FrameRuns damaged;
    // The dump is the tool's answer: standard output, without log prefixes.
    for (uint32_t f = 0; f < src.getNumFrames(); f++) {
        if (!readFrameInto(src, f, buffer.get())) {
            printf("Frame: %u cannot be read\n", f);
            damaged.add(f);
            continue;
        }
        for (const auto& [start, length] : ranges) {
            char title[50];
            snprintf(title, sizeof(title), "Frame: %d, Range: %d-%d", (int)f, (int)start, (int)(start + length - 1));
            for (const std::string& line : HexDumpLines(title, buffer.get() + start, length, 16)) {
                fputs(line.c_str(), stdout);
            }
        }
    }
    if (!damaged.empty()) {
        printf("%s\n", damagedText(src.getFilename(), damaged).c_str());
        return 1;
    }
    return 0;
}

int convert(VSEQFile& src) {
    for (auto& merge : mergeVseqs) {
        merge.file = openOrSay(merge.filename, "Could not open the file to merge: ");
        if (!merge.file) {
            return 1;
        }
        if (merge.ranges.empty()) {
            merge.ranges.emplace_back(0, CHANNEL_BUFFER_SIZE);
        }
    }
    if (!outputFilename) {
        if (!verbose) {
            printf("No output file defined!\n");
            printf("Use -v to enable verbose output printing for file information.\n");
        }
        return 0;
    }
    if (!frameCountBelievable(src)) {
        printf("Nothing was written.\n");
        return 1;
    }
    for (const auto& merge : mergeVseqs) {
        if (!frameCountBelievable(*merge.file)) {
            printf("Nothing was written.\n");
            return 1;
        }
    }
    // The writer takes every channel of a non-sparse frame from the frame
    // buffer: a wider input would be read past the buffer's end.
    const bool sparseOutput = !ranges.empty() && vseqMajVersion == 2 && sparse;
    if (!sparseOutput && src.getMaxChannel() > CHANNEL_BUFFER_SIZE) {
        printf("Input has %u channels, more than the %u this tool can convert\n", src.getMaxChannel(),
               CHANNEL_BUFFER_SIZE);
        return 1;
    }
    // The damage is found before the output is created: a refused
    // conversion leaves a file of that name as it was.
    const std::vector<VSEQFile::ChannelRange> readRanges =
        ranges.empty() ? std::vector<VSEQFile::ChannelRange>{ { 0, 999999999 } } : ranges;
    if (damagedFrames == DamagedFrames::refuse) {
        bool damaged = false;
        const FrameRuns inputDamage = findDamagedFrames(src.getFilename(), readRanges);
        if (!inputDamage.empty()) {
            printf("%s\n", damagedText(src.getFilename(), inputDamage).c_str());
            damaged = true;
        }
        for (const auto& merge : mergeVseqs) {
            const FrameRuns mergeDamage = findDamagedFrames(merge.filename, { { 0, 999999999 } });
            if (!mergeDamage.empty()) {
                printf("%s\n", damagedText(merge.filename, mergeDamage).c_str());
                damaged = true;
            }
        }
        if (damaged) {
            printf("Nothing was written. --keep-damaged=blank writes damaged frames as all 0, "
                   "--keep-damaged=previous writes the frame before them in their place.\n");
            return 1;
        }
    }
    errno = 0;
    std::unique_ptr<VSEQFile> dest(VSEQFile::createVSEQFile(
        outputFilename, vseqMajVersion, static_cast<VSEQFile::CompressionType>(compressionType), compressionLevel));
    if (!dest) {
        const int err = errno;
        printf("Failed to create VSEQ file (returned nullptr)!\n");
        // Only a known version gets as far as opening the file.
        if ((vseqMajVersion == 1 || vseqMajVersion == 2) && err != 0) {
            printf("%s: %s\n", outputFilename, strerror(err));
        }
        return 1;
    }
    dest->enableMinorVersionFeatures(vseqMinVersion);
    if (ranges.empty()) {
        ranges.emplace_back(0, 999999999);
    } else if (dest->getVersionMajor() == 2 && sparse) {
        static_cast<V2VSEQFile*>(dest.get())->setRanges(ranges);
    }
    src.prepareRead(ranges, 0);
    // The copy is as long as the show it belongs to (the header's count):
    // frames a file cut short does not hold are written as damaged ones.
    dest->initializeFromVSEQ(src);
    dest->writeHeader();

    std::unique_ptr<uint8_t[]> frameBuffer(new uint8_t[CHANNEL_BUFFER_SIZE]());
    std::unique_ptr<uint8_t[]> mergeBuffer(new uint8_t[CHANNEL_BUFFER_SIZE]());
    FrameRuns inputDamage;
    std::vector<FrameRuns> mergeDamage(mergeVseqs.size());
    const uint32_t frameCount = src.getNumFrames();
    for (uint32_t i = 0; i < frameCount; i++) {
        if (!readFrameInto(src, i, frameBuffer.get())) {
            inputDamage.add(i);
            // "previous" leaves the frame before in the buffer.
            if (damagedFrames == DamagedFrames::blank) {
                memset(frameBuffer.get(), 0, CHANNEL_BUFFER_SIZE);
            }
        }
        for (size_t m = 0; m < mergeVseqs.size(); m++) {
            auto& merge = mergeVseqs[m];
            if (i >= merge.file->getNumFrames()) {
                continue;
            }
            if (!readFrameInto(*merge.file, i, mergeBuffer.get())) {
                // A damaged frame of a merged file adds nothing.
                mergeDamage[m].add(i);
                memset(mergeBuffer.get(), 0, CHANNEL_BUFFER_SIZE);
                continue;
            }
            for (const auto& [start, length] : merge.ranges) {
                for (uint32_t c = start; c < start + length; c++) {
                    if (mergeBuffer[c] || merge.copyZero) {
                        frameBuffer[c] = mergeBuffer[c];
                    }
                    mergeBuffer[c] = 0;
                }
            }
        }
        dest->addFrame(i, frameBuffer.get());
    }
    frameBuffer.reset();
    mergeBuffer.reset();
    dest->finalize();
    if (dest->writeFailed()) {
        // A full disk must not pass for a finished file.
        printf("Failed to write VSEQ file %s\n", outputFilename);
        return 1;
    }
    if (!inputDamage.empty()) {
        printf("%s; %s\n", damagedText(src.getFilename(), inputDamage).c_str(),
               damagedFrames == DamagedFrames::blank ? "written as all 0" : "written as the frame before them");
    }
    for (size_t m = 0; m < mergeVseqs.size(); m++) {
        if (!mergeDamage[m].empty()) {
            printf("%s; nothing merged from them\n", damagedText(mergeVseqs[m].filename, mergeDamage[m]).c_str());
        }
    }
    if (!strcmp(outputFilename, "-memory-")) {
        printf("size: %d\n", (int)dest->getMemoryBuffer().size());
    }
    dest.reset();
    mergeVseqs.clear();
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    int fileIndex = parseArguments(argc, argv);
    if (verbose) {
        SetLogLevel("debug");
    } else {
        SetLogFile("stderr", false);
    }

    std::unique_ptr<VSEQFile> src = openOrSay(argv[fileIndex], "");
    if (!src) {
        return 1;
    }
    int rc = 0;
    if (json) {
        printJson(*src);
    } else if (dump) {
        rc = dumpData(*src);
    } else {
        rc = convert(*src);
    }
    return rc;
}

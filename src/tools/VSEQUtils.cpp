// vsequtils: prints, dumps, converts and merges sequence files.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "log.h"
#include "settings.h"
#include "version.h"
#include "VSEQFile.h"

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
    if (mergeVseqs.empty())
        ranges.push_back(range);
    else
        mergeVseqs.back().ranges.push_back(range);
    return true;
}

// Exits on -h, -V and errors; returns the index of the input file name.
int parseArguments(int argc, char** argv) {
    static struct option longOptions[] = {
        { "help", no_argument, nullptr, 'h' },
        { "output", required_argument, nullptr, 'o' },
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
            if (*end == '.')
                vseqMinVersion = static_cast<int>(strtol(end + 1, nullptr, 10));
            break;
        }
        case 'r':
            if (!parseRanges(optarg))
                exit(1);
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
        if (ch == '"' || ch == '\\')
            out += '\\';
        out += ch;
    }
    return out;
}

bool printableHeader(const VSEQFile::VariableHeader& header) {
    for (uint8_t c : header.code) {
        if (c < 33 || c > 127)
            return false;
    }
    for (uint8_t b : header.data) {
        if (b != 0 && (b < 32 || b > 127))
            return false;
    }
    return true;
}

void printJson(VSEQFile& src) {
    std::string name = src.getFilename();
    auto slash = name.find_last_of('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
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
            if (!printableHeader(h))
                continue;
            if (!first)
                out += ", ";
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
                    if (!first)
                        out += ",";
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

int dumpData(VSEQFile& src) {
    if (ranges.empty()) {
        printf("No channel range specified\n");
        return 1;
    }
    src.prepareRead(ranges, 0);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[CHANNEL_BUFFER_SIZE]());
    for (uint32_t f = 0; f < src.getNumFrames(); f++) {
        std::unique_ptr<VSEQFile::FrameData> frame(src.getFrame(f));
        if (frame)
            frame->readFrame(buffer.get(), CHANNEL_BUFFER_SIZE);
        frame.reset();
        for (const auto& [start, length] : ranges) {
            char title[50];
            snprintf(title, sizeof(title), "Frame: %d, Range: %d-%d", (int)f, (int)start, (int)(start + length - 1));
            HexDump(title, buffer.get() + start, length, VB_SEQUENCE, 16);
        }
    }
    return 0;
}

int convert(VSEQFile& src) {
    for (auto& merge : mergeVseqs) {
        merge.file.reset(VSEQFile::openVSEQFile(merge.filename));
        if (merge.file && merge.ranges.empty())
            merge.ranges.emplace_back(0, CHANNEL_BUFFER_SIZE);
    }
    if (!outputFilename) {
        if (!verbose) {
            printf("No output file defined!\n");
            printf("Use -v to enable verbose output printing for file information.\n");
        }
        return 0;
    }
    // The writer takes every channel of a non-sparse frame from the frame
    // buffer: a wider input would be read past the buffer's end.
    const bool sparseOutput = !ranges.empty() && vseqMajVersion == 2 && sparse;
    if (!sparseOutput && src.getMaxChannel() > CHANNEL_BUFFER_SIZE) {
        printf("Input has %u channels, more than the %u this tool can convert\n", src.getMaxChannel(),
               CHANNEL_BUFFER_SIZE);
        return 1;
    }
    std::unique_ptr<VSEQFile> dest(VSEQFile::createVSEQFile(
        outputFilename, vseqMajVersion, static_cast<VSEQFile::CompressionType>(compressionType), compressionLevel));
    if (!dest) {
        printf("Failed to create VSEQ file (returned nullptr)!\n");
        return 1;
    }
    dest->enableMinorVersionFeatures(vseqMinVersion);
    if (ranges.empty()) {
        ranges.emplace_back(0, 999999999);
    } else if (dest->getVersionMajor() == 2 && sparse) {
        static_cast<V2VSEQFile*>(dest.get())->setRanges(ranges);
    }
    src.prepareRead(ranges, 0);
    dest->initializeFromVSEQ(src);
    dest->writeHeader();

    std::unique_ptr<uint8_t[]> frameBuffer(new uint8_t[CHANNEL_BUFFER_SIZE]());
    std::unique_ptr<uint8_t[]> mergeBuffer(new uint8_t[CHANNEL_BUFFER_SIZE]());
    for (uint32_t i = 0; i < src.getNumFrames(); i++) {
        std::unique_ptr<VSEQFile::FrameData> frame(src.getFrame(i));
        if (frame)
            frame->readFrame(frameBuffer.get(), CHANNEL_BUFFER_SIZE);
        for (auto& merge : mergeVseqs) {
            if (!merge.file)
                continue;
            std::unique_ptr<VSEQFile::FrameData> mframe(merge.file->getFrame(i));
            if (!mframe)
                continue;
            mframe->readFrame(mergeBuffer.get(), CHANNEL_BUFFER_SIZE);
            for (const auto& [start, length] : merge.ranges) {
                for (uint32_t c = start; c < start + length; c++) {
                    if (mergeBuffer[c] || merge.copyZero)
                        frameBuffer[c] = mergeBuffer[c];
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
    if (!strcmp(outputFilename, "-memory-"))
        printf("size: %d\n", (int)dest->getMemoryBuffer().size());
    dest.reset();
    mergeVseqs.clear();
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    int fileIndex = parseArguments(argc, argv);
    if (verbose)
        SetLogLevel("debug");
    else
        SetLogFile("stderr", false);

    std::unique_ptr<VSEQFile> src(VSEQFile::openVSEQFile(argv[fileIndex]));
    if (!src)
        return 0;
    int rc = 0;
    if (json)
        printJson(*src);
    else if (dump)
        rc = dumpData(*src);
    else
        rc = convert(*src);
    return rc;
}

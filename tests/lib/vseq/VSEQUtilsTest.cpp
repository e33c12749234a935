// The sequence-file tool, run as a program: texts, exit codes and files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

#include "VSEQFile.h"
#include "lib/vseq/VSEQTestHelpers.h"
#include "support/TestSupport.h"

using namespace vseqtest;
using CT = VSEQFile::CompressionType;

namespace {

// An rc of -1 means that the command could not be started or did not exit normally; out then holds
// whatever was read, possibly nothing.
struct ToolRun {
    int rc;
    std::string out;
};

// Runs vsequtils with args; stdout is captured, stderr discarded.
ToolRun vsequtils(const std::string& args) {
    // The string goes through a shell, which splits args at blanks. Arguments and paths must
    // therefore not contain characters the shell would interpret.
    std::string cmd = zuvtest::buildDir() + "/src/vsequtils " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "re");
    ToolRun r{ -1, "" };
    if (!p) {
        return r;
    }
    char buf[4096];
    size_t n;
    // Reading to the end of the output before pclose keeps a tool with much to say, such as a
    // dump, from blocking on a full pipe.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        r.out.append(buf, n);
    }
    int status = pclose(p);
    // WEXITSTATUS has a meaning just for a normal exit, hence the check first.
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The caller owns the result. Tests also use a null result as the sign that no readable sequence
// exists at path.
std::unique_ptr<VSEQFile> openSequence(const std::string& path) {
    return std::unique_ptr<VSEQFile>(VSEQFile::openVSEQFile(path));
}

// The text after the first usage line. That first line holds the path the tool was started with,
// so the test puts it in front at run time.
const char* const USAGE_BODY =
    "\n"
    "  Options:\n"
    "   -V                - Print version information\n"
    "   -v                - verbose\n"
    "   -o OUTPUTFILE     - Filename for Output VSEQ\n"
    "   -m VSEQFILE       - VSEQ to merge onto the input, ignoring 0\n"
    "   -M[ VSEQFILE      - VSEQ to merge onto the input, copy 0\n"
    "   -f #              - VSEQ Version\n"
    "   -c (none|zstd|zlib) - Compession type\n"
    "   -l #              - Compression level (-99 for default)\n"
    "   -r (#-# | #+#)    - Channel Range.  Use - to separate start/end channel\n"
    "                            Use + to separate start channel + num channels\n"
    "                       If used before first -m/-M argument, sets a sparse range of output\n"
    "                       If used after -m/-M argument, sets a range to read from last merged sequence.\n"
    "                       If used before -d argument, sets the range to dump.\n"
    "   -n                - No Sparse. -r will only read the range, but the resulting vseq is not sparse.\n"
    "   -j                - Output the vseq file metadata to json\n"
    "   -d                - Dump the vseq data to stdout in human-readable format\n"
    "   -h                - This help output\n"
    "   --keep-damaged=blank    - Convert a damaged file, writing frames that cannot be read as all 0\n"
    "   --keep-damaged=previous - Convert a damaged file, writing the frame before them in place of frames\n"
    "                             that cannot be read\n";

// Gives each test its own directory with a version 2.0 zstd file, in.vseq, of 30 frames with 200
// channels. The tests compare what the tool made of that file with the copy kept in frames.
class VSEQUtils : public ::testing::Test {
protected:
    void SetUp() override {
        frames = makeFrames(30, 200);
        WriteOptions o;
        // The quotes and the backslash are there to make the JSON output escape them.
        o.headers.emplace_back('m', 'f', std::string("a \"b\"\\c.mp3"));
        o.headers.emplace_back('b', 'n', std::string("\x01\x02", 2)); // not printable: left out
        // The returned writer is a temporary and is destroyed at the end of this statement, before
        // a test body starts the tool on the file. A failure here keeps the test body from
        // running.
        ASSERT_TRUE(writeSequence(input(), frames, o));
    }
    std::string input() const { return dir.file("in.vseq"); }

    zuvtest::TempDir dir;
    Frames frames;
};

TEST_F(VSEQUtils, UsageTextAndExitCodes) {
    std::string tool = zuvtest::buildDir() + "/src/vsequtils";
    ToolRun help = vsequtils("-h");
    EXPECT_EQ(help.rc, 0);
    // The whole text is compared, so a new or reworded option needs the same change in USAGE_BODY.
    EXPECT_EQ(help.out, "Usage: " + tool + " [OPTIONS] FileName.vseq\n" + USAGE_BODY);
    EXPECT_EQ(vsequtils("--help").out, help.out);

    // An unknown option prints the same text as -h, and just the exit code tells the two apart.
    ToolRun bad = vsequtils("-x " + input());
    EXPECT_EQ(bad.rc, 1);
    EXPECT_EQ(bad.out, help.out);

    ToolRun comp = vsequtils("-c lzma -o x " + input());
    EXPECT_EQ(comp.rc, 1);
    EXPECT_EQ(comp.out, "Unknown compression type: lzma\n");

    // A dump has no default range: without -r it is an error, not a dump of all channels.
    ToolRun noRange = vsequtils("-d " + input());
    EXPECT_EQ(noRange.rc, 1);
    EXPECT_EQ(noRange.out, "No channel range specified\n");

    ToolRun missing = vsequtils("-j " + dir.file("nothere.vseq"));
    EXPECT_EQ(missing.rc, 1);
    EXPECT_EQ(missing.out, dir.file("nothere.vseq") + ": No such file or directory\n");

    ToolRun badChoice = vsequtils("--keep-damaged=some -o x " + input());
    EXPECT_EQ(badChoice.rc, 1);
    EXPECT_EQ(badChoice.out, "Unknown --keep-damaged choice: some (blank or previous)\n");

    ToolRun noMerge = vsequtils("-m " + dir.file("nothere.vseq") + " -o " + dir.file("m.vseq") + " " + input());
    EXPECT_EQ(noMerge.rc, 1);
    // The prefix tells the user that the merge file is at fault, not the input, whose message has
    // the bare path.
    EXPECT_EQ(noMerge.out,
              "Could not open the file to merge: " + dir.file("nothere.vseq") + ": No such file or directory\n");

    ToolRun noDir = vsequtils("-o " + dir.file("no/such/dir.vseq") + " " + input());
    EXPECT_EQ(noDir.rc, 1);
    EXPECT_EQ(noDir.out, "Failed to create VSEQ file (returned nullptr)!\n" + dir.file("no/such/dir.vseq") +
                             ": No such file or directory\n");

    // An input without an output file counts as success: the tool prints a hint and exits with 0.
    ToolRun noOutput = vsequtils(input());
    EXPECT_EQ(noOutput.rc, 0);
    EXPECT_EQ(noOutput.out,
              "No output file defined!\nUse -v to enable verbose output printing for file information.\n");

    ToolRun version = vsequtils("-V");
    EXPECT_EQ(version.rc, 0);
    // Any non-empty text passes, so the test does not depend on the version being built.
    EXPECT_NE(version.out, "");
}

TEST_F(VSEQUtils, JsonLineDescribesTheFile) {
    // The file is opened here to learn its unique ID, which the expected line needs and the test
    // cannot know in advance.
    auto file = openSequence(input());
    ASSERT_TRUE(file);
    ToolRun r = vsequtils("-j " + input());
    EXPECT_EQ(r.rc, 0);
    // The full line is compared, so order and spacing of the members count too. The mf value shows
    // its quotes and backslash escaped, and bn must be absent.
    EXPECT_EQ(r.out, "{\"Name\": \"in.vseq\", \"Version\": \"2.0\", \"ID\": \"" + std::to_string(file->getUniqueId()) +
                         "\", \"StepTime\": 25, \"NumFrames\": 30, \"MaxChannel\": 200, \"ChannelCount\": 200, "
                         "\"variableHeaders\": {\"mf\": \"a \\\"b\\\"\\\\c.mp3\"}, \"CompressionType\": 1, "
                         "\"CompressionTypeString\": \"zstd\"}\n");

    // Version 1 output does not become sparse: despite -r 5-7 the channel count stays 200, and
    // variableHeaders follows it directly with no Ranges between.
    ASSERT_EQ(vsequtils("-f 1 -r 5-7 -o " + dir.file("v1.vseq") + " " + input()).rc, 0);
    ToolRun v1 = vsequtils("-j " + dir.file("v1.vseq"));
    EXPECT_NE(v1.out.find("\"ChannelCount\": 200, \"variableHeaders\""), std::string::npos) << v1.out;
    // The last four characters are the quote ending the mf value, the brace of variableHeaders,
    // the brace of the whole object and the newline. No compression members can follow the headers
    // then.
    EXPECT_EQ(v1.out.substr(v1.out.size() - 4), "\"}}\n") << v1.out;
    EXPECT_EQ(v1.out.find("Compression"), std::string::npos);

    ASSERT_EQ(vsequtils("-r 1-3 -r 10+5 -o " + dir.file("s.vseq") + " " + input()).rc, 0);
    ToolRun s = vsequtils("-j " + dir.file("s.vseq"));
    // Options count channels from 1 and the file from 0: 1-3 becomes start 0 with length 3, and
    // 10+5 becomes start 9 with length 5.
    EXPECT_NE(s.out.find("\"Ranges\": [{\"Start\": 0, \"Length\": 3},{\"Start\": 9, \"Length\": 5}], "
                         "\"CompressionType\": 1"),
              std::string::npos)
        << s.out;
}

TEST_F(VSEQUtils, ConvertKeepsFramesAcrossFormatsAndRanges) {
    // Every format and back, byte for byte.
    std::string from = input();
    // Numbers the outputs c0.vseq to c4.vseq, so that no step writes over the file it reads.
    int n = 0;
    // The tool options of one conversion and the version and compression expected in its output.
    // Steps without -f expect 2.0, even the last one, whose input is version 1.
    struct Step {
        const char* args;
        int major, minor;
        CT type;
    } steps[] = {
        { "-c none", 2, 0, CT::none },
        { "-c zlib -f 2.1", 2, 1, CT::zlib },
        { "-f 2.2 -c zstd -l 99", 2, 2, CT::zstd },
        { "-f 1 -c zlib", 1, 0, CT::none }, // version 1 has no compression
        { "-c zstd", 2, 0, CT::zstd },
    };
    for (const auto& step : steps) {
        const char* args = step.args;
        std::string to = dir.file("c" + std::to_string(n++) + ".vseq");
        ASSERT_EQ(vsequtils(std::string(args) + " -o " + to + " " + from).rc, 0) << args;
        auto file = openSequence(to);
        ASSERT_TRUE(file) << args;
        EXPECT_EQ(file->getVersionMajor(), step.major) << args;
        EXPECT_EQ(file->getVersionMinor(), step.minor) << args;
        // Version 1 files are not V2VSEQFile objects, so the cast is limited to major version 2.
        if (step.major == 2) {
            EXPECT_EQ(static_cast<V2VSEQFile*>(file.get())->getCompressionType(), step.type) << args;
        }
        EXPECT_EQ(readAll(*file, 200), frames) << args;
        // Each output is the input of the next step. Every pair of neighbouring formats is thus
        // converted directly, and a byte lost early would still show in the later comparisons.
        from = to;
    }

    // Without -r a sparse input becomes a whole file up to its last range.
    ASSERT_EQ(vsequtils("-r 11-30 -r 101+5 -o " + dir.file("sparse-in.vseq") + " " + input()).rc, 0);
    ASSERT_EQ(vsequtils("-o " + dir.file("whole.vseq") + " " + dir.file("sparse-in.vseq")).rc, 0);
    auto whole = openSequence(dir.file("whole.vseq"));
    ASSERT_TRUE(whole);
    EXPECT_TRUE(static_cast<V2VSEQFile*>(whole.get())->getRanges().empty());
    // The last range, 101+5, covers channels 100 to 104 counted from 0, so the whole file needs
    // 105 channels.
    EXPECT_EQ(whole->getChannelCount(), 105u);
    // The buffers are wider than the file on purpose: bytes 105 to 199 stay at the zeros readAll
    // puts there, which lets the frames compare with 200-byte ones.
    Frames wholeBack = readAll(*whole, 200);
    for (size_t f = 0; f < frames.size(); f++) {
        std::vector<uint8_t> want(200, 0);
        // Channels outside both ranges were not in the sparse input and must come out as 0, such
        // as 30 to 99 between them.
        std::copy(frames[f].begin() + 10, frames[f].begin() + 30, want.begin() + 10);
        std::copy(frames[f].begin() + 100, frames[f].begin() + 105, want.begin() + 100);
        ASSERT_EQ(wholeBack[f], want) << "frame " << f;
    }

    // -r makes a sparse file; with -n it is whole, only the range read.
    ASSERT_EQ(vsequtils("-r 1-100 -o " + dir.file("sp.vseq") + " " + input()).rc, 0);
    auto sp = openSequence(dir.file("sp.vseq"));
    ASSERT_TRUE(sp);
    // The count is that of the channels in the range, not the 200 of the input.
    EXPECT_EQ(sp->getChannelCount(), 100u);
    EXPECT_EQ(static_cast<V2VSEQFile*>(sp.get())->getRanges().size(), 1u);
    ASSERT_EQ(vsequtils("-n -r 1-100 -o " + dir.file("ns.vseq") + " " + input()).rc, 0);
    auto ns = openSequence(dir.file("ns.vseq"));
    ASSERT_TRUE(ns);
    // With -n the output keeps the input's 200 channels, although the tool read just the first 100
    // of them.
    EXPECT_EQ(ns->getChannelCount(), 200u);
    EXPECT_TRUE(static_cast<V2VSEQFile*>(ns.get())->getRanges().empty());
    Frames back = readAll(*ns, 200);
    for (size_t f = 0; f < frames.size(); f++) {
        std::vector<uint8_t> want(frames[f].begin(), frames[f].begin() + 100);
        // Channels 100 to 199 were not read and are therefore expected as zeros.
        want.resize(200, 0);
        ASSERT_EQ(back[f], want);
    }

    ToolRun mem = vsequtils("-o -memory- " + input());
    EXPECT_EQ(mem.rc, 0);
    // rfind with position 0 tests whether the text starts with the given words, here and in the
    // tests below.
    EXPECT_EQ(mem.out.rfind("size: ", 0), 0u);
    // Skips the six characters of "size: "; stoi stops at the first character after the number.
    EXPECT_GT(std::stoi(mem.out.substr(6)), 100);
}

TEST_F(VSEQUtils, MergeCopiesRangesAndZerosOnlyWhenAsked) {
    // The other file: channel 0 set, channels 1 and 2 zero, 3 onwards set.
    Frames other(30, std::vector<uint8_t>(200, 0));
    for (auto& f : other) {
        f[0] = 0xA0;
        // These channels lie outside the merged range, so a 0xB0 in the result would show that the
        // merge ignored -r.
        for (int c = 3; c < 200; c++) {
            f[c] = 0xB0;
        }
    }
    WriteOptions o;
    // The input is zstd, so the merge has to read two kinds of compression in one run.
    o.type = CT::zlib;
    ASSERT_TRUE(writeSequence(dir.file("other.vseq"), other, o));

    struct Case {
        const char* flag;
        bool copyZero;
    };
    // The two flags differ in one thing: whether a 0 in the merged file replaces the input's
    // value. The flag is part of the output name, which gives merged-m.vseq and merged-M.vseq.
    for (Case c : { Case{ "-m", false }, Case{ "-M", true } }) {
        std::string out = dir.file(std::string("merged") + c.flag + ".vseq");
        // Because -r follows the merge option, it limits what is read from other.vseq to channels
        // 0 to 2; it does not make the output sparse.
        ASSERT_EQ(
            vsequtils(std::string(c.flag) + " " + dir.file("other.vseq") + " -r 1-3 -o " + out + " " + input()).rc, 0);
        auto merged = openSequence(out);
        ASSERT_TRUE(merged);
        Frames back = readAll(*merged, 200);
        for (size_t f = 0; f < frames.size(); f++) {
            std::vector<uint8_t> want = frames[f];
            want[0] = 0xA0;
            if (c.copyZero) {
                // The input has 85 + f and 170 + f in these channels, which is not 0 for any of
                // the 30 frames, so copying and keeping give different results.
                want[1] = want[2] = 0;
            }
            ASSERT_EQ(back[f], want) << c.flag << " frame " << f;
        }
    }
}

TEST_F(VSEQUtils, RangeOptionsAreOneBasedAndBadOnesRefused) {
    // The option as typed, counted from 1, with the start counted from 0 and the length expected
    // in the file. For example 200-200 is the last of the input's 200 channels: start 199, length
    // 1.
    struct Case {
        const char* range;
        uint32_t start;
        uint32_t length;
    } cases[] = {
        { "1-50", 0, 50 },
        { "10+5", 9, 5 },
        { "10,5", 9, 5 }, // any separator but "-" gives a count
        { "200-200", 199, 1 },
    };
    for (const auto& c : cases) {
        // The name is reused, so each run also has to replace the file of the run before.
        std::string out = dir.file("r.vseq");
        ASSERT_EQ(vsequtils(std::string("-r ") + c.range + " -o " + out + " " + input()).rc, 0) << c.range;
        auto file = openSequence(out);
        ASSERT_TRUE(file) << c.range;
        std::vector<VSEQFile::ChannelRange> want{ { c.start, c.length } };
        EXPECT_EQ(static_cast<V2VSEQFile*>(file.get())->getRanges(), want) << c.range;
    }
    // Channel 0, an empty range and one past the tool's channel buffer.
    for (const char* range : { "0-5", "9-3", "7", "8216576+2" }) {
        // The last case starts at index 8216575, the final place of an 8216576-channel buffer, and
        // its second channel no longer fits. The bare 7 has no separator and no second number.
        ToolRun r = vsequtils(std::string("-r ") + range + " -o " + dir.file("bad.vseq") + " " + input());
        EXPECT_EQ(r.rc, 1) << range;
        EXPECT_EQ(r.out.rfind("Invalid channel range: ", 0), 0u) << range << ": " << r.out;
    }
}

// An input wider than the tool's frame buffer cannot be converted whole;
// only its ranges can be written sparse.
TEST_F(VSEQUtils, InputWiderThanTheBufferIsRefusedUnlessWrittenSparse) {
    std::string bytes = "ESEQ";
    // Appends a number with the low byte first: 9000001 is 0x895441 and becomes 41 54 89 00.
    auto put32 = [&bytes](uint32_t v) {
        for (int i = 0; i < 4; i++) {
            bytes += char((v >> (8 * i)) & 0xFF);
        }
    };
    put32(0);
    put32(10);
    put32(9000001); // channels 9,000,000 to 9,000,009
    put32(10);
    // Twenty bytes are two frames of 10 channels, which the frame count at the end of the test
    // confirms.
    bytes += "0123456789abcdefghij";
    zuvtest::writeFile(dir.file("wide.eseq"), bytes);

    ToolRun whole = vsequtils("-o " + dir.file("w.vseq") + " " + dir.file("wide.eseq"));
    EXPECT_EQ(whole.rc, 1);
    // The channel count is the highest channel plus one, 9000009 + 1, and not the 10 channels
    // stored. That is why a file this small is too wide.
    EXPECT_EQ(whole.out, "Input has 9000010 channels, more than the 8216576 this tool can convert\n");

    // The range limits what must be held to 16 channels, so the same input is now accepted.
    ToolRun sparse = vsequtils("-r 1-16 -o " + dir.file("s.vseq") + " " + dir.file("wide.eseq"));
    EXPECT_EQ(sparse.rc, 0) << sparse.out;
    auto file = openSequence(dir.file("s.vseq"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->getNumFrames(), 2u);
}

TEST_F(VSEQUtils, AFailedWriteIsNotReportedAsSuccess) {
    // On Linux /dev/full can be opened but fails each write as if the disk were full. The error
    // thus comes up after the output was created, and must still reach the exit code.
    ToolRun r = vsequtils("-o /dev/full " + input());
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "Failed to write VSEQ file /dev/full\n");
}

// The dump is the tool's answer: standard output, in the hex dump's rows,
// without the log's prefixes.
TEST_F(VSEQUtils, DumpGoesToStandardOutputWithoutLogPrefixes) {
    // The bytes cover both sides of the character column: 0x41, 0x7e and 0x20 appear as
    // themselves, while 0x25, 0x00 and 0xff are expected as dots.
    Frames two{ { 0x41, 0x25, 0x00 }, { 0x7e, 0x20, 0xff } };
    ASSERT_TRUE(writeSequence(dir.file("two.vseq"), two, WriteOptions{}));
    ToolRun r = vsequtils("-d -r 1-3 " + dir.file("two.vseq"));
    EXPECT_EQ(r.rc, 0);
    // Three bytes of a row of 16: 13 empty cells of three blanks, then three
    // blanks before the characters.
    const std::string gap(13 * 3 + 3, ' ');
    // Comparing the complete output makes any extra line or prefix fail the test. The range 1-3
    // from the command line is printed as 0-2, counted from 0.
    EXPECT_EQ(r.out, "Frame: 0, Range: 0-2: (3 bytes)\n"
                     "000000: 41 25 00 " +
                         gap +
                         "A..\n"
                         "Frame: 1, Range: 0-2: (3 bytes)\n"
                         "000000: 7e 20 ff " +
                         gap + "~ .\n");
}

TEST_F(VSEQUtils, DumpShowsEveryFrameOfTheRange) {
    // The option 2+4 means four channels from the second one, which are 1 to 4 in the title. With
    // -v other lines may appear too, so the checks search the output instead of comparing it.
    ToolRun r = vsequtils("-v -d -r 2+4 " + input());
    EXPECT_EQ(r.rc, 0);
    // The first and the last of the 30 frames stand for the range being dumped from end to end.
    for (int f : { 0, 29 }) {
        std::string title = "Frame: " + std::to_string(f) + ", Range: 1-4: (4 bytes)";
        EXPECT_NE(r.out.find(title), std::string::npos) << title;
    }
    char row[64];
    // Builds the row expected for frame 29. Its channels 1 to 4 hold 114, 199, 36 and 121, so the
    // row reads 72 c7 24 79.
    snprintf(row, sizeof(row), "000000: %02x %02x %02x %02x ", frames[29][1], frames[29][2], frames[29][3],
             frames[29][4]);
    EXPECT_NE(r.out.find(row), std::string::npos) << row;
}

} // namespace

namespace {

// A header that claims far more frames than its data holds, more than any
// sequence could have (the field's largest value: 3.4 years at 25 ms): the
// tool believes no such count, so nothing is dumped or written in any mode,
// rather than a disk filled with frames that never existed. The tool runs
// with a file size limit so that a fault ends in SIGXFSZ, not a full disk.
TEST(VSEQUtilsHostile, AFrameCountNoSequenceCouldHaveIsRefused) {
    zuvtest::TempDir dir;
    Frames frames = makeFrames(60, 3000);
    // One file format to write with the false frame count; both versions and both compressions
    // have to be refused alike.
    struct Case {
        const char* name;
        int major;
        CT type;
    } cases[] = {
        { "v1", 1, CT::none },
        { "v2 none", 2, CT::none },
        { "v2 zstd", 2, CT::zstd },
        { "v2 zlib", 2, CT::zlib },
    };
    const std::string in = dir.file("hostile.vseq");
    const std::string out = dir.file("out.vseq");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteOptions o;
        o.major = c.major;
        o.type = c.type;
        ASSERT_TRUE(writeSequence(in, frames, o));
        std::string bytes = zuvtest::readFile(in);
        // Sets the four bytes of the frame count, at offset 14, to 0xFF, which makes it
        // 4294967295. The same offset serves version 1 and version 2 files.
        for (int i = 0; i < 4; i++) {
            bytes[14 + i] = char(0xFF);
        }
        zuvtest::writeFile(in, bytes);

        for (const char* options : { "-o", "--keep-damaged=blank -o", "--keep-damaged=previous -o" }) {
            SCOPED_TRACE(options);
            // Removes what an earlier round may have left, so that the check for a missing output
            // below speaks about this run.
            std::remove(out.c_str());
            // 8 MiB in the 512-byte blocks of the shell's ulimit.
            int status = -1;
            // The limit is set in the shell that starts the tool and so does not touch the test
            // program itself.
            std::string said = zuvtest::CommandOutput("ulimit -f 16384; " + zuvtest::buildDir() + "/src/vsequtils " +
                                                          options + " " + out + " " + in + " 2>/dev/null",
                                                      &status);
            EXPECT_EQ(status, 1);
            // 4294967295 frames of 25 ms are about 107374182 seconds, and divided by 86400 that
            // gives 1242.8 days. The text stops before the number of frames the data can hold,
            // which depends on the format.
            const std::string claim =
                in + ": the header claims 4294967295 frames (1242.8 days at 25 ms a frame) but its data holds at most ";
            EXPECT_EQ(said.rfind(claim, 0), 0u) << said;
            EXPECT_NE(said.find("; a frame count this large is not believed\nNothing was written.\n"),
                      std::string::npos)
                << said;
            // The --keep-damaged modes must not help here: they fill in for damaged frames, but
            // this count is refused before anything is written.
            EXPECT_FALSE(openSequence(out));
        }
        ToolRun dump = vsequtils("-d -r 1-2 " + in);
        EXPECT_EQ(dump.rc, 1);
        EXPECT_EQ(dump.out.rfind(in + ": the header claims 4294967295 frames", 0), 0u) << dump.out.substr(0, 200);
        // The refusal has to come before the first frame, not after a partial dump.
        EXPECT_EQ(dump.out.find("Frame: 0"), std::string::npos);
    }
}

} // namespace

namespace {

// A compressed file whose second block cannot be decoded (frames 10 to 39:
// blocks of 10, 30 and 20 frames) is not converted unless the user says
// what to write for those frames; the refusal and the dump name them.
class VSEQUtilsDamaged : public ::testing::Test {
protected:
    // Writes a sound zstd file, finds its second block through the offsets, and overwrites the
    // start of that block. The other blocks and the header stay as they were, so frames 0 to 9 and
    // 40 to 59 remain readable.
    void SetUp() override {
        frames = makeFrames(60, 3000);
        ASSERT_TRUE(writeSequence(damaged(), frames, WriteOptions{}));
        auto file = openSequence(damaged());
        ASSERT_TRUE(file);
        // Each entry pairs a block's first frame with the file position of its data. The three
        // blocks and an end entry make at least four.
        const auto& blocks = static_cast<V2VSEQFile*>(file.get())->getFrameOffsets();
        ASSERT_GE(blocks.size(), 4u);
        // The tests below name frames 10 to 39 in their expected texts. If the writer ever cuts
        // its blocks elsewhere, the setup fails here instead of giving puzzling differences later.
        ASSERT_EQ(blocks[1].first, 10u);
        ASSERT_EQ(blocks[2].first, 40u);
        std::string bytes = zuvtest::readFile(damaged());
        // Sixteen bytes at the start of the block are enough to make it undecodable; the file
        // keeps its length, so the later offsets stay right.
        for (uint64_t i = blocks[1].second; i < blocks[1].second + 16; i++) {
            bytes[i] = (char)0xA5;
        }
        zuvtest::writeFile(damaged(), bytes);
    }
    std::string damaged() const { return dir.file("damaged.vseq"); }

    zuvtest::TempDir dir;
    Frames frames;
};

TEST_F(VSEQUtilsDamaged, ConversionIsRefusedAndNothingWritten) {
    const std::string out = dir.file("out.vseq");
    // An output file from before has to survive the refusal, which means the tool must find the
    // damage before it opens the output for writing.
    zuvtest::writeFile(out, "an older file of that name");
    ToolRun r = vsequtils("-o " + out + " " + damaged());
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, damaged() + ": frames 10-39 cannot be read\n"
                                 "Nothing was written. --keep-damaged=blank writes damaged frames as all 0, "
                                 "--keep-damaged=previous writes the frame before them in their place.\n");
    EXPECT_EQ(zuvtest::readFile(out), "an older file of that name");

    // A damaged file merged onto a sound one is refused the same way.
    const std::string sound = dir.file("sound.vseq");
    // The main input is sound here, so the refusal can come just from the merged file, whose name
    // the message must begin with.
    ASSERT_TRUE(writeSequence(sound, frames, WriteOptions{}));
    ToolRun merged = vsequtils("-m " + damaged() + " -o " + out + " " + sound);
    EXPECT_EQ(merged.rc, 1);
    EXPECT_EQ(merged.out.rfind(damaged() + ": frames 10-39 cannot be read\n", 0), 0u) << merged.out;
}

TEST_F(VSEQUtilsDamaged, ConversionKeepsWhatTheOptionSays) {
    // A choice for --keep-damaged, the words it adds to the message, and a function giving the
    // frame to expect. The lambdas capture nothing, which is what lets them convert to plain
    // function pointers.
    struct Case {
        const char* choice;
        const char* said;
        // The frame written for damaged frame f.
        std::vector<uint8_t> (*expected)(const Frames& frames, size_t f);
    } cases[] = {
        { "blank", "written as all 0", [](const Frames&, size_t) { return std::vector<uint8_t>(3000, 0); } },
        { "previous", "written as the frame before them", [](const Frames& all, size_t) { return all[9]; } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        const std::string out = dir.file(std::string(c.choice) + ".vseq");
        // The output is zlib while the input is zstd, so the frames are decoded and compressed
        // anew, not copied as blocks.
        ToolRun r = vsequtils(std::string("--keep-damaged=") + c.choice + " -c zlib -o " + out + " " + damaged());
        // Once the user has chosen a replacement, the run counts as a success, but the damaged
        // frames are still named.
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, damaged() + ": frames 10-39 cannot be read; " + c.said + "\n");
        auto file = openSequence(out);
        ASSERT_TRUE(file);
        Frames back = readAll(*file, 3000);
        ASSERT_EQ(back.size(), frames.size());
        for (size_t f = 0; f < frames.size(); f++) {
            const bool isDamaged = f >= 10 && f < 40;
            // For "previous", all 30 damaged frames become frame 9, the last one readable before
            // the gap. A source frame f - 1 would itself be damaged from frame 11 on.
            ASSERT_EQ(back[f], isDamaged ? c.expected(frames, f) : frames[f]) << "frame " << f;
        }
    }
}

TEST_F(VSEQUtilsDamaged, DumpNamesTheFramesThatCannotBeRead) {
    ToolRun r = vsequtils("-d -r 1-2 " + damaged());
    // The dump goes on after the damage and shows frame 40, yet its exit code still reports that
    // frames were missing.
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("Frame: 9, Range: 0-1: (2 bytes)\n"), std::string::npos);
    EXPECT_NE(r.out.find("Frame: 10 cannot be read\nFrame: 11 cannot be read\n"), std::string::npos);
    EXPECT_NE(r.out.find("Frame: 40, Range: 0-1: (2 bytes)\n"), std::string::npos);
    // Takes the last line: the search starts before the final newline, finds the newline ending
    // the line above, and continues one character after it. The summary must come after all
    // frames.
    EXPECT_EQ(r.out.substr(r.out.rfind("\n", r.out.size() - 2) + 1), damaged() + ": frames 10-39 cannot be read\n");
}

} // namespace

namespace {

// An uncompressed file whose data ends inside frame 26 of 40, as a copy cut
// short leaves it: the frames the header claims and the data does not hold
// are damage like any other, so a kept copy is as long as the show (and its
// audio) and every missing frame is named.
TEST(VSEQUtilsCutShort, MissingFramesAreNamedAndKeptAsTheOptionSays) {
    zuvtest::TempDir dir;
    const Frames frames = makeFrames(40, 100);
    const std::vector<uint8_t> blank(100, 0);
    // An uncompressed format to cut short. The sparse one has a single range over all 100
    // channels, so a frame takes 100 bytes in each format and one cut position suits them all.
    struct Format {
        const char* name;
        int major;
        std::vector<VSEQFile::ChannelRange> sparse;
    };
    // One way of running the tool on the cut file, with its exit code, its message and the frames
    // it should leave.
    struct Mode {
        const char* options;
        int rc;
        const char* said; // after the file name
        // What frame f of the kept copy holds; null: nothing is written.
        std::vector<uint8_t> (*kept)(const Frames& frames, size_t f);
    };
    // Frames 0 to 25 are whole. With "previous", min(f, 25) therefore returns frame f itself up to
    // 25 and frame 25 for each one after it.
    const Mode modes[] = {
        { "", 1,
          ": frames 26-39 cannot be read\nNothing was written. --keep-damaged=blank writes damaged frames as all 0, "
          "--keep-damaged=previous writes the frame before them in their place.\n",
          nullptr },
        { "--keep-damaged=blank", 0, ": frames 26-39 cannot be read; written as all 0\n",
          [](const Frames& all, size_t f) { return f < 26 ? all[f] : std::vector<uint8_t>(100, 0); } },
        { "--keep-damaged=previous", 0, ": frames 26-39 cannot be read; written as the frame before them\n",
          [](const Frames& all, size_t f) { return all[std::min<size_t>(f, 25)]; } },
    };
    for (const Format& format :
         { Format{ "v1", 1, {} }, Format{ "v2", 2, {} }, Format{ "v2 sparse", 2, { { 0, 100 } } } }) {
        SCOPED_TRACE(format.name);
        WriteOptions o;
        o.major = format.major;
        o.type = CT::none;
        o.sparse = format.sparse;
        const std::string in = dir.file("cut.vseq");
        auto whole = writeSequence(in, frames, o);
        ASSERT_TRUE(whole);
        // Keeps 26 frames of 100 bytes and 50 bytes of the next, 2650 bytes of data in all. Frame
        // 26 is there in part and must still count as unreadable.
        const uint64_t cutAt = whole->getChannelDataOffset() + 26 * 100 + 50;
        // Closes the writer before the file is read and rewritten; the data offset had to be taken
        // from it first.
        whole.reset();
        std::string bytes = zuvtest::readFile(in);
        ASSERT_GT(bytes.size(), cutAt);
        zuvtest::writeFile(in, bytes.substr(0, cutAt));

        for (const Mode& mode : modes) {
            SCOPED_TRACE(mode.options);
            const std::string out = dir.file("kept.vseq");
            // Without this, the first mode, which expects no output, would find the copy kept for
            // the format before.
            std::remove(out.c_str());
            ToolRun r = vsequtils(std::string(mode.options) + " -c none -o " + out + " " + in);
            EXPECT_EQ(r.rc, mode.rc);
            EXPECT_EQ(r.out, in + mode.said);
            auto kept = openSequence(out);
            // A null function marks the refused run: there is no output file to open, and the
            // frame checks below are skipped.
            if (!mode.kept) {
                EXPECT_FALSE(kept);
                continue;
            }
            ASSERT_TRUE(kept);
            // The copy has the 40 frames of the header, not the 26 that could be read.
            EXPECT_EQ(kept->getNumFrames(), 40u);
            Frames back = readAll(*kept, 100);
            ASSERT_EQ(back.size(), 40u);
            for (size_t f = 0; f < 40; f++) {
                ASSERT_EQ(back[f], mode.kept(frames, f)) << "frame " << f;
            }
        }

        // Channels 99 and 100 of frame 26 are past the cut.
        ToolRun dump = vsequtils("-d -r 99-100 " + in);
        // As with a damaged block, readable frames are printed, but the exit code is 1 and the
        // last line names the gap.
        EXPECT_EQ(dump.rc, 1);
        EXPECT_NE(dump.out.find("Frame: 25, Range: 98-99: (2 bytes)\n"), std::string::npos);
        EXPECT_NE(dump.out.find("Frame: 26 cannot be read\n"), std::string::npos);
        EXPECT_NE(dump.out.find("Frame: 39 cannot be read\n"), std::string::npos);
        EXPECT_EQ(dump.out.substr(dump.out.rfind("\n", dump.out.size() - 2) + 1),
                  in + ": frames 26-39 cannot be read\n");
    }
}

// The header of a file cut short (uncompressed two thirds into its data,
// compressed halfway into the block before the last) is shown as it is: the
// show is that long.
TEST(VSEQUtilsCutShort, JsonShowsTheFrameCountOfTheHeader) {
    zuvtest::TempDir dir;
    const Frames frames = makeFrames(60, 3000);
    struct Kind {
        const char* name;
        int major;
        CT type;
    };
    for (const Kind& kind : { Kind{ "v1", 1, CT::none }, Kind{ "v2 none", 2, CT::none }, Kind{ "v2 zstd", 2, CT::zstd },
                              Kind{ "v2 zlib", 2, CT::zlib } }) {
        SCOPED_TRACE(kind.name);
        WriteOptions o;
        o.major = kind.major;
        o.type = kind.type;
        const std::string in = dir.file("cut.vseq");
        ASSERT_TRUE(writeSequence(in, frames, o));
        auto whole = openSequence(in);
        ASSERT_TRUE(whole);
        const std::string bytes = zuvtest::readFile(in);
        const uint64_t data = whole->getChannelDataOffset();
        // For uncompressed data this leaves about 40 of the 60 frames.
        uint64_t cutAt = data + (bytes.size() - data) * 2 / 3;
        if (kind.type != CT::none) {
            // The blocks of 10, 30 and 20 frames, then the end.
            const auto& blocks = static_cast<V2VSEQFile*>(whole.get())->getFrameOffsets();
            ASSERT_EQ(blocks.size(), 4u);
            // Midway between the starts of the second and third block, so the block of 30 frames
            // is cut in two and the last block is gone.
            cutAt = (blocks[1].second + blocks[2].second) / 2;
        }
        // The offsets are read while the file is open, and it is closed before its content is
        // replaced.
        whole.reset();
        zuvtest::writeFile(in, bytes.substr(0, cutAt));

        ToolRun r = vsequtils("-j " + in);
        // Showing the header is not a conversion, so the missing data is no error here.
        EXPECT_EQ(r.rc, 0);
        EXPECT_NE(r.out.find("\"NumFrames\": 60, "), std::string::npos) << r.out;
    }
}

// The tool's own messages name a file it cannot use with the system's
// reason, as any program does, on standard output like its other messages.
TEST(VSEQUtilsFiles, AFileThatCannotBeUsedIsNamedWithTheReason) {
    zuvtest::TempDir dir;
    const std::string good = dir.file("good.vseq");
    ASSERT_TRUE(writeSequence(good, makeFrames(3, 10), WriteOptions{}));
    const std::string secret = dir.file("secret.vseq");
    ASSERT_TRUE(writeSequence(secret, makeFrames(3, 10), WriteOptions{}));
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    // Other users may enter the directory but not create files in it. That way the secret file is
    // refused by its own mode, and new.vseq by the mode of the directory.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // Runs the command as user and group 65534 without further groups. Root would pass the
    // permission checks regardless of the modes, and changing the user like this needs root rights
    // in turn.
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // A command line and its exact output. An empty command runs the tool as the user of the test.
    struct Case {
        std::string command; // before the tool's options
        std::string args;
        std::string said;
    };
    const Case cases[] = {
        { "", "-j " + dir.path(), dir.path() + ": Is a directory\n" },
        { asNobody, "-j " + secret, secret + ": Permission denied\n" },
        { "", "-m " + dir.path() + " -o " + dir.file("m.vseq") + " " + good,
          "Could not open the file to merge: " + dir.path() + ": Is a directory\n" },
        { "", "-o " + dir.path() + " " + good,
          "Failed to create VSEQ file (returned nullptr)!\n" + dir.path() + ": Is a directory\n" },
        { asNobody, "-o " + dir.file("new.vseq") + " " + good,
          "Failed to create VSEQ file (returned nullptr)!\n" + dir.file("new.vseq") + ": Permission denied\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        int status = -1;
        // The shell opens err.txt before setpriv changes the user, so the redirection works
        // although that user could not create a file there. Keeping stderr apart shows that the
        // message itself went to standard output.
        const std::string out = zuvtest::CommandOutput(
            c.command + zuvtest::buildDir() + "/src/vsequtils " + c.args + " 2>" + dir.file("err.txt"), &status);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out, c.said);
    }
}

} // namespace

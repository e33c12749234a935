#include "VSEQFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "SystemHandles.h"
#include "Warnings.h"
#include "lib/vseq/VSEQTestHelpers.h"
#include "support/ScopedState.h"
#include "support/TestSupport.h"

using namespace vseqtest;
using CT = VSEQFile::CompressionType;

namespace {

WriteOptions options(int major, int minor, CT type) {
    WriteOptions o;
    o.major = major;
    o.minor = minor;
    o.type = type;
    return o;
}

std::unique_ptr<VSEQFile> open(const std::string& path) {
    return std::unique_ptr<VSEQFile>(VSEQFile::openVSEQFile(path));
}

// Writes the frames, sets one byte of the file and opens it again; null
// when any step fails.
std::unique_ptr<VSEQFile> writePatched(const std::string& path, const Frames& frames, const WriteOptions& o, size_t at,
                                       char value) {
    if (!writeSequence(path, frames, o)) {
        ADD_FAILURE() << "could not write " << path;
        return nullptr;
    }
    std::string bytes = zuvtest::readFile(path);
    bytes[at] = value;
    zuvtest::writeFile(path, bytes);
    return open(path);
}

struct RoundTripCase {
    const char* name;
    int major;
    int minor;
    CT type;
    int level;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, EveryFrameComesBackByteForByte) {
    const auto& c = GetParam();
    zuvtest::TempDir dir;
    // 150 frames of 3000 channels: several blocks of every size rule.
    Frames frames = makeFrames(150, 3000);
    WriteOptions o;
    o.major = c.major;
    o.minor = c.minor;
    o.type = c.type;
    o.level = c.level;
    o.headers.emplace_back('m', 'f', std::string("show.mp3"));
    ASSERT_TRUE(writeSequence(dir.file("a.vseq"), frames, o));

    auto file = open(dir.file("a.vseq"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->getVersionMajor(), c.major);
    EXPECT_EQ(file->getVersionMinor(), c.major == 1 ? 0 : c.minor);
    EXPECT_EQ(file->getNumFrames(), 150u);
    EXPECT_EQ(file->getChannelCount(), 3000u);
    EXPECT_EQ(file->getStepTime(), 25);
    EXPECT_EQ(file->getMediaFilename(), "show.mp3");
    if (c.major == 2) {
        auto* v2 = static_cast<V2VSEQFile*>(file.get());
        EXPECT_EQ(v2->getCompressionType(), c.type);
        if (c.type != CT::none) {
            EXPECT_GT(v2->getFrameOffsets().size(), 3u);
        }
    }
    Frames back = readAll(*file, 3000);
    ASSERT_EQ(back.size(), frames.size());
    for (size_t f = 0; f < frames.size(); f++) {
        ASSERT_EQ(back[f], frames[f]) << "frame " << f;
    }
    // Past the end there is no frame, in either version.
    EXPECT_EQ(file->getFrame(150), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Forms, RoundTrip,
                         ::testing::Values(RoundTripCase{ "v1", 1, 0, CT::none, 0 },
                                           RoundTripCase{ "v2_0_none", 2, 0, CT::none, 0 },
                                           RoundTripCase{ "v2_0_zstd", 2, 0, CT::zstd, -99 },
                                           RoundTripCase{ "v2_0_zlib", 2, 0, CT::zlib, 6 },
                                           RoundTripCase{ "v2_1_zstd_level99", 2, 1, CT::zstd, 99 },
                                           RoundTripCase{ "v2_1_zlib", 2, 1, CT::zlib, -99 },
                                           RoundTripCase{ "v2_2_zstd", 2, 2, CT::zstd, 10 },
                                           RoundTripCase{ "v2_2_none", 2, 2, CT::none, 0 }),
                         [](const auto& info) { return std::string(info.param.name); });

// Only a regular file can hold a sequence (frames are read at offsets): a
// named pipe nobody writes to, a directory or a device is refused at once
// instead of holding the caller (the main loop opening a sequence).
TEST(VSEQFile, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
    zuvtest::TempDir dir;
    ASSERT_EQ(0, mkfifo(dir.file("pipe.vseq").c_str(), 0644));
    std::filesystem::create_directories(dir.file("folder.vseq"));
    for (const std::string& path : { dir.file("pipe.vseq"), dir.file("folder.vseq"), std::string("/dev/zero") }) {
        SCOPED_TRACE(path);
        std::unique_ptr<VSEQFile> file;
        zuvtest::expectReturns("opening " + path, [&] { file.reset(VSEQFile::openVSEQFile(path)); });
        EXPECT_EQ(file, nullptr);
    }
}

// A path that holds a NUL names no file, though the part before the NUL is
// a sequence: the reader would open that one.
TEST(VSEQFile, APathHoldingANulNamesNoFile) {
    zuvtest::TempDir dir;
    const std::string path = dir.file("show.vseq");
    ASSERT_TRUE(writeSequence(path, makeFrames(2, 3), options(2, 0, CT::none)));
    ASSERT_NE(open(path), nullptr);
    EXPECT_EQ(open(path + std::string(1, '\0') + ".x"), nullptr);
}

// A sequence that cannot be opened for want of a descriptor is no damaged
// file: the reason says so, and the same file opens once descriptors are
// free. A file that opens but holds no sequence gives no reason of that
// kind.
TEST(VSEQFile, AnOpenWithoutDescriptorsSaysSo) {
    zuvtest::TempDir dir;
    const std::string path = dir.file("show.vseq");
    ASSERT_TRUE(writeSequence(path, makeFrames(2, 3), options(2, 0, CT::none)));
    zuvtest::writeFile(dir.file("notes.vseq"), "these are notes, not frames");
    std::string failure;
    std::unique_ptr<VSEQFile> file;
    {
        const auto open =
            std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
        const rlim_t limit = static_cast<rlim_t>(open) + 8;
        zuvtest::ScopedDescriptorLimit lowered(limit);
        ASSERT_TRUE(lowered.ok());
        std::vector<FileDescriptor> taken;
        for (FileDescriptor fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); fd.valid();
             fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC))) {
            taken.push_back(std::move(fd));
        }
        file.reset(VSEQFile::openVSEQFile(path, failure));
        taken.clear();
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(failure,
                  "cannot be opened: Too many open files (the open-file limit is " + std::to_string(limit) + ")");
    }
    file.reset(VSEQFile::openVSEQFile(path, failure));
    EXPECT_NE(file, nullptr);
    EXPECT_EQ(failure, "");
    file.reset(VSEQFile::openVSEQFile(dir.file("notes.vseq"), failure));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(failure, "");
}

TEST(VSEQFile, ReadingFromTheMiddleAndJumpingBackFindsTheRightFrames) {
    zuvtest::TempDir dir;
    Frames frames = makeFrames(200, 700);
    for (CT type : { CT::zstd, CT::zlib }) {
        WriteOptions o;
        o.type = type;
        ASSERT_TRUE(writeSequence(dir.file("a.vseq"), frames, o));
        auto file = open(dir.file("a.vseq"));
        ASSERT_TRUE(file);
        file->prepareRead({ { 0, 700 } }, 120);
        for (uint32_t f : { 120u, 121u, 199u, 3u, 0u, 150u, 4u }) {
            std::unique_ptr<VSEQFile::FrameData> frame(file->getFrame(f));
            ASSERT_TRUE(frame) << f;
            std::vector<uint8_t> buf(700);
            ASSERT_TRUE(frame->readFrame(buf.data(), 700));
            EXPECT_EQ(buf, frames[f]) << "type " << type << " frame " << f;
        }
    }
}

// Frame buffers are recycled: frames still held must keep their own bytes,
// a frame may outlive its file, and a buffer the owner swapped out must not
// go back to the file.
TEST(VSEQFile, HeldFramesKeepTheirBytesAndMayOutliveTheFile) {
    zuvtest::TempDir dir;
    Frames frames = makeFrames(60, 500);
    for (CT type : { CT::none, CT::zstd, CT::zlib }) {
        ASSERT_TRUE(writeSequence(dir.file("a.vseq"), frames, options(2, 0, type)));
        auto file = open(dir.file("a.vseq"));
        ASSERT_TRUE(file);
        file->prepareRead({ { 0, 500 } }, 0);
        std::vector<std::unique_ptr<VSEQFile::FrameData>> held;
        for (uint32_t f = 0; f < 60; f++) {
            held.emplace_back(file->getFrame(f));
            ASSERT_TRUE(held.back()) << f;
            // Release every other frame at once so later frames reuse buffers.
            if (f % 2) {
                held.pop_back();
            }
        }
        std::unique_ptr<VSEQFile::FrameData> swapped(file->getFrame(1));
        ASSERT_TRUE(swapped);
        swapped->data.reset(new uint8_t[swapped->size]);
        std::memset(swapped->data.get(), 7, swapped->size);
        swapped.reset();
        file.reset();
        std::vector<uint8_t> buf(500);
        for (size_t n = 0; n < held.size(); n++) {
            ASSERT_TRUE(held[n]->readFrame(buf.data(), 500));
            EXPECT_EQ(buf, frames[n * 2]) << "type " << type << " frame " << n * 2;
        }
    }
}

// A frame asked for again (a seek back inside a block, the same frame
// twice) comes anew, and reading never writes into a frame still held:
// every held frame keeps its bytes whatever is read after it, across
// blocks, seeks and the end of the file.
TEST(VSEQFile, FramesAskedForAgainComeAnewAndHeldOnesKeepTheirBytes) {
    zuvtest::TempDir dir;
    constexpr uint32_t channels = 300;
    Frames frames = makeFrames(45, channels); // blocks of frames 0-9 and 10-44
    struct Case {
        const char* name;
        CT type;
        std::vector<VSEQFile::ChannelRange> sparse;
        std::vector<VSEQFile::ChannelRange> read;
    };
    const std::vector<Case> cases = {
        { "zlib whole width", CT::zlib, {}, { { 0, channels } } },
        { "zlib part", CT::zlib, {}, { { 20, 100 } } },
        { "zlib sparse", CT::zlib, { { 10, 50 }, { 200, 30 } }, { { 0, channels } } },
        { "zstd whole width", CT::zstd, {}, { { 0, channels } } },
        { "none whole width", CT::none, {}, { { 0, channels } } },
    };
    for (const auto& c : cases) {
        WriteOptions o;
        o.type = c.type;
        o.sparse = c.sparse;
        ASSERT_TRUE(writeSequence(dir.file("again.vseq"), frames, o)) << c.name;
        auto file = open(dir.file("again.vseq"));
        ASSERT_TRUE(file) << c.name;
        file->prepareRead(c.read, 0);
        const auto& kept = c.sparse.empty() ? c.read : c.sparse;
        auto matches = [&](VSEQFile::FrameData& frame, uint32_t f) {
            std::vector<uint8_t> want(channels, 0);
            for (auto [start, length] : kept) {
                std::copy(frames[f].begin() + start, frames[f].begin() + start + length, want.begin() + start);
            }
            std::vector<uint8_t> buf(channels, 0);
            return frame.frame == f && frame.readFrame(buf.data(), channels) && buf == want;
        };
        std::vector<std::unique_ptr<VSEQFile::FrameData>> held;
        for (uint32_t f = 0; f < 15; f++) {
            held.emplace_back(file->getFrame(f));
            ASSERT_TRUE(held.back()) << c.name << " frame " << f;
        }
        for (uint32_t f : { 14u, 12u, 5u, 5u, 0u, 30u, 44u, 31u, 10u, 9u }) {
            std::unique_ptr<VSEQFile::FrameData> frame(file->getFrame(f));
            ASSERT_TRUE(frame) << c.name << " frame " << f;
            EXPECT_TRUE(matches(*frame, f)) << c.name << " frame " << f;
        }
        std::unique_ptr<VSEQFile::FrameData> beyond(file->getFrame(45));
        EXPECT_EQ(beyond, nullptr) << c.name;
        file.reset();
        for (uint32_t f = 0; f < held.size(); f++) {
            EXPECT_TRUE(matches(*held[f], f)) << c.name << " held frame " << f;
        }
    }
}

TEST(VSEQFile, MoreThan255BlocksUseTheHighNibbleAndMinorZeroStopsAt255) {
    zuvtest::TempDir dir;
    // 6,600 channels make blocks of 10 frames: 2,600 frames need 260 blocks.
    Frames frames = makeFrames(2600, 6600);
    for (int minor : { 1, 0 }) {
        WriteOptions o;
        o.minor = minor;
        o.level = 1;
        std::string path = dir.file("big" + std::to_string(minor) + ".vseq");
        ASSERT_TRUE(writeSequence(path, frames, o));
        std::string bytes = zuvtest::readFile(path);
        uint32_t slots = (uint8_t(bytes[20]) >> 4) * 256 + uint8_t(bytes[21]);
        auto file = open(path);
        ASSERT_TRUE(file);
        auto* v2 = static_cast<V2VSEQFile*>(file.get());
        size_t blocks = v2->getFrameOffsets().size() - 1;
        if (minor == 1) {
            EXPECT_EQ(uint8_t(bytes[20]) >> 4, 1);
            EXPECT_GT(blocks, 255u);
        } else {
            EXPECT_LE(slots, 255u);
            EXPECT_LE(blocks, 255u);
        }
        Frames back = readAll(*file, 6600);
        for (size_t f = 0; f < frames.size(); f += 1) {
            ASSERT_EQ(back[f], frames[f]) << "minor " << minor << " frame " << f;
        }
    }
}

TEST(VSEQFile, ExtendedHeadersAtMinor2ReadBackAndExplicitOnesAlwaysUseED) {
    zuvtest::TempDir dir;
    Frames frames = makeFrames(30, 64);
    std::string big(70000, 'x');
    WriteOptions o;
    o.minor = 2;
    o.headers.emplace_back('m', 'f', std::string("song.ogg"));
    o.headers.emplace_back('s', 'p', big);
    o.headers.emplace_back('X', 'Y', std::string("tiny"), true); // marked extended
    for (CT type : { CT::zstd, CT::none }) {
        o.type = type;
        std::string path = dir.file("ed.vseq");
        ASSERT_TRUE(writeSequence(path, frames, o));
        std::string bytes = zuvtest::readFile(path);
        EXPECT_LT(le16(bytes, 4), 65536u);
        EXPECT_NE(bytes.find("EDsp"), std::string::npos);
        EXPECT_NE(bytes.find("EDXY"), std::string::npos);
        auto file = open(path);
        ASSERT_TRUE(file);
        const auto& headers = file->getVariableHeaders();
        ASSERT_EQ(headers.size(), 3u);
        EXPECT_EQ(headers[0].text(), "song.ogg");
        EXPECT_FALSE(headers[0].extendedData);
        EXPECT_EQ(headers[1].text(), big);
        EXPECT_TRUE(headers[1].extendedData);
        EXPECT_EQ(headers[2].text(), "tiny");
        EXPECT_TRUE(headers[2].extendedData);
        Frames back = readAll(*file, 64);
        EXPECT_EQ(back, frames);
    }
    // A header just below the limit stays plain.
    o.headers = { VSEQFile::VariableHeader('s', 'p', std::string(65000, 'y')) };
    o.type = CT::none;
    ASSERT_TRUE(writeSequence(dir.file("plain.vseq"), frames, o));
    EXPECT_EQ(zuvtest::readFile(dir.file("plain.vseq")).find("EDsp"), std::string::npos);

    // A header marked extended uses "ED" at minor version 0 too.
    o.minor = 0;
    o.headers = { VSEQFile::VariableHeader('m', 'f', std::string("a.mp3"), true) };
    ASSERT_TRUE(writeSequence(dir.file("m0.vseq"), frames, o));
    EXPECT_NE(zuvtest::readFile(dir.file("m0.vseq")).find("EDmf"), std::string::npos);
    auto m0 = open(dir.file("m0.vseq"));
    ASSERT_TRUE(m0);
    EXPECT_EQ(m0->getMediaFilename(), "a.mp3");
    EXPECT_EQ(readAll(*m0, 64), frames);
}

TEST(VSEQFile, SparseFilesStoreOnlyTheirRangesAndPlaceThemBack) {
    zuvtest::TempDir dir;
    Frames frames = makeFrames(40, 500);
    WriteOptions o;
    // The last range runs past the channels and is cut; one starts beyond.
    o.sparse = { { 10, 20 }, { 100, 5 }, { 480, 100 }, { 900, 3 } };
    for (CT type : { CT::none, CT::zstd, CT::zlib }) {
        o.type = type;
        ASSERT_TRUE(writeSequence(dir.file("s.vseq"), frames, o));
        auto file = open(dir.file("s.vseq"));
        ASSERT_TRUE(file);
        auto* v2 = static_cast<V2VSEQFile*>(file.get());
        std::vector<VSEQFile::ChannelRange> expected{ { 10, 20 }, { 100, 5 }, { 480, 20 } };
        EXPECT_EQ(v2->getRanges(), expected);
        EXPECT_EQ(file->getChannelCount(), 45u);
        EXPECT_EQ(file->getMaxChannel(), 500u);
        Frames back = readAll(*file, 500);
        for (size_t f = 0; f < frames.size(); f++) {
            std::vector<uint8_t> want(500, 0);
            for (auto [s, l] : expected) {
                std::copy(frames[f].begin() + s, frames[f].begin() + s + l, want.begin() + s);
            }
            ASSERT_EQ(back[f], want) << "type " << type << " frame " << f;
        }
    }
}

TEST(VSEQFile, SparseRangesAllBeyondTheChannelsLeaveTheFileWhole) {
    zuvtest::TempDir dir;
    Frames frames = makeFrames(15, 50);
    WriteOptions o;
    o.sparse = { { 50, 10 }, { 80, 1 } };
    ASSERT_TRUE(writeSequence(dir.file("w.vseq"), frames, o));
    auto file = open(dir.file("w.vseq"));
    ASSERT_TRUE(file);
    EXPECT_TRUE(static_cast<V2VSEQFile*>(file.get())->getRanges().empty());
    EXPECT_EQ(file->getChannelCount(), 50u);
    EXPECT_EQ(readAll(*file, 50), frames);
}

TEST(VSEQFile, RequestedRangesSelectChannelsAndRangesBeyondFallBackToAll) {
    zuvtest::TempDir dir;
    Frames frames = makeFrames(12, 100);
    for (CT type : { CT::none, CT::zstd, CT::zlib }) {
        WriteOptions o;
        o.type = type;
        ASSERT_TRUE(writeSequence(dir.file("r.vseq"), frames, o));
        auto file = open(dir.file("r.vseq"));
        file->prepareRead({ { 5, 10 }, { 95, 50 } }, 0);
        std::unique_ptr<VSEQFile::FrameData> frame(file->getFrame(3));
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->size, 15u);
        std::vector<uint8_t> buf(100, 0xEE);
        ASSERT_TRUE(frame->readFrame(buf.data(), 100));
        EXPECT_EQ(buf[4], 0xEE);
        EXPECT_EQ(buf[5], frames[3][5]);
        EXPECT_EQ(buf[99], frames[3][99]);
        EXPECT_EQ(buf[50], 0xEE);

        auto whole = open(dir.file("r.vseq"));
        whole->prepareRead({ { 200, 10 } }, 0);
        frame.reset(whole->getFrame(2));
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->size, 100u);
        // A short buffer takes what fits.
        std::vector<uint8_t> small(40, 0);
        ASSERT_TRUE(frame->readFrame(small.data(), 40));
        EXPECT_TRUE(std::equal(small.begin(), small.end(), frames[2].begin()));
    }
}

// Overlapping ranges whose sum passes 32 bits must not wrap the frame size.
TEST(VSEQFile, RangesSummingPast32BitsAreBounded) {
    zuvtest::TempDir dir;
    const uint32_t channels = 8 * 1024 * 1024;
    Frames frames(1, std::vector<uint8_t>(channels, 0x5A));
    std::vector<VSEQFile::ChannelRange> ranges(513, { 0, channels }); // 4,303,355,904 channels
    for (int major : { 1, 2 }) {
        ASSERT_TRUE(writeSequence(dir.file("w.vseq"), frames, options(major, 0, CT::none)));
        auto file = open(dir.file("w.vseq"));
        ASSERT_TRUE(file);
        file->prepareRead(ranges, 0);
        std::unique_ptr<VSEQFile::FrameData> frame(file->getFrame(0));
        ASSERT_TRUE(frame);
        EXPECT_LE(frame->size, 32u * 1024 * 1024);
        EXPECT_EQ(frame->size % channels, 0u);
        std::vector<uint8_t> buf(channels, 0);
        ASSERT_TRUE(frame->readFrame(buf.data(), channels));
        EXPECT_EQ(buf, frames[0]);
    }
}

TEST(VSEQFile, MemoryTargetWritesNothingToDiskAndHoldsTheFile) {
    zuvtest::TempDir dir;
    Frames frames = makeFrames(25, 64);
    WriteOptions o;
    o.minor = 2;
    o.headers.emplace_back('s', 'p', std::string(70000, 'q'));
    auto file = writeSequence("-memory-", frames, o);
    ASSERT_TRUE(file);
    EXPECT_FALSE(std::ifstream("-memory-").good());
    const auto& bytes = file->getMemoryBuffer();
    ASSERT_GT(bytes.size(), 70000u);
    zuvtest::writeFile(dir.file("m.vseq"), std::string(bytes.begin(), bytes.end()));
    auto back = open(dir.file("m.vseq"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getVariableHeaders().at(0).text(), std::string(70000, 'q'));
    EXPECT_EQ(readAll(*back, 64), frames);
}

TEST(VSEQFile, HeaderFieldsFollowTheLayout) {
    zuvtest::TempDir dir;
    WriteOptions o;
    o.type = CT::zlib;
    // No frames still reserves min(3, limit) slots.
    auto file = writeSequence(dir.file("empty.vseq"), {}, o);
    ASSERT_TRUE(file);
    std::string bytes = zuvtest::readFile(dir.file("empty.vseq"));
    EXPECT_EQ(bytes.substr(0, 4), "PSEQ");
    EXPECT_EQ(uint8_t(bytes[7]), 2);
    EXPECT_EQ(uint8_t(bytes[20]) & 0x0F, 2);
    EXPECT_EQ(uint8_t(bytes[21]), 3);
    EXPECT_EQ(le16(bytes, 8), 32u + 3 * 8);
    EXPECT_EQ(le16(bytes, 4) % 4, 0u);
    EXPECT_NE(le32(bytes, 24) | le32(bytes, 28), 0u); // identifier stamped

    auto v1 = writeSequence(dir.file("v1.vseq"), makeFrames(2, 5), options(1, 0, CT::none));
    bytes = zuvtest::readFile(dir.file("v1.vseq"));
    EXPECT_EQ(le16(bytes, 4), 28u);
    EXPECT_EQ(le16(bytes, 8), 28u);
    EXPECT_EQ(uint8_t(bytes[24]), 1);
    EXPECT_EQ(uint8_t(bytes[25]), 2);
    EXPECT_EQ(bytes.size(), 28u + 10);
}

// Every compressed block, cut out by the header index, is a standalone
// stream that the reference tools decompress to exactly its frames.
TEST(VSEQFile, BlocksDecompressWithTheReferenceTools) {
    zuvtest::TempDir dir;
    Frames frames = makeFrames(120, 2000, 3);
    for (CT type : { CT::zstd, CT::zlib }) {
        WriteOptions o;
        o.type = type;
        std::string path = dir.file("b.vseq");
        ASSERT_TRUE(writeSequence(path, frames, o));
        std::string bytes = zuvtest::readFile(path);
        uint32_t dataOffset = le16(bytes, 4);
        uint32_t slots = (uint8_t(bytes[20]) >> 4) * 256 + uint8_t(bytes[21]);
        uint64_t offset = dataOffset;
        int blocks = 0;
        for (uint32_t s = 0; s < slots; s++) {
            uint32_t first = le32(bytes, 32 + s * 8);
            uint32_t size = le32(bytes, 36 + s * 8);
            if (!size) {
                continue;
            }
            uint32_t next = frames.size();
            for (uint32_t t = s + 1; t < slots; t++) {
                if (le32(bytes, 36 + t * 8)) {
                    next = le32(bytes, 32 + t * 8);
                    break;
                }
            }
            std::string block = bytes.substr(offset, size);
            offset += size;
            std::string in = dir.file("block.bin"), out = dir.file("block.out");
            zuvtest::writeFile(in, block);
            std::string cmd = type == CT::zstd
                                  ? "zstd -q -d -f -o '" + out + "' '" + in + "'"
                                  : "python3 -c \"import sys,zlib; open(sys.argv[2],'wb').write(zlib.decompress("
                                    "open(sys.argv[1],'rb').read()))\" '" +
                                        in + "' '" + out + "'";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
            std::string want;
            for (uint32_t f = first; f < next; f++) {
                want.append(frames[f].begin(), frames[f].end());
            }
            ASSERT_EQ(zuvtest::readFile(out), want) << "type " << type << " block " << blocks;
            blocks++;
        }
        EXPECT_EQ(offset, bytes.size());
        EXPECT_GT(blocks, 2);
        // The first block holds exactly 10 frames.
        EXPECT_EQ(le32(bytes, 40), 10u);
    }
}

TEST(VSEQFile, EffectFilesReadAsSparseVersion2) {
    zuvtest::TempDir dir;
    struct Case {
        uint32_t firstChannel;
        uint32_t expectStart;
    };
    for (Case c : { Case{ 0, 0 }, Case{ 1, 0 }, Case{ 11, 10 } }) {
        std::string bytes = "ESEQ";
        auto put32 = [&bytes](uint32_t v) {
            for (int i = 0; i < 4; i++) {
                bytes += char((v >> (8 * i)) & 0xFF);
            }
        };
        put32(0);
        put32(6);
        put32(c.firstChannel);
        put32(6);
        for (int i = 0; i < 6 * 3 + 4; i++) { // three frames and a partial one
            bytes += char(i + 1);
        }
        zuvtest::writeFile(dir.file("e.eseq"), bytes);
        auto file = open(dir.file("e.eseq"));
        ASSERT_TRUE(file);
        EXPECT_EQ(file->getNumFrames(), 3u);
        EXPECT_EQ(file->getStepTime(), 50);
        auto* v2 = static_cast<V2VSEQFile*>(file.get());
        ASSERT_EQ(v2->getRanges().size(), 1u);
        EXPECT_EQ(v2->getRanges()[0], VSEQFile::ChannelRange(c.expectStart, 6));
        Frames back = readAll(*file, 32);
        ASSERT_EQ(back.size(), 3u);
        EXPECT_EQ(back[2][c.expectStart], 13);
        EXPECT_EQ(back[2][c.expectStart + 5], 18);
    }
}

// Files of other writers start with "VSEQ"; the layout is the same.
TEST(VSEQFile, VSEQMagicReadsLikePSEQ) {
    zuvtest::TempDir dir;
    Frames frames = makeFrames(40, 300);
    for (const auto& o :
         { options(1, 0, CT::none), options(2, 0, CT::none), options(2, 1, CT::zstd), options(2, 2, CT::zlib) }) {
        auto file = writePatched(dir.file("v.vseq"), frames, o, 0, 'V');
        ASSERT_TRUE(file) << o.major << "." << o.minor << " type " << o.type;
        EXPECT_EQ(file->getVersionMajor(), o.major);
        EXPECT_EQ(readAll(*file, 300), frames) << o.major << "." << o.minor << " type " << o.type;
    }
}

// Noise does not compress: each block is larger than the raw frames it
// holds, and must still be read whole.
TEST(VSEQFile, BlocksLargerThanTheirFramesReadWhole) {
    zuvtest::TempDir dir;
    std::mt19937 random(7);
    Frames frames(25, std::vector<uint8_t>(40));
    for (auto& f : frames) {
        for (auto& b : f) {
            b = static_cast<uint8_t>(random());
        }
    }
    for (CT type : { CT::zstd, CT::zlib }) {
        std::string path = dir.file("noise.vseq");
        ASSERT_TRUE(writeSequence(path, frames, options(2, 0, type)));
        std::string bytes = zuvtest::readFile(path);
        uint32_t firstBlock = le32(bytes, 36);
        ASSERT_GT(firstBlock, 10u * 40) << "type " << type;
        auto file = open(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(readAll(*file, 40), frames) << "type " << type;
    }
}

// A frame count above what the blocks hold: both hand out the frames that
// decode and stop at the end of the data, never waiting or handing out
// unwritten bytes.
TEST(VSEQFile, FrameCountBeyondTheBlocksGivesNullFrames) {
    zuvtest::TempDir dir;
    Frames frames = makeFrames(30, 500);
    for (CT type : { CT::zstd, CT::zlib }) {
        // The frame count in the header, raised.
        auto file = writePatched(dir.file("long.vseq"), frames, options(2, 0, type), 14, 40);
        ASSERT_TRUE(file);
        ASSERT_EQ(file->getNumFrames(), 40u);
        auto started = std::chrono::steady_clock::now();
        Frames back = readAll(*file, 500);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
        // The first block (frames 0 to 9) is intact in both.
        for (size_t f = 0; f < 10; f++) {
            ASSERT_EQ(back[f], frames[f]) << "type " << type << " frame " << f;
        }
        for (size_t f = 10; f < 30; f++) {
            ASSERT_EQ(back[f], frames[f]) << "type " << type << " frame " << f;
        }
        for (size_t f = 30; f < 40; f++) {
            EXPECT_TRUE(back[f].empty()) << "type " << type << " frame " << f;
        }
    }
}

// The block reader runs under its own name, from prepareRead until the file
// is deleted.
TEST(VSEQFile, CompressedReaderRunsANamedReadThread) {
    auto readThreads = []() {
        int n = 0;
        DIR* tasks = opendir("/proc/self/task");
        if (!tasks) {
            return -1;
        }
        while (dirent* e = readdir(tasks)) {
            if (e->d_name[0] == '.') {
                continue;
            }
            std::string comm = zuvtest::readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
            if (comm == "VSEQReadThread\n") {
                n++;
            }
        }
        closedir(tasks);
        return n;
    };
    // A joined thread can still be listed for a moment while the kernel
    // finishes its exit, so each count is waited for.
    const auto threadsBecome = [&](int n) {
        return zuvtest::waitFor([&] { return readThreads() == n; }, std::chrono::seconds(5),
                                std::chrono::milliseconds(1));
    };
    zuvtest::TempDir dir;
    ASSERT_TRUE(writeSequence(dir.file("t.vseq"), makeFrames(30, 100), options(2, 0, CT::zlib)));
    ASSERT_TRUE(threadsBecome(0)) << "a read thread of an earlier file";
    auto file = open(dir.file("t.vseq"));
    ASSERT_TRUE(file);
    EXPECT_EQ(readThreads(), 0);
    file->prepareRead({ { 0, 100 } }, 0);
    // The thread names itself once it runs.
    EXPECT_TRUE(threadsBecome(1));
    file.reset();
    EXPECT_TRUE(threadsBecome(0)) << "the read thread outlived its file";
}

// A block that is not there when needed, far past where playback started,
// means storage cannot keep up; playback from the start of the file never
// says so, and nor does a block close to the starting one.
TEST(VSEQFile, LateBlocksFarFromTheStartRaiseTheSlowStorageWarning) {
    const std::string warning = "VSEQ Data Block not available - Likely slow storage";
    auto warned = [&warning]() {
        for (const auto& w : WarningHolder::GetWarnings()) {
            if (w == warning) {
                return true;
            }
        }
        return false;
    };
    zuvtest::TempDir dir;
    // 6,600 channels make blocks of 10 frames.
    Frames frames = makeFrames(120, 6600);
    ASSERT_TRUE(writeSequence(dir.file("w.vseq"), frames, options(2, 0, CT::zstd)));
    WarningHolder::RemoveWarning(warning);

    struct Case {
        uint32_t start;
        uint32_t jumpTo;
        bool warns;
    } cases[] = {
        { 0, 75, false },  // started at block 0
        { 25, 45, false }, // block 4, within three of block 2
        { 25, 75, true },  // block 7, never queued
    };
    for (const auto& c : cases) {
        auto file = open(dir.file("w.vseq"));
        ASSERT_TRUE(file);
        file->prepareRead({ { 0, 6600 } }, c.start);
        for (uint32_t f : { c.start, c.jumpTo }) {
            std::unique_ptr<VSEQFile::FrameData> frame(file->getFrame(f));
            ASSERT_TRUE(frame) << f;
            std::vector<uint8_t> buf(6600);
            ASSERT_TRUE(frame->readFrame(buf.data(), 6600));
            EXPECT_EQ(buf, frames[f]) << f;
        }
        EXPECT_EQ(warned(), c.warns) << "from " << c.start << " to " << c.jumpTo;
    }
    WarningHolder::RemoveWarning(warning);
}

// ---------------------------------------------------------------------------
// Bad input: refused, or a null frame, never a crash or a hang.

std::string v2Header(uint16_t dataOffset, uint8_t typeByte, uint8_t slots, uint8_t ranges, uint32_t channels,
                     uint32_t frames) {
    std::string h(dataOffset, '\0');
    std::memcpy(h.data(), "PSEQ", 4);
    h[4] = dataOffset & 0xFF;
    h[5] = dataOffset >> 8;
    h[7] = 2;
    uint32_t varOffset = 32 + slots * 8 + ranges * 6;
    h[8] = varOffset & 0xFF;
    h[9] = varOffset >> 8;
    for (int i = 0; i < 4; i++) {
        h[10 + i] = (channels >> (8 * i)) & 0xFF;
        h[14 + i] = (frames >> (8 * i)) & 0xFF;
    }
    h[18] = 50;
    h[20] = typeByte;
    h[21] = slots;
    h[22] = ranges;
    return h;
}

TEST(VSEQFile, MalformedHeadersAreRefused) {
    zuvtest::TempDir dir;
    std::string ed = v2Header(52, 0, 0, 0, 4, 1);
    // "ED" entry claiming data far beyond the file.
    std::string edEntry("\x12\x00"
                        "ED"
                        "sp"
                        "\x00\x00\x00\x10\x00\x00\x00\x00"
                        "\x04\x00\x00\x00",
                        18);
    ed.replace(32, 18, edEntry);
    std::string edTight = v2Header(44, 0, 0, 0, 4, 1);
    edTight.replace(32, 12, edEntry.substr(0, 12)); // entry cut by the header end
    std::string wrongVersion = v2Header(32, 0, 0, 0, 4, 1);
    wrongVersion[7] = 3;
    // A version 1 header claiming 24 bytes, short of its 28-byte fixed part.
    std::string v1Short = v2Header(24, 0, 0, 0, 4, 1);
    v1Short[7] = 1;
    std::string eseqZero = std::string("ESEQ") + std::string(16, '\0') + "abcd";

    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        { "empty", "" },
        { "short peek", "PSEQ\x20" },
        { "bad magic", "XSEQ" + std::string(40, '\0') },
        { "header length beyond file", v2Header(64, 0, 0, 0, 4, 1).substr(0, 40) },
        { "below fixed part v2", v2Header(32, 0, 0, 0, 4, 1).replace(4, 2, std::string("\x10\x00", 2)) },
        { "below fixed part v1", v1Short + "abcd" },
        { "zero channel data offset", v2Header(32, 0, 0, 0, 4, 1).replace(4, 2, std::string("\0\0", 2)) },
        { "offset below index", v2Header(40, 1, 4, 0, 4, 1) + "data" },
        { "offset below ranges", v2Header(36, 0, 0, 2, 4, 1) + "data" },
        { "ED data beyond file", ed + "abcd" },
        { "ED entry cut", edTight + "abcd" },
        { "unknown major", wrongVersion },
        { "ESEQ zero bytes per frame", eseqZero },
        { "ESEQ under 20 bytes", "ESEQ\x01\x02\x03\x04\x05\x06\x07\x08" },
        { "channel count absurd", v2Header(32, 0, 0, 0, 0xFFFFFFF0u, 1) },
    };
    auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto descriptorsBefore = openDescriptors();
    for (const auto& c : cases) {
        std::string path = dir.file("bad.vseq");
        zuvtest::writeFile(path, c.bytes);
        EXPECT_EQ(open(path), nullptr) << c.name;
    }
    EXPECT_EQ(open(dir.file("missing.vseq")), nullptr);
    EXPECT_EQ(openDescriptors(), descriptorsBefore) << "a refused file is closed";
}

TEST(VSEQFile, DamagedDataGivesNullFramesWithoutHanging) {
    zuvtest::TempDir dir;
    Frames frames = makeFrames(100, 1000);
    for (CT type : { CT::zstd, CT::zlib }) {
        WriteOptions o;
        o.type = type;
        ASSERT_TRUE(writeSequence(dir.file("ok.vseq"), frames, o));
        std::string bytes = zuvtest::readFile(dir.file("ok.vseq"));
        uint32_t dataOffset = le16(bytes, 4);
        uint32_t firstSize = le32(bytes, 36);

        // Truncated: the later blocks are missing from the file.
        zuvtest::writeFile(dir.file("cut.vseq"), bytes.substr(0, dataOffset + firstSize + 10));
        auto started = std::chrono::steady_clock::now();
        auto cut = open(dir.file("cut.vseq"));
        ASSERT_TRUE(cut);
        cut->prepareRead({ { 0, 1000 } }, 0);
        std::unique_ptr<VSEQFile::FrameData> frame(cut->getFrame(5));
        ASSERT_TRUE(frame);
        frame.reset(cut->getFrame(60));
        EXPECT_EQ(frame, nullptr);
        frame.reset(cut->getFrame(99));
        EXPECT_EQ(frame, nullptr);

        // Corrupt: garbage in the middle of the first block.
        std::string bad = bytes;
        for (uint32_t i = dataOffset + 6; i < dataOffset + firstSize - 4; i++) {
            bad[i] = char(i * 37);
        }
        zuvtest::writeFile(dir.file("corrupt.vseq"), bad);
        auto corrupt = open(dir.file("corrupt.vseq"));
        ASSERT_TRUE(corrupt);
        frame.reset(corrupt->getFrame(9));
        EXPECT_EQ(frame, nullptr) << "type " << type;
        // The next block is intact.
        frame.reset(corrupt->getFrame(10));
        ASSERT_TRUE(frame);
        std::vector<uint8_t> buf(1000);
        frame->readFrame(buf.data(), 1000);
        EXPECT_EQ(buf, frames[10]);
        if (type == CT::zlib) {
            // Sound deflate data whose check value (the block's last four
            // bytes) does not match what it inflates to.
            std::string badCheck = bytes;
            badCheck[dataOffset + firstSize - 1] ^= 0x01;
            zuvtest::writeFile(dir.file("badcheck.vseq"), badCheck);
            auto checked = open(dir.file("badcheck.vseq"));
            ASSERT_TRUE(checked);
            frame.reset(checked->getFrame(3));
            EXPECT_EQ(frame, nullptr);
            frame.reset(checked->getFrame(10));
            ASSERT_TRUE(frame);
        }
        // A block that cannot be had ends the wait at once, not after the
        // reader's 10-second time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << "type " << type;
    }
}

// The zlib blocks' check value is summed in vector lanes: frames of bytes at
// their largest (every lane's sums at their highest), frames wider than a
// lane run and of widths that are no multiple of the lanes read back whole,
// and a block whose stored check value is off by one bit is still refused.
TEST(VSEQFile, ZlibCheckValueHoldsForTheLargestBytesAndAnyWidth) {
    zuvtest::TempDir dir;
    struct Case {
        const char* name;
        uint32_t channels;
        bool largest; // every byte 0xFF, else varied bytes
    } cases[] = {
        { "largest, wide", 70001, true },
        { "largest, a lane run and a little", 4099, true },
        { "largest, under one row", 15, true },
        { "varied, wide", 70001, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frames frames = c.largest ? Frames(30, std::vector<uint8_t>(c.channels, 0xFF)) : makeFrames(30, c.channels);
        ASSERT_TRUE(writeSequence(dir.file("a.vseq"), frames, options(2, 0, CT::zlib)));
        auto file = open(dir.file("a.vseq"));
        ASSERT_TRUE(file);
        Frames back = readAll(*file, c.channels);
        ASSERT_EQ(back.size(), frames.size());
        for (size_t f = 0; f < frames.size(); f++) {
            ASSERT_EQ(back[f], frames[f]) << "frame " << f;
        }

        std::string bytes = zuvtest::readFile(dir.file("a.vseq"));
        bytes[le16(bytes, 4) + le32(bytes, 36) - 1] ^= 0x01;
        zuvtest::writeFile(dir.file("bad.vseq"), bytes);
        auto bad = open(dir.file("bad.vseq"));
        ASSERT_TRUE(bad);
        bad->prepareRead({ { 0, c.channels } }, 0);
        std::unique_ptr<VSEQFile::FrameData> frame(bad->getFrame(0));
        EXPECT_EQ(frame, nullptr);
    }
}

// A header frame count below what the last block holds: that block
// decodes to more bytes than its frames, and its frames still read.
TEST(VSEQFile, LastBlockHoldingMoreThanTheFrameCountStillReads) {
    zuvtest::TempDir dir;
    Frames frames = makeFrames(30, 500);
    for (CT type : { CT::zstd, CT::zlib }) {
        // The frame count in the header, lowered.
        auto file = writePatched(dir.file("short.vseq"), frames, options(2, 0, type), 14, 25);
        ASSERT_TRUE(file);
        ASSERT_EQ(file->getNumFrames(), 25u);
        Frames back = readAll(*file, 500);
        ASSERT_EQ(back.size(), 25u);
        for (size_t f = 0; f < back.size(); f++) {
            ASSERT_EQ(back[f], frames[f]) << "type " << type << " frame " << f;
        }
    }
}

TEST(VSEQFile, ShortUncompressedFramesAreZeroFilled) {
    zuvtest::TempDir dir;
    Frames frames = makeFrames(4, 50);
    for (int major : { 1, 2 }) {
        WriteOptions o = options(major, 0, CT::none);
        ASSERT_TRUE(writeSequence(dir.file("u.vseq"), frames, o));
        std::string bytes = zuvtest::readFile(dir.file("u.vseq"));
        zuvtest::writeFile(dir.file("u.vseq"), bytes.substr(0, bytes.size() - 30));
        auto file = open(dir.file("u.vseq"));
        ASSERT_TRUE(file);
        Frames back = readAll(*file, 50);
        EXPECT_EQ(back[2], frames[2]);
        std::vector<uint8_t> want(frames[3].begin(), frames[3].begin() + 20);
        want.resize(50, 0);
        EXPECT_EQ(back[3], want);
        EXPECT_EQ(file->getFrame(4), nullptr);
        EXPECT_EQ(file->getFrame(0xFFFFFFFFu), nullptr);
    }
}

// A file cut short keeps the frame count of its header, whatever its kind:
// the frames its data holds read as written, the others are null, and
// nothing is read past its end. A zlib block cut to a few dozen bytes still
// hands out the whole frames they inflate to.
TEST(VSEQFile, AFileCutShortKeepsItsFrameCountAndReadsWhatItHolds) {
    zuvtest::TempDir dir;
    const Frames varied = makeFrames(60, 3000);
    const Frames zeros(60, std::vector<uint8_t>(3000, 0)); // deflate's best ratio
    struct Case {
        const char* name;
        WriteOptions options;
        const Frames* frames;
        uint32_t sureFrames; // the frames before the cut that must read
    };
    WriteOptions zlib9 = options(2, 0, CT::zlib);
    zlib9.level = 9;
    const Case cases[] = {
        { "v1", options(1, 0, CT::none), &varied, 40 },
        { "v2 none", options(2, 0, CT::none), &varied, 40 },
        { "v2 zstd", options(2, 0, CT::zstd), &varied, 40 },
        { "v2 zlib", zlib9, &zeros, 41 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("cut.vseq");
        ASSERT_TRUE(writeSequence(path, *c.frames, c.options));
        uint64_t cutAt = 0;
        {
            auto whole = open(path);
            ASSERT_TRUE(whole);
            if (c.options.type == CT::none) {
                cutAt = whole->getChannelDataOffset() + 40 * 3000;
            } else {
                // 40 bytes into the last block, which starts at frame 40.
                const auto& blocks = static_cast<V2VSEQFile*>(whole.get())->getFrameOffsets();
                ASSERT_EQ(blocks.size(), 4u);
                ASSERT_EQ(blocks[2].first, 40u);
                cutAt = blocks[2].second + 40;
            }
        }
        ASSERT_EQ(truncate(path.c_str(), (off_t)cutAt), 0);
        auto file = open(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->getNumFrames(), 60u);
        const Frames back = readAll(*file, 3000);
        ASSERT_EQ(back.size(), 60u);
        for (uint32_t f = 0; f < c.sureFrames; f++) {
            ASSERT_EQ(back[f], (*c.frames)[f]) << "frame " << f;
        }
        // After them, frames as written up to the first null one, then none.
        uint32_t f = c.sureFrames;
        while (f < 60 && !back[f].empty()) {
            ASSERT_EQ(back[f], (*c.frames)[f]) << "frame " << f;
            f++;
        }
        EXPECT_LT(f, 60u) << "frames past the end of the data";
        for (; f < 60; f++) {
            EXPECT_TRUE(back[f].empty()) << "frame " << f;
        }
    }
}

TEST(VSEQFile, ConversionChainKeepsEveryFrame) {
    zuvtest::TempDir dir;
    Frames frames = makeFrames(64, 777, 5);
    ASSERT_TRUE(writeSequence(dir.file("0.vseq"), frames, options(2, 0, CT::none)));
    struct Step {
        int major, minor;
        CT type;
    } steps[] = { { 2, 0, CT::zstd }, { 2, 1, CT::zlib }, { 2, 2, CT::none }, { 1, 0, CT::none }, { 2, 1, CT::zstd } };
    std::string from = dir.file("0.vseq");
    int n = 1;
    for (const auto& s : steps) {
        auto src = open(from);
        ASSERT_TRUE(src);
        std::string to = dir.file(std::to_string(n++) + ".vseq");
        std::unique_ptr<VSEQFile> dst(VSEQFile::createVSEQFile(to, s.major, s.type, -99));
        dst->enableMinorVersionFeatures(s.minor);
        src->prepareRead({ { 0, 999999999 } }, 0);
        dst->initializeFromVSEQ(*src);
        dst->writeHeader();
        for (uint32_t f = 0; f < src->getNumFrames(); f++) {
            std::unique_ptr<VSEQFile::FrameData> frame(src->getFrame(f));
            std::vector<uint8_t> buf(777);
            ASSERT_TRUE(frame && frame->readFrame(buf.data(), 777));
            dst->addFrame(f, buf.data());
        }
        dst->finalize();
        dst.reset();
        auto check = open(to);
        ASSERT_TRUE(check);
        EXPECT_EQ(check->getUniqueId() != 0, true);
        EXPECT_EQ(readAll(*check, 777), frames) << to;
        from = to;
    }
}

} // namespace

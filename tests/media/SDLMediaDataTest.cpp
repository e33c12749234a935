#include "SDLMediaData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "media/MediaTestHelpers.h"
#include "support/TestSupport.h"

namespace {

class SDLMediaDataTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        files = new zuvtest::TempDir();
        mediatest::makeSine(files->file("tone.wav"), 1.5, 44100, 2);
        mediatest::makeSine(files->file("tone.mp3"), 1.5, 22050, 1, "-b:a 64k");
        mediatest::makeTestVideo(files->file("pattern.mp4"), 2, 320, 240, 10, true);
    }
    static void TearDownTestSuite() {
        delete files;
        files = nullptr;
    }

    // Everything the file decodes to, as the device would receive it.
    static std::vector<uint8_t> decodeAll(SDLInternalData& d) {
        while (d.decodePacket()) {
        }
        return std::vector<uint8_t>(d.pending.begin(), d.pending.begin() + d.pendingLen);
    }

    static zuvtest::TempDir* files;
};
zuvtest::TempDir* SDLMediaDataTest::files = nullptr;

// Largest difference between two sample streams of the given format, in
// units of full scale.
double maxError(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const std::string& format) {
    size_t bps = format == "s16le" ? 2 : 4;
    double worst = 0;
    for (size_t i = 0; i + bps <= a.size() && i + bps <= b.size(); i += bps) {
        double x, y;
        if (format == "s16le") {
            int16_t p, q;
            memcpy(&p, &a[i], 2);
            memcpy(&q, &b[i], 2);
            x = p / 32768.0;
            y = q / 32768.0;
        } else if (format == "s32le") {
            int32_t p, q;
            memcpy(&p, &a[i], 4);
            memcpy(&q, &b[i], 4);
            x = p / 2147483648.0;
            y = q / 2147483648.0;
        } else {
            float p, q;
            memcpy(&p, &a[i], 4);
            memcpy(&q, &b[i], 4);
            x = p;
            y = q;
        }
        worst = std::max(worst, std::fabs(x - y));
    }
    return worst;
}

// The converted audio equals ffmpeg's own decode of the file into the
// device's format: sample for sample without resampling, within a small
// bound where the rate or the channel layout changes.
TEST_F(SDLMediaDataTest, AudioMatchesFfmpegDecode) {
    struct Case {
        const char* file;
        SDLAudioParams params;
        int layout;
        const char* format;
        double bound;
    } cases[] = {
        { "tone.wav", { 44100, 2, 2, false }, 0, "s16le", 0.0 },
        { "tone.wav", { 44100, 4, 2, true }, 0, "f32le", 0.0 },
        { "tone.mp3", { 48000, 4, 2, false }, 0, "s32le", 1e-3 },
        { "tone.wav", { 48000, 2, 6, false }, 11, "s16le", 1e-3 }, // 5.1
        { "tone.mp3", { 44100, 2, 2, false }, 16, "s16le", 1e-3 }, // unknown layouts are stereo
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.format + " " + std::to_string(c.params.channels));
        SDLInternalData d(c.params);
        ASSERT_TRUE(d.open(files->file(c.file), 0, 0, c.layout));
        ASSERT_NE(d.audioStreamIdx, -1);
        EXPECT_EQ(d.videoStreamIdx, -1);
        std::vector<uint8_t> ours = decodeAll(d);
        std::vector<uint8_t> ref =
            mediatest::decodeAudio(files->file(c.file), c.format, c.params.rate, c.params.channels);
        // The converter may keep a handful of samples of its filter back.
        int frameBytes = c.params.bytesPerSample * c.params.channels;
        ASSERT_NEAR((double)ours.size() / frameBytes, (double)ref.size() / frameBytes, c.bound ? 64 : 0);
        if (c.bound == 0) {
            EXPECT_TRUE(ours == ref);
        } else {
            EXPECT_LE(maxError(ours, ref, c.format), c.bound);
        }
        EXPECT_EQ(d.expectedBytes, (long long)ours.size());
        EXPECT_TRUE(d.eof);
    }
}

// A start offset that is not a whole number of sample frames in bytes still
// starts on a frame boundary: stereo 16-bit at 1003 ms would be byte 176929.
TEST_F(SDLMediaDataTest, StartOffsetKeepsSamplesAligned) {
    std::vector<uint8_t> ref = mediatest::decodeAudio(files->file("tone.wav"), "s16le", 44100, 2);
    for (int ms : { 3, 1003 }) {
        SCOPED_TRACE(ms);
        SDLInternalData d({ 44100, 2, 2, false });
        ASSERT_TRUE(d.open(files->file("tone.wav"), 0, 0, 0));
        d.prefill();
        long long skipped = d.skipTo(ms);
        EXPECT_EQ(skipped, 44100LL * ms / 1000 * 4);
        std::vector<uint8_t> rest = decodeAll(d);
        ASSERT_EQ(rest.size() + skipped, ref.size());
        EXPECT_TRUE(std::equal(rest.begin(), rest.end(), ref.begin() + skipped));
    }
}

// Pictures are scaled to the model's size with packed rows (45 bytes a row
// here, padded in FFmpeg's frame) and equal ffmpeg's bicubic scaling.
TEST_F(SDLMediaDataTest, PicturesMatchFfmpegScaling) {
    const int w = 15, h = 10;
    std::vector<std::vector<uint8_t>> ref = mediatest::decodeVideo(files->file("pattern.mp4"), w, h);
    ASSERT_EQ(ref.size(), 20u);

    SDLInternalData d({ 44100, 2, 2, false });
    ASSERT_TRUE(d.open(files->file("pattern.mp4"), w, h, 0));
    ASSERT_NE(d.videoStreamIdx, -1);
    ASSERT_GT(d.scaledFrame->linesize[0], w * 3);
    EXPECT_EQ(d.videoLengthMS, 2000);
    decodeAll(d);
    ASSERT_EQ(d.pictures.size(), ref.size());
    int i = 0;
    for (const auto& pic : d.pictures) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pic.timestampMS, i * 100);
        EXPECT_TRUE(pic.rgb == ref[i]);
        i++;
    }

    // The picture shown follows the time asked for; those shown before are
    // freed, the current one stays.
    std::lock_guard<std::mutex> l(d.pictureLock);
    const SDLPicture* p = d.pictureAt(450);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->timestampMS, 400);
    EXPECT_EQ(d.pictureAt(2500), nullptr);
}

TEST_F(SDLMediaDataTest, StartOffsetDropsEarlierPicturesAndAudio) {
    SDLInternalData d({ 44100, 2, 2, false });
    ASSERT_TRUE(d.open(files->file("pattern.mp4"), 8, 6, 0));
    d.prefill();
    d.skipTo(1000);
    decodeAll(d);
    ASSERT_FALSE(d.pictures.empty());
    EXPECT_EQ(d.pictures.front().timestampMS, 1000);
    EXPECT_EQ(d.pictures.size(), 10u);
    EXPECT_NEAR(d.pendingLen / 4, 44100, 1200); // one second of the two-second tone left
}

TEST_F(SDLMediaDataTest, UnreadableFileIsRefused) {
    zuvtest::writeFile(files->file("junk.mp3"), std::string(4096, 'x'));
    SDLInternalData d({ 44100, 2, 2, false });
    EXPECT_FALSE(d.open(files->file("junk.mp3"), 0, 0, 0));
    EXPECT_FALSE(d.decodePacket());
}

} // namespace

namespace {

// Decoding into an almost full pending buffer neither writes past it nor
// loses audio; it reports the stall instead.
TEST_F(SDLMediaDataTest, NearlyFullBufferGrowsForTheLargestConversion) {
    std::vector<uint8_t> ref = mediatest::decodeAudio(files->file("tone.wav"), "s16le", 48000, 6);
    SDLInternalData d({ 48000, 2, 6, false });
    ASSERT_TRUE(d.open(files->file("tone.wav"), 0, 0, 11));
    const int before = d.bufferSize - 12 * 10; // room for ten sample frames
    d.pendingLen = before;
    AudioHasStalled = false;
    while (d.decodePacket()) {
    }
    EXPECT_TRUE(AudioHasStalled);
    ASSERT_EQ((size_t)(d.pendingLen - before), ref.size());
    EXPECT_LE(
        maxError(std::vector<uint8_t>(d.pending.begin() + before, d.pending.begin() + d.pendingLen), ref, "s16le"),
        1e-3);
    AudioHasStalled = false;
}

} // namespace

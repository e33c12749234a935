#include "channeloutputthread.h"
#include "ChannelOutputThreadHooks.h"
#include "FrameSource.h"
#include "SequenceFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelOutputSetup.h"
#include "SyncSink.h"
#include "settings.h"
#include "support/LeadingSyncSink.h"
#include "support/ScopedState.h"
#include "support/TestSupport.h"

namespace {
// The output pump's state as the tests set it up and read it.
using Pump = OutputPump::ForTests;
} // namespace

using zuvtest::ModeGuard;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ChannelOutputThreadStartTest : public ::testing::Test {
protected:
    void TearDown() override {
        SetChannelOutputStartHook({});
        StopChannelOutputThread();
    }
};

// Nothing plays, so the thread goes idle after its spare pass. A start
// whose wake-up the idle thread takes, and which goes idle again before the
// (loaded) caller looks, has been served: the caller returns at once
// instead of waiting out the idle time-out for the thread to end and
// starting another.
TEST_F(ChannelOutputThreadStartTest, AStartWhoseWakeUpTheThreadTookReturnsEvenIfTheThreadIsIdleAgain) {
    StartChannelOutputThread();
    ASSERT_TRUE(zuvtest::waitFor([] { return ChannelOutputThreadIdleWaits() >= 1 && Pump::ThreadIsExiting(); }, 10s));
    const uint64_t started = ChannelOutputThreadsStarted();
    const uint64_t idle = ChannelOutputThreadIdleWaits();

    std::atomic<bool> idleAgain{ false };
    SetChannelOutputStartHook(
        [&] { idleAgain = zuvtest::waitFor([idle] { return ChannelOutputThreadIdleWaits() > idle; }, 10s); });
    StartChannelOutputThread();
    SetChannelOutputStartHook({});

    ASSERT_TRUE(idleAgain) << "the thread never took the wake-up and went idle again";
    EXPECT_EQ(ChannelOutputThreadsStarted(), started) << "the caller waited for the idle thread to end";
    EXPECT_TRUE(ChannelOutputThreadIsRunning());
}

// While the thread runs the main loop sleeps without looking for reasons to
// start it; the thread that ends wakes the loop to look again.
TEST_F(ChannelOutputThreadStartTest, TheThreadThatEndsWakesTheMainLoop) {
    StartChannelOutputThread();
    ASSERT_TRUE(zuvtest::waitFor([] { return ChannelOutputThreadIsRunning() != 0; }, 10s));
    zuvtest::mainLoopWokenWithin(0ms);
    ASSERT_FALSE(zuvtest::mainLoopWokenWithin(0ms)) << "woken while the thread runs";
    ASSERT_EQ(StopChannelOutputThread(), 0);
    EXPECT_TRUE(zuvtest::mainLoopWokenWithin(10s));
}

// Something to show while it wants to, so that the thread keeps ticking;
// counts the passes that ask it.
class CountingSource : public FrameSource {
public:
    bool wantsOutput() const override {
        asked++;
        return wants;
    }
    std::atomic<bool> wants{ true };
    mutable std::atomic<uint64_t> asked{ 0 };
};

// Sets the thread's tick intervals for one test. Whatever fails, the thread
// ends before the test's source goes, and the intervals come back.
class TickIntervals {
public:
    explicit TickIntervals(int microseconds) {
        Pump::SetBridgeLightDelay(microseconds);
        Pump::SetLightDelay(microseconds);
    }
    ~TickIntervals() {
        StopChannelOutputThread();
        Pump::SetBridgeLightDelay(m_bridgeDelay);
        Pump::SetLightDelay(m_lightDelay);
    }
    TickIntervals(const TickIntervals&) = delete;
    TickIntervals& operator=(const TickIntervals&) = delete;

private:
    int m_bridgeDelay = Pump::BridgeLightDelay(), m_lightDelay = Pump::LightDelay();
};

// Sets the margin before each tick in which the thread watches the clock
// instead of sleeping, for one test; the learnt one comes back after it.
class WakeMargin {
public:
    explicit WakeMargin(std::chrono::microseconds margin) { SetChannelOutputWakeMargin(margin); }
    ~WakeMargin() {
        StopChannelOutputThread();
        SetChannelOutputWakeMargin(-1us);
    }
    WakeMargin(const WakeMargin&) = delete;
    WakeMargin& operator=(const WakeMargin&) = delete;
};

// Between ticks the thread waits for the next one, and a forced frame or a
// stop ends that wait at once, whether the thread sleeps or watches the
// clock before its tick: with a tick a minute away, each forced frame is a
// pass of its own and the stop ends the thread within its grace.
TEST_F(ChannelOutputThreadStartTest, AForcedFrameAndAStopEndTheWaitForTheNextTick) {
    const struct {
        const char* wait;
        std::chrono::microseconds margin;
    } cases[] = {
        { "asleep (no margin at normal priority)", -1us },
        { "watching the clock the whole minute", 60s },
        { "asleep, then watching the clock", 59s },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wait);
        CountingSource source;
        FrameSourceRegistration registration(source);
        TickIntervals minute(60000000);
        WakeMargin margin(c.margin);
        StartChannelOutputThread();
        ASSERT_TRUE(zuvtest::waitFor([&] { return source.asked > 0; }, 10s));
        // Some of these come while the thread waits, some while it passes.
        for (int i = 0; i < 20; i++) {
            const uint64_t before = source.asked;
            ForceChannelOutputNow();
            ASSERT_TRUE(zuvtest::waitFor([&] { return source.asked > before; }, 10s)) << "forced frame " << i;
        }
        EXPECT_EQ(StopChannelOutputThread(), 0) << "the stop waited for the next tick";
    }
}

// A source that wants output keeps the thread ticking pass after pass,
// though nothing plays; once it wants none, the thread goes idle after its
// spare pass.
TEST_F(ChannelOutputThreadStartTest, ASourceThatWantsOutputKeepsTheThreadTickingUntilItWantsNone) {
    CountingSource source;
    FrameSourceRegistration registration(source);
    TickIntervals fast(2000);
    StartChannelOutputThread();
    ASSERT_TRUE(zuvtest::waitFor([] { return ChannelOutputThreadIsRunning() != 0; }, 10s));
    const uint64_t idle = ChannelOutputThreadIdleWaits();
    const uint64_t asked = source.asked;
    // Far more passes than the spare one a thread with nothing to do makes.
    ASSERT_TRUE(zuvtest::waitFor([&] { return source.asked >= asked + 20; }, 10s)) << "the thread stopped ticking";
    EXPECT_EQ(ChannelOutputThreadIdleWaits(), idle) << "the thread went idle while the source wanted output";

    source.wants = false;
    EXPECT_TRUE(zuvtest::waitFor([idle] { return ChannelOutputThreadIdleWaits() > idle; }, 10s))
        << "the thread kept ticking with nothing to show";
}

// A sequence player with nothing playing, as the pump sees it. It counts
// the pump's looks at its bridge data, which a remote waiting for its master
// takes every millisecond, and its sends.
class QuietSequence : public SequenceFrames {
public:
    bool IsSequenceRunning() override { return false; }
    bool hasBridgeData() override {
        looks++;
        return false;
    }
    std::string GetSequenceName() override { return ""; }
    bool isDataProcessed() const override { return true; }
    void SeekSequenceFile(int) override {}
    void ReadSequenceData(bool) override {}
    void ProcessSequenceData(int) override {}
    void SendSequenceData() override {
        looksAtLastSend = looks.load();
        sent++;
    }
    std::atomic<uint64_t> looks{ 0 }, looksAtLastSend{ 0 }, sent{ 0 };
};

std::atomic<QuietSequence*> s_quiet{ nullptr };

// This binary has no sequence player of its own: without the test's, the
// pump finds none, as before.
SequenceFrames* quietSequence() {
    return s_quiet.load();
}

// A remote's thread with nothing to show waits for its master instead of
// sending, at its start and in each pass. A forced frame (a blank, a
// stopped effect's clear, with its asker waiting for it) ends that wait as
// it ends the wait for a tick, and so does something else coming to show (a
// channel test started meanwhile): the frame goes out after a few looks,
// not after the thousand or more the wait would take before it gave up.
TEST_F(ChannelOutputThreadStartTest, AForcedFrameOrSomethingToShowEndsARemotesWaitForItsMaster) {
    QuietSequence quiet;
    s_quiet = &quiet;
    SetSequenceFramesLookup(&quietSequence);
    struct Unset {
        ~Unset() { s_quiet = nullptr; }
    } unset;
    ModeGuard remote(REMOTE_MODE);
    CountingSource source;
    FrameSourceRegistration registration(source);
    auto atStart = [&] {
        source.wants = false;
        StartChannelOutputThread();
    };
    auto inAPass = [&] {
        // Started busy, so the wait at the start is left out.
        source.wants = true;
        StartChannelOutputThread();
        ASSERT_TRUE(zuvtest::waitFor([&] { return quiet.sent > 0; }, 10s));
        source.wants = false;
    };
    auto force = [] { ForceChannelOutputNow(); };
    struct Case {
        const char* name;
        std::function<void()> start, end;
    };
    const std::vector<Case> cases = {
        { "a frame forced at its start", atStart, force },
        { "a frame forced in a pass", inAPass, force },
        { "something to show in a pass", inAPass, [&] { source.wants = true; } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TickIntervals fast(2000); // ends the thread at the end of the case
        ResetMasterPosition();
        c.start();
        // Looks with no send between them: the thread waits for the master.
        ASSERT_TRUE(zuvtest::waitFor([&] { return quiet.looks >= quiet.looksAtLastSend + 10; }, 10s));
        const uint64_t sent = quiet.sent;
        const uint64_t looks = quiet.looks;
        c.end();
        ASSERT_TRUE(zuvtest::waitFor([&] { return quiet.sent > sent; }, 10s)) << "no frame went out";
        EXPECT_LT(quiet.looksAtLastSend - looks, 100u) << "the frame waited for the master";
    }
}

// A playing sequence whose reader serves a seek only two reads after it:
// until then a read brings no new frame, and the frame held stays. One send
// stands still for a while, as a send does when the process is stopped;
// given a time, so does the first read after the seek that follows it, so
// that the next pass wakes late again while the frame behind is still held.
class StallingSequence : public SequenceFrames {
public:
    // Opened at its first frame, as the pump sees it.
    explicit StallingSequence(std::chrono::milliseconds readStall = 0ms) : m_readStall(readStall) {
        channelOutputFrame = 0;
    }
    bool IsSequenceRunning() override { return true; }
    bool hasBridgeData() override { return false; }
    std::string GetSequenceName() override { return "stalling.vseq"; }
    bool isDataProcessed() const override { return true; }
    void SeekSequenceFile(int frameNumber) override {
        m_seekTo = frameNumber;
        m_readsBeforeSeek = 2;
    }
    void ReadSequenceData(bool) override {
        if (m_seekTo >= 0) {
            if (stalledAt.load() >= 0 && !m_readStalled) {
                m_readStalled = true;
                std::this_thread::sleep_for(m_readStall);
            }
            if (m_readsBeforeSeek-- > 0) {
                return;
            }
            m_frame = m_seekTo;
            m_seekTo = -1;
        } else {
            ++m_frame;
        }
        channelOutputFrame = m_frame;
    }
    void ProcessSequenceData(int) override {}
    void SendSequenceData() override {
        const int frame = channelOutputFrame;
        // The first send from frame 20 on: a pass that woke late on a busy
        // machine may have skipped frame 20 itself.
        if (frame >= 20 && stalledAt.load() < 0) {
            stalledAt = frame;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        std::lock_guard<std::mutex> lk(lock);
        sent.push_back(frame);
    }
    // What was sent from the stalled send on.
    std::vector<int> sentFromStall() {
        std::lock_guard<std::mutex> lk(lock);
        const auto stalled = std::find(sent.begin(), sent.end(), stalledAt.load());
        return stalled == sent.end() ? std::vector<int>{} : std::vector<int>(stalled, sent.end());
    }
    std::atomic<int> stalledAt{ -1 };

private:
    std::mutex lock;
    std::vector<int> sent;
    const std::chrono::milliseconds m_readStall;
    bool m_readStalled = false;
    int m_frame = 0;
    int m_seekTo = -1;
    int m_readsBeforeSeek = 0;
};

std::atomic<StallingSequence*> s_stalling{ nullptr };

SequenceFrames* stallingSequence() {
    return s_stalling.load();
}

// Runs a system that leads a show until six frames went out from the
// stalled send on (the sequence's reads stall as it was made to) and gives
// those frames, in the order they went out.
std::vector<int> framesFromTheStall(StallingSequence& sequence) {
    s_stalling = &sequence;
    SetSequenceFramesLookup(&stallingSequence);
    zuvtest::LeadingSyncSink sink;
    SetSyncSink(&sink);
    struct Unset {
        ~Unset() {
            StopChannelOutputThread();
            SetSyncSink(nullptr);
            s_stalling = nullptr;
        }
    } unset;
    TickIntervals ticks(25000);
    const int sequenceDelay = Pump::SequenceLightDelay();
    Pump::SetSequenceLightDelay(25000);
    struct RestoreDelay {
        int delay;
        ~RestoreDelay() { Pump::SetSequenceLightDelay(delay); }
    } restoreDelay{ sequenceDelay };
    StartChannelOutputThread();
    EXPECT_TRUE(zuvtest::waitFor([&] { return sequence.sentFromStall().size() >= 6; }, 20s));
    StopChannelOutputThread();
    return sequence.sentFromStall();
}

std::string listed(const std::vector<int>& frames) {
    std::string shown;
    for (int f : frames) {
        shown += std::to_string(f) + " ";
    }
    return shown;
}

// A system that leads a show and stood still while it sent a frame goes on
// at its timeline's frame: the frame it read after that send, and those
// due while it stood, are behind the show. The reader serves the skip a few
// ticks later; meanwhile the frame found behind goes out neither at the
// late pass nor at the ticks after it.
TEST_F(ChannelOutputThreadStartTest, AFrameFoundBehindTheTimelineStaysUnsentWhileTheSkipIsRead) {
    StallingSequence sequence;
    const std::vector<int> after = framesFromTheStall(sequence);
    ASSERT_GE(after.size(), 2u) << "frames from the stall on: " << listed(after);
    // 300 ms is 12 ticks; a pass that wakes that late skips at least 10.
    EXPECT_GE(after[1], after[0] + 10) << "frames from the stall on: " << listed(after);
    EXPECT_TRUE(std::is_sorted(after.begin(), after.end())) << "frames from the stall on: " << listed(after);
}

// A pass that wakes late again while the skip past the frame found behind
// is still being read (a busy machine) goes on from where that skip went,
// not from the frame held: the frames the first skip left behind stay
// behind, and the show does not go back to them.
TEST_F(ChannelOutputThreadStartTest, ASecondLatePassWhileTheSkipIsReadSkipsOnFromThatSkip) {
    StallingSequence sequence(150ms);
    const std::vector<int> after = framesFromTheStall(sequence);
    ASSERT_GE(after.size(), 2u) << "frames from the stall on: " << listed(after);
    // The send's 300 ms leave at least 11 frames behind after the one read
    // at that send, and the read's 150 ms at least 5 more.
    EXPECT_GE(after[1], after[0] + 1 + 11 + 5) << "frames from the stall on: " << listed(after);
    EXPECT_TRUE(std::is_sorted(after.begin(), after.end())) << "frames from the stall on: " << listed(after);
}

// A playing sequence that media times, as the pump sees it: the send of
// frame 20 stands until the test lets it go, as a pass stands when its
// thread or the whole system is stopped, and a seek is served the given
// number of reads after it is asked (a busy reader), with the frame it
// would have reached by then. Every send is noted with its time.
class GatedSequence : public SequenceFrames {
public:
    explicit GatedSequence(int seekReads) : m_seekReads(seekReads) { channelOutputFrame = 0; }
    bool IsSequenceRunning() override { return true; }
    bool hasBridgeData() override { return false; }
    std::string GetSequenceName() override { return "gated.vseq"; }
    bool isDataProcessed() const override { return true; }
    void SeekSequenceFile(int frameNumber) override {
        m_seekTo = frameNumber;
        m_readsBeforeSeek = m_seekReads;
    }
    void ReadSequenceData(bool) override {
        if (m_seekTo >= 0) {
            if (m_readsBeforeSeek-- > 0) {
                ++m_seekTo;
                return;
            }
            m_frame = m_seekTo;
            m_seekTo = -1;
        } else {
            ++m_frame;
        }
        channelOutputFrame = m_frame;
    }
    void ProcessSequenceData(int) override {}
    void SendSequenceData() override {
        const int frame = channelOutputFrame;
        std::unique_lock<std::mutex> lk(m_lock);
        if (frame >= 20 && !m_stalled) {
            m_stalled = true;
            m_changed.notify_all();
            m_changed.wait(lk, [this] { return m_released; });
        }
        m_sent.push_back({ frame, std::chrono::steady_clock::now() });
    }

    bool waitUntilStalled() {
        std::unique_lock<std::mutex> lk(m_lock);
        return m_changed.wait_for(lk, 10s, [this] { return m_stalled; });
    }
    bool stalled() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_stalled;
    }
    void release() {
        std::lock_guard<std::mutex> lk(m_lock);
        m_released = true;
        m_changed.notify_all();
    }
    struct Sent {
        int frame;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Sent> sent() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_sent;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stalled = false;
    bool m_released = false;
    std::vector<Sent> m_sent;
    const int m_seekReads;
    int m_frame = 0;
    int m_seekTo = -1;
    int m_readsBeforeSeek = 0;
};

std::atomic<GatedSequence*> s_gated{ nullptr };

SequenceFrames* gatedSequence() {
    return s_gated.load();
}

// A leading system playing the gated sequence at 40 frames a second, its
// media read as the main loop reads it: `media` gives the media's place
// (seconds) at a moment. Set up by the constructor, put back by the
// destructor.
class MediaTimedShow {
public:
    explicit MediaTimedShow(GatedSequence& sequence) : m_savedRate(GetChannelOutputRefreshRate()) {
        s_gated = &sequence;
        SetSequenceFramesLookup(&gatedSequence);
        SetSyncSink(&m_sink);
        Pump::SetMediaOffset(0.0f);
        SetChannelOutputRefreshRate(40.0f);
    }
    ~MediaTimedShow() {
        StopChannelOutputThread();
        SetSyncSink(nullptr);
        s_gated = nullptr;
        SetChannelOutputRefreshRate(m_savedRate);
    }
    MediaTimedShow(const MediaTimedShow&) = delete;
    MediaTimedShow& operator=(const MediaTimedShow&) = delete;

    // The media's frame at a moment.
    static double frameOf(double seconds) { return seconds * 40.0; }

private:
    zuvtest::LeadingSyncSink m_sink;
    float m_savedRate;
    ModeGuard m_player{ PLAYER_MODE };
};

// Frames ahead of the media of the sends from the one after the gated send
// on, in the order they went out.
std::vector<double> leadAfterTheStall(GatedSequence& sequence, const std::function<double(Clock::time_point)>& media) {
    std::vector<double> lead;
    bool gatedSeen = false;
    for (const auto& s : sequence.sent()) {
        if (gatedSeen) {
            lead.push_back(s.frame - MediaTimedShow::frameOf(media(s.at)));
        }
        gatedSeen = gatedSeen || s.frame >= 20;
    }
    return lead;
}

std::string listed(const std::vector<double>& values) {
    std::string shown;
    for (double v : values) {
        shown += std::to_string((int)std::lround(v)) + " ";
    }
    return shown;
}

// The output thread of a system whose media times its sequence stands while
// the media plays on, and the media's checks meanwhile shorten the tick as
// far as it goes. The pass after it goes on with the media's frame, and
// that lag is made up once: neither the tick shortened for it nor a check
// that comes before the reader has served the skip (it would find the lag
// still there) takes the show past the media.
TEST_F(ChannelOutputThreadStartTest, AfterAStallTheMediaIsCaughtUpOnceBySkippingToIt) {
    const struct {
        const char* name;
        double secondsBeforeTheNextCheck; // the media is checked every half second
    } cases[] = {
        { "let go just after a check", 0.5 },
        { "let go just before the next check", 0.05 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A seek read a while after it is asked: a check may come meanwhile.
        GatedSequence sequence(4);
        MediaTimedShow show(sequence);
        const Clock::time_point start = Clock::now();
        auto media = [start](Clock::time_point at) { return std::chrono::duration<double>(at - start).count(); };
        auto read = [&] {
            const double now = media(Clock::now());
            CalculateNewChannelOutputDelay((float)now);
            return now;
        };
        StartChannelOutputThread();
        ASSERT_TRUE(sequence.waitUntilStalled());
        // Checks while the thread stands find it further and further behind.
        const int floor = Pump::SequenceLightDelay() - 15000;
        double checkedAt = 0;
        ASSERT_TRUE(zuvtest::waitFor(
            [&] {
                checkedAt = read();
                return Pump::LightDelay() <= floor;
            },
            10s))
            << "the tick was not shortened to its floor";
        ASSERT_TRUE(zuvtest::waitFor([&] { return read() >= checkedAt + 0.5 - c.secondsBeforeTheNextCheck; }, 10s));
        read();
        sequence.release();
        const Clock::time_point released = Clock::now();
        // The media plays on, read as often as the main loop reads it.
        ASSERT_TRUE(zuvtest::waitFor(
            [&] {
                read();
                const auto sent = sequence.sent();
                return !sent.empty() && sent.back().at >= released + 700ms;
            },
            10s))
            << "the thread stopped sending";
        StopChannelOutputThread();
        const std::vector<double> lead = leadAfterTheStall(sequence, media);
        ASSERT_GE(lead.size(), 10u);
        // With the media, give or take a frame or two of a loaded machine's
        // late wake-ups (which leave the frames behind, never ahead).
        EXPECT_GE(lead[0], -3.0) << "frames ahead of the media after the stall: " << listed(lead);
        EXPECT_LE(*std::max_element(lead.begin(), lead.end()), 2.0)
            << "frames ahead of the media after the stall: " << listed(lead);
    }
}

// The whole system stood, so nothing read the media meanwhile: whether it
// stood too is known only from its next reading, which decides the frame.
// A media that stood has the frame held go out and the show go on from
// there (a skip by the thread's own clock left it that far ahead of the
// media); one that played on, or went on before the output thread did (as
// on a loaded machine whose processor its thread got first), has the show
// go to its frame at once, a frame or two later, rather than catch up a
// tick at a time.
TEST_F(ChannelOutputThreadStartTest, AfterAStallNobodyReadTheMediasNextReadingDecidesTheFrame) {
    const struct {
        const char* name;
        bool mediaStood;
        std::chrono::milliseconds mediaBackEarlier; // than the output thread
        size_t framesBeforeItDecides;
    } cases[] = {
        { "the media stood with it", true, 0ms, 0 },
        { "the media stood with it and went on four frames before the thread", true, 100ms, 2 },
        { "the media played on", false, 0ms, 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatedSequence sequence(0);
        MediaTimedShow show(sequence);
        const Clock::time_point start = Clock::now();
        Clock::time_point stalled{}, released{};
        auto media = [&](Clock::time_point at) {
            const auto stood =
                c.mediaStood && released != Clock::time_point{} && at > stalled
                    ? std::max(std::min(at, released - c.mediaBackEarlier) - stalled, Clock::duration::zero())
                    : Clock::duration::zero();
            return std::chrono::duration<double>(at - start - stood).count();
        };
        auto read = [&] { CalculateNewChannelOutputDelay((float)media(Clock::now())); };
        StartChannelOutputThread();
        // Read as it plays, up to the gated send. (Frame 19 itself may not
        // go out: a pass that wakes late on a loaded machine skips it, and
        // the frame after the skip is the gated one.)
        ASSERT_TRUE(zuvtest::waitFor(
            [&] {
                read();
                return sequence.stalled();
            },
            10s));
        stalled = Clock::now();
        // Stands 400 ms, 16 frames.
        std::this_thread::sleep_for(400ms);
        released = Clock::now();
        sequence.release();
        // The media is read again once the pass after the stall has gone
        // by, as the whole system goes on at once.
        ASSERT_TRUE(zuvtest::waitFor([&] { return sequence.sent().back().frame > 20; }, 10s));
        // Half a second of frames after the stall, and at least the frames
        // looked at below: a loaded machine sends fewer in that time.
        ASSERT_TRUE(zuvtest::waitFor(
            [&] {
                read();
                const auto sent = sequence.sent();
                return !sent.empty() && sent.back().at >= released + 500ms &&
                       leadAfterTheStall(sequence, media).size() > c.framesBeforeItDecides + 10;
            },
            10s))
            << "the thread stopped sending";
        StopChannelOutputThread();
        std::vector<double> lead = leadAfterTheStall(sequence, media);
        ASSERT_GT(lead.size(), c.framesBeforeItDecides + 10);
        lead.erase(lead.begin(), lead.begin() + (long)c.framesBeforeItDecides);
        EXPECT_TRUE(std::all_of(lead.begin(), lead.end(), [](double d) { return d >= -3.0 && d <= 2.0; }))
            << "frames ahead of the media after the stall: " << listed(lead);
    }
}

// A playing sequence as the pump sees it, which the test pauses, steps and
// resumes as the sequence player does: paused, a read brings nothing unless
// a step asked for the next frame. A seek is served at the next read. The
// send of the frame held paused can be made to stand until the test lets
// it go. Sends ('S') and reads ('R') are noted in the order they come.
class PausedSequence : public SequenceFrames {
public:
    PausedSequence() { channelOutputFrame = 0; }
    bool IsSequenceRunning() override { return true; }
    bool IsPaused() override { return m_paused; }
    bool hasBridgeData() override { return false; }
    std::string GetSequenceName() override { return "paused.vseq"; }
    bool isDataProcessed() const override { return true; }
    void SeekSequenceFile(int frameNumber) override {
        std::lock_guard<std::mutex> lk(m_lock);
        if (m_paused) {
            m_seeksWhilePaused.push_back(frameNumber);
        }
        m_next = frameNumber;
    }
    void ReadSequenceData(bool) override {
        {
            std::lock_guard<std::mutex> lk(m_lock);
            m_events += 'R';
        }
        if (m_paused && !m_step.exchange(false)) {
            return;
        }
        channelOutputFrame = m_next++;
    }
    void ProcessSequenceData(int) override {}
    void SendSequenceData() override {
        const int frame = channelOutputFrame;
        std::unique_lock<std::mutex> lk(m_lock);
        if (m_standNextSend) {
            m_standNextSend = false;
            m_standing = true;
            m_changed.notify_all();
            m_changed.wait(lk, [this] { return !m_standing; });
        }
        m_sent.push_back(frame);
        m_events += 'S';
        m_changed.notify_all();
    }

    void pause() { m_paused = true; }
    void resume() { m_paused = false; }
    void step() { m_step = true; }
    // The next send stands until release(); true once it does.
    bool standNextSend() {
        std::unique_lock<std::mutex> lk(m_lock);
        m_standNextSend = true;
        return m_changed.wait_for(lk, 10s, [this] { return m_standing; });
    }
    void release() {
        std::lock_guard<std::mutex> lk(m_lock);
        m_standing = false;
        m_changed.notify_all();
    }
    std::vector<int> sent() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_sent;
    }
    std::string events() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_events;
    }
    std::vector<int> seeksWhilePaused() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_seeksWhilePaused;
    }
    // Waits until `count` sends from the index `from` on have gone out and
    // gives the first of them that is not `frame`, or -1.
    int firstSentOtherThan(int frame, size_t from, size_t count = 1) {
        int other = -1;
        zuvtest::waitFor(
            [&] {
                const auto all = sent();
                for (size_t i = from; i < all.size(); ++i) {
                    if (all[i] != frame) {
                        other = all[i];
                        return all.size() >= i + count;
                    }
                }
                return false;
            },
            10s);
        return other;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::atomic<bool> m_paused{ false };
    std::atomic<bool> m_step{ false };
    bool m_standNextSend = false;
    bool m_standing = false;
    int m_next = 1;
    std::vector<int> m_sent;
    std::string m_events;
    std::vector<int> m_seeksWhilePaused;
};

std::atomic<PausedSequence*> s_paused{ nullptr };

SequenceFrames* pausedSequence() {
    return s_paused.load();
}

// A paused show holds its frame until it is stepped or resumed, whatever
// happens meanwhile: a stall is no lag while the frame stands (nor when the
// pause or play comes as the stalled pass waits), a clock that ran on meanwhile asks
// for nothing, and a skip asked for just before the pause is dropped. Each
// step then moves one frame from the frame held, and play goes on from the
// frame held.
TEST_F(ChannelOutputThreadStartTest, APausedShowHoldsItsFrameAndGoesOnFromIt) {
    enum class While { Stall, PauseDuringStall, ResumeDuringStall, ClockRanOn, SkipAskedBefore };
    const struct {
        const char* name;
        bool leads; // sends sync: a stall is a lag to make up
        While paused;
    } cases[] = {
        { "a stall while paused", true, While::Stall },
        { "paused while a stalled pass waits", true, While::PauseDuringStall },
        { "play resumed while a stalled pass waits", true, While::ResumeDuringStall },
        { "a clock that ran on, on a master", true, While::ClockRanOn },
        { "a clock that ran on", false, While::ClockRanOn },
        { "a skip asked for before the pause", false, While::SkipAskedBefore },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PausedSequence sequence;
        s_paused = &sequence;
        SetSequenceFramesLookup(&pausedSequence);
        zuvtest::LeadingSyncSink sink;
        SetSyncSink(c.leads ? &sink : nullptr);
        ModeGuard player{ PLAYER_MODE };
        const float savedRate = GetChannelOutputRefreshRate();
        SetChannelOutputRefreshRate(40.0f);
        struct Unset {
            float rate;
            ~Unset() {
                StopChannelOutputThread();
                SetSyncSink(nullptr);
                s_paused = nullptr;
                SetChannelOutputRefreshRate(rate);
            }
        } unset{ savedRate };
        StartChannelOutputThread();
        ASSERT_TRUE(zuvtest::waitFor([&] { return sequence.sent().size() >= 10; }, 10s));
        // The frame held, once three sends in a row show it.
        auto heldFrame = [&] {
            int held = -1;
            EXPECT_TRUE(zuvtest::waitFor(
                [&] {
                    const auto sent = sequence.sent();
                    const size_t n = sent.size();
                    held = sent[n - 1];
                    return sent[n - 2] == held && sent[n - 3] == held;
                },
                10s));
            return held;
        };
        int held = -1;
        if (c.paused != While::PauseDuringStall) {
            sequence.pause();
            held = heldFrame();
        }

        size_t standsFrom = std::string::npos; // events from the stalled send on
        // Where to look for the frame after the one shown: taken before play
        // goes on, as the thread may send on before the test looks again.
        size_t resumedFrom = std::string::npos;
        switch (c.paused) {
        case While::Stall:
        case While::PauseDuringStall:
        case While::ResumeDuringStall:
            ASSERT_TRUE(sequence.standNextSend());
            standsFrom = sequence.events().size();
            // 300 ms: twelve ticks.
            std::this_thread::sleep_for(300ms);
            if (c.paused == While::PauseDuringStall) {
                sequence.pause();
            } else if (c.paused == While::ResumeDuringStall) {
                sequence.resume();
                resumedFrom = sequence.sent().size(); // nothing goes out while the send stands
            }
            sequence.release();
            if (c.paused == While::PauseDuringStall) {
                held = heldFrame();
            }
            break;
        case While::ClockRanOn:
            CalculateNewChannelOutputDelayForSequenceFrame(held + 100);
            EXPECT_EQ(Pump::FrameSkip(), 0);
            EXPECT_EQ(Pump::LightDelay(), Pump::SequenceLightDelay());
            break;
        case While::SkipAskedBefore:
            Pump::SetFrameSkip(50);
            break;
        }

        int shown = held;
        if (c.paused != While::ResumeDuringStall) {
            // Five passes more of the frame held, then a step.
            const size_t from = sequence.events().size();
            ASSERT_TRUE(zuvtest::waitFor(
                [&] {
                    const std::string events = sequence.events();
                    return std::count(events.begin() + (long)from, events.end(), 'R') >= 5;
                },
                10s));
            const size_t sentFrom = sequence.sent().size();
            sequence.step();
            EXPECT_EQ(sequence.firstSentOtherThan(held, sentFrom, 3), held + 1);
            shown = held + 1;
        }
        if (resumedFrom == std::string::npos) {
            resumedFrom = sequence.sent().size();
            sequence.resume();
        }
        EXPECT_EQ(sequence.firstSentOtherThan(shown, resumedFrom), shown + 1)
            << "sent: " << ::testing::PrintToString(sequence.sent());
        StopChannelOutputThread();

        EXPECT_EQ(sequence.seeksWhilePaused(), std::vector<int>{});
        if (c.paused == While::Stall || c.paused == While::PauseDuringStall) {
            // After the stall, still paused, each pass sent the frame held.
            const std::string events = sequence.events().substr(standsFrom);
            EXPECT_EQ(events.find("RR"), std::string::npos) << events;
        }
    }
}

} // namespace

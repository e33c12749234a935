#include "channeloutputthread.h"
#include "ChannelOutputThreadHooks.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ChannelOutputSetup.h"
#include "ExceptionBoundary.h"
#include "FrameSource.h"
#include "MainLoopWake.h"
#include "MasterClock.h"
#include "OutputScheduling.h"
#include "PixelStringTester.h"
#include "SequenceFrames.h"
#include "SyncSink.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// The pump's state, shared with the thread without locks.
std::atomic<float> RefreshRate{ 20.0f };
std::atomic<int> LightDelay{ 50000 };
std::atomic<int> SequenceLightDelay{ 50000 };
std::atomic<int> BridgeLightDelay{ 50000 };
std::atomic<int> MasterFramesPlayed{ -1 };
std::atomic<int> FrameSkip{ 0 };
std::atomic<int> OutputFrames{ 1 };
std::atomic<int> alwaysTransmit{ 0 };
std::atomic<int> outputForced{ 0 };
std::atomic<float> mediaOffset{ 0.0f };
std::atomic<int> RunThread{ 0 };
std::atomic<int> ThreadIsRunning{ 0 };
std::atomic<int> ThreadIsExiting{ 0 };

using Clock = std::chrono::steady_clock;

// The wait for the next tick: until its deadline or until woken (a forced
// frame, a stop), on a futex word of its own. A condition variable's mutex
// comes back from every wait marked as contended, so the thread called the
// kernel once more at each tick to wake nobody.
class TickWait {
public:
    // Waits until deadline, or until done() holds after a wake(); gives
    // done().
    template <typename Done>
    bool waitUntil(Clock::time_point deadline, Done done) {
        for (;;) {
            // Read before done(): a wake() after this changes the word, so
            // the wait below cannot miss it.
            const uint32_t seen = m_word.load();
            if (done()) {
                return true;
            }
            if (Clock::now() >= deadline) {
                return false;
            }
            const auto sinceEpoch = deadline.time_since_epoch();
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
            timespec at{};
            at.tv_sec = static_cast<time_t>(seconds.count());
            at.tv_nsec =
                static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count());
            m_sleepers.fetch_add(1);
            // Absolute, on the monotonic clock steady_clock reads.
            const long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_word), FUTEX_WAIT_BITSET_PRIVATE, seen,
                                    &at, nullptr, FUTEX_BITSET_MATCH_ANY);
            const int err = errno;
            m_sleepers.fetch_sub(1);
            if (rc != 0 && err == ETIMEDOUT) {
                return done();
            }
        }
    }

    // Any thread.
    void wake() {
        m_word.fetch_add(1);
        // A waiter counted itself before it compared the word, so one that
        // is not counted yet still finds the word changed.
        if (m_sleepers.load() > 0) {
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
        }
    }

private:
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
                  "the futex word is the atomic itself");
    std::atomic<uint32_t> m_word{ 0 };
    std::atomic<int> m_sleepers{ 0 };
};
TickWait tickWait;

void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

// Watches the clock until deadline, or until done() holds; gives done().
template <typename Done>
bool watchUntil(Clock::time_point deadline, Done done) {
    for (;;) {
        if (done()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        relaxCpu();
    }
}

// Run real-time, the thread sleeps only until a margin before each tick and
// watches the clock for the rest: on a loaded machine the timer's wake-up,
// the switch to the thread and its way back from the kernel come up to a
// millisecond or more late, and that lateness then falls before the tick
// instead of between the tick and the send. The margin is the latest of the
// recent early wake-ups and a little more, within bounds, so that a machine
// that wakes its threads on time spends little of the core on it. At normal
// priority the thread sleeps to the tick: any busy process may take its core
// for longer than a margin, and the core is theirs to share.
class WakeMargin {
public:
    using Micros = std::chrono::microseconds;
    Micros margin() const { return m_margin; }
    // How late an early wake-up came against the moment it was set for.
    void record(Clock::duration late) {
        m_late[m_next] = std::clamp(std::chrono::duration_cast<Micros>(late), Micros(0), MAX);
        m_next = (m_next + 1) % m_late.size();
        m_margin = std::clamp(*std::max_element(m_late.begin(), m_late.end()) + SLACK, MIN, MAX);
    }

private:
    static constexpr Micros MIN{ 100 }, MAX{ 1500 }, SLACK{ 100 };
    // Some one and a half seconds of wake-ups at 40 frames a second.
    std::array<Micros, 64> m_late{};
    size_t m_next = 0;
    Micros m_margin{ 1000 };
};
// For tests: a margin at any scheduling, or none set (negative).
std::atomic<int64_t> wakeMarginSetUs{ -1 };
// Guards the running and winding-down flags between starters and the thread.
std::mutex outputThreadStatusLock;
std::condition_variable outputThreadSatusCond;

// A wake-up for an idle thread, set under the status lock so that a start
// request between the thread's check and its wait is never lost.
bool wakeRequested = false;
// Start requests numbered as they come, and the newest the thread has taken
// (both under the status lock): a starter is done once the thread took its
// request, even if the thread found nothing to do and went idle again
// before the starter looked.
uint64_t wakesRequested = 0;
uint64_t wakesTaken = 0;
// For tests: counts and the start hook (see the header).
std::atomic<uint64_t> threadsStarted{ 0 };
std::atomic<uint64_t> idleWaits{ 0 };
std::mutex startHookLock;
std::function<void()> startHook;
std::function<void()> stopHook;

void runStopHook() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lk(startHookLock);
        hook = stopHook;
    }
    if (hook) {
        hook();
    }
}
// Cuts the current tick short; set without a lock since the output thread
// itself may ask for it.
std::atomic<bool> forceRequested{ false };
// A sequence has started: cuts the tick short unless the pass before the
// wait already served the running sequence.
std::atomic<bool> firstFrameRequested{ false };

// The thread object; a new one is started only after the old one ended.
std::mutex threadHandleLock;
std::thread outputThread;
// Set, under the handle lock, once shutdown has stopped the thread: presets,
// HTTP and MQTT requests that still arrive may not start it again, or a
// joinable thread object would outlive main.
bool outputThreadClosed = false;

// Media-clock check state, kept between calls.
std::atomic<float> nextMediaCheck{ 0.5f };

// Two numbers one thread writes and the output thread reads together
// without a lock it could wait on: a sequence count that is odd while a
// write is under way, and even otherwise (a reader that sees it change reads
// again). Writers keep a lock of their own between them.
class PublishedPair {
public:
    void store(int64_t first, int64_t second) {
        m_seq.fetch_add(1);
        m_first = first;
        m_second = second;
        m_seq.fetch_add(1);
    }
    // False when writes kept it changing; `seq` numbers the pair read.
    bool load(int64_t& first, int64_t& second, uint32_t& seq) const {
        for (int tries = 0; tries < 8; ++tries) {
            const uint32_t before = m_seq.load();
            if (before & 1u) {
                continue;
            }
            const int64_t a = m_first.load();
            const int64_t b = m_second.load();
            if (m_seq.load() != before) {
                continue;
            }
            first = a;
            second = b;
            seq = before;
            return true;
        }
        return false;
    }

private:
    std::atomic<uint32_t> m_seq{ 0 };
    std::atomic<int64_t> m_first{ 0 };
    std::atomic<int64_t> m_second{ 0 };
};

// The master's newest position with its receive time (0: none), for a
// remote's ticks. Written by the receiving thread.
std::mutex masterSampleWriteLock; // between writers only
PublishedPair masterSample;
// When the output was last asked to start (steady clock, microseconds): a
// sample that came with the start is the master's word on where the show
// is, however long the outputs then take to start.
std::atomic<int64_t> outputAskedUs{ 0 };
// The master's samples of the last second, so that a packet that came late
// does not pass for the master's place (under the write lock).
MasterTimeline masterTimeline;

// The media clock's latest reading while a sequence runs on a system that
// is no remote (its media outputs give it): the media's place in the
// sequence (its position less the offset) and when it was read, on the
// steady clock. Written where the media is read, read by the output thread
// after a stall, as the master's samples are (a time of 0: none).
std::mutex mediaReadingWriteLock; // between writers only
PublishedPair mediaReading;

struct MediaReading {
    int64_t elapsedUs = 0;
    int64_t atUs = 0;
};

void storeMediaReading(int64_t elapsedUs, int64_t atUs) {
    std::lock_guard<std::mutex> lk(mediaReadingWriteLock);
    mediaReading.store(elapsedUs, atUs);
}

bool takeMediaReading(MediaReading& out) {
    uint32_t seq = 0;
    return mediaReading.load(out.elapsedUs, out.atUs, seq) && out.atUs != 0;
}

// A media read this long before a pass was due still timed the sequence
// then: the media outputs are read on every pass of the main loop.
constexpr int64_t MEDIA_TIMES_WITHIN_US = 1000000;

// Set when a stall passed with nothing reading the media (the whole system
// stood): the media's next reading is checked at once, and decides the
// frame.
std::atomic<bool> mediaCheckAfterStall{ false };
// Beyond this many frames between the frame held and the media after a
// stall, the show goes to the media's frame at once; within them the
// media's readings (in steps of the sound device's buffers, two frames or
// so) and the usual correction of the tick account for it.
constexpr int64_t MEDIA_JUMP_FRAMES = 4;
// A frame held this many frames or more behind the media after a stall goes
// to it at once too: the output thread came back after the media did (on a
// loaded machine the media's thread got the processor first), and the
// tick's correction took seconds to make that up. A show that stood with
// the media finds it less than that behind (the readings' steps leave the
// media behind the show, if anything).
constexpr int64_t MEDIA_CATCH_UP_FRAMES = 2;

// A skip that makes up a lag (a late pass's, or the media's after a
// stall) while the reader has not served it yet: the frame held when it
// was set (-1 for none) and when it was set. A correction of the tick
// waits for it, or the skip and a shortened tick would both make up the
// same lag.
std::atomic<int> lagSkipHeld{ -1 };
std::atomic<int64_t> lagSkipSetUs{ 0 };

void markLagSkip(int held, int64_t nowUs) {
    lagSkipSetUs = nowUs;
    lagSkipHeld = held;
}

bool lagSkipPending() {
    const int held = lagSkipHeld;
    return held >= 0 && (FrameSkip != 0 || channelOutputFrame == held);
}

void forgetMasterSamples() {
    std::lock_guard<std::mutex> lk(masterSampleWriteLock);
    masterTimeline.reset();
    masterSample.store(0, 0);
}

void followMasterSample(int64_t positionUs, int64_t receivedAtUs) {
    std::lock_guard<std::mutex> lk(masterSampleWriteLock);
    const MasterSample truest = masterTimeline.add({ positionUs, receivedAtUs });
    masterSample.store(truest.positionUs, truest.receivedAtUs);
}

// The newest sample when it is newer than `seen` (which then becomes its
// number).
bool takeMasterSample(uint32_t& seen, MasterSample& out) {
    int64_t position = 0;
    int64_t received = 0;
    uint32_t seq = 0;
    if (!masterSample.load(position, received, seq) || seq == seen || received == 0) {
        return false;
    }
    seen = seq;
    out.positionUs = position;
    out.receivedAtUs = received;
    return true;
}

bool isRemote() {
    return getZUVmode() == REMOTE_MODE;
}

bool sendsSync() {
    return TheSyncSink().isMultiSyncEnabled();
}

bool sequenceRunning() {
    SequenceFrames* const sequence = TheSequenceFrames();
    return sequence && sequence->IsSequenceRunning();
}

bool sequencePaused() {
    SequenceFrames* const sequence = TheSequenceFrames();
    return sequence && sequence->IsPaused();
}

std::atomic<std::thread::id> outputThreadId{};

bool isOutputThread() {
    return outputThreadId.load() == std::this_thread::get_id();
}

long long nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

long long toMicros(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

bool somethingActive(bool forcedLastPass) {
    SequenceFrames* const sequence = TheSequenceFrames();
    return AnyFrameSourceWantsOutput() || alwaysTransmit || (sequence && sequence->hasBridgeData()) ||
           outputForced > 0 || forcedLastPass;
}

int positionMS() {
    if (sequenceRunning()) {
        float rate = RefreshRate;
        return rate > 0 ? (int)(channelOutputFrame * 1000 / rate) : 0;
    }
    return (int)(mediaElapsedSeconds * 1000);
}

void RunChannelOutputThread() {
    SetThreadName("ZUV-ChannelOut");
    outputThreadId = std::this_thread::get_id();
    const bool remote = isRemote();
    int onceMore = remote ? 20 : 1;
    alwaysTransmit = getSettingInt("alwaysTransmit", 0);
    LogDebug(VB_CHANNELOUT, "RunChannelOutputThread() starting\n");

    {
        std::lock_guard<std::mutex> lk(outputThreadStatusLock);
        ThreadIsRunning = 1;
        ThreadIsExiting = 0;
        wakesTaken = wakesRequested;
    }
    threadsStarted++;
    outputThreadSatusCond.notify_all();
    StartingOutput();

    bool forcedLastPass = false;
    if (remote && !somethingActive(false) && MasterFramesPlayed < 0) {
        // A forced frame (a blank, a stopped effect's clear) ends the wait
        // for the master as it ends the wait for a tick: whoever forced it
        // may be waiting for it to go out.
        for (int i = 0; i < 2000 && RunThread && MasterFramesPlayed < 0 && !somethingActive(false) && !forceRequested;
             i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (forceRequested.exchange(false)) {
            forcedLastPass = true;
        } else if (MasterFramesPlayed < 0 && !somethingActive(false)) {
            runStopHook();
            // Decided under the status lock and marked as winding down: a
            // start that came after the check above set its wake-up first
            // and keeps the thread, and one that comes later sees it ending
            // and starts another, so no start is taken by a thread that
            // then leaves.
            std::lock_guard<std::mutex> lk(outputThreadStatusLock);
            if (!wakeRequested && MasterFramesPlayed < 0) {
                ThreadIsExiting = 1;
                RunThread = 0;
            }
        }
    }

    int slowCount = 0;
    long long lastStatTime = 0;
    // A thread that starts does not know who set the interval: the thread
    // before it may have gone idle after a sequence opened (its idle pass
    // then set the idle interval over the sequence's), so the first pass
    // of a running sequence takes the sequence's own.
    bool idleInterval = true;
    // A sample stored before this thread (re)started still counts: a remote
    // that joins a show late gets the master's place in the same moment as
    // the start, and the master may send it only once. Samples of an earlier
    // show are gone (a reset clears them), and an old one fails the age test.
    // The thread's first sample is aged from when the output was asked to
    // start, not from the thread's first tick: outputs that take long to
    // start (a device that opens slowly, a loaded machine) must not make the
    // master's word stale before it could be followed.
    uint32_t masterSampleSeen = 0;
    bool tookSample = false;
    Clock::time_point nextTick; // the tick this pass was due at
    int heldFrame = -1;         // the frame the last pass read while a sequence ran
    bool heldPaused = false;    // whether the sequence stood paused when the last pass read
    int behindFrame = -1;       // the frame a late pass found behind, while it is still the one held
    Clock::time_point behindSince;
    int64_t skippedTo = -1;        // the frame the last seek asked for while behindFrame is held, -1 for none
    long long sequenceBeganUs = 0; // when the running sequence's first pass began
    OutputThreadScheduling scheduling;
    scheduling.pass(Clock::now());
    WakeMargin wakeMargin;
    while (RunThread) {
        SequenceFrames* const sequence = TheSequenceFrames();
        const Clock::time_point passStart = Clock::now();
        const long long startTime = nowMicros();
        // A paused show keeps no timeline: its frame stands until it is
        // stepped or resumed, however long that takes.
        const bool paused = sequence && sequence->IsPaused();
        // A start before this point is served by this pass.
        firstFrameRequested = false;

        // How late this pass began against the tick it was due at, however
        // long the stall: a timeline does not stop for one (the machine
        // stood still for seconds, the process was stopped).
        long long passLateUs = 0;
        if (nextTick != Clock::time_point() && passStart > nextTick) {
            passLateUs = std::chrono::duration_cast<std::chrono::microseconds>(passStart - nextTick).count();
        }

        // Served, ended or given up on (as the frame found behind is,
        // below), a skip that made up a lag no longer holds the corrections
        // back.
        if (int held = lagSkipHeld;
            held >= 0 && (!lagSkipPending() || !sequenceRunning() || startTime - lagSkipSetUs > 1000000)) {
            lagSkipHeld.compare_exchange_strong(held, -1);
        }

        // A system that leads a show, or follows its master's, keeps to
        // that timeline after a stall: a pass that woke a frame or more
        // late holds a frame that is no longer due, and every frame whose
        // tick went by while it waited is behind too. None of them goes out
        // (the master's and the other remotes' displays already show a
        // later one); the read below already takes the frame of the next
        // tick. (Skipped one read later, the frame read here would go out
        // at a later frame's tick.)
        // Only a frame this thread read on the timeline counts: a sequence
        // (re)started or opened meanwhile placed its own first frame, and
        // a skip from there would undo the start position. (The lateness
        // comes first: a pass on time reads nothing else here.)
        // Nor does a frame held paused go behind: the time since it was
        // read (or stepped to) is the pause's, not a stall's, also when
        // play resumed while this pass waited.
        bool staleFrame = false;
        // How late the sync packet places this pass against the frame held.
        long long syncLateUs = passLateUs;
        // Counted on the sequence's own frame period: the correction towards
        // the timeline may have shortened the tick meanwhile (it finds the
        // frames behind as soon as the main loop runs again), and the same
        // stall counted on that tick takes the show far past its timeline.
        const int64_t frameUs = SequenceLightDelay;
        const int64_t missed = passLateUs > 0 ? FramesMissedByLateWake(passLateUs, frameUs) : 0;
        if (missed > 0 && !paused && !heldPaused && heldFrame >= 0 && channelOutputFrame == heldFrame &&
            sequenceRunning() && (sendsSync() || (remote && MasterFramesPlayed >= 0))) {
            // Where media times a leading system's sequence (it was read up
            // to the stall), the media decides the frame, not this thread's
            // clock: the media may have stood as long.
            MediaReading reading;
            const bool mediaTimes = !remote && takeMediaReading(reading) && reading.atUs >= sequenceBeganUs &&
                                    reading.atUs >= toMicros(nextTick) - MEDIA_TIMES_WITHIN_US;
            // Frames past the one after the frame held that the read below
            // goes to, when it goes elsewhere.
            int64_t skip = 0;
            bool skips = false;
            if (!mediaTimes) {
                // A skip past this frame that the reader has not served yet
                // left the frames up to its target behind already: this one
                // goes on from there. Counted from the frame held, it would
                // take the show back to frames that were skipped.
                const int64_t unserved = behindFrame == channelOutputFrame && skippedTo >= 0
                                             ? std::max<int64_t>(0, skippedTo - ((int64_t)channelOutputFrame + 1))
                                             : 0;
                nextTick += std::chrono::microseconds(missed * frameUs);
                skip = (int64_t)FrameSkip + unserved + missed;
                skips = true;
            } else if (reading.atUs > toMicros(nextTick) && startTime - reading.atUs <= 2 * frameUs) {
                // Read while this pass stood, and just now: the media played
                // on, and the frame read below (out at the next tick, a
                // frame from now at most) is the media's then. (An older
                // reading may have come before the whole system stood, the
                // media with it. A media that is behind the frame held has
                // it go out, and the correction follows.)
                const double rate = RefreshRate;
                const int64_t atNextTickUs = reading.elapsedUs + (startTime + frameUs - reading.atUs);
                const int64_t mediaFrame = (int64_t)std::floor((double)atNextTickUs * rate / 1e6);
                skip = mediaFrame - ((int64_t)channelOutputFrame + 1);
                skips = skip > 0;
                syncLateUs = skips ? skip * frameUs : 0;
            } else {
                // Nothing read the media while this pass stood, or not
                // lately: the whole system stood, the media with it, and the
                // frame held is still the media's. Its next reading says
                // where it went on from, and decides at once.
                mediaCheckAfterStall = true;
                syncLateUs = 0;
            }
            if (skips) {
                FrameSkip = (int)std::clamp<int64_t>(skip, INT32_MIN, INT32_MAX);
                staleFrame = true;
                // The skip makes up the lag: a tick shortened towards it
                // would make it up a second time.
                LightDelay = SequenceLightDelay.load();
                markLagSkip(channelOutputFrame, startTime);
                LogExcess(VB_CHANNELOUT, "Pass %lldus late: frame %d not sent, %lld frames skipped\n", passLateUs,
                          (int)channelOutputFrame, (long long)skip);
            }
        }
        // The reader serves the skip a tick or more after the seek on a busy
        // machine, and until it reads a newer frame the one found behind is
        // still the one held: it stays unsent too. A reader that brings
        // nothing newer for a second (a pause) has it go out again, as
        // receivers drop a source that falls silent.
        if (staleFrame) {
            if (behindFrame != channelOutputFrame) {
                behindSince = passStart;
                skippedTo = -1;
            }
            behindFrame = channelOutputFrame;
        } else if (behindFrame != channelOutputFrame || !sequenceRunning() ||
                   passStart - behindSince > std::chrono::seconds(1)) {
            behindFrame = -1;
            skippedTo = -1;
        }

        if (sendsSync() && sequenceRunning()) {
            // The position on this system's timeline as the packet leaves:
            // a pass that woke late says so, and remotes line their ticks
            // up with the tick it was due at rather than with the wake-up.
            float rate = RefreshRate;
            TheSyncSink().SendSeqSyncPacket(sequence->GetSequenceName(), channelOutputFrame,
                                            rate > 0 ? (float)(channelOutputFrame / (double)rate + syncLateUs / 1e6)
                                                     : 0.0f);
        }

        // Whether anything else wants output only decides whether the
        // thread stays busy after this frame, so it is asked once the frame
        // is out: each source's look stood between the tick and the send. A
        // remote with nothing to show asks first, as it waits for its master
        // instead of sending.
        const bool forcedPass = forcedLastPass;
        forcedLastPass = false;
        bool active = remote && somethingActive(forcedPass);
        const bool bridge = sequence && sequence->hasBridgeData();
        // Whether this pass serves a running sequence: a start that came
        // before it needs no pass of its own.
        const bool servesRunning = sequenceRunning();
        // The first pass of a sequence that has just started (the start
        // cuts the thread's wait short for it): its ticks count from here.
        const bool sequenceBegins = heldFrame < 0 && servesRunning;
        if (sequenceBegins) {
            // Media read for an earlier sequence times nothing of this one.
            sequenceBeganUs = startTime;
            mediaCheckAfterStall = false;
        }
        // An opened sequence shows its first frame until it starts; that
        // frame goes out once: neither the opened sequence's further passes
        // nor the start's pass send it again (the receivers showed it twice,
        // a frame apart). A forced frame and anything else to show still go
        // out.
        const bool firstFrameAgain = sequence && (sequenceBegins || sequence->WaitsForStart()) && !forcedPass &&
                                     sequence->RepeatsSentFrame() && !somethingActive(false);

        if (OutputFrames && sequence && !firstFrameAgain) {
            if (!sequence->isDataProcessed() || bridge) {
                sequence->ProcessSequenceData(positionMS());
            }
            if (remote && !active) {
                // Until the master is heard, or, as at the thread's start,
                // something else comes to show (bridge data, a channel test,
                // an overlay) or a frame is forced meanwhile.
                for (int i = 0;
                     i < 1000 && RunThread && MasterFramesPlayed < 0 && !somethingActive(false) && !forceRequested;
                     i++) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            if (behindFrame < 0) {
                sequence->SendSequenceData();
            }
        }
        const long long sendTime = nowMicros();
        if (!remote) {
            active = somethingActive(forcedPass);
        }

        // A sequence that started after this pass looked (it sent what the
        // opened sequence showed) is read on by the start's own pass, which
        // begins its timeline: read here, its second frame went out at once.
        const bool runningNow = sequenceRunning();
        if (sequence && (runningNow ? servesRunning : onceMore != 0)) {
            int skip = FrameSkip;
            if (skip && runningNow && sequence->IsPaused()) {
                // Asked for before the pause (or by a clock that ran on
                // meanwhile): the frame held stays, and a step moves one
                // frame from it.
                FrameSkip = 0;
                lagSkipHeld = -1;
            } else if (skip && runningNow) {
                // In 64 bits: a skip towards a far frame must not wrap to
                // the start of the file.
                const int64_t target = std::clamp<int64_t>((int64_t)channelOutputFrame + 1 + skip, 0, INT32_MAX);
                sequence->SeekSequenceFile((int)target);
                FrameSkip = 0;
                if (behindFrame >= 0) {
                    skippedTo = target;
                }
            }
            sequence->ReadSequenceData(false);
        }
        heldFrame = sequence && servesRunning && runningNow ? (int)channelOutputFrame : -1;
        heldPaused = paused;
        const long long readTime = nowMicros();

        if (OutputFrames && sequence && !sequence->hasBridgeData()) {
            sequence->ProcessSequenceData(positionMS());
        }
        const long long processTime = nowMicros();

        const long long loopTime = processTime - startTime;
        if (loopTime > 150000) {
            slowCount = 3;
        } else if (loopTime <= 50000) {
            slowCount = 0;
        } else if (++slowCount > 3) {
            LogWarn(VB_CHANNELOUT,
                    "SLOW Output Thread: Loop: %dus, Send: %lldus, Read: %lldus, Process: %lldus, FrameNum: %ld\n",
                    LightDelay.load(), sendTime - startTime, readTime - sendTime, processTime - readTime,
                    (long)channelOutputFrame);
        }

        // Once the frame is out (and before the first): the calls to the
        // kernel would otherwise stand between a tick and its send, where a
        // loaded host may take the core at either.
        scheduling.pass(Clock::now());

        bool idleWait = false;
        bool spareAfterIdle = false;
        {
            std::lock_guard<std::mutex> lk(outputThreadStatusLock);
            if (sequenceRunning() || active || (sequence && sequence->hasBridgeData())) {
                onceMore = remote ? 20 : 1;
                // An idle pass (a sequence opened but not yet started, say)
                // left the idle interval in place; a sequence plays at its own.
                // Passes busy with something else (a forced frame, an effect)
                // keep that mark until the sequence runs.
                if (idleInterval && sequenceRunning()) {
                    LightDelay = SequenceLightDelay.load();
                    idleInterval = false;
                }
                long long sleepUs = LightDelay - (nowMicros() - startTime);
                if (sleepUs < 0) {
                    sleepUs = 0;
                }
                if (WillLog(LOG_DEBUG, VB_CHANNELOUT) &&
                    (slowCount < 2 || (sleepUs > 0 && processTime - lastStatTime >= 1000000))) {
                    if (slowCount >= 2) {
                        lastStatTime = processTime;
                    }
                    LogDebug(VB_CHANNELOUT,
                             "Output Thread: Loop: %dus, Send: %lldus, Read: %lldus, Process: %lldus, Sleep: %dus, "
                             "FrameNum: %ld\n",
                             LightDelay.load(), sendTime - startTime, readTime - sendTime, processTime - readTime,
                             (int)sleepUs, (long)channelOutputFrame);
                }
            } else if (onceMore) {
                // A spare pass keeps the interval and schedule it had: when
                // a sequence has just ended, the player opens the next one
                // (or the same one again, looping) meanwhile, and its first
                // frame goes out on the next tick instead of an idle
                // interval later. Woken from idle, the interval it had is
                // the idle one: the spare pass then waits no longer than a
                // frame, or a sequence started meanwhile would wait it out.
                onceMore--;
                spareAfterIdle = idleInterval;
            } else {
                LightDelay = BridgeLightDelay.load();
                idleInterval = true;
                idleWait = true;
            }
        }

        if (RunThread && !idleWait) {
            // Ticks keep to their schedule: a wake-up that came late (the
            // machine was busy) is taken out of the next interval instead of
            // shifting every later frame, which the media and master
            // corrections, at 1% a frame, would take seconds to win back.
            // After a longer stall the schedule starts afresh.
            const auto interval = std::chrono::microseconds(
                spareAfterIdle ? std::min(LightDelay.load(), SequenceLightDelay.load()) : LightDelay.load());
            // (A pass that keeps a timeline moved its tick past a stall at
            // its start, so this keeps it.)
            if (nextTick == Clock::time_point() || sequenceBegins || passStart - nextTick > 2 * interval ||
                nextTick - passStart > interval) {
                nextTick = passStart;
            }
            Clock::time_point deadline = nextTick + interval;
            MasterSample sample;
            // Taken only while the sequence runs: one the master sent as the
            // sequence started is not used up by a pass before it.
            const bool taken = remote && sequenceRunning() && takeMasterSample(masterSampleSeen, sample);
            const int64_t agedFromUs = tookSample ? toMicros(deadline) : outputAskedUs.load();
            tookSample = tookSample || taken;
            if (taken && agedFromUs - sample.receivedAtUs < 2000000) {
                // The frame read this pass goes out at the deadline: line
                // that up with the master's tick for the same frame.
                const int frameUs = SequenceLightDelay;
                const int64_t late = RemoteTickLateness(toMicros(deadline), channelOutputFrame, sample, frameUs);
                const TickCorrection c = CorrectTickTowardsMaster(late, frameUs);
                LogExcess(VB_CHANNELOUT, "Frame %d is %lldus late against the master: tick moves %lldus, skip %d\n",
                          (int)channelOutputFrame, (long long)late, (long long)c.shiftUs, c.frameSkip);
                deadline += std::chrono::microseconds(c.shiftUs);
                if (c.frameSkip) {
                    FrameSkip = c.frameSkip;
                }
            }
            nextTick = deadline;
            if (deadline > Clock::now()) {
                // A stop ends the wait as a forced frame does.
                const auto done = [servesRunning] {
                    return forceRequested.load() || !RunThread || (firstFrameRequested.load() && !servesRunning);
                };
                const int64_t setUs = wakeMarginSetUs;
                const Clock::duration margin = setUs >= 0                  ? std::chrono::microseconds(setUs)
                                               : scheduling.runsRealTime() ? Clock::duration(wakeMargin.margin())
                                                                           : Clock::duration::zero();
                bool forced = false;
                if (margin > Clock::duration::zero()) {
                    const Clock::time_point early = deadline - margin;
                    const bool sleeps = early > Clock::now();
                    forced = tickWait.waitUntil(early, done);
                    if (!forced) {
                        if (sleeps) {
                            wakeMargin.record(Clock::now() - early);
                        }
                        forced = watchUntil(deadline, done);
                    }
                } else {
                    forced = tickWait.waitUntil(deadline, done);
                }
                if (forced && RunThread && forceRequested.exchange(false)) {
                    LogDebug(VB_CHANNELOUT, "Forced output\n");
                    forcedLastPass = true;
                }
            } else if (forceRequested.exchange(false)) {
                forcedLastPass = true;
            }
        }

        if (idleWait && RunThread) {
            // The schedule ends here; the next pass starts a new one.
            nextTick = Clock::time_point();
            std::unique_lock<std::mutex> lk(outputThreadStatusLock);
            ThreadIsExiting = 1;
            idleWaits++;
            bool woken = outputThreadSatusCond.wait_for(lk, std::chrono::milliseconds(2500),
                                                        [] { return wakeRequested || !RunThread; });
            if (woken && RunThread) {
                wakeRequested = false;
                wakesTaken = wakesRequested;
                ThreadIsExiting = 0;
                lk.unlock();
                outputThreadSatusCond.notify_all();
                onceMore = 1;
                forceRequested = false;
                continue;
            }
            RunThread = 0;
        }
    }

    if (SequenceFrames* const sequence = TheSequenceFrames()) {
        sequence->OutputStopped();
    }
    {
        std::lock_guard<std::mutex> lk(outputThreadStatusLock);
        ThreadIsRunning = 0;
    }
    StoppingOutput();
    {
        std::lock_guard<std::mutex> lk(outputThreadStatusLock);
        ThreadIsExiting = 0;
    }
    outputThreadSatusCond.notify_all();
    // While the thread ran the main loop did not look for reasons to start
    // it (a channel test, an overlay): it does from now on.
    MainLoopWake::Wake();
    LogDebug(VB_CHANNELOUT, "RunChannelOutputThread() completed\n");
}

void threadBody() {
    if (!CatchAndLog(VB_CHANNELOUT, "Channel output thread failed", [] { RunChannelOutputThread(); })) {
        std::lock_guard<std::mutex> lk(outputThreadStatusLock);
        RunThread = 0;
        ThreadIsRunning = 0;
        ThreadIsExiting = 0;
    }
    // A thread started later may be given this one's id.
    outputThreadId = std::thread::id{};
    outputThreadSatusCond.notify_all();
    MainLoopWake::Wake();
}

} // namespace

void StartChannelOutputThread() {
    LogDebug(VB_CHANNELOUT, "StartChannelOutputThread()\n");
    outputAskedUs = nowMicros();
    // An interval of 0 or less would have the output thread spin; the
    // setting is bounded to fit, the product is taken in 64 bits all the
    // same.
    BridgeLightDelay = static_cast<int>(
        std::clamp<int64_t>(static_cast<int64_t>(getSettingInt("E131BridgingInterval", 50)) * 1000, 1000, INT_MAX));
    if (getZUVmode() & PLAYER_MODE) {
        mediaOffset = (float)getSettingInt("mediaOffset", 0) * 0.001f;
        LogDebug(VB_MEDIAOUT, "Using mediaOffset of %.3f\n", mediaOffset.load());
    }

    uint64_t myWake = 0;
    {
        std::lock_guard<std::mutex> lk(outputThreadStatusLock);
        wakeRequested = true;
        myWake = ++wakesRequested;
    }
    outputThreadSatusCond.notify_all();
    {
        std::lock_guard<std::mutex> lk(startHookLock);
        if (startHook) {
            startHook();
        }
    }

    if (ThreadIsRunning) {
        if (isOutputThread()) {
            return;
        }
        // Released as soon as the thread runs for this request: it is busy
        // (its next pass sees what the caller changed), or it took the
        // wake-up, whether or not it has gone idle again since. Only a
        // thread that timed out and is finishing is let finish before
        // another starts, so that two never run side by side.
        std::unique_lock<std::mutex> lk(outputThreadStatusLock);
        outputThreadSatusCond.wait_for(lk, std::chrono::seconds(5), [myWake] {
            return (ThreadIsRunning && ((!ThreadIsExiting && RunThread) || wakesTaken >= myWake)) || !ThreadIsRunning;
        });
        if (ThreadIsRunning) {
            LogDebug(VB_CHANNELOUT, "Channel Output thread is already running\n");
            return;
        }
    }

    std::lock_guard<std::mutex> handle(threadHandleLock);
    if (outputThreadClosed) {
        LogDebug(VB_CHANNELOUT, "Channel Output thread is closed for shutdown, not starting it\n");
        return;
    }
    if (ThreadIsRunning) {
        return;
    }
    if (outputThread.joinable()) {
        if (isOutputThread()) {
            return;
        }
        outputThread.join();
    }
    RunThread = 1;
    ThreadIsExiting = 0;
    {
        std::lock_guard<std::mutex> lk(outputThreadStatusLock);
        wakeRequested = false;
    }
    try {
        outputThread = std::thread(threadBody);
    } catch (const std::system_error& e) {
        RunThread = 0;
        const char* reason = e.code() == std::errc::resource_unavailable_try_again ? "Insufficient Resources"
                             : e.code() == std::errc::invalid_argument             ? "Invalid settings"
                             : e.code() == std::errc::operation_not_permitted      ? "Invalid Permissions"
                                                                                   : e.what();
        LogErr(VB_CHANNELOUT, "ERROR creating channel output thread: %s\n", reason);
        return;
    }
    std::unique_lock<std::mutex> lk(outputThreadStatusLock);
    outputThreadSatusCond.wait(lk, [] { return ThreadIsRunning || !RunThread; });
}

int StopChannelOutputThread() {
    LogDebug(VB_CHANNELOUT, "StopChannelOutputThread()\n");
    RunThread = 0;
    outputThreadSatusCond.notify_all();
    tickWait.wake();
    for (int i = 0; i < 50 && ThreadIsRunning; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ThreadIsRunning) {
        return -1;
    }
    std::lock_guard<std::mutex> handle(threadHandleLock);
    if (outputThread.joinable() && outputThread.get_id() != std::this_thread::get_id()) {
        outputThread.join();
    }
    return 0;
}

void CloseChannelOutputThread() {
    {
        std::lock_guard<std::mutex> handle(threadHandleLock);
        outputThreadClosed = true;
    }
    if (StopChannelOutputThread() == 0) {
        return;
    }
    // Still inside a long frame: it ends with that pass, and shutdown may not
    // go on while it still reads the sequence and the outputs.
    LogWarn(VB_CHANNELOUT, "Channel output thread did not stop in time, waiting for it\n");
    std::lock_guard<std::mutex> handle(threadHandleLock);
    if (outputThread.joinable() && outputThread.get_id() != std::this_thread::get_id()) {
        outputThread.join();
    }
}

void SetChannelOutputStartHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lk(startHookLock);
    startHook = std::move(hook);
}

void SetChannelOutputStopHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lk(startHookLock);
    stopHook = std::move(hook);
}

uint64_t ChannelOutputThreadsStarted() {
    return threadsStarted;
}

uint64_t ChannelOutputThreadIdleWaits() {
    return idleWaits;
}

void SetChannelOutputWakeMargin(std::chrono::microseconds margin) {
    wakeMarginSetUs = margin.count() < 0 ? -1 : (int64_t)margin.count();
}

int ChannelOutputThreadIsRunning() {
    return ThreadIsRunning;
}

bool OnChannelOutputThread() {
    return isOutputThread();
}

int ChannelOutputThreadIsEnabled() {
    return OutputFrames;
}

void EnableChannelOutput() {
    LogDebug(VB_CHANNELOUT, "EnableChannelOutput()\n");
    OutputFrames = 1;
}

void DisableChannelOutput() {
    LogDebug(VB_CHANNELOUT, "DisableChannelOutput()\n");
    OutputFrames = 0;
}

void ForceChannelOutputNow() {
    LogDebug(VB_CHANNELOUT, "ForceChannelOutputNow()\n");
    forceRequested = true;
    {
        // Only the status lock is taken: the output thread itself may force
        // a frame while it holds its own lock, but never holds this one then.
        std::lock_guard<std::mutex> lk(outputThreadStatusLock);
        wakeRequested = true;
    }
    outputThreadSatusCond.notify_all();
    tickWait.wake();
}

void SendFirstSequenceFrameNow() {
    firstFrameRequested = true;
    tickWait.wake();
}

void StartForcingChannelOutput() {
    outputForced++;
    StartChannelOutputThread();
}

void StopForcingChannelOutput() {
    int cur = outputForced.load();
    while (cur > 0 && !outputForced.compare_exchange_weak(cur, cur - 1)) {
    }
}

void SetChannelOutputRefreshRate(float rate) {
    if (!(rate > 0.0f)) {
        return;
    }
    RefreshRate = rate;
    int delay = (int)(1000000.0f / rate);
    SequenceLightDelay = delay;
    LightDelay = delay;
}

float GetChannelOutputRefreshRate() {
    return RefreshRate;
}

void ResetMasterPosition() {
    MasterFramesPlayed = -1;
    forgetMasterSamples();
}

void UpdateMasterPosition(int frameNumber) {
    MasterFramesPlayed = frameNumber;
    CalculateNewChannelOutputDelayForFrame(frameNumber);
}

void FollowMasterPosition(int frameNumber, int64_t positionUs, std::chrono::steady_clock::time_point receivedAt) {
    MasterFramesPlayed = frameNumber;
    // The output thread lines its ticks up with the master's; a stretched
    // or shortened interval would only fight that.
    LightDelay = sequenceRunning() ? SequenceLightDelay.load() : BridgeLightDelay.load();
    followMasterSample(positionUs, std::max<long long>(1, toMicros(receivedAt)));
}

namespace {

// Moves the frame interval (and, when not sending sync, skips frames)
// towards `expectedFramesSent`, around the interval `base`.
void correctTowardsFrame(int expectedFramesSent, int base) {
    // Until a skip that makes up a lag is served, the frame held shows the
    // lag it makes up.
    if (lagSkipPending()) {
        return;
    }
    if (sequencePaused()) {
        // A paused show stands at its own interval: the frame held is where
        // it is meant to be, whatever a clock that ran on meanwhile says.
        LightDelay = base;
        return;
    }
    const int current = channelOutputFrame;
    // In 64 bits: the target may come from another system's packet.
    int64_t diff = (int64_t)current - expectedFramesSent;
    const float rate = RefreshRate;

    if (!sendsSync()) {
        if (diff < -4) {
            if (diff <= -0.5f * rate) {
                LogDebug(VB_CHANNELOUT, "Skipping many frames - We are at %d, master is at: %d\n", current,
                         expectedFramesSent);
                FrameSkip = (int)std::clamp<int64_t>(-diff, 0, INT32_MAX);
                LightDelay = base;
                return;
            }
            LogDebug(VB_CHANNELOUT, "Skipping a few frames - We are at %d, master is at: %d\n", current,
                     expectedFramesSent);
            FrameSkip = 4;
            diff += 4;
        } else if (diff > 2) {
            FrameSkip = -1;
            diff -= 1;
        }
    }

    const int light = LightDelay;
    if (std::abs(diff) > 1) {
        int64_t newLightDelay;
        const bool ahead = expectedFramesSent < current;
        if ((ahead && light < base) || (!ahead && light > base)) {
            newLightDelay = base;
        } else {
            newLightDelay = light + diff * (base / 100);
            // Catching up shortens the tick by at most 15 ms, and never below
            // a quarter of it: at high frame rates 15 ms is the whole tick,
            // and a tick of nothing would spin the output thread. Waiting
            // for a master that is behind lengthens it to at most two ticks:
            // packets that keep saying so must not stop the output.
            const int64_t shortest = std::max(base - 15000, base / 4);
            // (An interval, even the longest idle one, stays an int.)
            const int64_t longest = std::min<int64_t>(2 * (int64_t)base, INT_MAX);
            newLightDelay = std::clamp<int64_t>(newLightDelay, shortest, std::max(shortest, longest));
        }
        LogDebug(VB_CHANNELOUT, "LightDelay: %d, newLightDelay: %d,   DiffFrames: %d     %d/%d\n", light,
                 (int)newLightDelay, (int)diff, current, expectedFramesSent);
        LightDelay = (int)newLightDelay;
    } else if ((diff == -1 && light > base) || (diff == 1 && light < base) || (diff == 0 && light != base)) {
        LightDelay = base;
    }
}

} // namespace

void CalculateNewChannelOutputDelayForFrame(int expectedFramesSent) {
    correctTowardsFrame(expectedFramesSent, sequenceRunning() ? SequenceLightDelay.load() : BridgeLightDelay.load());
}

void CalculateNewChannelOutputDelayForSequenceFrame(int expectedFramesSent) {
    // Only while the sequence plays, and around its own interval even when
    // it ends meanwhile: a correction taken as the last frame went out
    // would otherwise set the idle interval, and the next sequence of a
    // loop would begin that long after the last.
    if (!sequenceRunning()) {
        return;
    }
    correctTowardsFrame(expectedFramesSent, SequenceLightDelay.load());
}

void CalculateNewChannelOutputDelay(float mediaPosition) {
    float elapsed = mediaPosition - mediaOffset;
    mediaElapsedSeconds = elapsed < 0 ? 0.0f : elapsed;

    if (isRemote() || !sequenceRunning()) {
        return;
    }
    storeMediaReading(std::llround((double)elapsed * 1e6), nowMicros());
    // Checked once a skip that makes up a lag is served: before, the frame
    // held shows the lag again.
    if (lagSkipPending()) {
        return;
    }
    const bool afterStall = mediaCheckAfterStall.exchange(false);
    const float next = nextMediaCheck;
    if (!afterStall && !(mediaPosition > next || next - mediaPosition >= 2.0f)) {
        return;
    }
    const float rate = RefreshRate;
    nextMediaCheck = mediaPosition + 20.0f / rate;

    const int expected = (int)(rate * (mediaPosition - mediaOffset));
    const int current = channelOutputFrame;
    LogDebug(VB_CHANNELOUT, "Media Position: %.2f, Offset: %.3f, Frames Sent: %d, Expected: %d, Diff: %d\n",
             mediaPosition, mediaOffset.load(), current, expected, current - expected);
    const int64_t behind = (int64_t)expected - current;
    if (afterStall && (behind >= MEDIA_CATCH_UP_FRAMES || std::abs(behind) > MEDIA_JUMP_FRAMES)) {
        // The media went on elsewhere than the frame held while the system
        // stood, or before the output thread did: the show goes there at
        // once, as the media decides the frame after a stall.
        LogDebug(VB_CHANNELOUT, "Media at frame %d after a stall, frame %d held: going there\n", expected, current);
        markLagSkip(current, nowMicros());
        FrameSkip = (int)std::clamp<int64_t>((int64_t)expected - current, INT32_MIN, INT32_MAX);
        LightDelay = SequenceLightDelay.load();
        return;
    }
    CalculateNewChannelOutputDelayForSequenceFrame(expected);
}

namespace {

// The pixel count paces the output through the pump; the testers sit below it.
[[maybe_unused]] const bool pixelCountPacesPump =
    (CurrentBasedPixelCountPixelStringTester::SetOutputRateSetter(&SetChannelOutputRefreshRate), true);

} // namespace

int OutputPump::FrameIntervalUs() {
    return LightDelay;
}

int OutputPump::ForTests::LightDelay() {
    return ::LightDelay;
}

void OutputPump::ForTests::SetLightDelay(int us) {
    ::LightDelay = us;
}

int OutputPump::ForTests::SequenceLightDelay() {
    return ::SequenceLightDelay;
}

void OutputPump::ForTests::SetSequenceLightDelay(int us) {
    ::SequenceLightDelay = us;
}

int OutputPump::ForTests::BridgeLightDelay() {
    return ::BridgeLightDelay;
}

void OutputPump::ForTests::SetBridgeLightDelay(int us) {
    ::BridgeLightDelay = us;
}

int OutputPump::ForTests::FrameSkip() {
    return ::FrameSkip;
}

void OutputPump::ForTests::SetFrameSkip(int frames) {
    ::FrameSkip = frames;
}

int OutputPump::ForTests::MasterFramesPlayed() {
    return ::MasterFramesPlayed;
}

void OutputPump::ForTests::SetMediaOffset(float seconds) {
    ::mediaOffset = seconds;
}

bool OutputPump::ForTests::ThreadIsExiting() {
    return ::ThreadIsExiting != 0;
}

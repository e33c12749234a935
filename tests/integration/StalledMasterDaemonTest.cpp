// A master that stands still for a while and goes on: the whole daemon
// stopped (SIGSTOP, as a debugger, a paused virtual machine or a stalled
// host stops it), with its output thread held a moment longer by a tracer,
// or that thread alone held while the rest of the daemon runs on. The
// master sends its E1.31 output and its sync packets to the hub of its
// segment, where the test stamps each packet as the kernel receives it: the
// frame number the sequence carries in its first two channels is compared
// with the music's place in the master's media sync packets, or with the
// timeline of its frames before the stop.
#include <arpa/inet.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "VSEQFile.h"
#include "integration/DaemonHarness.h"
#include "media/MediaTestHelpers.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using namespace std::chrono_literals;

namespace {

constexpr int CHANNELS = 12;
constexpr int STEP_MS = 25;
constexpr uint8_t MARKER = 0xA5;
constexpr int E131_PORT = 5568;
constexpr int SYNC_PORT = 32320;

void writeSequence(const std::string& path, uint32_t frames) {
    std::unique_ptr<VSEQFile> file(VSEQFile::createVSEQFile(path, 2, VSEQFile::CompressionType::none, 1));
    ASSERT_TRUE(file);
    file->setNumFrames(frames);
    file->setChannelCount(CHANNELS);
    file->setStepTime(STEP_MS);
    file->writeHeader();
    std::vector<uint8_t> data(CHANNELS, 7);
    for (uint32_t f = 0; f < frames; ++f) {
        data[0] = (uint8_t)(f >> 8);
        data[1] = (uint8_t)(f & 0xFF);
        data[2] = MARKER;
        file->addFrame(f, data.data());
    }
    file->finalize();
}

double realtimeMs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// A sequence frame as it reached the hub.
struct SeenFrame {
    double when; // ms, kernel receive time (the realtime clock)
    int frame;
};

// A media position from a media sync packet.
struct SeenMedia {
    double when;
    double seconds;
};

// Every datagram that reaches the hub on the E1.31 and sync ports, stamped
// by the kernel as it arrives, recorded by a thread of its own until the
// recorder goes.
class HubRecorder {
public:
    explicit HubRecorder(const zuvtest::NamespaceLan& lan) :
        m_e131(lan.openHubSocket(E131_PORT)),
        m_sync(lan.openHubSocket(SYNC_PORT)) {
        if (ok()) {
            m_thread = std::thread([this] { run(); });
        }
    }
    ~HubRecorder() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        for (int fd : { m_e131, m_sync }) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    bool ok() const { return m_e131 >= 0 && m_sync >= 0; }

    std::vector<SeenFrame> frames() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_frames;
    }
    std::vector<SeenMedia> media() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_media;
    }
    // When the sequence's stop packet came, 0 before it did.
    double sequenceStopped() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_sequenceStopped;
    }

private:
    void run() {
        for (int fd : { m_e131, m_sync }) {
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
        }
        while (!m_stop) {
            pollfd p[2] = { { m_e131, POLLIN, 0 }, { m_sync, POLLIN, 0 } };
            poll(p, 2, 50);
            for (int fd : { m_e131, m_sync }) {
                while (receive(fd)) {
                }
            }
        }
    }

    bool receive(int fd) {
        uint8_t buffer[1500];
        char control[256];
        iovec iov = { buffer, sizeof(buffer) };
        msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n <= 0) {
            return false;
        }
        double when = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                memcpy(&ts, CMSG_DATA(c), sizeof(ts));
                when = ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
            }
        }
        std::lock_guard<std::mutex> lk(m_lock);
        if (fd == m_e131) {
            // The channel values begin at 126 (after the start code).
            if (n >= 126 + 3 && buffer[126 + 2] == MARKER) {
                m_frames.push_back({ when, buffer[126] << 8 | buffer[127] });
            }
        } else if (n >= 18 && memcmp(buffer, "ZUVD", 4) == 0 && buffer[4] == 1) {
            // A sync packet: action at 7, file type at 8, the seconds a
            // little-endian float at 13.
            if (buffer[7] == 2 && buffer[8] == 1) {
                uint32_t bits = buffer[13] | buffer[14] << 8 | buffer[15] << 16 | (uint32_t)buffer[16] << 24;
                float seconds;
                memcpy(&seconds, &bits, sizeof(seconds));
                m_media.push_back({ when, seconds });
            } else if (buffer[7] == 1 && buffer[8] == 0 && m_sequenceStopped == 0) {
                m_sequenceStopped = when;
            }
        }
        return true;
    }

    int m_e131;
    int m_sync;
    std::atomic<bool> m_stop{ false };
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<SeenFrame> m_frames;
    std::vector<SeenMedia> m_media;
    double m_sequenceStopped = 0;
};

// The daemon's thread of the given name (its task id), 0 when none.
pid_t threadNamed(pid_t pid, const std::string& name) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm = zuvtest::readFile(task.path().string() + "/comm");
        while (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        if (comm == name) {
            return (pid_t)std::stol(task.path().filename().string());
        }
    }
    return 0;
}

// Whether the thread sleeps in a wait of its own for a time or an event
// (its wait for the tick, a condition's wait), where it holds no lock the
// rest of the process may want: a futex wait on a bitset. Waiting for a
// mutex, or between waits, it may hold one.
bool sleepsInItsOwnWait(pid_t tid) {
    std::istringstream in(zuvtest::readFile("/proc/" + std::to_string(tid) + "/syscall"));
    long number = -1;
    std::string word;
    std::string op;
    if (!(in >> number >> word >> op) || number != SYS_futex) {
        return false;
    }
    return std::strtoul(op.c_str(), nullptr, 0) == (FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG);
}

// Holds one thread of a running process, as a debugger does, while the
// process's other threads run on; lets it go when released or destroyed.
// It is held asleep in a wait of its own: held where it happened to be, it
// was now and then inside the log's or its status lock, the rest of the
// daemon stood at its next log line or look at the thread for as long as
// the hold, and nothing ran on around the held thread.
class HeldThread {
public:
    explicit HeldThread(pid_t tid, std::chrono::milliseconds within = 10s) : m_tid(tid) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (tid > 0 && !m_held && std::chrono::steady_clock::now() < until) {
            // Looked at first, so that a hold seldom has to let go again.
            zuvtest::waitFor(
                [&] { return sleepsInItsOwnWait(tid); },
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()), 1ms);
            if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
                return;
            }
            m_seized = true;
            int status = 0;
            if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || waitpid(tid, &status, __WALL) != tid) {
                release();
                return;
            }
            // It may have woken between the look and the hold.
            m_held = sleepsInItsOwnWait(tid);
            if (!m_held) {
                release();
            }
        }
    }
    ~HeldThread() { release(); }
    HeldThread(const HeldThread&) = delete;
    HeldThread& operator=(const HeldThread&) = delete;

    bool held() const { return m_held; }
    void release() {
        if (m_seized) {
            ptrace(PTRACE_DETACH, m_tid, nullptr, nullptr);
            m_seized = false;
            m_held = false;
        }
    }

private:
    pid_t m_tid;
    bool m_seized = false;
    bool m_held = false;
};

// Occurrences of the text in the daemon's log so far.
size_t logged(DaemonHarness& d, const std::string& text) {
    const std::string log = d.output();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

std::string listed(const std::vector<double>& values) {
    std::string shown;
    for (double v : values) {
        char text[32];
        snprintf(text, sizeof(text), "%.1f ", v);
        shown += text;
    }
    return shown;
}

class StalledMaster : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lan.ok());
        const std::string ns = lan.addMember();
        ASSERT_FALSE(ns.empty());
        hub = std::make_unique<HubRecorder>(lan);
        ASSERT_TRUE(hub->ok());

        master.setNetNamespace(ns);
        master.setEnvironment("SDL_AUDIODRIVER", "disk");
        master.setEnvironment("SDL_DISKAUDIOFILE", master.mediaDir() + "/played.raw");
        master.setSetting("HostName", "stalled-master");
        master.setSetting("MultiSyncEnabled", "1");
        // Its sync packets go to the hub, where the test reads them.
        master.setSetting("MultiSyncRemotes", lan.hubAddress());
        zuvtest::writeFile(master.mediaDir() + "/config/co-universes.json",
                           zuvtest::OneUniverseOutput(CHANNELS, lan.hubAddress()));
    }

    void TearDown() override {
        if (master.running()) {
            EXPECT_EQ(master.terminate(), 0) << master.errors();
        }
    }

    void start() {
        master.start({ "-f", "-m", "master" });
        ASSERT_TRUE(master.waitForHttp()) << master.output() << master.errors();
    }

    // Waits until the master's frames reach `ms` past `from` (realtime ms).
    bool framesReach(double ms) {
        return zuvtest::waitFor(
            [&] {
                const auto f = hub->frames();
                return !f.empty() && f.back().when >= ms;
            },
            30s, 20ms);
    }

    zuvtest::NamespaceLan lan{ 67, "stall" };
    std::unique_ptr<HubRecorder> hub;
    DaemonHarness master;
};

// The music's frame at `when` (realtime ms), between the media sync
// packets either side of it as the music played from one to the other; it
// stood (the whole daemon with it) for `stoppedFor` ms from `stoppedAt`.
// NAN without a packet on either side.
double musicFrameAt(const std::vector<SeenMedia>& media, double when, double stoppedAt, double stoppedFor) {
    // Time the music played, which the stop does not count.
    auto played = [&](double t) { return t <= stoppedAt ? t : std::max(stoppedAt, t - stoppedFor); };
    const SeenMedia* before = nullptr;
    const SeenMedia* after = nullptr;
    for (const SeenMedia& m : media) {
        if (m.when <= when) {
            before = &m;
        } else if (!after) {
            after = &m;
        }
    }
    if (!before || !after || played(after->when) <= played(before->when)) {
        return NAN;
    }
    const double share = (played(when) - played(before->when)) / (played(after->when) - played(before->when));
    return (before->seconds + share * (after->seconds - before->seconds)) * 1000.0 / STEP_MS;
}

// The master's frames from the first after a stop that began at `stopped`
// (realtime ms) and lasted `length` ms, for `ms` from that first one. A
// frame the output thread already had in hand as the stop came (the one
// after the last before it) may follow the stop, late: it is left out. The
// last before the stop is the last to come before its middle, as nothing
// comes during it: the stop itself begins a little after `stopped` (the
// test takes the time, then finds and holds the thread), and a frame may
// still go out meanwhile.
std::vector<SeenFrame> framesAfter(const std::vector<SeenFrame>& frames, double stopped, double length, double ms) {
    int lastBefore = -1;
    for (const SeenFrame& f : frames) {
        if (f.when <= stopped + length / 2) {
            lastBefore = f.frame;
        }
    }
    std::vector<SeenFrame> out;
    for (const SeenFrame& f : frames) {
        if (f.when <= stopped + length / 2 || (out.empty() && lastBefore >= 0 && f.frame == lastBefore + 1)) {
            continue;
        }
        if (!out.empty() && f.when > out.front().when + ms) {
            break;
        }
        out.push_back(f);
    }
    return out;
}

} // namespace

// A master plays a sequence with its music, so the music's clock times the
// lights. Whatever stood still and for however long, the frame the master
// sends after it is the music's: stopped as a whole, the music stood with
// it, and the lights go on where they stood rather than skipping the frames
// of the stop (which left them that far ahead of the music, stretched to
// half speed until it caught up); with the output thread held alone, the
// music played on, and the lights go to it at once (counted on the tick the
// music's checks had shortened meanwhile, the frames missed took them far
// past it).
TEST_F(StalledMaster, AfterAStallTheLightsGoOnWithTheMusic) {
    writeSequence(master.mediaDir() + "/sequences/show.vseq", 4000);
    std::filesystem::create_directories(master.mediaDir() + "/music");
    mediatest::makeSine(master.mediaDir() + "/music/song.wav", 60, 44100, 2);
    zuvtest::writeFile(master.mediaDir() + "/playlists/show.json",
                       R"({"name": "show", "mainPlaylist": [
                           {"type": "both", "sequenceName": "show.vseq", "mediaName": "song.wav"}]})");
    // The music's place moves in steps of its device's buffers of 2048
    // samples: at 96 kHz that is 21 ms, less than a frame.
    master.setSetting("AudioFormat", "7");
    start();
    ASSERT_EQ(master.command("P,show"), "2,1,Playlist Started,,,,,,,,,,\n");
    // Under way, the lights following the music: two and a half seconds in.
    ASSERT_TRUE(zuvtest::waitFor(
        [&] {
            const auto m = hub->media();
            return !m.empty() && m.back().seconds >= 2.5f;
        },
        30s, 20ms))
        << master.output();

    const struct {
        const char* name;
        std::chrono::milliseconds length;
        bool wholeDaemon; // else the output thread alone
    } stalls[] = {
        { "the daemon stopped for 1 s", 1000ms, true },
        { "the daemon stopped for 2.5 s", 2500ms, true },
        { "the daemon stopped for 5 s", 5000ms, true },
        { "the output thread held for 2.5 s", 2500ms, false },
    };
    for (const auto& stall : stalls) {
        SCOPED_TRACE(stall.name);
        const double stopped = realtimeMs();
        double musicStood = 0; // ms the music stood with the daemon
        {
            std::unique_ptr<HeldThread> held;
            if (stall.wholeDaemon) {
                ASSERT_EQ(kill(master.pid(), SIGSTOP), 0);
            } else {
                held = std::make_unique<HeldThread>(threadNamed(master.pid(), "ZUV-ChannelOut"));
                ASSERT_TRUE(held->held()) << "could not hold the output thread";
            }
            std::this_thread::sleep_for(stall.length);
            if (stall.wholeDaemon) {
                musicStood = realtimeMs() - stopped;
                ASSERT_EQ(kill(master.pid(), SIGCONT), 0);
            }
        }
        const double resumed = realtimeMs();
        // A second of frames after it, and the music's packets around them.
        ASSERT_TRUE(framesReach(resumed + 1200));
        ASSERT_TRUE(zuvtest::waitFor(
            [&] {
                const auto m = hub->media();
                return !m.empty() && m.back().when >= resumed + 2700;
            },
            30s, 20ms));
        const auto frames = hub->frames();
        const auto media = hub->media();
        // Frames ahead of the music: the half second before the stall, and
        // the second from the first frame after it.
        std::vector<double> before;
        for (const SeenFrame& f : frames) {
            if (f.when >= stopped - 500 && f.when < stopped) {
                before.push_back(f.frame - musicFrameAt(media, f.when, stopped, musicStood));
            }
        }
        std::vector<double> lead;
        for (const SeenFrame& f : framesAfter(frames, stopped, (double)stall.length.count(), 1000)) {
            lead.push_back(f.frame - musicFrameAt(media, f.when, stopped, musicStood));
        }
        ASSERT_GE(before.size(), 10u);
        ASSERT_GE(lead.size(), 10u);
        auto measured = [](const std::vector<double>& v) {
            return std::none_of(v.begin(), v.end(), [](double d) { return std::isnan(d); });
        };
        ASSERT_TRUE(measured(before) && measured(lead)) << "frames without the music's packets around them";
        std::sort(before.begin(), before.end());
        const double stood = before[before.size() / 2];
        printf("%s: %.1f frames ahead of the music before, %.1f after it, %.1f to %.1f in the second after\n",
               stall.name, stood, lead[0], *std::min_element(lead.begin(), lead.end()),
               *std::max_element(lead.begin(), lead.end()));
        // No further from the music than they stood before the stall (a
        // frame or so, as the music is followed), give or take two frames
        // (the music's place is read in steps of its device's buffers, and
        // the measure adds its own).
        const double offBefore = std::max(std::abs(stood), 1.0);
        EXPECT_LE(std::abs(lead[0]), offBefore + 2.0)
            << "frames ahead of the music, from the stall on: " << listed(lead);
        // The second after it follows the music as before the stall, a few
        // frames off at most where the music runs slow on a loaded machine;
        // no catch-up takes the lights a stretch past it.
        EXPECT_TRUE(std::all_of(lead.begin(), lead.end(), [](double d) { return std::abs(d) <= 8.0; }))
            << "frames ahead of the music, from the stall on: " << listed(lead);
    }
}

// A master that plays a sequence alone keeps to its timeline. Stopped as a
// whole, it goes on at the frame its timeline has reached, and the show
// ends when it would have. The frames it missed are counted on the
// sequence's frame period, never on a tick the timeline's correction
// shortened meanwhile: the daemon's output thread is let go only once the
// rest of the daemon, resumed first, has shortened the tick to its floor
// towards the timeline it found itself behind (as a loaded machine may
// order them), where the frames missed counted on that tick went 2.5 times
// as far.
TEST_F(StalledMaster, AfterAStopTheMasterGoesOnAtItsTimelineAndEndsOnTime) {
    constexpr int FRAMES = 560; // 14 s
    writeSequence(master.mediaDir() + "/sequences/timeline.vseq", FRAMES);
    zuvtest::writeFile(master.mediaDir() + "/playlists/timeline.json",
                       R"({"name": "timeline", "mainPlaylist": [
                           {"type": "sequence", "sequenceName": "timeline.vseq"}]})");
    master.setSetting("LogLevel_ChannelOut", "debug");
    start();
    const std::string floorTick = "newLightDelay: 10000,";
    ASSERT_EQ(master.command("P,timeline"), "2,1,Playlist Started,,,,,,,,,,\n");
    // When frame 0 was due: of the frames before the first stop, the one
    // least delayed on its way says it.
    ASSERT_TRUE(zuvtest::waitFor(
        [&] {
            const auto f = hub->frames();
            return !f.empty() && f.back().frame >= 60;
        },
        30s, 20ms));
    double start = INFINITY;
    for (const SeenFrame& f : hub->frames()) {
        start = std::min(start, f.when - f.frame * STEP_MS);
    }
    // Frames behind the timeline (negative: ahead).
    auto behind = [&](const SeenFrame& f) { return (f.when - start) / STEP_MS - f.frame; };

    for (const auto length : { 2500ms, 5000ms }) {
        SCOPED_TRACE(std::to_string(length.count()) + " ms");
        const double stopped = realtimeMs();
        {
            HeldThread held(threadNamed(master.pid(), "ZUV-ChannelOut"));
            ASSERT_TRUE(held.held()) << "could not hold the output thread";
            ASSERT_EQ(kill(master.pid(), SIGSTOP), 0);
            std::this_thread::sleep_for(length);
            const size_t before = logged(master, floorTick);
            ASSERT_EQ(kill(master.pid(), SIGCONT), 0);
            // The timeline's correction finds the frames behind and
            // shortens the tick to its floor before the thread goes on.
            ASSERT_TRUE(zuvtest::waitFor([&] { return logged(master, floorTick) > before; }, 20s, 10ms))
                << "the tick was not shortened";
        }
        const double resumed = realtimeMs();
        ASSERT_TRUE(framesReach(resumed + 500));
        std::vector<double> after;
        for (const SeenFrame& f : framesAfter(hub->frames(), stopped, (double)length.count(), 200)) {
            after.push_back(behind(f));
        }
        ASSERT_GE(after.size(), 4u);
        printf("stopped %lld ms: %.1f frames behind the timeline after it\n", (long long)length.count(), after[0]);
        EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](double d) { return std::abs(d) <= 4.0; }))
            << "frames behind the timeline, from the stop on: " << listed(after);
    }

    // The show ends when its timeline says: it stops as its last frame has
    // gone out.
    ASSERT_TRUE(zuvtest::waitFor([&] { return hub->sequenceStopped() > 0; }, 30s, 20ms)) << "the sequence never ended";
    const double end = (hub->sequenceStopped() - start) / STEP_MS - (FRAMES - 1);
    printf("the show ended %.1f frames after its timeline's end\n", end);
    EXPECT_LE(std::abs(end), 4.0) << "the show ended " << end << " frames after its timeline's end";
}

/*
 * Drives a threaded channel output through a subclass that records the frames reaching its device
 * side. A test calls Init, hands frames over with SendData and blocks in waitFor until RawSendData
 * or WaitTimedOut has changed the recorded state. The mutex m guards frames and timeouts, so tests
 * read them in a waitFor predicate or with the lock held. The cases cover hand-over with and
 * without double buffering, the wait limit, and stopping and restarting, also while another thread
 * keeps feeding.
 */
#include "ThreadedChannelOutput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common.h"

namespace {

using namespace std::chrono_literals;

// Records what reaches the device and lets the test wait for it.
class RecordingThreadedOutput : public ThreadedChannelOutput {
public:
    RecordingThreadedOutput(unsigned count, bool doubleBuffered, int waitLimit) : ThreadedChannelOutput(0, count) {
        m_doubleBuffered = doubleBuffered;
        m_waitLimit = waitLimit;
    }
    // Closes here, while the recording members and overrides still exist; a send thread running on
    // into the base destructor would use members already gone.
    ~RecordingThreadedOutput() override { Close(); }

    int RawSendData(unsigned char* data) override {
        std::lock_guard<std::mutex> lock(m);
        frames.emplace_back(data, data + m_numChannels);
        changed.notify_all();
        return m_numChannels;
    }
    void WaitTimedOut() override {
        std::lock_guard<std::mutex> lock(m);
        ++timeouts;
        changed.notify_all();
    }
    void GetRequiredChannelRanges(const std::function<void(int, int)>&) override {}

    bool running() const { return m_sendThreadRunning != 0; }

    // False only when 10 s pass without pred holding. pred runs with m locked, so it may read
    // frames and timeouts but must not lock m itself.
    template <class Pred>
    bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, 10s, pred);
    }

    std::mutex m;
    std::condition_variable changed;
    std::vector<std::vector<unsigned char>> frames;
    int timeouts = 0;
};

Json::Value config() {
    Json::Value v;
    v["type"] = "Threaded";
    return v;
}

} // namespace

TEST(ThreadedChannelOutput, HandsFramesToTheSendThread) {
    for (bool doubleBuffered : { false, true }) {
        RecordingThreadedOutput out(3, doubleBuffered, 0);
        ASSERT_EQ(out.Init(config()), 1);
        EXPECT_TRUE(out.running());
        unsigned char frame[3] = { 1, 2, 3 };
        out.SendData(frame);
        ASSERT_TRUE(out.waitFor([&] { return !out.frames.empty(); }));
        {
            std::lock_guard<std::mutex> lock(out.m);
            EXPECT_EQ(out.frames.back(), (std::vector<unsigned char>{ 1, 2, 3 }));
            EXPECT_EQ(out.timeouts, 0); // no wait limit: never times out
        }
        if (doubleBuffered) {
            // The frame was copied at hand-over: later changes do not leak in.
            unsigned char next[3] = { 4, 5, 6 };
            out.SendData(next);
            next[0] = 99;
            ASSERT_TRUE(out.waitFor([&] { return out.frames.size() >= 2; }));
            std::lock_guard<std::mutex> lock(out.m);
            EXPECT_EQ(out.frames.back(), (std::vector<unsigned char>{ 4, 5, 6 }));
        }
        EXPECT_EQ(out.Close(), 1);
        EXPECT_FALSE(out.running());
    }
}

TEST(ThreadedChannelOutput, WaitLimitCallsWaitTimedOut) {
    RecordingThreadedOutput out(1, false, 5);
    ASSERT_EQ(out.Init(config()), 1);
    // No frame is handed over, so the timeouts come from waiting alone; three of them show that
    // the thread goes on waiting after the first.
    EXPECT_TRUE(out.waitFor([&] { return out.timeouts >= 3; }));
    out.Close();
}

TEST(ThreadedChannelOutput, StopWithoutThreadAndRepeatedStartStop) {
    RecordingThreadedOutput idle(4, true, 0);
    EXPECT_EQ(idle.StopOutputThread(), -1);
    EXPECT_EQ(idle.Close(), 1);

    RecordingThreadedOutput out(4, false, 0);
    ASSERT_EQ(out.Init(config()), 1);
    unsigned char frame[4] = {};
    for (int i = 0; i < 20; ++i) {
        // Nothing waits for the frame to arrive, so the stop may come before, during or after its
        // sending.
        out.SendData(frame);
        EXPECT_EQ(out.StopOutputThread(), 0);
        EXPECT_EQ(out.StopOutputThread(), -1);
        EXPECT_FALSE(out.running());
        out.StartOutputThread();
        EXPECT_TRUE(out.running());
    }
    out.Close();
}

TEST(ThreadedChannelOutput, ManyFramesWhileStopping) {
    // Frames handed over from another thread while the output stops: every
    // wait has a predicate, so neither side may hang.
    RecordingThreadedOutput out(64, true, 0);
    ASSERT_EQ(out.Init(config()), 1);
    std::atomic<bool> done{ false };
    std::thread feeder([&] {
        std::vector<unsigned char> frame(64, 7);
        while (!done) {
            out.SendData(frame.data());
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(out.waitFor([&] { return out.frames.size() >= 5; }));
    // The feeder is still calling SendData here and goes on until done is set, so frames also meet
    // an output already stopped.
    EXPECT_EQ(out.StopOutputThread(), 0);
    done = true;
    feeder.join();
    out.Close();
}

/*
 * Sends frames on a thread of its own, so handing one over does not wait for the sending. SendData
 * stores the frame, raises m_frameWaiting and signals; OutputThread wakes and SendOutputBuffer
 * lowers the flag and passes the frame to RawSendData. Double buffering copies the frame under
 * m_bufferMutex, first to the pending and then to the sending buffer; without it only the pointer
 * travels, so the caller's memory must stay valid. There is no queue: a newer frame replaces one
 * not yet picked up.
 */
#include "ThreadedChannelOutput.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "ExceptionBoundary.h"
#include "OutputScheduling.h"
#include "common.h"
#include "log.h"

ThreadedChannelOutput::ThreadedChannelOutput(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount),
    m_waitLimit(0),
    m_sendThreadRunning(0),
    m_keepRunning(0),
    m_frameWaiting(0),
    m_doubleBuffered(0),
    m_sendingFrame(nullptr) {
}

ThreadedChannelOutput::~ThreadedChannelOutput() {
    // Close should have stopped the thread; stopping here only keeps a
    // forgotten Close from ending the process.
    if (m_sendThread.joinable()) {
        StopOutputThread();
    }
}

int ThreadedChannelOutput::Init(Json::Value config) {
    if (!ChannelOutput::Init(config)) {
        return 0;
    }
    return Init() ? 1 : 0;
}

int ThreadedChannelOutput::Init() {
    LogDebug(VB_CHANNELOUT, "ThreadedChannelOutput::Init()\n");
    // m_doubleBuffered must have its final value by now, since sending and closing branch on it
    // too. The buffers have to exist before the thread starts.
    if (m_doubleBuffered) {
        m_pendingFrame = std::make_unique<unsigned char[]>(m_numChannels);
        m_sendingBuffer = std::make_unique<unsigned char[]>(m_numChannels);
        m_sendingFrame = m_sendingBuffer.get();
    }
    StartOutputThread();
    DumpConfig();
    return 1;
}

int ThreadedChannelOutput::Close() {
    LogDebug(VB_CHANNELOUT, "ThreadedChannelOutput::Close()\n");
    // The thread must be joined before the buffers go, because it sends from m_sendingBuffer
    // without holding a lock.
    StopOutputThread();
    if (m_doubleBuffered) {
        m_sendingFrame = nullptr;
        m_pendingFrame.reset();
        m_sendingBuffer.reset();
    }
    return ChannelOutput::Close();
}

void ThreadedChannelOutput::DumpConfig() {
    ChannelOutput::DumpConfig();
    LogDebug(VB_CHANNELOUT, "    Thread Running   : %u\n", (unsigned)m_sendThreadRunning.load());
    LogDebug(VB_CHANNELOUT, "    Run Thread       : %u\n", (unsigned)m_keepRunning.load());
    LogDebug(VB_CHANNELOUT, "    Data Waiting     : %u\n", (unsigned)m_frameWaiting.load());
}

void ThreadedChannelOutput::wakeSendThread() {
    // Taking the wait mutex between setting a flag and signalling means the
    // send thread is either before its predicate check or already waiting,
    // so no wake-up is lost.
    { std::lock_guard<std::mutex> lock(m_sendMutex); }
    m_sendSignal.notify_all();
}

int ThreadedChannelOutput::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "ThreadedChannelOutput::SendData(%p)\n", channelData);
    if (m_doubleBuffered) {
        // Keeps this copy apart from the one in SendOutputBuffer, so a frame is never sent half
        // old and half new.
        std::lock_guard<std::mutex> lock(m_bufferMutex);
        if (m_pendingFrame) {
            memcpy(m_pendingFrame.get(), channelData, m_numChannels);
        }
        m_frameWaiting = 1;
    } else {
        m_sendingFrame = channelData;
        // Raised after the pointer is stored, so a thread that sees the flag finds the new frame.
        m_frameWaiting = 1;
    }
    wakeSendThread();
    return 0;
}

// Returns 0 on failure as well; m_keepRunning, back at 0, is what tells.
int ThreadedChannelOutput::StartOutputThread() {
    LogDebug(VB_CHANNELOUT, "ThreadedChannelOutput::StartOutputThread()\n");
    if (m_sendThread.joinable()) {
        return 0;
    }
    m_keepRunning = 1;
    try {
        m_sendThread = std::thread([this] {
            LogDebug(VB_CHANNELOUT, "ThreadedChannelOutput::RunChannelOutputThread()\n");
            OutputThread();
        });
    } catch (const std::system_error& e) {
        m_keepRunning = 0;
        const int code = e.code().value();
        const char* reason = code == EAGAIN   ? "Insufficient Resources"
                             : code == EINVAL ? "Invalid settings"
                             : code == EPERM  ? "Invalid Permissions"
                                              : e.what();
        LogErr(VB_CHANNELOUT, "ERROR creating ChannelOutput thread: %s\n", reason);
        return 0;
    }
    // Waits until the thread reports itself running. The second condition ends the wait if the
    // thread has already stopped on an error.
    while (!m_sendThreadRunning && m_keepRunning) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

int ThreadedChannelOutput::StopOutputThread() {
    LogDebug(VB_CHANNELOUT, "ChannelOutput::StopOutputThread()\n");
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_bufferMutex);
        if (!m_sendThread.joinable()) {
            return -1;
        }
    }
    m_keepRunning = 0;
    wakeSendThread();

    // Give a frame that is still waiting a short chance to go out.
    for (int i = 0; i < 11 && m_frameWaiting && m_sendThreadRunning; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    {
        // The handle is taken out under the lock and joined outside it: the
        // send thread takes that lock after each wake-up.
        std::lock_guard<std::mutex> lock(m_bufferMutex);
        thread = std::move(m_sendThread);
    }
    // Another stop may have taken the handle since the first check; only the call that holds it
    // joins.
    if (!thread.joinable()) {
        return -1;
    }
    thread.join();
    return 0;
}

int ThreadedChannelOutput::SendOutputBuffer() {
    LogExcess(VB_CHANNELOUT, "ChannelOutput::SendOutputBuffer()\n");
    if (m_doubleBuffered) {
        std::lock_guard<std::mutex> lock(m_bufferMutex);
        if (m_pendingFrame && m_sendingBuffer) {
            memcpy(m_sendingBuffer.get(), m_pendingFrame.get(), m_numChannels);
        }
        // Lowered under the same lock as the copy, so a frame stored afterwards raises it again
        // and is not lost.
        m_frameWaiting = 0;
    } else {
        // Lowered before the pointer is read: a frame arriving in between may go out twice, but is
        // not dropped.
        m_frameWaiting = 0;
    }
    unsigned char* frame = m_sendingFrame;
    if (frame) {
        // Runs without the buffer lock, so a slow send does not hold up SendData.
        RawSendData(frame);
    }
    return m_numChannels;
}

void ThreadedChannelOutput::OutputThread() {
    LogDebug(VB_CHANNELOUT, "ThreadedChannelOutput::OutputThread()\n");
    SetThreadName("ZUV-" + m_typeName);
    using Clock = std::chrono::steady_clock;
    auto wake = Clock::now();
    m_sendThreadRunning = 1;
    LogDebug(VB_CHANNELOUT, "ThreadedChannelOutput thread started\n");

    OutputSchedulingFollower scheduling;
    const bool returned = CatchAndLog(
        VB_CHANNELOUT, [&] { return "ThreadedChannelOutput thread for " + m_typeName + " ended on an error"; },
        [&] {
            while (m_keepRunning) {
                scheduling.follow();
                bool gotFrame;
                {
                    std::unique_lock<std::mutex> lock(m_sendMutex);
                    const auto now = Clock::now();
                    LogExcess(VB_CHANNELOUT, "ThreadedChannelOutput thread: sent: %lld, elapsed: %lld\n",
                              (long long)std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch())
                                  .count(),
                              (long long)std::chrono::duration_cast<std::chrono::microseconds>(now - wake).count());
                    // Checked before waiting as well as after each wake-up, so a frame that came
                    // in during the last send is taken at once and a spurious wake-up is ignored.
                    auto ready = [this] { return !m_keepRunning || m_frameWaiting; };
                    // With a limit of 25, 25 ms without a frame lead to WaitTimedOut; with 0 the
                    // thread sleeps until a frame or a stop.
                    if (m_waitLimit > 0) {
                        gotFrame = m_sendSignal.wait_for(lock, std::chrono::milliseconds(m_waitLimit), ready);
                    } else {
                        m_sendSignal.wait(lock, ready);
                        gotFrame = true;
                    }
                }
                // A stop is looked at before any frame, so none is sent once m_keepRunning is seen
                // at 0.
                if (!m_keepRunning) {
                    break;
                }
                wake = Clock::now();
                LogExcess(
                    VB_CHANNELOUT, "ThreadedChannelOutput thread: woke: %lld\n",
                    (long long)std::chrono::duration_cast<std::chrono::microseconds>(wake.time_since_epoch()).count());
                if (gotFrame && m_frameWaiting) {
                    SendOutputBuffer();
                } else {
                    WaitTimedOut();
                }
            }
        });
    // After an error this releases a StartOutputThread that is still waiting. The handle stays
    // joinable, so StopOutputThread is still needed.
    if (!returned) {
        m_keepRunning = 0;
    }

    LogDebug(VB_CHANNELOUT, "ThreadedChannelOutput thread complete\n");
    m_sendThreadRunning = 0;
}

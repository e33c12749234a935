#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "ChannelOutput.h"

// An output that writes to slow hardware on a send thread of its own: the
// channel-output thread only hands the frame over (a pointer, or one copy
// when double-buffered).
class ThreadedChannelOutput : public ChannelOutput {
public:
    ThreadedChannelOutput(unsigned int startChannel = 0, unsigned int channelCount = 0);
    virtual ~ThreadedChannelOutput();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;

    virtual int SendData(unsigned char* channelData) override;

    virtual void DumpConfig() override;

    // The output's send thread: writes one frame of m_numChannels bytes to
    // the device; it may block on the device. The result is not used.
    virtual int RawSendData(unsigned char* channelData) = 0;
    // The output's send thread, when m_waitLimit passes without a frame;
    // outputs that must keep a line alive repeat their last frame here.
    virtual void WaitTimedOut() {}

    int StartOutputThread();
    int StopOutputThread();
    int SendOutputBuffer();
    void OutputThread();

protected:
    int Init();

    int m_waitLimit; // milliseconds; 0 waits for data without limit
    std::atomic<int> m_sendThreadRunning;
    std::atomic<int> m_keepRunning;
    std::atomic<int> m_frameWaiting;
    int m_doubleBuffered; // set by a derived output before Init

    std::thread m_sendThread;
    std::mutex m_bufferMutex;
    std::mutex m_sendMutex;
    std::condition_variable m_sendSignal;

    std::unique_ptr<unsigned char[]> m_pendingFrame;
    std::unique_ptr<unsigned char[]> m_sendingBuffer;
    // The frame being sent: m_sendingBuffer when double-buffered, otherwise
    // the caller's pointer from the last SendData.
    std::atomic<unsigned char*> m_sendingFrame;

private:
    void wakeSendThread();
};

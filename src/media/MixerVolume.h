#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// The system volume goes to the audio mixer through the amixer program.
// Requests come from the main loop (the command socket), HTTP and MQTT
// threads, at any rate a client likes; none of them may wait for a child
// process. A request only records the command for the newest volume (made
// from the settings on the caller's thread); the worker thread "ZUV-Volume"
// runs it, at most once per minimum interval, so a burst of requests costs
// a run or two and the newest value always wins. The worker reads no
// settings and writes no log: it may still run while those are destroyed
// at exit, where the destructor ends it without running what is pending.
class MixerVolume {
public:
    static MixerVolume INSTANCE;

    MixerVolume() = default;
    ~MixerVolume();
    MixerVolume(const MixerVolume&) = delete;
    MixerVolume& operator=(const MixerVolume&) = delete;

    // Any thread; returns at once. The worker starts on the first request.
    void Request(int volume);
    // Applies what is pending and ends the worker (shutdown). Later
    // requests run amixer on the caller's thread.
    void Stop();

    static constexpr std::chrono::milliseconds MIN_INTERVAL{ 100 };

private:
    void run();
    // The amixer command line for the volume, from the settings.
    static std::string mixerCommand(int volume);
    void end(bool applyPending);

    std::mutex m_lock;
    std::condition_variable m_signal;
    std::thread m_worker;
    std::string m_pending; // the command to run, empty for none
    bool m_stop = false;
    bool m_stopped = false;
};

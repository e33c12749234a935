#include "mediaoutput/MixerVolume.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common.h"
#include "log.h"
#include "settings.h"

MixerVolume MixerVolume::INSTANCE;

MixerVolume::~MixerVolume() {
    Stop();
}

void MixerVolume::Request(int volume) {
    std::unique_lock lock(m_lock);
    if (m_stopped) {
        lock.unlock();
        apply(volume);
        return;
    }
    m_pending = volume;
    if (!m_worker.joinable()) {
        m_worker = std::thread([this] { run(); });
    }
    lock.unlock();
    m_signal.notify_all();
}

void MixerVolume::Stop() {
    std::thread worker;
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
        m_stopped = true;
        worker = std::move(m_worker);
    }
    m_signal.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

void MixerVolume::run() {
    SetThreadName("ZUV-Volume");
    std::unique_lock lock(m_lock);
    for (;;) {
        m_signal.wait(lock, [this] { return m_stop || m_pending >= 0; });
        if (m_pending < 0) {
            return; // stop asked and nothing left
        }
        const int volume = m_pending;
        m_pending = -1;
        lock.unlock();
        apply(volume);
        lock.lock();
        // Requests that come meanwhile collapse into one run after the pause.
        m_signal.wait_for(lock, MIN_INTERVAL, [this] { return m_stop; });
    }
}

void MixerVolume::apply(int volume) {
    std::string mixerDevice = getSetting("AudioMixerDevice");
    int audioOutput = getSettingInt("AudioOutput", 0);
    // The control name comes from the settings; it must neither overflow
    // the command nor break out of its quotes, and a long one is passed
    // whole rather than cut into a command the shell cannot parse.
    std::string control;
    for (char c : mixerDevice) {
        if (c != '\'') {
            control += c;
        }
    }
    char volumeText[16];
    snprintf(volumeText, sizeof(volumeText), "%.2f", (float)volume);
    const std::string command = "amixer set -c " + std::to_string(audioOutput) + " '" + control + "' -- " +
                                volumeText + "% >/dev/null 2>&1";
    LogDebug(VB_MEDIAOUT, "Calling amixer to set the volume: %s \n", command.c_str());
    int rc = system(command.c_str());
    (void)rc;
}

#include "MixerVolume.h"

#include <cstdio>
#include <string>

#include "ChildSpawn.h"
#include "ThreadScheduling.h"
#include "common.h"
#include "log.h"
#include "settings.h"

MixerVolume MixerVolume::INSTANCE;

namespace {

// Not system(): it ignores SIGINT and SIGQUIT in the whole daemon while the
// child runs, so a stop or a report asked for meanwhile was lost, and the
// start's volume change runs while the daemon already answers.
void runShell(const std::string& command) {
    ChildSpec child;
    child.program = "/bin/sh";
    child.arguments = { "sh", "-c", command };
    child.environment = CurrentEnvironment();
    WaitForChild(SpawnChild(child));
}

} // namespace

MixerVolume::~MixerVolume() {
    end(false);
}

void MixerVolume::Request(int volume) {
    std::string command = mixerCommand(volume);
    std::unique_lock lock(m_lock);
    if (m_stopped) {
        lock.unlock();
        runShell(command);
        return;
    }
    m_pending = std::move(command);
    if (!m_worker.joinable()) {
        m_worker = StartOrdinaryThread([this] { run(); });
    }
    lock.unlock();
    m_signal.notify_all();
}

void MixerVolume::Stop() {
    end(true);
}

void MixerVolume::end(bool applyPending) {
    std::thread worker;
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
        m_stopped = true;
        if (!applyPending) {
            m_pending.clear();
        }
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
        m_signal.wait(lock, [this] { return m_stop || !m_pending.empty(); });
        if (m_pending.empty()) {
            return; // stop asked and nothing left
        }
        const std::string command = std::move(m_pending);
        m_pending.clear();
        lock.unlock();
        runShell(command);
        lock.lock();
        // Requests that come meanwhile collapse into one run after the pause.
        m_signal.wait_for(lock, MIN_INTERVAL, [this] { return m_stop; });
    }
}

std::string MixerVolume::mixerCommand(int volume) {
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
    const std::string command =
        "amixer set -c " + std::to_string(audioOutput) + " '" + control + "' -- " + volumeText + "% >/dev/null 2>&1";
    LogDebug(VB_MEDIAOUT, "Calling amixer to set the volume: %s \n", command.c_str());
    return command;
}

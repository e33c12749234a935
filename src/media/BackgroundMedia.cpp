#include "BackgroundMedia.h"

#include <condition_variable>
#include <set>
#include <thread>

#include "ThreadScheduling.h"
#include "common.h"
#include "log.h"

std::map<std::string, VLCPlayData*> runningCommandMedia;
std::mutex runningMediaLock;

namespace {

std::mutex endThreadsLock;
std::condition_variable endThreadsIdle;
int endThreads = 0;

// Every background player alive, listed or not, guarded by runningMediaLock:
// a player replaced under its name plays on and must still be stopped at
// shutdown.
std::set<VLCPlayData*>& livePlayers() {
    static std::set<VLCPlayData*> players;
    return players;
}

} // namespace

VLCPlayData::VLCPlayData(const std::string& file, int repeats, int volumeAdjust) :
    VLCOutput(file, &m_ownStatus, "--hdmi--"),
    m_name(file),
    m_repeat(repeats),
    m_volumeAdjust(volumeAdjust) {
    SetVolumeAdjustment(volumeAdjust);
    std::lock_guard<std::mutex> lock(runningMediaLock);
    runningCommandMedia[m_name] = this;
    livePlayers().insert(this);
}

VLCPlayData::~VLCPlayData() {
    // No end event may start a thread for a player being destroyed.
    Stop();
    std::lock_guard<std::mutex> lock(runningMediaLock);
    livePlayers().erase(this);
    auto it = runningCommandMedia.find(m_name);
    if (it != runningCommandMedia.end() && it->second == this) {
        runningCommandMedia.erase(it);
        LogDebug(VB_COMMAND, "Removed cached VLCPlayData for file: \"%s\"\n", m_name.c_str());
    }
}

void VLCPlayData::Stopped() {
    {
        std::lock_guard<std::mutex> lock(endThreadsLock);
        ++endThreads;
    }
    // The thread owns the player from here: nothing else deletes it.
    StartOrdinaryThread([this] {
        SetThreadName("ZUV-PlayMedia");
        if (m_repeat > 0) {
            --m_repeat;
            Restart();
        } else {
            Stop();
            delete this;
        }
        std::lock_guard<std::mutex> lock(endThreadsLock);
        if (--endThreads == 0) {
            endThreadsIdle.notify_all();
        }
    }).detach();
}

bool VLCPlayData::WaitForEndHandlers(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(endThreadsLock);
    return endThreadsIdle.wait_for(lock, timeout, [] { return endThreads == 0; });
}

size_t VLCPlayData::Alive() {
    std::lock_guard<std::mutex> lock(runningMediaLock);
    return livePlayers().size();
}

void VLCPlayData::StopAll() {
    {
        std::lock_guard<std::mutex> lock(runningMediaLock);
        for (VLCPlayData* player : livePlayers()) {
            LogDebug(VB_COMMAND, "Stopping: \"%s\"\n", player->m_name.c_str());
            player->m_repeat = 0;
            player->Stop();
        }
    }
    // A player at its end just now is deleted by its own end thread; a
    // stopped one reports no end, so the rest are deleted here.
    if (!WaitForEndHandlers(std::chrono::seconds(5))) {
        LogWarn(VB_COMMAND, "Background media end handlers still running at shutdown\n");
        return;
    }
    std::set<VLCPlayData*> left;
    {
        std::lock_guard<std::mutex> lock(runningMediaLock);
        left = livePlayers();
    }
    for (VLCPlayData* player : left) {
        delete player;
    }
}

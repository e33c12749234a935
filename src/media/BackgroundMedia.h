#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "VLCOut.h"
#include "mediaoutput.h"

// The status record comes first, so it exists before the output writes it.
struct VLCPlayDataStatus {
    MediaOutputStatus m_ownStatus;
};

// A media file played in the background by "Play Media", apart from the
// playlist's media and its status. It restarts itself for each repeat and
// deletes itself after the last one, on a thread of its own: the end of
// playback is reported on libvlc's thread, which must not stop the player.
class VLCPlayData : private VLCPlayDataStatus, public VLCOutput {
public:
    VLCPlayData(const std::string& file, int repeats, int volumeAdjust);
    ~VLCPlayData() override;

    void Stopped() override;

    const std::string m_name;
    std::atomic<int> m_repeat;
    const int m_volumeAdjust;

    // Waits until no end-of-playback thread runs any more; false when one
    // still does after the time-out.
    static bool WaitForEndHandlers(std::chrono::milliseconds timeout);
    // At shutdown: stops every background player, listed or replaced under
    // its name, and deletes them all.
    static void StopAll();
    // Background players alive, listed or not.
    static size_t Alive();
};

// The background players by media name, guarded by runningMediaLock. A new
// player for a name replaces the entry of an earlier one, which plays on.
extern std::map<std::string, VLCPlayData*> runningCommandMedia;
extern std::mutex runningMediaLock;

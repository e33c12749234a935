/*
 * Plays one media file through a libvlc player and keeps the shared status record up to date. The
 * constructor finds the file and prepares the player, Start() sets it going, and repeated
 * Process() calls read the position, notice the end, send the sync position and pass the time on
 * to the channel output. AdjustSpeed() works from the position the last Process() call stored.
 * Stop() gives up the player for good, after which the remaining calls find none and do no
 * playback work. One mutex guards the player against calls from several threads.
 */
#include "VLCOut.h"

#include <algorithm>
#include <cstdint>

#include "SyncSink.h"
#include "VLCHandles.h"
#include "VLCManager.h"
#include "VLCRateFollower.h"
#include "Warnings.h"
#include "channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "mediaoutput.h"
#include "settings.h"

// libvlc holds the address of this object as callback data while events are attached, so it must
// not move or be freed before they are detached.
class VLCInternalData {
public:
    VLCOutput* output = nullptr;
    VLCMediaPlayer player;
    VLCMedia media;
    VLCEqualizer equalizer;
    std::string fullPath;
    // In milliseconds; 0 while libvlc does not know the length yet.
    int64_t length = 0;
    int64_t lastTime = 0;
    VLCRateFollower rate;
};

namespace {

void onEvent(const libvlc_event_t* event, void* data) {
    VLCOutput* output = static_cast<VLCInternalData*>(data)->output;
    // A file libvlc cannot play ends in an error instead of its end.
    if (event->type == libvlc_MediaPlayerEndReached || event->type == libvlc_MediaPlayerEncounteredError) {
        output->Stopped();
    } else if (event->type == libvlc_MediaPlayerOpening) {
        output->Starting();
    }
}

void setEvents(VLCInternalData& d, bool attach) {
    libvlc_event_manager_t* events = libvlc_media_player_event_manager(d.player.get());
    for (libvlc_event_type_t type :
         { libvlc_MediaPlayerEndReached, libvlc_MediaPlayerEncounteredError, libvlc_MediaPlayerOpening }) {
        if (attach) {
            libvlc_event_attach(events, type, onEvent, &d);
        } else {
            // Once detached no callback for this output runs any more: libvlc
            // dispatches under the lock that detaching takes.
            libvlc_event_detach(events, type, onEvent, &d);
        }
    }
}

// Loads the media and its player; the output keeps no player when it fails.
void load(VLCInternalData& d) {
    libvlc_instance_t* instance = VLCManager::INSTANCE.Instance();
    if (!instance) {
        return;
    }
    // Its input thread would wait for a writer of a named pipe, and the
    // player's stop for that thread.
    if (!CheckRegularFile(d.fullPath)) {
        return;
    }
    d.media.reset(libvlc_media_new_path(instance, d.fullPath.c_str()));
    if (!d.media) {
        LogErr(VB_MEDIAOUT, "Could not open %s\n", d.fullPath.c_str());
        return;
    }
    d.player.reset(libvlc_media_player_new_from_media(d.media.get()));
    if (!d.player) {
        LogErr(VB_MEDIAOUT, "Could not create a player for %s\n", d.fullPath.c_str());
        return;
    }
    setEvents(d, true);
    // libvlc reports -1 for an unknown length, stored here as 0. Start() and Process() ask again,
    // as the length is often known only once playback runs.
    d.length = std::max<int64_t>(libvlc_media_player_get_length(d.player.get()), 0);
    if (getSetting("AudioCardType").rfind("Dummy", 0) == 0) {
        WarningHolder::AddWarningTimeout("Outputting Audio to Dummy device.", 60);
    }
}

} // namespace

// Moves the preamp p by a percent of the way to +20 dB when a is positive, or to -20 dB when
// negative, so with a within -100 to 100 it cannot leave that range. From p = 12, a = 50 gives 16
// and a = -50 gives -4.
float VolumeAdjustedPreamp(float p, int a) {
    if (a > 0) {
        return p + a * (20.0f - p) / 100.0f;
    }
    return p + a * (p + 20.0f) / 100.0f;
}

// A file that is not found leaves m_data null, and a failed load leaves m_data without a player;
// the other methods test for both. The status record is kept by pointer and still read in the
// destructor, so it must outlive this object.
VLCOutput::VLCOutput(const std::string& mediaFilename, MediaOutputStatus* status, const std::string& videoOutput) {
    LogExcess(VB_MEDIAOUT, "VLCOutput::VLCOutput(%s)\n", mediaFilename.c_str());
    m_statusRecord = status;
    status->status = 0;
    status->subSecondsElapsed = 0;
    status->mediaSeconds = 0.0f;
    m_allowSpeedAdjust = getSettingInt("remoteIgnoreSync", 0) == 0;

    const std::string fullPath = FindMediaFilePath(mediaFilename);
    if (fullPath.empty()) {
        return;
    }
    m_mediaFile = mediaFilename;
    m_data = std::make_unique<VLCInternalData>();
    // Set before load(), which attaches the events whose callback reads it.
    m_data->output = this;
    m_data->fullPath = fullPath;
    load(*m_data);
}

VLCOutput::~VLCOutput() {
    LogExcess(VB_MEDIAOUT, "VLCOutput::~VLCOutput(%X) %0.3f\n", (unsigned)(uintptr_t)m_data.get(),
              (float)m_statusRecord->mediaSeconds);
    // Detaches the events before m_data is freed; otherwise libvlc would keep a pointer to freed
    // memory.
    Close();
}

// Sets the totals and puts the remaining time at the full length. For 125500 ms that is 125
// seconds remaining and a total of 2 minutes 5 seconds.
void VLCOutput::fillTotals(int64_t lengthMs) {
    const int64_t seconds = lengthMs / 1000;
    m_statusRecord->secondsRemaining = static_cast<int>(seconds);
    m_statusRecord->subSecondsRemaining = 0;
    m_statusRecord->minutesTotal = static_cast<int>(seconds / 60);
    m_statusRecord->secondsTotal = static_cast<int>(seconds % 60);
}

int VLCOutput::Start(int msTime) {
    std::lock_guard<std::mutex> lock(m_vlcLock);
    LogDebug(VB_MEDIAOUT, "VLCOutput::Start(%X, %d) %0.3f\n", (unsigned)(uintptr_t)m_data.get(), msTime,
             (float)m_statusRecord->mediaSeconds);
    if (!m_data || !m_data->player) {
        m_statusRecord->status = 0;
        return 0;
    }
    if (libvlc_media_player_play(m_data->player.get()) != 0) {
        LogErr(VB_MEDIAOUT, "libvlc could not play %s\n", m_data->fullPath.c_str());
        m_statusRecord->status = 0;
        return 0;
    }
    if (msTime != 0) {
        // Follows the play call because libvlc ignores a new time while no media is playing.
        libvlc_media_player_set_time(m_data->player.get(), msTime);
    }
    m_data->length = std::max<int64_t>(libvlc_media_player_get_length(m_data->player.get()), 0);
    fillTotals(m_data->length);
    m_statusRecord->status = 1;
    return 1;
}

int VLCOutput::Restart() {
    std::lock_guard<std::mutex> lock(m_vlcLock);
    LogDebug(VB_MEDIAOUT, "VLCOutput::Restart(%X) %0.3f\n", (unsigned)(uintptr_t)m_data.get(),
             (float)m_statusRecord->mediaSeconds);
    if (!m_data) {
        m_statusRecord->status = 0;
        return 0;
    }
    if (m_data->player) {
        // Setting the media again gives the player a fresh input, since one that has reached its
        // end does not resume on play alone.
        libvlc_media_player_set_media(m_data->player.get(), m_data->media.get());
        libvlc_media_player_play(m_data->player.get());
        libvlc_media_player_set_time(m_data->player.get(), 0);
    }
    fillTotals(m_data->length);
    m_statusRecord->status = 1;
    return 1;
}

// Returns 1 while the media plays and 0 once it has ended or there is no player. The caller has to
// keep calling it, as the end of playback enters the status record here and not through the libvlc
// events.
int VLCOutput::Process() {
    std::lock_guard<std::mutex> lock(m_vlcLock);
    if (!m_data || !m_data->player) {
        return 0;
    }
    MediaOutputStatus& s = *m_statusRecord;
    libvlc_media_player_t* player = m_data->player.get();
    const int64_t time = libvlc_media_player_get_time(player);
    if (m_data->length <= 0) {
        m_data->length = std::max<int64_t>(libvlc_media_player_get_length(player), 0);
        fillTotals(m_data->length);
    }
    m_data->lastTime = time;
    const int64_t length = m_data->length;

    bool ended = false;
    const libvlc_state_t state = libvlc_media_player_get_state(player);
    // A time of 0 or less means either that playback has not got going yet or that it is already
    // over; the position and state tell these apart.
    if (time <= 0) {
        // A file libvlc could not play ends without ever having a time.
        if (libvlc_media_player_get_position(player) < -0.5f || state == libvlc_Ended || state == libvlc_Error) {
            ended = true;
        } else {
            s.mediaSeconds = 0.0f;
            s.secondsElapsed = 0;
            s.subSecondsElapsed = 0;
            s.secondsRemaining = static_cast<int>(length / 1000);
            // The sub-second fields hold hundredths: 125430 ms gives 125 seconds and 43.
            s.subSecondsRemaining = static_cast<int>(length / 10 % 100);
        }
    } else if (libvlc_media_player_is_playing(player)) {
        s.mediaSeconds = static_cast<float>(time) / 1000.0f;
        s.secondsElapsed = static_cast<int>(time / 1000);
        s.subSecondsElapsed = static_cast<int>(time / 10 % 100);
        // The reported time can run past the length, and the length may still be 0, so the
        // difference is kept from going negative.
        const int64_t remaining = std::max<int64_t>(length - time, 0);
        s.secondsRemaining = static_cast<int>(remaining / 1000);
        s.subSecondsRemaining = static_cast<int>(remaining / 10 % 100);
    } else {
        ended = true;
    }
    if (ended) {
        s.status = 0;
        // Reports the full length as the final position, so readers see a finished item rather
        // than the last time polled.
        s.mediaSeconds = static_cast<float>(length) / 1000.0f;
        s.secondsElapsed = static_cast<int>(length / 1000);
        s.subSecondsElapsed = static_cast<int>(length / 10 % 100);
        s.secondsRemaining = 0;
        s.subSecondsRemaining = 0;
    }

    // Comes after the end handling, so the last packet carries the final position.
    if (TheSyncSink().isMultiSyncEnabled()) {
        TheSyncSink().SendMediaSyncPacket(m_mediaFile, s.mediaSeconds);
    }
    LogExcess(VB_MEDIAOUT, "Elapsed: %.2d.%.3d  Remaining: %.2d  Total %.2d:%.2d\n", (int)s.secondsElapsed,
              (int)s.subSecondsElapsed, (int)s.secondsRemaining, (int)s.minutesTotal, (int)s.secondsTotal);
    CalculateNewChannelOutputDelay(s.mediaSeconds);
    return s.status == 1;
}

int VLCOutput::Stop() {
    std::lock_guard<std::mutex> lock(m_vlcLock);
    LogDebug(VB_MEDIAOUT, "VLCOutput::Stop(%X) %0.3f\n", (unsigned)(uintptr_t)m_data.get(),
             (float)m_statusRecord->mediaSeconds);
    if (m_data && m_data->player) {
        // No end event may reach an output being stopped or destroyed.
        setEvents(*m_data, false);
        // The player is stopped before its handle is released. m_data itself stays, so later calls
        // still find a valid object with an empty player.
        libvlc_media_player_stop(m_data->player.get());
        m_data->player.reset();
        m_data->media.reset();
        m_data->equalizer.reset();
    }
    m_statusRecord->status = 0;
    return 1;
}

// Takes no lock itself, because Stop() locks the same non-recursive mutex. Calling it again is
// harmless, as Stop() then finds no player.
int VLCOutput::Close() {
    LogDebug(VB_MEDIAOUT, "VLCOutput::Close() %0.3f\n", (float)m_statusRecord->mediaSeconds);
    Stop();
    return 0;
}

// Answers from the status record without asking libvlc, so the end shows up only after Process()
// has noticed it.
int VLCOutput::IsPlaying() {
    LogExcess(VB_MEDIAOUT, "VLCOutput::IsPlaying() %0.3f\n", (float)m_statusRecord->mediaSeconds);
    return m_statusRecord->status == 1;
}

// Runs on a libvlc thread, as does Stopped(). Neither may take m_vlcLock: Stop() holds it while
// detaching waits for a running callback, and the two would block each other.
void VLCOutput::Starting() {
}
void VLCOutput::Stopped() {
}

// Adjustments add up, since each starts from the preamp the last one left: from 0, two calls with
// 50 give 10 and then 15. An adjustment of 0 changes nothing and does not restore the original
// volume.
void VLCOutput::SetVolumeAdjustment(int adjustment) {
    std::lock_guard<std::mutex> lock(m_vlcLock);
    if (!m_data || adjustment == 0) {
        return;
    }
    adjustment = std::clamp(adjustment, -100, 100);
    LogDebug(VB_MEDIAOUT, "Volume Adjustment:\t%d\n", adjustment);
    if (!m_data->equalizer) {
        m_data->equalizer.reset(libvlc_audio_equalizer_new_from_preset(0));
        if (!m_data->equalizer) {
            return;
        }
    }
    const float p = libvlc_audio_equalizer_get_preamp(m_data->equalizer.get());
    const float next = VolumeAdjustedPreamp(p, adjustment);
    libvlc_audio_equalizer_set_preamp(m_data->equalizer.get(), next);
    if (m_data->player) {
        // libvlc copies the equalizer's values when it is set, so a changed preamp has to be
        // applied to the player again.
        libvlc_media_player_set_equalizer(m_data->player.get(), m_data->equalizer.get());
    }
}

// Compares the position from the last Process() call with the master's and carries out the seek,
// the rate change or both that the follower asks for. With remoteIgnoreSync set to anything but 0
// it does nothing.
int VLCOutput::AdjustSpeed(float masterSeconds) {
    std::lock_guard<std::mutex> lock(m_vlcLock);
    if (!m_data || !m_data->player || !m_allowSpeedAdjust) {
        return 1;
    }
    VLCRateFollower::Action a = m_data->rate.Follow(m_statusRecord->mediaSeconds, masterSeconds);
    if (a.seek) {
        libvlc_media_player_set_time(m_data->player.get(), a.seekMs);
    }
    if (a.setRate) {
        libvlc_media_player_set_rate(m_data->player.get(), a.rate);
    }
    return 1;
}

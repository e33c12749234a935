/*
 * Plays media through SDL's audio queue and draws its video into a pixel overlay model. A single
 * process-wide manager owns the sound device and a decode thread, and both work on one current
 * media at a time. The constructor opens and prefills the file, Start() hands it to the manager,
 * Process() is polled for position and end, and Stop() takes the media away before the destructor
 * frees it. Readers on other threads reach the current media under currentLock, then take the
 * media's own lock or pictureLock, in that order.
 */
#include "SDLOut.h"

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <thread>

#include <SDL2/SDL.h>

extern "C" {
#include <libavutil/log.h>
}

#include "AudioSource.h"
#include "ChannelOutputSetup.h"
#include "FrameSource.h"
#include "MonotonicTime.h"
#include "PixelOverlay.h"
#include "PixelOverlayModel.h"
#include "SDLMediaData.h"
#include "SyncSink.h"
#include "Warnings.h"
#include "channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "mediaoutput.h"
#include "settings.h"

namespace {

// Video drawn into an overlay model keeps the output pump ticking.
class VideoFrameSource : public FrameSource {
public:
    bool wantsOutput() const override { return SDLOutput::IsOverlayingVideo(); }
};
const VideoFrameSource s_frameSource;
// Statics in one file are initialised in the order they are defined, so the source exists before
// it is registered.
const FrameSourceRegistration s_frameSourceRegistration(s_frameSource);

// The effect engine's audio feed hears what this output plays.
class PlayingAudio : public AudioSource {
public:
    bool GetAudioSamples(float* samples, int count, int& sampleRate) override {
        return SDLOutput::GetAudioSamples(samples, count, sampleRate);
    }
};
PlayingAudio s_audioSource;
// The comma expression makes the call run while the library's statics are initialised; the bool
// itself carries no information.
const bool s_audioSourceSet = (SetAudioSource(&s_audioSource), true);

} // namespace

namespace {

// SDL keeps an error text for each thread that calls it, and frees it only
// for the threads it starts itself. The outputs are driven from threads that
// end before the process does (the HTTP server's, the presets', a scheduled
// command's, the decode thread): what SDL kept for one of them would be lost
// when it ends. Each entry that calls SDL on its caller's thread lets SDL
// free it on the way out; SDL makes it again when it next needs it.
class SDLThreadTidy {
public:
    SDLThreadTidy() = default;
    SDLThreadTidy(const SDLThreadTidy&) = delete;
    SDLThreadTidy& operator=(const SDLThreadTidy&) = delete;
    // Runs as the last step of the scope, since the object is declared before the SDL calls it
    // covers.
    ~SDLThreadTidy() { SDL_TLSCleanup(); }
};

// Three limits steer the decode thread: above the first a pass decodes nothing, below the second
// it reads more video packets, and at or below the third it skips its sleep.
constexpr int REFILL_PICTURES_AHEAD = 30;
constexpr int PICTURES_WANTED = 24;
constexpr int PICTURES_LOW = 14;
constexpr int SDL_BUFFER_SAMPLES = 2048;

// The process-wide audio side: SDL's audio device and the decode thread that
// keeps its queue and the picture list of the current media filled.
class SDL {
public:
    // The order counts: closeDevice() acts on each state from DEVICE_OPEN up. Opening needs
    // INITIALIZED, and stop() acts only on PLAYING.
    enum State {
        NONE = 0,        // nothing initialised
        INITIALIZED = 1, // SDL audio initialised
        DEVICE_OPEN = 2,
        PLAYING = 3, // the decode thread works on the current media
        STOPPING = 4,
        DONE = 5, // the decode thread has ended
    };

    SDL() = default;
    virtual ~SDL();

    bool initSDL();
    void openAudio();
    // The media stays the caller's, which must have stop() take it away before freeing it.
    void start(SDLInternalData* data);
    void stop();
    void closeDevice();
    // Stops playback, closes the device, quits SDL's audio and joins the
    // decode thread.
    void shutdown();

    std::atomic<int> state{ NONE };
    SDLAudioParams params;
    SDL_AudioDeviceID audioDev = 0;
    // True while the decode thread may be using the current media; stop() waits for it to turn
    // false.
    std::atomic<bool> busy{ false };
    std::atomic<SDLInternalData*> current{ nullptr };
    // Held by the readers on other threads (overlay, samples) while they use
    // the current media, and by stop() while it takes it away, so a media
    // is never freed under them.
    std::mutex currentLock;

    // Keeps the failure to open a device from being logged again at each try, and tells Start()
    // that there is a text to show as a warning.
    bool deviceErrorRecorded = false;
    std::string deviceError;

private:
    void runDecode();
    void topUpDevice(SDLInternalData* d);

    std::thread thread;
};

SDL sdlManager;

// Stall detection across Process calls.
long long lastPlayedBytes = -1;
// Counts the Process() calls in a row that found the same position. Start() resets it, so one
// media's standstill is not charged to the next.
int unchangedReadings = 0;

// FFmpeg's log, routed to ours.
std::mutex ffmpegLogLock;
std::string currentMediaFilename;
std::string lastFFmpegLine;

// FFmpeg may call this from its decoder threads, so the shared name and last line are guarded by a
// mutex.
void ffmpegLogCallback(void* avcl, int level, const char* fmt, va_list vl) {
    // Messages up to debug level pass whatever FFmpeg's own level is, and are sorted by our log
    // levels below.
    if (level > av_log_get_level() && level > AV_LOG_DEBUG) {
        return;
    }
    char line[256];
    int printPrefix = 1;
    av_log_format_line2(avcl, level, fmt, vl, line, sizeof(line), &printPrefix);
    std::lock_guard<std::mutex> l(ffmpegLogLock);
    // A line equal to the one before is dropped, so a decoder repeating one complaint does not
    // flood the log.
    if (lastFFmpegLine == line) {
        return;
    }
    lastFFmpegLine = line;
    std::string text(line);
    if (text.empty() || text.back() != '\n') {
        text += "\n";
    }
    const char* file = currentMediaFilename.c_str();
    // FFmpeg's levels grow with detail: 24 is a warning, 32 info, 40 verbose and 48 debug.
    // Anything below 24 is logged as an error.
    if (level > 47) {
        LogExcess(VB_MEDIAOUT, "Debug: \"%s\" - %s", file, text.c_str());
    } else if (level > 39) {
        LogDebug(VB_MEDIAOUT, "Verbose: \"%s\" - %s", file, text.c_str());
    } else if (level > 31) {
        LogInfo(VB_MEDIAOUT, "Info: \"%s\" - %s", file, text.c_str());
    } else if (level >= 24) {
        // These two come up with files that play normally, so they are logged as detail rather
        // than as warnings.
        if (contains(text, "Could not update timestamps") || contains(text, "Estimating duration from bitrate")) {
            LogDebug(VB_MEDIAOUT, "Verbose: \"%s\" - %s", file, text.c_str());
        } else {
            LogWarn(VB_MEDIAOUT, "Warn: \"%s\" - %s", file, text.c_str());
        }
    } else {
        LogErr(VB_MEDIAOUT, "\"%s\" - %s", file, text.c_str());
    }
}

// Splits both times into whole seconds and hundredths: 12.5 becomes 12 and 50. Negative values
// become 0, as the remaining time may run slightly below it when the length is an estimate.
void fillStatus(MediaOutputStatus* status, double elapsed, double remaining) {
    if (elapsed < 0) {
        elapsed = 0;
    }
    status->mediaSeconds = (float)elapsed;
    int secs = (int)elapsed;
    status->secondsElapsed = secs;
    status->subSecondsElapsed = (int)((elapsed - secs) * 100);
    if (remaining < 0) {
        remaining = 0;
    }
    int rsecs = (int)remaining;
    status->secondsRemaining = rsecs;
    status->subSecondsRemaining = (int)((remaining - rsecs) * 100);
}

SDL::~SDL() {
    shutdown();
}

void SDL::shutdown() {
    if (state == NONE) {
        return;
    }
    // Stopping comes first, so the decode thread has let go of the media and the device before the
    // device is closed.
    stop();
    closeDevice();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    // Ends the decode thread's loop; joining before this would wait for ever.
    state = NONE;
    if (thread.joinable()) {
        thread.join();
    }
    // The thread said DONE as it ended; a later start begins afresh.
    state = NONE;
}

// Returns true at once when SDL is already up, so the constructor and Start() may both call it.
bool SDL::initSDL() {
    if (state != NONE) {
        return true;
    }
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        LogErr(VB_MEDIAOUT, "Could not initialize SDL - %s\n", SDL_GetError());
        return false;
    }
    state = INITIALIZED;
    return true;
}

// Opens the device once and records in params what it really delivers. A call in any state but
// INITIALIZED does nothing, so Start() reuses the device opened by the constructor and opens a new
// one only after it was closed.
void SDL::openAudio() {
    if (state != INITIALIZED) {
        return;
    }
    SDL_AudioSpec wanted{};
    switch (getSettingInt("AudioFormat", 0)) {
    case 0:
    case 1:
        wanted.freq = 44100;
        wanted.format = AUDIO_S16LSB;
        break;
    case 2:
        wanted.freq = 44100;
        wanted.format = AUDIO_S32SYS;
        break;
    case 3:
        wanted.freq = 44100;
        wanted.format = AUDIO_F32SYS;
        break;
    case 4:
        wanted.freq = 48000;
        wanted.format = AUDIO_S16SYS;
        break;
    case 5:
        wanted.freq = 48000;
        wanted.format = AUDIO_S32SYS;
        break;
    case 6:
        wanted.freq = 48000;
        wanted.format = AUDIO_F32SYS;
        break;
    case 7:
        wanted.freq = 96000;
        wanted.format = AUDIO_S16SYS;
        break;
    case 8:
        wanted.freq = 96000;
        wanted.format = AUDIO_S32SYS;
        break;
    case 9:
        wanted.freq = 96000;
        wanted.format = AUDIO_F32SYS;
        break;
    default:
        break;
    }

    std::string deviceName;
    std::string card = getSetting("AudioOutput", "0");
    // The setting holds a card number, while SDL lists devices by name; the card's id from sysfs
    // links the two.
    std::string idPath = "/sys/class/sound/card" + card + "/id";
    if (FileExists(idPath)) {
        std::string id = GetSystemFileContents(idPath);
        TrimWhiteSpace(id);
        int count = SDL_GetNumAudioDevices(0);
        for (int i = 0; i < count && !id.empty(); i++) {
            const char* name = SDL_GetAudioDeviceName(i, 0);
            // SDL's name may go on after the card's id, so a common beginning is enough. If
            // several devices match, the last one wins; if none does, the empty name selects SDL's
            // default.
            if (name && startsWith(name, id)) {
                deviceName = name;
            }
        }
    }
    LogDebug(VB_MEDIAOUT, "Using output device: %s\n", deviceName.c_str());

    // Keep these ranges in step with the table in layoutForSetting(), which picks the layouts for
    // the same setting.
    int layout = getSettingInt("AudioLayout", 0);
    int channels = 2;
    if (layout >= 1 && layout <= 3) {
        channels = 3;
    } else if (layout >= 4 && layout <= 7) {
        channels = 4;
    } else if (layout >= 8 && layout <= 10) {
        channels = 5;
    } else if (layout >= 11 && layout <= 12) {
        channels = 6;
    } else if (layout >= 13 && layout <= 14) {
        channels = 7;
    } else if (layout == 15) {
        channels = 8;
    }
    wanted.channels = (Uint8)channels;
    wanted.samples = SDL_BUFFER_SAMPLES;
    // With no callback SDL works in queue mode, which SDL_QueueAudio() and
    // SDL_GetQueuedAudioSize() need.
    wanted.callback = nullptr;

    SDL_AudioSpec obtained{};
    // SDL may return the device's own rate, format and channels, which saves a second conversion:
    // the resampler is set up for whatever was obtained.
    audioDev = SDL_OpenAudioDevice(deviceName.empty() ? nullptr : deviceName.c_str(), 0, &wanted, &obtained,
                                   SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_FORMAT_CHANGE |
                                       SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (audioDev) {
        LogDebug(VB_MEDIAOUT,
                 "Opened Audio Device -  Rates:  %d -> %d     AudioFormat:  %X -> %X    Channels: %d -> %d\n",
                 wanted.freq, obtained.freq, wanted.format, obtained.format, wanted.channels, obtained.channels);
        // The decoder side produces just these three formats. For another one the default device
        // is opened with the format held fixed, so that SDL converts.
        if (obtained.format != AUDIO_S16SYS && obtained.format != AUDIO_S32SYS && obtained.format != AUDIO_F32SYS) {
            LogDebug(VB_MEDIAOUT, "    Format not supported, will reopen\n");
            SDL_CloseAudioDevice(audioDev);
            audioDev = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
            LogDebug(VB_MEDIAOUT, "Repened Audio Device -  Rates:  %d -> %d     AudioFormat:  %X -> %X \n", wanted.freq,
                     obtained.freq, wanted.format, obtained.format);
        }
    }
    if (!audioDev) {
        if (!deviceErrorRecorded) {
            deviceError = std::string("Could not open audio device - ") + SDL_GetError();
            LogErr(VB_MEDIAOUT, "%s\n", deviceError.c_str());
            deviceErrorRecorded = true;
        }
        // Without a device the wanted values describe the audio, so a file with video can still be
        // decoded and shown.
        obtained = wanted;
    }
    // An AudioFormat outside the known values leaves the wanted rate at 0, which is replaced here
    // before the resampler uses it.
    params.rate = obtained.freq > 0 ? obtained.freq : 44100;
    params.channels = obtained.channels > 0 ? obtained.channels : 2;
    params.bytesPerSample = SDL_AUDIO_BITSIZE(obtained.format) == 16 ? 2 : 4;
    params.isFloat = obtained.format == AUDIO_F32SYS;
    // Set without a device too, so the open is not tried again until closeDevice() has gone back
    // to INITIALIZED.
    state = DEVICE_OPEN;

    if (startsWith(getSetting("AudioCardType"), "Dummy")) {
        WarningHolder::AddWarningTimeout("Outputting Audio to Dummy device.", 60);
    }
}

// Makes the media the current one. The audio decoded in advance is queued before the decode thread
// can see the media and before the device is unpaused, so playback begins with a filled queue.
void SDL::start(SDLInternalData* data) {
    // One thread serves all media in turn; it is started on first use and again after a shutdown.
    if (!thread.joinable()) {
        thread = std::thread([this] { runDecode(); });
    }
    if (audioDev) {
        data->audioDev = audioDev;
        // Drops what an earlier media left in the queue, which would otherwise be heard first and
        // counted as part of this one.
        SDL_ClearQueuedAudio(audioDev);
        {
            std::lock_guard<std::mutex> l(data->lock);
            data->historyLen = 0;
        }
        data->queuePendingAudio();
        {
            std::lock_guard<std::mutex> l(currentLock);
            current = data;
        }
        SDL_PauseAudioDevice(audioDev, 0);
    } else {
        {
            std::lock_guard<std::mutex> l(data->lock);
            data->totalQueued = 0;
        }
        std::lock_guard<std::mutex> l(currentLock);
        current = data;
    }
}

// When this returns, neither the decode thread nor a reader under currentLock uses the media any
// more, so its owner may free it.
void SDL::stop() {
    if (state != PLAYING) {
        return;
    }
    if (audioDev) {
        // Paused and cleared at once, so the sound ends now instead of after the seconds still
        // queued.
        SDL_PauseAudioDevice(audioDev, 1);
        SDL_ClearQueuedAudio(audioDev);
    }
    {
        // Taking the lock waits for an overlay or sample reader that is still using the media.
        std::lock_guard<std::mutex> l(currentLock);
        current = nullptr;
    }
    state = STOPPING;
    // A pass of the decoder takes milliseconds; yielding instead would spin
    // at a real-time priority.
    while (busy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void SDL::closeDevice() {
    if (state >= DEVICE_OPEN) {
        if (audioDev) {
            SDL_CloseAudioDevice(audioDev);
            audioDev = 0;
        }
        // Back to INITIALIZED, from where openAudio() can open a device again.
        state = INITIALIZED;
    }
}

// Moves the pending audio on when the device holds less than the low-water mark, 352800 bytes for
// 16-bit stereo at 44100 Hz. After the end of the file the rest goes at once, and without a device
// it is merely counted.
void SDL::topUpDevice(SDLInternalData* d) {
    int pendingLen;
    {
        std::lock_guard<std::mutex> l(d->lock);
        pendingLen = d->pendingLen;
    }
    if (pendingLen == 0) {
        return;
    }
    if (!d->audioDev || d->eof || (int)SDL_GetQueuedAudioSize(d->audioDev) < d->lowWaterMark) {
        d->queuePendingAudio();
    }
}

// Each pass frees shown pictures, tops up the device, decodes a few packets and sleeps. The work
// per pass is bounded, so stop() does not wait long for busy to clear.
void SDL::runDecode() {
    SetThreadName("ZUV-SDLDecode");
    const SDLThreadTidy tidy;
    while (state != NONE) {
        // Must be set before current is read. stop() clears current first and then looks at busy,
        // so either this pass sees null or stop() sees that it is busy.
        busy = true;
        SDLInternalData* d = current.load();
        if (!d) {
            busy = false;
            // Idle for up to 250 ms in steps of 10, leaving early when a media arrives or the
            // manager shuts down.
            for (int i = 0; i < 25 && state != NONE && !current.load(); i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        d->freeShownPictures();
        topUpDevice(d);

        bool refilled = false;
        if (!d->eof && d->pictureCount() <= REFILL_PICTURES_AHEAD) {
            if (d->videoStreamIdx != -1 && d->pictureCount() < PICTURES_WANTED) {
                // At most five packets, so that a video slow to decode does not keep the audio
                // waiting.
                for (int i = 0; i < 5 && d->pictureCount() < PICTURES_WANTED && d->decodePacket(); i++) {
                    refilled = true;
                }
            }
            // The audio in hand, in bytes: what the device still has queued plus what is pending.
            auto held = [d] {
                std::lock_guard<std::mutex> l(d->lock);
                long long queued = d->audioDev ? SDL_GetQueuedAudioSize(d->audioDev) : 0;
                return queued + d->pendingLen;
            };
            if (d->audioStreamIdx != -1 && held() < d->bufferSize) {
                for (int i = 0; i < 5 && !d->eof; i++) {
                    {
                        // The scope ends before decodePacket(), which takes the same lock.
                        std::lock_guard<std::mutex> l(d->lock);
                        if (d->pendingLen > d->lowWaterMark) {
                            break;
                        }
                    }
                    if (!d->decodePacket()) {
                        break;
                    }
                    refilled = true;
                    // Queued after each packet, so a device running low gets sound before the pass
                    // is over.
                    topUpDevice(d);
                }
            }
            if (AudioHasStalled) {
                if (!d->eof) {
                    LogWarn(VB_MEDIAOUT, "Stalled audio, buffers still filling.\n");
                } else {
                    LogWarn(VB_MEDIAOUT, "Stalled audio, buffers are full.  %d\n", (int)d->eof);
                }
            }
        }
        topUpDevice(d);
        bool fewPictures = d->videoStreamIdx != -1 && d->pictureCount() <= PICTURES_LOW && !d->eof;
        busy = false;
        // Few pictures are left, so the next pass follows without a sleep.
        if (fewPictures) {
            continue;
        }
        // A pass that decoded something comes back sooner, as the stores may still be filling.
        std::this_thread::sleep_for(std::chrono::milliseconds(refilled ? 10 : 25));
    }
    state = DONE;
}

// An empty name, the disabled entry and the HDMI names stand for no overlay model; the file's
// video is then not decoded.
bool isUsableVideoOutput(const std::string& videoOutput) {
    return !videoOutput.empty() && videoOutput != "--Disabled--" && videoOutput != "--HDMI--" && videoOutput != "HDMI";
}

} // namespace

// Prepares the file so that Start() can begin at once. Failures are not reported here: they leave
// data null or without a format context, and Start() checks for both.
SDLOutput::SDLOutput(const std::string& mediaFilename, MediaOutputStatus* status, const std::string& videoOutput) {
    LogDebug(VB_MEDIAOUT, "SDLOutput::SDLOutput(%s)\n", mediaFilename.c_str());
    const SDLThreadTidy tidy;
    m_statusRecord = status;
    status->status = 0;
    status->subSecondsElapsed = 0;
    status->mediaSeconds = 0;

    const std::string fullPath = FindMediaFilePath(mediaFilename);
    if (fullPath.empty()) {
        return;
    }
    m_mediaFile = mediaFilename;
    {
        std::lock_guard<std::mutex> l(ffmpegLogLock);
        currentMediaFilename = mediaFilename;
    }
    // The callback is global to FFmpeg, so one registration serves all outputs.
    static std::once_flag logRouted;
    std::call_once(logRouted, [] { av_log_set_callback(ffmpegLogCallback); });

    // The device is opened before the media object is made, because the decoder converts to the
    // format the device gave.
    if (sdlManager.initSDL()) {
        sdlManager.openAudio();
    }
    data = new SDLInternalData(sdlManager.params);

    PixelOverlayModel* model = nullptr;
    if (isUsableVideoOutput(videoOutput)) {
        model = PixelOverlayManager::INSTANCE.getModel(videoOutput);
    }
    int width = model ? model->getWidth() : 0;
    int height = model ? model->getHeight() : 0;
    if (!data->open(fullPath, width, height, getSettingInt("AudioLayout", 0))) {
        return;
    }
    // The model is kept only when there is video to draw, so a sound file does not touch the
    // overlay.
    if (data->videoStreamIdx != -1) {
        data->model = model;
    }

    int seconds = data->lengthSeconds;
    status->secondsRemaining = seconds;
    status->minutesTotal = seconds / 60;
    status->secondsTotal = seconds % 60;
    status->subSecondsRemaining = 0;

    // Decoding ahead here keeps the delay out of Start().
    data->prefill();
}

SDLOutput::~SDLOutput() {
    LogDebug(VB_MEDIAOUT, "SDLOutput::~SDLOutput() %X\n", (unsigned)(uintptr_t)data);
    // Close() must come before the delete: it takes the media away from the decode thread and the
    // readers.
    Close();
    delete data;
    data = nullptr;
}

// Returns 1 once the media plays, 0 if it cannot. The order matters: the skip runs while no other
// thread can see the media, and only then is it handed to the manager.
int SDLOutput::Start(int msTime) {
    LogDebug(VB_MEDIAOUT, "SDLOutput::Start() %X\n", (unsigned)(uintptr_t)data);
    const SDLThreadTidy tidy;
    if (!data || !data->formatContext) {
        m_statusRecord->status = 0;
        return 0;
    }
    SetChannelOutputFrameNumber(0);

    // Stop() also takes back a media that was already handed over.
    auto fail = [this] {
        if (sdlManager.deviceErrorRecorded) {
            WarningHolder::AddWarningTimeout(sdlManager.deviceError, 60);
        }
        m_statusRecord->status = 0;
        Stop();
        return 0;
    };
    if (!sdlManager.initSDL()) {
        return fail();
    }
    sdlManager.openAudio();

    {
        std::lock_guard<std::mutex> l(data->lock);
        data->totalQueued = 0;
    }
    if (msTime > 0) {
        long long skipped = data->skipTo(msTime);
        std::lock_guard<std::mutex> l(data->lock);
        // The skipped bytes count as played, so the reported time begins at msTime.
        data->totalQueued += skipped;
    }
    lastPlayedBytes = -1;
    unchangedReadings = 0;

    sdlManager.start(data);
    // Set back by msTime, so a start at 5000 ms looks as if it began five seconds ago. Files
    // without sound are timed by this.
    data->startTime = MonotonicMS() - (msTime > 0 ? msTime : 0);
    // Set before the check below, because stop() would otherwise ignore a media that fails it.
    sdlManager.state = SDL::PLAYING;

    bool hasSound = data->audioDev && data->audioStreamIdx != -1;
    // With neither sound to play nor pictures to show there is nothing to time the media by.
    if (!hasSound && data->videoStreamIdx == -1) {
        return fail();
    }
    if (data->model) {
        // The output thread is needed to show the pictures, even when nothing else asks for
        // output.
        StartChannelOutputThread();
    }
    m_statusRecord->status = 1;
    return 1;
}

int SDLOutput::Stop() {
    LogDebug(VB_MEDIAOUT, "SDLOutput::Stop()\n");
    const SDLThreadTidy tidy;
    // Another output's media may be the current one; leave it playing.
    if (data && sdlManager.current.load() == data) {
        sdlManager.stop();
    }
    if (data) {
        // The overlay and sample readers also check this, so a stopped media yields nothing.
        data->stopped++;
        if (data->videoStreamIdx != -1 && data->model) {
            // Done after the media was taken away; a picture drawn in between could otherwise
            // enable the model again.
            data->model->setState(PixelOverlayState::Disabled);
        }
    }
    m_statusRecord->status = 0;
    return 1;
}

int SDLOutput::Close() {
    LogDebug(VB_MEDIAOUT, "SDLOutput::Close()\n");
    const SDLThreadTidy tidy;
    Stop();
    // The device is shared, so it is closed only when no media is current; another output's
    // playback goes on.
    if (!sdlManager.current.load()) {
        sdlManager.closeDevice();
    }
    if (data && data->model) {
        // Cleared and flushed, so that the last picture does not stay on the model.
        data->model->clearOverlayBuffer();
        data->model->flushOverlayBuffer();
        data->model = nullptr;
    }
    return MediaOutputBase::Close();
}

int SDLOutput::IsPlaying() {
    return m_statusRecord->status == 1;
}

// Brings the status up to date and returns whether the media still plays. With sound the position
// comes from the bytes the device has taken, otherwise from the clock.
int SDLOutput::Process() {
    if (!data) {
        return 0;
    }
    const SDLThreadTidy tidy;
    MediaOutputStatus* status = m_statusRecord;
    if (data->audioStreamIdx != -1 && data->audioDev) {
        long long queued, total;
        int pendingLen;
        {
            // The queue size is read under the lock that queuePendingAudio() holds, so it belongs
            // to the same moment as the total.
            std::lock_guard<std::mutex> l(data->lock);
            queued = SDL_GetQueuedAudioSize(data->audioDev);
            total = data->totalQueued;
            pendingLen = data->pendingLen;
        }
        long long played = total - queued - (long long)SDL_BUFFER_SAMPLES * data->params.channels;
        if (played < 0) {
            played = 0;
        }
        if (played == lastPlayedBytes) {
            // The fiftieth unchanged reading in a row reports a stall and starts the count again.
            if (++unchangedReadings > 49) {
                LogWarn(VB_MEDIAOUT, "Audio has stalled   %d\n", (int)data->eof);
                AudioHasStalled = true;
                unchangedReadings = 0;
            }
        } else {
            AudioHasStalled = false;
            unchangedReadings = 0;
            lastPlayedBytes = played;
        }
        // Bytes to seconds: 352800 / 44100 / (2 * 2) = 2.
        double secs = (double)played / data->params.rate / (data->params.bytesPerSample * data->params.channels);
        fillStatus(status, secs, data->length - secs);
        // The end of the file alone is not the end of playback: the device's queue and the pending
        // audio must have run out too.
        if (data->eof && queued == 0 && pendingLen == 0) {
            status->status = 0;
        }
    } else if (data->videoStreamIdx != -1) {
        double secs = (MonotonicMS() - data->startTime) / 1000.0;
        double remaining = data->videoLengthMS / 1000.0 - secs;
        fillStatus(status, secs, remaining);
        // Both are required, since the length may be an estimate and decoding may still go on.
        if (remaining < 0 && data->eof) {
            status->status = 0;
        }
    }

    if (TheSyncSink().isMultiSyncEnabled()) {
        TheSyncSink().SendMediaSyncPacket(m_mediaFile, status->mediaSeconds);
    }
    LogExcess(VB_MEDIAOUT, "Elapsed: %.2d.%.3d  Remaining: %.2d Total %.2d:%.2d.\n", (int)status->secondsElapsed,
              (int)status->subSecondsElapsed, (int)status->secondsRemaining, (int)status->minutesTotal,
              (int)status->secondsTotal);
    CalculateNewChannelOutputDelay(status->mediaSeconds);
    return status->status == 1;
}

// After this a new output can start afresh, as shutdown() leaves the manager in its first state.
void SDLOutput::CloseAudio() {
    const SDLThreadTidy tidy;
    sdlManager.shutdown();
}

bool SDLOutput::IsOverlayingVideo() {
    // Held while the media is examined, so that stop() cannot take it away and let it be freed
    // meanwhile.
    std::lock_guard<std::mutex> l(sdlManager.currentLock);
    SDLInternalData* d = sdlManager.current.load();
    return d && d->videoStreamIdx != -1 && !d->stopped;
}

// Draws the picture due at msTimestamp and returns whether there was one.
bool SDLOutput::ProcessVideoOverlay(unsigned int msTimestamp) {
    std::lock_guard<std::mutex> l(sdlManager.currentLock);
    SDLInternalData* d = sdlManager.current.load();
    if (!d || d->stopped || d->videoStreamIdx == -1 || !d->model) {
        return false;
    }
    // Held until the data is copied to the model; the decode thread could otherwise free the
    // picture in use.
    std::lock_guard<std::mutex> pl(d->pictureLock);
    const SDLPicture* pic = d->pictureAt(msTimestamp);
    if (!pic) {
        return false;
    }
    d->model->setData(pic->rgb.data());
    // Only a disabled model is enabled, so another state that was set on it is left alone.
    if (d->model->getState() == PixelOverlayState::Disabled) {
        d->model->setState(PixelOverlayState::Enabled);
    }
    return true;
}

// Fills samples with what is about to be heard, one value per sample frame taken from its first
// channel, and returns false when nothing plays.
bool SDLOutput::GetAudioSamples(float* samples, int count, int& sampleRate) {
    const SDLThreadTidy tidy;
    std::lock_guard<std::mutex> l(sdlManager.currentLock);
    SDLInternalData* d = sdlManager.current.load();
    if (!d || d->stopped) {
        return false;
    }
    std::lock_guard<std::mutex> dl(d->lock);
    const SDLAudioParams& p = d->params;
    const int frameBytes = p.bytesPerSample * p.channels;
    long long queued = d->audioDev ? SDL_GetQueuedAudioSize(d->audioDev) : 0;
    // The history ends with the same bytes as the device's queue. With 500000 held and 300000
    // queued, the next sound to play starts at 200000.
    long long pos = d->historyLen - queued;
    if (pos < 0) {
        pos = 0;
    }
    // Rounded down to a whole sample frame, so that reading starts at the first channel.
    pos -= pos % frameBytes;
    int i = 0;
    // Fewer samples queued than asked for: the rest are silence.
    for (; i < count && pos + p.bytesPerSample <= d->historyLen; i++, pos += frameBytes) {
        const uint8_t* s = d->history.data() + pos;
        if (p.bytesPerSample == 2) {
            int16_t v;
            // Copied rather than cast, as the byte buffer promises no type or alignment for the
            // sample.
            memcpy(&v, s, 2);
            samples[i] = v / 32767.0f;
        } else if (p.isFloat) {
            memcpy(&samples[i], s, 4);
        } else {
            int32_t v;
            memcpy(&v, s, 4);
            samples[i] = (float)(v / 2415919104.0);
        }
    }
    for (; i < count; i++) {
        samples[i] = 0.0f;
    }
    sampleRate = p.rate;
    return true;
}

void SDLOutput::DiscardQueuedEvents() {
    // Only once an output has initialised SDL: before that there is no
    // queue, and SDL may be starting on the thread that opens the media.
    if (sdlManager.state.load() == SDL::NONE) {
        return;
    }
    SDL_Event event;
    // Each call removes one event; the loop ends when the queue is empty.
    while (SDL_PollEvent(&event) != 0) {
    }
}

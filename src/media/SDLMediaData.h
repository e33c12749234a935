#pragma once

// Decoding state of one file played by the SDL output. Internal to the SDL
// output; its tests use it to check decoding against ffmpeg's own.
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <SDL2/SDL_audio.h>

#include "FFmpegHandles.h"

class PixelOverlayModel;

// What the opened sound device delivers.
struct SDLAudioParams {
    int rate = 44100;
    int bytesPerSample = 2; // 2 for 16-bit samples, else 4
    int channels = 2;
    bool isFloat = false;
};

// One decoded picture, tightly packed RGB rows from the top left.
struct SDLPicture {
    int timestampMS = 0;
    std::vector<uint8_t> rgb;
};

class SDLInternalData {
public:
    explicit SDLInternalData(const SDLAudioParams& params);
    ~SDLInternalData();
    SDLInternalData(const SDLInternalData&) = delete;
    SDLInternalData& operator=(const SDLInternalData&) = delete;

    // Opens the file and its best audio stream; with a picture size, also
    // the best video stream scaled to it. False when the file has no
    // readable streams. audioLayout is the "AudioLayout" setting.
    bool open(const std::string& path, int videoWidth, int videoHeight, int audioLayout);

    // Reads and decodes one packet; false once the file has ended.
    bool decodePacket();
    // Decodes until the pending audio exceeds the low-water mark or enough
    // pictures are queued.
    void prefill();
    // Drops the audio and pictures before msTime.
    long long skipTo(int msTime);

    // Moves the pending audio to the device (or counts it as played without
    // one) and keeps a copy of it as sample history. Takes the lock.
    void queuePendingAudio();

    // Picture list, guarded by pictureLock. The picture at current is the
    // one shown; only pictures before it are freed.
    void freeShownPictures();
    int pictureCount();
    // The picture due at ms, or null; advances current. Caller holds
    // pictureLock while it uses the result.
    const SDLPicture* pictureAt(unsigned int ms);

    std::atomic<int> stopped{ 0 };

    ffmpeg::FormatContext formatContext;
    ffmpeg::Packet packet;
    ffmpeg::Frame frame;

    int audioStreamIdx = -1;
    ffmpeg::CodecContext audioCodec;
    ffmpeg::Resampler resampler;
    long long expectedBytes = 0;
    double length = 0;     // seconds
    int lengthSeconds = 0; // whole seconds of the container's duration
    SDL_AudioDeviceID audioDev = 0;

    SDLAudioParams params;
    int lowWaterMark = 0; // two seconds of audio, in bytes
    int bufferSize = 0;

    // Converted audio not yet queued; grown to fit the largest conversion.
    std::vector<uint8_t> pending;
    int pendingLen = 0;
    // Audio queued to the device and not yet played.
    std::vector<uint8_t> history;
    int historyLen = 0;
    long long totalQueued = 0;
    long long decodedBytes = 0;

    int videoStreamIdx = -1;
    ffmpeg::CodecContext videoCodec;
    AVStream* videoStream = nullptr;
    ffmpeg::Frame scaledFrame;
    ffmpeg::Scaler scaler;
    int videoWidth = 0;
    int videoHeight = 0;
    long long videoLengthMS = 0;

    std::list<SDLPicture> pictures;
    std::list<SDLPicture>::iterator currentPicture;
    std::mutex pictureLock;

    long long startTime = 0; // wall-clock ms at start
    PixelOverlayModel* model = nullptr;
    std::atomic<bool> eof{ false };

    // Guards the pending buffer, the history and the totals.
    std::mutex lock;

private:
    void decodeFrames(AVCodecContext* codec, const AVPacket* pkt, bool audio);
    void drainDecoders();
    void convertAudio(const AVFrame* f);
    void addPicture(const AVFrame* f);
};

extern std::atomic<bool> AudioHasStalled;

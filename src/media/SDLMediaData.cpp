/*
 * Opens a media file with FFmpeg and turns its packets into two stores: interleaved audio bytes in
 * the device's format, and a list of packed RGB pictures at the size asked for. After open(),
 * prefill() or skipTo() fills the stores, and repeated decodePacket() calls keep them filled until
 * the file ends. queuePendingAudio() empties the audio store into the sound device, while
 * pictureAt() and freeShownPictures() walk and trim the picture list. The audio side is guarded by
 * lock and the pictures by pictureLock; where both are needed, lock is taken first. Neither mutex
 * is recursive, so a caller must let go of them before it decodes.
 */
#include "SDLMediaData.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "common.h"
#include "log.h"

// Set when the converted audio outgrows bufferSize or when the playing position stands still, and
// cleared by SDLOutput::Process() once the position moves.
std::atomic<bool> AudioHasStalled{ false };

namespace {

// prefill() stops once the list holds more pictures than this, which bounds the memory taken by
// uncompressed RGB.
constexpr int DECODE_PICTURES_AHEAD = 30;

// The output layouts selectable by "AudioLayout" 1 to 15; others are stereo.
AVChannelLayout layoutForSetting(int audioLayout) {
    // The order must match the channel counts that SDL::openAudio() asks for: entries 1 to 3 have
    // three channels, 4 to 7 four, 8 to 10 five, 11 and 12 six, 13 and 14 seven, and 15 eight.
    static const uint64_t masks[] = {
        AV_CH_LAYOUT_2POINT1, AV_CH_LAYOUT_2_1,          AV_CH_LAYOUT_SURROUND, AV_CH_LAYOUT_3POINT1,
        AV_CH_LAYOUT_4POINT0, AV_CH_LAYOUT_2_2,          AV_CH_LAYOUT_QUAD,     AV_CH_LAYOUT_4POINT1,
        AV_CH_LAYOUT_5POINT0, AV_CH_LAYOUT_5POINT0_BACK, AV_CH_LAYOUT_5POINT1,  AV_CH_LAYOUT_5POINT1_BACK,
        AV_CH_LAYOUT_6POINT1, AV_CH_LAYOUT_7POINT0,      AV_CH_LAYOUT_7POINT1,
    };
    AVChannelLayout layout{};
    av_channel_layout_from_mask(&layout,
                                audioLayout >= 1 && audioLayout <= 15 ? masks[audioLayout - 1] : AV_CH_LAYOUT_STEREO);
    return layout;
}

// Returns an opened decoder for the best stream of the type, or null. streamIdx is set to the
// stream only at the very end, so on each failure it stays -1 and the caller can go by it alone.
ffmpeg::CodecContext openDecoder(AVFormatContext* fmt, AVMediaType type, int& streamIdx) {
    const char* typeName = av_get_media_type_string(type);
    streamIdx = -1;
    int idx = av_find_best_stream(fmt, type, -1, -1, nullptr, 0);
    if (idx < 0) {
        return nullptr;
    }
    const AVCodec* dec = avcodec_find_decoder(fmt->streams[idx]->codecpar->codec_id);
    if (!dec) {
        fprintf(stderr, "Failed to find %s codec\n", typeName);
        return nullptr;
    }
    ffmpeg::CodecContext ctx(avcodec_alloc_context3(dec));
    if (!ctx) {
        fprintf(stderr, "Failed to allocate the %s codec context\n", typeName);
        return nullptr;
    }
    if (avcodec_parameters_to_context(ctx.get(), fmt->streams[idx]->codecpar) < 0) {
        fprintf(stderr, "Failed to copy %s codec parameters to decoder context\n", typeName);
        return nullptr;
    }
    // hardware_concurrency() may return 0 when the count is unknown; the added one still leaves a
    // single thread then.
    ctx->thread_count = (int)std::thread::hardware_concurrency() + 1;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "refcounted_frames", "0", 0);
    int r = avcodec_open2(ctx.get(), dec, &opts);
    // avcodec_open2() leaves the options it did not use in the dictionary, so it is freed whether
    // or not the open succeeded.
    av_dict_free(&opts);
    if (r < 0) {
        fprintf(stderr, "Failed to open %s codec\n", typeName);
        return nullptr;
    }
    streamIdx = idx;
    return ctx;
}

} // namespace

SDLInternalData::SDLInternalData(const SDLAudioParams& p) :
    packet(av_packet_alloc()),
    frame(av_frame_alloc()),
    params(p) {
    // For 44100 Hz, 16-bit stereo this is 44100 * 2 * 2 * 2 = 352800 bytes. bufferSize is then
    // 705600, about four seconds, and the history holds 1411200.
    lowWaterMark = params.rate * params.bytesPerSample * params.channels * 2;
    bufferSize = lowWaterMark * params.channels;
    pending.resize(bufferSize);
    history.resize(2 * (size_t)bufferSize);
    // end() stands for "no current picture"; addPicture() relies on it to make the first picture
    // the current one.
    currentPicture = pictures.end();
}

SDLInternalData::~SDLInternalData() = default;

// The steps build on each other: the streams must be probed before decoders are chosen, and the
// decoders opened before the resampler and scaler can take their input formats. A stream that
// cannot be set up is switched off by its index of -1, and the open still succeeds, even with
// neither stream usable; SDLOutput::Start() turns that case down.
bool SDLInternalData::open(const std::string& path, int width, int height, int audioLayout) {
    AVFormatContext* fmt = nullptr;
    // The library would open a named pipe and wait for a writer.
    if (!CheckRegularFile(path) || avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) {
        LogErr(VB_MEDIAOUT, "Could not find suitable input stream!\n");
        return false;
    }
    // From here the handle owns the context, while fmt stays a plain pointer for the rest of the
    // method. Resetting the handle on failure also tells Start() that there is nothing to play.
    formatContext.reset(fmt);
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        LogErr(VB_MEDIAOUT, "Could not find suitable input stream!\n");
        formatContext.reset();
        return false;
    }

    audioCodec = openDecoder(fmt, AVMEDIA_TYPE_AUDIO, audioStreamIdx);
    if (!audioCodec) {
        audioStreamIdx = -1;
    }
    // Without a picture size there is nowhere to draw, so the video stream is left undecoded.
    if (width > 0 && height > 0) {
        videoCodec = openDecoder(fmt, AVMEDIA_TYPE_VIDEO, videoStreamIdx);
        if (!videoCodec) {
            videoStreamIdx = -1;
        }
    }

    // The container's duration plus a little slack, so that a file of
    // 184.999 s is not reported a second short.
    int64_t duration = fmt->duration;
    int seconds = 0;
    // FFmpeg gives the duration in microseconds. An unknown one leaves both lengths at 0, and the
    // upper bound keeps the addition from overflowing.
    if (duration != AV_NOPTS_VALUE && duration > 0 && duration < INT64_MAX - 5000) {
        duration += 5000;
        seconds = (int)(duration / AV_TIME_BASE);
        length = (double)duration / AV_TIME_BASE;
    }

    if (audioStreamIdx != -1) {
        AVChannelLayout in{};
        av_channel_layout_default(&in, audioCodec->ch_layout.nb_channels);
        AVChannelLayout out = layoutForSetting(audioLayout);
        if (out.nb_channels != params.channels) {
            // The device gave a different channel count than the layout
            // asks for; interleaving must follow the device.
            av_channel_layout_default(&out, params.channels);
        }
        // These are packed formats, with the channels interleaved in one plane, which is why
        // convertAudio() passes a single output pointer.
        AVSampleFormat outFormat = params.bytesPerSample == 2 ? AV_SAMPLE_FMT_S16
                                   : params.isFloat           ? AV_SAMPLE_FMT_FLT
                                                              : AV_SAMPLE_FMT_S32;
        SwrContext* swr = nullptr;
        if (swr_alloc_set_opts2(&swr, &out, outFormat, params.rate, &in, audioCodec->sample_fmt,
                                audioCodec->sample_rate, 0, nullptr) < 0 ||
            swr_init(swr) < 0) {
            swr_free(&swr);
            LogErr(VB_MEDIAOUT, "Could not set up audio conversion for %s\n", path.c_str());
            audioCodec.reset();
            audioStreamIdx = -1;
        } else {
            resampler.reset(swr);
        }
        av_channel_layout_uninit(&in);
        // An estimate from the container's length; decodePacket() replaces it with the true count
        // at the end of the file.
        expectedBytes = (long long)(params.rate * length) * params.bytesPerSample * params.channels;
    }

    if (videoStreamIdx != -1) {
        videoStream = fmt->streams[videoStreamIdx];
        AVRational fps = videoStream->avg_frame_rate;
        if (videoStream->nb_frames > 0 && fps.num > 0 && fps.den > 0) {
            // Frames times seconds per frame, in milliseconds: 300 frames at 30000/1001 give 300 *
            // 1001 * 1000 / 30000 = 10010. Multiplying first keeps the fraction.
            videoLengthMS = videoStream->nb_frames * fps.den * 1000LL / fps.num;
        }
        // Streams that give no frame count or rate take the container's duration, turned from
        // microseconds into milliseconds.
        if (videoLengthMS <= 0 && fmt->duration != AV_NOPTS_VALUE) {
            videoLengthMS = fmt->duration / 1000;
        }
        videoWidth = width;
        videoHeight = height;
        // One frame is reused as the target for each picture; addPicture() copies the rows out, so
        // the next scaling may overwrite it.
        scaledFrame.reset(av_frame_alloc());
        scaledFrame->format = AV_PIX_FMT_RGB24;
        scaledFrame->width = width;
        scaledFrame->height = height;
        scaler.reset(sws_getContext(videoCodec->width, videoCodec->height, videoCodec->pix_fmt, width, height,
                                    AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!scaler || av_frame_get_buffer(scaledFrame.get(), 0) < 0) {
            LogErr(VB_MEDIAOUT, "Could not set up video scaling for %s\n", path.c_str());
            videoCodec.reset();
            videoStream = nullptr;
            videoStreamIdx = -1;
        }
    }
    lengthSeconds = seconds;
    return true;
}

// Appends the converted samples behind those already pending. A null frame flushes what the
// resampler still holds. Takes lock itself, so the caller must not hold it.
void SDLInternalData::convertAudio(const AVFrame* f) {
    const int frameBytes = params.channels * params.bytesPerSample;
    // The resampler may hand out more samples than it was given (its delay
    // line), so room is made for the most it can produce now.
    int maxOut = swr_get_out_samples(resampler.get(), f ? f->nb_samples : 0);
    // Covers errors too, which come back as negative numbers.
    if (maxOut <= 0) {
        return;
    }
    std::lock_guard<std::mutex> l(lock);
    size_t need = (size_t)pendingLen + (size_t)maxOut * frameBytes;
    // The buffer grows and is not shrunk again, so pendingLen, not the vector's size, tells how
    // much of it is valid.
    if (pending.size() < need) {
        pending.resize(need);
    }
    // Taken after the resize, which may have moved the storage.
    uint8_t* out = pending.data() + pendingLen;
    int n = swr_convert(resampler.get(), &out, maxOut, f ? (const uint8_t**)f->extended_data : nullptr,
                        f ? f->nb_samples : 0);
    if (n > 0) {
        pendingLen += n * frameBytes;
        decodedBytes += (long long)n * frameBytes;
    }
    if (pendingLen > bufferSize) {
        AudioHasStalled = true;
    }
}

// Scales the frame into packed RGB and appends it to the list. Scaling and copying run without
// pictureLock, so the overlay waits only for the final append.
void SDLInternalData::addPicture(const AVFrame* f) {
    // The timestamps are tried in order: FFmpeg's best estimate, the packet's decoding time, then
    // 0.
    int64_t ts = f->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) {
        ts = f->pkt_dts;
    }
    if (ts == AV_NOPTS_VALUE) {
        ts = 0;
    }
    // Some streams do not begin at 0; taking their start off makes the picture times count from
    // the beginning of the file, as msTime and the overlay's clock do.
    if (videoStream->start_time != AV_NOPTS_VALUE) {
        ts -= videoStream->start_time;
    }
    SDLPicture pic;
    pic.timestampMS = (int)av_rescale_q(ts, videoStream->time_base, AVRational{ 1, 1000 });
    sws_scale(scaler.get(), f->data, f->linesize, 0, f->height, scaledFrame->data, scaledFrame->linesize);
    // Rows of the scaled frame are padded to an alignment; the model wants
    // them packed.
    const size_t rowBytes = (size_t)videoWidth * 3;
    pic.rgb.resize(rowBytes * videoHeight);
    for (int y = 0; y < videoHeight; y++) {
        memcpy(pic.rgb.data() + y * rowBytes, scaledFrame->data[0] + (size_t)y * scaledFrame->linesize[0], rowBytes);
    }
    std::lock_guard<std::mutex> l(pictureLock);
    pictures.push_back(std::move(pic));
    // Inserting into a std::list leaves its iterators valid, so a current picture that is already
    // set stays as it is.
    if (currentPicture == pictures.end()) {
        currentPicture = std::prev(pictures.end());
    }
}

// Sends one packet and takes out the frames that are ready; a null packet tells the decoder that
// the input has ended. When the decoder answers EAGAIN it has not taken the packet, so the same
// one is sent again after its frames have been drained.
void SDLInternalData::decodeFrames(AVCodecContext* codec, const AVPacket* pkt, bool audio) {
    int refusals = 0;
    for (;;) {
        int sent = avcodec_send_packet(codec, pkt);
        bool gotFrame = false;
        while (avcodec_receive_frame(codec, frame.get()) == 0) {
            gotFrame = true;
            if (audio) {
                convertAudio(frame.get());
            } else {
                addPicture(frame.get());
            }
            av_frame_unref(frame.get());
        }
        if (sent != AVERROR(EAGAIN)) {
            return;
        }
        if (gotFrame) {
            // Only refusals in a row count. A decoder that still hands out frames is making
            // progress and may go on refusing for longer.
            refusals = 0;
        } else if (++refusals > 1000) {
            return; // the decoder neither takes nor gives: drop the packet
        }
    }
}

void SDLInternalData::drainDecoders() {
    // Decoders working on several frames at once hold the last ones until
    // told that the input has ended; the resampler holds a few samples.
    if (audioCodec) {
        decodeFrames(audioCodec.get(), nullptr, true);
        convertAudio(nullptr);
    }
    if (videoCodec) {
        decodeFrames(videoCodec.get(), nullptr, false);
    }
}

// Each call reads one packet, which may yield no frame or several, so callers loop on the stored
// amounts rather than on the number of calls. Packets of other streams are read and dropped, and
// still return true.
bool SDLInternalData::decodePacket() {
    if (eof || !formatContext) {
        return false;
    }
    // A read error is handled like the end of the file.
    if (av_read_frame(formatContext.get(), packet.get()) < 0) {
        // Must run before the lock is taken, as convertAudio() takes the same lock. eof is set
        // last, so a reader that sees it also finds the drained samples in place.
        drainDecoders();
        std::lock_guard<std::mutex> l(lock);
        expectedBytes = decodedBytes;
        eof = true;
        return false;
    }
    if (packet->stream_index == audioStreamIdx && audioStreamIdx != -1) {
        decodeFrames(audioCodec.get(), packet.get(), true);
    } else if (packet->stream_index == videoStreamIdx && videoStreamIdx != -1) {
        decodeFrames(videoCodec.get(), packet.get(), false);
    }
    av_packet_unref(packet.get());
    return true;
}

int SDLInternalData::pictureCount() {
    std::lock_guard<std::mutex> l(pictureLock);
    return (int)pictures.size();
}

// In a file with sound, about two seconds of audio usually end the loop; without sound the picture
// limit or the end of the file does.
void SDLInternalData::prefill() {
    if (eof || pictureCount() > DECODE_PICTURES_AHEAD) {
        return;
    }
    for (;;) {
        {
            // The inner scope frees the lock before decodePacket(), which needs it to append
            // audio.
            std::lock_guard<std::mutex> l(lock);
            if (pendingLen > lowWaterMark) {
                return;
            }
        }
        if (pictureCount() > DECODE_PICTURES_AHEAD || !decodePacket()) {
            return;
        }
    }
}

// Decodes forward from the current position and throws away what lies before msTime; it does not
// seek in the file. Returns the audio bytes dropped, which Start() adds to totalQueued so that the
// elapsed time includes them. Without an audio stream the result is 0.
long long SDLInternalData::skipTo(int msTime) {
    const int frameBytes = params.channels * params.bytesPerSample;
    // Whole sample frames only, so the channels stay where they belong.
    long long toSkip = (long long)params.rate * msTime / 1000 * frameBytes;
    long long skipped = 0;
    if (audioStreamIdx != -1) {
        while (skipped < toSkip) {
            int len;
            {
                std::lock_guard<std::mutex> l(lock);
                len = pendingLen;
            }
            if (len == 0) {
                // The file ended before msTime; what was dropped so far is returned.
                if (!decodePacket()) {
                    break;
                }
                continue;
            }
            std::lock_guard<std::mutex> l(lock);
            // The whole pending block lies before the target. The pictures decoded along with it
            // go too, and since clear() invalidates the iterator, currentPicture is reset under
            // the same lock.
            if (skipped + pendingLen <= toSkip) {
                skipped += pendingLen;
                pendingLen = 0;
                std::lock_guard<std::mutex> pl(pictureLock);
                pictures.clear();
                currentPicture = pictures.end();
            } else {
                // The target falls inside this block. With 264600 to skip, 250000 skipped and
                // 20000 pending, 14600 bytes are dropped and the last 5400 move to the front.
                int drop = (int)(toSkip - skipped);
                memmove(pending.data(), pending.data() + drop, pendingLen - drop);
                pendingLen -= drop;
                skipped = toSkip;
            }
        }
    } else if (videoStreamIdx != -1) {
        // Without audio the pictures alone tell how far the file has gone.
        for (;;) {
            {
                std::lock_guard<std::mutex> pl(pictureLock);
                // Stop at the first picture due at or after msTime and keep it; it becomes the
                // first one shown.
                if (!pictures.empty() && pictures.back().timestampMS >= msTime) {
                    break;
                }
                pictures.clear();
                currentPicture = pictures.end();
            }
            if (!decodePacket()) {
                break;
            }
        }
    }
    std::lock_guard<std::mutex> pl(pictureLock);
    // With audio, the loop above goes by bytes, so pictures earlier than msTime may still be
    // listed.
    while (!pictures.empty() && pictures.front().timestampMS < msTime) {
        pictures.pop_front();
    }
    // On an empty list begin() equals end(), which again means no current picture.
    currentPicture = pictures.begin();
    return skipped;
}

// The history is trimmed and extended under the same lock as the queueing, so GetAudioSamples()
// and Process() see the device's queue and the counters in step.
void SDLInternalData::queuePendingAudio() {
    std::lock_guard<std::mutex> l(lock);
    if (pendingLen == 0) {
        return;
    }
    if (audioDev) {
        int queued = (int)SDL_GetQueuedAudioSize(audioDev);
        // Keep only what the device has not played yet, then append.
        int keep = std::min(queued, historyLen);
        // The unplayed bytes are the newest, at the end of the history. With 500000 held and
        // 300000 queued, the last 300000 move to the front.
        if (keep < historyLen) {
            memmove(history.data(), history.data() + (historyLen - keep), keep);
            historyLen = keep;
        }
        // If the new audio does not fit, the oldest bytes give way. With a history of 1411200,
        // 1000000 held and 600000 new, 188800 are dropped.
        if ((size_t)historyLen + pendingLen > history.size()) {
            int over = historyLen + pendingLen - (int)history.size();
            if (over >= historyLen) {
                historyLen = 0;
            } else {
                memmove(history.data(), history.data() + over, historyLen - over);
                historyLen -= over;
            }
        }
        // Pending audio larger than the whole history keeps just its end.
        int copy = std::min(pendingLen, (int)history.size() - historyLen);
        memcpy(history.data() + historyLen, pending.data() + (pendingLen - copy), copy);
        historyLen += copy;
        SDL_QueueAudio(audioDev, pending.data(), pendingLen);
    }
    // Counted without a device as well, so decoding goes on and pendingLen does not pile up.
    totalQueued += pendingLen;
    pendingLen = 0;
}

// The current picture itself is kept, because the overlay may ask for it again before the next one
// is due.
void SDLInternalData::freeShownPictures() {
    std::lock_guard<std::mutex> l(pictureLock);
    while (!pictures.empty() && pictures.begin() != currentPicture) {
        pictures.pop_front();
    }
}

// Moves on to the last picture due by ms, passing over those in between when the caller is late.
// With pictures at 0, 40 and 80 ms, asking for 90 makes the third one current.
const SDLPicture* SDLInternalData::pictureAt(unsigned int ms) {
    if (currentPicture == pictures.end()) {
        return nullptr;
    }
    auto next = std::next(currentPicture);
    while (next != pictures.end() && (unsigned int)next->timestampMS <= ms) {
        currentPicture = next;
        next = std::next(currentPicture);
    }
    // Past the end of the video nothing is returned, though the last picture is still listed.
    if ((long long)ms > videoLengthMS) {
        return nullptr;
    }
    return &*currentPicture;
}

/*
 * Pairs each FFmpeg object type with a unique_ptr alias whose deleter calls the matching FFmpeg
 * release function, so resetting a handle or leaving its scope frees the object.
 */
#pragma once

// Owning handles for the FFmpeg objects a media output keeps.
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace ffmpeg {

// Suits contexts opened for input: avformat_close_input also closes the file. It nulls only the
// parameter c, not the caller's pointer.
struct FormatContextCloser {
    void operator()(AVFormatContext* c) const noexcept { avformat_close_input(&c); }
};
struct CodecContextFreer {
    void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct ResamplerFreer {
    void operator()(SwrContext* s) const noexcept { swr_free(&s); }
};
// Unlike the other release functions here, sws_freeContext takes the pointer itself, not its
// address.
struct ScalerFreer {
    void operator()(SwsContext* s) const noexcept { sws_freeContext(s); }
};

using FormatContext = std::unique_ptr<AVFormatContext, FormatContextCloser>;
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;
using Resampler = std::unique_ptr<SwrContext, ResamplerFreer>;
using Scaler = std::unique_ptr<SwsContext, ScalerFreer>;

} // namespace ffmpeg

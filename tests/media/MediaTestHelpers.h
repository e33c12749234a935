#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace mediatest {

// Runs a shell command; its standard output, and its exit status in status.
std::string run(const std::string& command, int* status = nullptr);

// A sine tone made by ffmpeg; extra is inserted before the output name
// (codec options, metadata).
void makeSine(const std::string& path, double seconds, int rate, int channels, const std::string& extra = "");

// A test-pattern video of the given size and frame rate, with a sine track
// when withAudio is set.
void makeTestVideo(const std::string& path, double seconds, int width, int height, int fps, bool withAudio);

// ffprobe's -show_format -show_streams document.
Json::Value probe(const std::string& path);

// ffmpeg's own decode of the file's audio as raw interleaved samples in the
// given sample format ("s16le", "s32le", "f32le"), rate and channel count.
std::vector<uint8_t> decodeAudio(const std::string& path, const std::string& format, int rate, int channels);

// ffmpeg's frames of the file's video scaled (bicubic) to w x h RGB24.
std::vector<std::vector<uint8_t>> decodeVideo(const std::string& path, int width, int height);

} // namespace mediatest

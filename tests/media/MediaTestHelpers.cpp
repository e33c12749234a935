/*
 * Builds ffmpeg and ffprobe shell commands, runs them through popen and returns their standard
 * output as text, parsed JSON or raw bytes. Tests generate their media here and then fetch
 * ffmpeg's own decode of it as the reference to compare with. Paths are put between single quotes,
 * so a path must not contain one itself.
 */
#include "media/MediaTestHelpers.h"

#include <cstdio>
#include <stdexcept>
#include <sys/wait.h>

#include "common.h"

namespace mediatest {

static std::vector<uint8_t> runBinary(const std::string& command) {
    std::vector<uint8_t> out;
    FILE* p = popen(command.c_str(), "re");
    if (!p) {
        throw std::runtime_error("popen failed: " + command);
    }
    uint8_t buf[65536];
    size_t n;
    // Reading goes on to end of file before pclose, so a command with more output than the pipe
    // holds can finish writing.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    int rc = pclose(p);
    if (rc != 0) {
        throw std::runtime_error("command failed: " + command);
    }
    return out;
}

std::string run(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "re");
    if (!p) {
        throw std::runtime_error("popen failed: " + command);
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    int rc = pclose(p);
    // A caller that passes status takes over the failure check: nothing is thrown for a failed
    // command, and one ended by a signal gives -1.
    if (status) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    } else if (rc != 0) {
        throw std::runtime_error("command failed: " + command);
    }
    return out;
}

void makeSine(const std::string& path, double seconds, int rate, int channels, const std::string& extra) {
    run("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=" + std::to_string(rate) +
        ":duration=" + std::to_string(seconds) + "' -ac " + std::to_string(channels) + " " + extra + " '" + path + "'");
}

void makeTestVideo(const std::string& path, double seconds, int width, int height, int fps, bool withAudio) {
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc=size=" + std::to_string(width) + "x" +
                      std::to_string(height) + ":rate=" + std::to_string(fps) + ":duration=" + std::to_string(seconds) +
                      "'";
    if (withAudio) {
        cmd += " -f lavfi -i 'sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds) + "'";
    }
    // The codec is lossy, so expected pictures must come from decodeVideo and not from the ideal
    // pattern.
    cmd += " -pix_fmt yuv420p -c:v mpeg4 -q:v 2 '" + path + "'";
    run(cmd);
}

Json::Value probe(const std::string& path) {
    return LoadJsonFromString(run("ffprobe -v error -print_format json -show_format -show_streams '" + path + "'"));
}

std::vector<uint8_t> decodeAudio(const std::string& path, const std::string& format, int rate, int channels) {
    return runBinary("ffmpeg -nostdin -v error -i '" + path + "' -vn -f " + format + " -ar " + std::to_string(rate) +
                     " -ac " + std::to_string(channels) + " -");
}

std::vector<std::vector<uint8_t>> decodeVideo(const std::string& path, int width, int height) {
    std::vector<uint8_t> all = runBinary("ffmpeg -nostdin -v error -i '" + path +
                                         "' -an -sws_flags bicubic -vf scale=" + std::to_string(width) + ":" +
                                         std::to_string(height) + " -f rawvideo -pix_fmt rgb24 -");
    // Rows of rgb24 raw video are packed, so 16 x 8 gives 384 bytes a frame. Both sizes must be
    // positive, because the loop advances by this amount.
    size_t frameSize = (size_t)width * height * 3;
    std::vector<std::vector<uint8_t>> frames;
    // An incomplete frame at the end is left out.
    for (size_t off = 0; off + frameSize <= all.size(); off += frameSize) {
        frames.emplace_back(all.begin() + off, all.begin() + off + frameSize);
    }
    return frames;
}

} // namespace mediatest

// Opens a sequence file made of the fuzzer's bytes and reads frames from it
// as playback would: any input must give a refusal or frames, never a crash,
// a hang or an out-of-bounds access.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "VSEQFile.h"
#include "log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Logging every refusal would only slow the search down.
    ZUVLogger::INSTANCE.SetAllLevel(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("vseq", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::unique_ptr<VSEQFile> file(VSEQFile::openVSEQFile(path));
    if (file) {
        file->getMediaFilename();
        file->prepareRead({ { 0, 64 }, { 100, 4000 } }, 0);
        std::vector<uint8_t> buffer(4096);
        uint32_t frames = file->getNumFrames();
        // The first frames, one further on (a block change) and the last.
        for (uint32_t f : { 0u, 1u, 2u, 11u, 25u, frames / 2, frames ? frames - 1 : 0u, frames }) {
            std::unique_ptr<VSEQFile::FrameData> frame(file->getFrame(f));
            if (frame) {
                frame->readFrame(buffer.data(), buffer.size());
            }
        }
    }
    file.reset();
    close(fd);
    return 0;
}

/*
 * Builds, writes and reads back the sequences that the tests compare. writeSequence creates a
 * file, sets its properties, then writes header, frames and end in that order; readAll fetches
 * frames into vectors of the caller's width, so both sides can be compared with ==. le16 and le32
 * take numbers out of raw file bytes, low byte first.
 */
#include "lib/vseq/VSEQTestHelpers.h"

#include <memory>

namespace vseqtest {

Frames makeFrames(uint32_t frames, uint32_t channels, uint32_t seed) {
    Frames out(frames, std::vector<uint8_t>(channels));
    for (uint32_t f = 0; f < frames; f++) {
        for (uint32_t c = 0; c < channels; c++) {
            // With seed 1, frame 1 channel 4 gets 7 + 1 + 85 = 93.
            out[f][c] = static_cast<uint8_t>(((c / 3) * 7 + f * seed + (c % 3) * 85) & 0xFF);
        }
    }
    return out;
}

std::unique_ptr<VSEQFile> writeSequence(const std::string& path, const Frames& frames, const WriteOptions& o) {
    std::unique_ptr<VSEQFile> file(VSEQFile::createVSEQFile(path, o.major, o.type, o.level));
    if (!file) {
        return nullptr;
    }
    file->enableMinorVersionFeatures(o.minor);
    file->setNumFrames(frames.size());
    file->setChannelCount(frames.empty() ? 0 : frames[0].size());
    file->setStepTime(25);
    file->setVariableHeaders(o.headers);
    // The cast requires o.major to be 2 whenever ranges are given.
    if (!o.sparse.empty()) {
        static_cast<V2VSEQFile*>(file.get())->setRanges(o.sparse);
    }
    file->writeHeader();
    for (uint32_t f = 0; f < frames.size(); f++) {
        file->addFrame(f, frames[f].data());
    }
    file->finalize();
    return file;
}

Frames readAll(VSEQFile& file, uint32_t bufferChannels) {
    Frames out;
    file.prepareRead({ { 0, bufferChannels } }, 0);
    for (uint32_t f = 0; f < file.getNumFrames(); f++) {
        std::vector<uint8_t> buffer(bufferChannels, 0);
        std::unique_ptr<VSEQFile::FrameData> frame(file.getFrame(f));
        if (frame) {
            frame->readFrame(buffer.data(), bufferChannels);
        } else {
            // An empty vector cannot equal an all-zero frame, so comparisons tell the two apart.
            buffer.clear(); // marks a missing frame
        }
        out.push_back(std::move(buffer));
    }
    return out;
}

uint32_t le16(const std::string& b, size_t at) {
    return uint8_t(b[at]) | (uint32_t(uint8_t(b[at + 1])) << 8);
}

uint32_t le32(const std::string& b, size_t at) {
    return le16(b, at) | (le16(b, at + 2) << 16);
}

} // namespace vseqtest

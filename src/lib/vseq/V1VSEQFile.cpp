/*
 * Stores sequences uncompressed: a frame's bytes sit at frame number times channel count past the
 * channel data offset, so a frame is found by arithmetic, without an index. When reading,
 * loadHeader notes how many frames the file size allows, prepareRead fixes the channel ranges, and
 * getFrame copies those ranges into a new frame. When writing, writeHeader comes first and
 * addFrame then appends frames.
 */
#include <algorithm>
#include <cstring>
#include <sys/stat.h>

#include "VSEQFile.h"
#include "VSEQFormat.h"
#include "log.h"

using namespace vseqformat;

V1VSEQFile::V1VSEQFile(const std::string& filename, FileStream file, const uint8_t* header, uint64_t headerLength) :
    VSEQFile(filename, std::move(file), header, headerLength) {
    // Version 1 stores no identifier; the modification time stands in.
    struct stat st;
    if (fstat(fileno(m_file.get()), &st) == 0) {
        m_uniqueId = st.st_mtime;
    }
}

V1VSEQFile::V1VSEQFile(const std::string& filename, FileStream file) : VSEQFile(filename, std::move(file)) {
    seqVersionMajor = 1;
    seqVersionMinor = 0;
}

V1VSEQFile::~V1VSEQFile() = default;

bool V1VSEQFile::loadHeader(const uint8_t* header, uint64_t headerLength) {
    // The test keeps the unsigned subtraction from wrapping to a huge size when the channel data
    // offset lies past the end of the file.
    noteFramesInData(framesIn(m_seqFileSize > seqChanDataOffset ? m_seqFileSize - seqChanDataOffset : 0));
    return parseVariableHeaders(header, headerLength, V1_FIXED_HEADER_SIZE);
}

uint32_t V1VSEQFile::getMaxChannel() const {
    return seqChannelCount;
}

void V1VSEQFile::prepareRead(const std::vector<ChannelRange>& ranges, uint32_t startFrame) {
    m_rangesToRead.clear();
    m_dataBlockSize = clipRangesToChannels(ranges, m_rangesToRead);
    // Set before the call to getFrame below, which would otherwise call back here without end.
    m_prepared = true;
    // Brings the first frame into the page cache.
    if (startFrame < seqNumPeriods) {
        delete getFrame(startFrame);
    }
}

VSEQFile::FrameData* V1VSEQFile::getFrame(uint32_t frame) {
    if (!m_prepared) {
        prepareRead({ { 0, seqChannelCount } }, frame);
    }
    // A frame wholly past the end of the data is not there to read.
    if (frame >= seqNumPeriods || frame >= m_framesInData) {
        return nullptr;
    }
    auto* data = newFrame(frame, m_dataBlockSize, m_rangesToRead);
    // Widened before multiplying: frame 100000 of 50000 channels starts 5000000000 bytes in, more
    // than 32 bits hold.
    uint64_t offset = uint64_t(frame) * seqChannelCount + seqChanDataOffset;
    uint32_t pos = 0;
    // Ranges are packed without gaps: {0,10} and {100,5} fill bytes 0-9 and 10-14 of the frame.
    for (const auto& [start, length] : m_rangesToRead) {
        uint64_t got = readAt(data->data.get() + pos, length, offset + start);
        if (got != length) {
            LogErr(VB_SEQUENCE, "Failed to read channel data for frame %d!   Needed to read %d but read %d\n",
                   (int)frame, (int)length, (int)got);
            // A short frame is handed out with zeros, never stale memory.
            std::memset(data->data.get() + pos + got, 0, length - got);
            data->damaged = true;
        }
        pos += length;
    }
    return data;
}

void V1VSEQFile::writeHeader() {
    // The header length is a 16-bit field: headers that would not fit are
    // dropped rather than writing a file no reader can open.
    auto headerLength = [this]() {
        uint64_t len = V1_FIXED_HEADER_SIZE;
        for (const auto& h : m_variableHeaders) {
            len += 4 + h.data.size();
        }
        return roundTo4(len);
    };
    // Headers are dropped from the back, and the length is worked out again after each one.
    while (!m_variableHeaders.empty() && headerLength() > MAX_HEADER_LENGTH) {
        const auto& h = m_variableHeaders.back();
        LogErr(VB_SEQUENCE, "VariableHeader %c%c does not fit in a version 1 header and is left out\n", h.code[0],
               h.code[1]);
        m_variableHeaders.pop_back();
    }
    uint64_t length = headerLength();
    std::vector<uint8_t> header(length, 0);
    uint8_t* h = header.data();
    putCommonHeader(h, length, 1, V1_FIXED_HEADER_SIZE);
    h[24] = 1;
    h[25] = 2;
    uint64_t pos = V1_FIXED_HEADER_SIZE;
    for (const auto& vh : m_variableHeaders) {
        pos = putVariableHeader(h, pos, vh);
    }
    reserveOutput(length + uint64_t(seqNumPeriods) * seqChannelCount);
    writeFinishedHeader(h, pos, length);
    LogDebug(VB_SEQUENCE, "Setup for writing v1 VSEQ\n");
    dumpInfo(true);
}

// The frame number is not used: bytes go where the stream stands, so frames must arrive in order
// from 0 for getFrame to find them.
void V1VSEQFile::addFrame(uint32_t frame, const uint8_t* data) {
    write(data, seqChannelCount);
}

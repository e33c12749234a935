/*
 * Holds what the version 2 handlers have in common when writing, and the handler for uncompressed
 * frames. Frames pass through forEachStoredPart to the file, and finalize then appends extended
 * header data and fills in its offsets. The uncompressed handler finds frames by arithmetic and
 * reads them directly, with no thread or block index.
 */
#include <cstring>

#include "V2Handlers.h"
#include "VSEQFormat.h"
#include "log.h"

using namespace vseqformat;

// For a file being written this offset is provisional: setHeaderLayout replaces it once the header
// is laid out.
V2Handler::V2Handler(V2VSEQFile* file) : m_file(file), m_seqChanDataOffset(file->seqChanDataOffset) {
}

V2Handler::~V2Handler() = default;

void V2Handler::forEachStoredPart(const uint8_t* data, const std::function<void(const uint8_t*, size_t)>& sink) const {
    if (m_file->m_sparseRanges.empty()) {
        sink(data, m_file->seqChannelCount);
        return;
    }
    for (const auto& [start, length] : m_file->m_sparseRanges) {
        // data is a frame of full channel width, indexed by channel: ranges {10,5} and {100,20}
        // pass on 25 bytes.
        sink(data + start, length);
    }
}

void V2Handler::finalize() {
    // Extended ("ED") header data goes after the channel data; the header
    // entry learns where.
    const auto& headers = m_file->m_variableHeaders;
    std::vector<std::pair<uint64_t, uint64_t>> patches;
    for (size_t i = 0; i < headers.size() && i < m_variableHeaderPatches.size(); i++) {
        // Position 0 marks a header stored in place. Patches match headers by index, so the header
        // list must not change between writeHeader and here.
        if (!m_variableHeaderPatches[i]) {
            continue;
        }
        uint64_t pos = m_file->tell();
        if (!headers[i].data.empty()) {
            m_file->write(headers[i].data.data(), headers[i].data.size());
        }
        patches.emplace_back(m_variableHeaderPatches[i], pos);
    }
    if (patches.empty()) {
        return;
    }
    uint64_t end = m_file->tell();
    // Offsets are patched only after all data is appended, because each patch moves the stream
    // into the header.
    for (const auto& [where, pos] : patches) {
        uint8_t bytes[8];
        put64(bytes, pos);
        m_file->seek(where, SEEK_SET);
        m_file->write(bytes, sizeof(bytes));
    }
    m_file->seek(end, SEEK_SET);
}

// ---------------------------------------------------------------------------

V2NoneCompressionHandler::V2NoneCompressionHandler(V2VSEQFile* file) : V2Handler(file) {
}

VSEQFile::FrameData* V2NoneCompressionHandler::getFrame(uint32_t frame) {
    // A frame wholly past the end of the data is not there to read.
    if (frame >= m_file->m_framesInData) {
        return nullptr;
    }
    uint32_t channels = m_file->seqChannelCount;
    auto* data = m_file->newFrame(frame, m_file->m_dataBlockSize, m_file->m_rangesToRead);
    uint64_t offset = uint64_t(frame) * channels + m_file->seqChanDataOffset;
    auto readPart = [&](uint8_t* dest, uint64_t length, uint64_t at) {
        uint64_t got = m_file->readAt(dest, length, at);
        if (got != length) {
            LogErr(VB_SEQUENCE, "Failed to read channel data!   Needed to read %d but read %d\n", (int)length,
                   (int)got);
            std::memset(dest + got, 0, length - got);
            data->damaged = true;
        }
    };
    if (!m_file->m_sparseRanges.empty()) {
        // Sparse frames are stored as their packed ranges, so a single read fetches the whole
        // frame.
        readPart(data->data.get(), data->size, offset);
    } else {
        uint32_t pos = 0;
        for (const auto& [start, length] : m_file->m_rangesToRead) {
            // A range starting beyond the stored width would pick up bytes of a following frame,
            // so it yields zeros.
            if (start < channels) {
                readPart(data->data.get() + pos, length, offset + start);
            } else {
                std::memset(data->data.get() + pos, 0, length);
            }
            pos += length;
        }
    }
    return data;
}

void V2NoneCompressionHandler::prepareRead(uint32_t frame) {
    if (frame < m_file->seqNumPeriods) {
        // The frame is read only to bring its bytes into the page cache.
        delete getFrame(frame);
    }
}

void V2NoneCompressionHandler::addFrame(uint32_t frame, const uint8_t* data) {
    forEachStoredPart(data, [this](const uint8_t* p, size_t n) { m_file->write(p, n); });
}

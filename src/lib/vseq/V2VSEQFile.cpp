/*
 * Parses and writes version 2 headers and passes frame work to a handler chosen by compression
 * type. Loading turns the header's block sizes into a list of first frames and file offsets closed
 * by an end marker, and creates the handler last because it relies on that list. Reading goes
 * through prepareRead, which fixes the ranges and frame size, then getFrame. Writing must run
 * writeHeader, addFrame, finalize in that order: writeHeader settles the channel count, the block
 * count and the places that finalize fills in later.
 */
#include <algorithm>
#include <cstring>
#include <exception>

#include "V2Handlers.h"
#include "VSEQFile.h"
#include "VSEQFormat.h"
#include "common.h"
#include "log.h"

using namespace vseqformat;

V2VSEQFile::V2VSEQFile(const std::string& filename, FileStream file, const uint8_t* header, uint64_t headerLength) :
    VSEQFile(filename, std::move(file), header, headerLength) {
}

bool V2VSEQFile::loadHeader(const uint8_t* header, uint64_t headerLength) {
    uint8_t typeByte = header[20];
    int type = typeByte & 0x0F;
    if (type > CompressionType::zlib) {
        LogErr(VB_SEQUENCE, "Unknown compression type: %d\n", (int)typeByte);
        type = CompressionType::none;
    }
    m_compressionType = static_cast<CompressionType>(type);
    // The slot count has 12 bits, its high four in the type byte: 0x31 followed by 0x10 means type
    // 1 and 3 * 256 + 16 = 784 slots.
    uint32_t slots = (typeByte >> 4) * 256 + header[21];
    uint32_t rangeCount = header[22];
    uint64_t indexEnd = V2_FIXED_HEADER_SIZE + uint64_t(slots) * INDEX_SLOT_SIZE;
    uint64_t rangesEnd = indexEnd + uint64_t(rangeCount) * SPARSE_RANGE_SIZE;
    // This one check covers the slot and range reads below, which do no bounds checks of their
    // own.
    if (rangesEnd > headerLength) {
        LogErr(VB_SEQUENCE,
               "Error reading VSEQ file (%s) header, channel data offset %d is below the end of its block index and "
               "sparse ranges (%d)\n",
               seqFilename.c_str(), (int)headerLength, (int)rangesEnd);
        return false;
    }

    // The index stores sizes, not positions, so offsets are a running sum: with data at 1000 and
    // sizes 300 and 500, the blocks start at 1000 and 1300.
    uint64_t offset = seqChanDataOffset;
    uint32_t usedSlots = 0;
    if (m_compressionType != CompressionType::none) {
        for (uint32_t s = 0; s < slots; s++) {
            const uint8_t* slot = header + V2_FIXED_HEADER_SIZE + s * INDEX_SLOT_SIZE;
            uint32_t firstFrame = get32(slot);
            uint32_t size = get32(slot + 4);
            // An empty slot was reserved but not used. It is left out of usedSlots, which later
            // tells whether the writer had slots to spare.
            if (size == 0) {
                continue;
            }
            if (!m_frameOffsets.empty() && firstFrame <= m_frameOffsets.back().first) {
                // Blocks are found by binary search on their first frames.
                LogErr(VB_SEQUENCE, "VSEQ file corrupt: block %d starts at frame %u, not after frame %u.\n",
                       (int)m_frameOffsets.size(), firstFrame, m_frameOffsets.back().first);
                return false;
            }
            m_frameOffsets.emplace_back(firstFrame, offset);
            offset += size;
            usedSlots++;
        }
        if (m_frameOffsets.empty()) {
            LogErr(VB_SEQUENCE, "VSEQ file corrupt: did not load any block references from header.\n");
        }
    }
    // Uncompressed files and empty indexes get one entry at the start of the data, so
    // framesTheDataHolds has a last entry to look at.
    if (m_frameOffsets.empty()) {
        m_frameOffsets.emplace_back(0, seqChanDataOffset);
    }
    // Must run before the end marker is added, since framesTheDataHolds takes the last entry for a
    // real block.
    noteFramesInData(framesTheDataHolds(usedSlots < slots));
    // The marker's frame lies two past the count, 102 for 100 frames, and is capped so that the
    // addition cannot wrap.
    uint32_t endFrame = seqNumPeriods > UINT32_MAX - 2 ? UINT32_MAX : seqNumPeriods + 2;
    m_frameOffsets.emplace_back(endFrame, m_seqFileSize);

    for (uint32_t r = 0; r < rangeCount; r++) {
        const uint8_t* p = header + indexEnd + r * SPARSE_RANGE_SIZE;
        m_sparseRanges.emplace_back(get24(p), get24(p + 3));
    }
    uint32_t varOffset = get16(header + 8);
    // A mismatch is only logged; parsing goes on from the end of the ranges, not from the stored
    // offset.
    if (rangesEnd != varOffset) {
        LogErr(VB_SEQUENCE, "Read position (%d) does not match expected header size %d!\n", (int)rangesEnd,
               (int)varOffset);
    }
    m_uniqueId = get64(header + 24);
    if (!parseVariableHeaders(header, headerLength, rangesEnd)) {
        return false;
    }
    // Comes last because the handler's constructor copies the data offset and takes its block
    // count from the finished index.
    createHandler();
    return true;
}

// Gives an upper bound, not an exact count: the frames before the last block plus the most that
// the last block's bytes could decode to.
uint64_t V2VSEQFile::framesTheDataHolds(bool indexHasSpareSlots) const {
    const auto& [lastFirst, lastOffset] = m_frameOffsets.back();
    uint64_t lastBytes = m_seqFileSize > lastOffset ? m_seqFileSize - lastOffset : 0;
    if (m_compressionType == CompressionType::none) {
        return framesIn(lastBytes);
    }
    // The last block cannot decode to more than its compressor's largest
    // ratio allows.
    uint64_t decoded = m_compressionType == CompressionType::zstd ? lastBytes * ZSTD_MAX_RATIO + ZSTD_MAX_BLOCK
                                                                  : lastBytes * DEFLATE_MAX_RATIO + 1024;
    uint64_t lastFrames = framesIn(decoded);
    // Blocks after the first hold the same number of frames; only a writer
    // that ran out of index slots lets the last one take all the rest.
    if (indexHasSpareSlots && m_frameOffsets.size() >= 3) {
        uint64_t span = 0;
        for (size_t b = 1; b + 1 < m_frameOffsets.size(); b++) {
            span = std::max<uint64_t>(span, m_frameOffsets[b + 1].first - m_frameOffsets[b].first);
        }
        lastFrames = std::min(lastFrames, span);
    }
    return lastFirst + lastFrames;
}

bool V2VSEQFile::loadEffectHeader(const uint8_t* header) {
    seqVersionMajor = 2;
    seqVersionMinor = 0;
    seqChanDataOffset = ESEQ_HEADER_SIZE;
    seqStepTime = 50;
    m_uniqueId = 0;
    uint32_t bytesPerFrame = get32(header + 8);
    // Also keeps the division below from dividing by zero.
    if (bytesPerFrame == 0 || bytesPerFrame > MAX_CHANNEL_COUNT) {
        LogErr(VB_SEQUENCE, "Error reading effect file (%s), %u bytes per frame\n", seqFilename.c_str(), bytesPerFrame);
        return false;
    }
    seqChannelCount = bytesPerFrame;
    // The frame count comes from the file size, and a partial frame at the end is dropped: 1050
    // data bytes at 100 a frame make 10 frames.
    uint64_t frames = (m_seqFileSize - ESEQ_HEADER_SIZE) / bytesPerFrame;
    seqNumPeriods = static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX));
    m_framesInData = seqNumPeriods;
    // The stored channel number counts from 1 while ranges count from 0; a stored 0 is taken as
    // the first channel.
    uint32_t firstChannel = get32(header + 12);
    m_sparseRanges.emplace_back(firstChannel ? firstChannel - 1 : 0, get32(header + 16));
    m_frameOffsets.emplace_back(0, seqChanDataOffset);
    m_frameOffsets.emplace_back(seqNumPeriods > UINT32_MAX - 2 ? UINT32_MAX : seqNumPeriods + 2, m_seqFileSize);
    createHandler();
    return true;
}

V2VSEQFile::V2VSEQFile(const std::string& filename, FileStream file, CompressionType type, int level) :
    VSEQFile(filename, std::move(file)),
    m_compressionType(type),
    m_compressionLevel(level) {
    seqVersionMajor = 2;
    seqVersionMinor = 0;
    // The block index is still empty here, so a compressing handler works out its block count
    // later, when the header is sized.
    createHandler();
}

V2VSEQFile::~V2VSEQFile() {
    // The handler's reader thread must stop before the stream closes.
    m_handler.reset();
}

void V2VSEQFile::createHandler() {
    switch (m_compressionType) {
    case CompressionType::zstd:
        m_handler = std::make_unique<V2ZSTDCompressionHandler>(this);
        break;
    case CompressionType::zlib:
        m_handler = std::make_unique<V2ZLIBCompressionHandler>(this);
        break;
    case CompressionType::none:
        m_handler = std::make_unique<V2NoneCompressionHandler>(this);
        break;
    default:
        LogDebug(VB_SEQUENCE, "Creating a default none compression handler. %d", (int)m_compressionType);
        // The type is changed along with the handler, so that a header written later matches how
        // the frames are stored.
        m_compressionType = CompressionType::none;
        m_handler = std::make_unique<V2NoneCompressionHandler>(this);
        break;
    }
}

uint32_t V2VSEQFile::getMaxChannel() const {
    // In a sparse file seqChannelCount is the number of bytes stored per frame, which can be far
    // below the highest channel: a single range {1000,50} stores 50 bytes but reaches channel
    // 1050.
    uint64_t max = seqChannelCount;
    for (const auto& [start, length] : m_sparseRanges) {
        max = std::max<uint64_t>(max, uint64_t(start) + length);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(max, UINT32_MAX));
}

void V2VSEQFile::prepareRead(const std::vector<ChannelRange>& ranges, uint32_t startFrame) {
    m_rangesToRead.clear();
    m_dataBlockSize = 0;
    if (m_sparseRanges.empty()) {
        m_dataBlockSize = clipRangesToChannels(ranges, m_rangesToRead);
        // When no requested range falls inside the file, the whole width is read instead of
        // handing out empty frames.
        if (m_rangesToRead.empty()) {
            m_rangesToRead.emplace_back(0, getMaxChannel());
            m_dataBlockSize = getMaxChannel();
        }
    } else {
        // The requested ranges are ignored for a sparse file: its frames come out whole, as the
        // packed ranges that were stored.
        m_rangesToRead = m_sparseRanges;
        m_dataBlockSize = seqChannelCount;
    }
    m_prepared = true;
    if (m_handler) {
        // Called after the ranges and frame size are set, because a handler may read a frame with
        // them at once.
        m_handler->prepareRead(startFrame);
    }
}

VSEQFile::FrameData* V2VSEQFile::getFrame(uint32_t frame) {
    if (!m_prepared) {
        prepareRead({ { 0, getMaxChannel() } }, frame);
    }
    if (frame >= seqNumPeriods || !m_handler) {
        return nullptr;
    }
    // An exception from the handler becomes a null frame, so callers see it just like a frame that
    // is not there.
    try {
        return m_handler->getFrame(frame);
    } catch (const std::exception& e) {
        LogErr(VB_SEQUENCE, "Error getting frame from handler %s.\n", m_handler->GetType().c_str());
    } catch (...) {
        LogErr(VB_SEQUENCE, "Error getting frame from handler %s.\n", m_handler->GetType().c_str());
    }
    return nullptr;
}

void V2VSEQFile::enableMinorVersionFeatures(uint8_t minorVersion) {
    seqVersionMinor = minorVersion;
    // Raises the slot limit from 255 to 4095. It has to be set before writeHeader, because the
    // handler keeps the first block count it works out.
    m_allowExtendedBlocks = minorVersion != 0;
}

// Must count exactly what writeHeader lays out, before rounding. With allLongAsExtended only
// entries longer than an "ED" entry are moved, as moving shorter ones would save nothing.
uint64_t V2VSEQFile::computeHeaderLength(bool allLongAsExtended) const {
    uint64_t len = V2_FIXED_HEADER_SIZE;
    len += uint64_t(m_handler ? m_handler->computeMaxBlocks(m_allowExtendedBlocks ? 4095 : 255) : 0) * INDEX_SLOT_SIZE;
    len += m_sparseRanges.size() * SPARSE_RANGE_SIZE;
    for (const auto& h : m_variableHeaders) {
        uint64_t plain = 4 + h.data.size();
        if (h.extendedData || (allLongAsExtended && plain > ED_ENTRY_SIZE)) {
            len += ED_ENTRY_SIZE;
        } else {
            len += plain;
        }
    }
    return len;
}

void V2VSEQFile::writeHeader() {
    // Sparse ranges are cut to the channels the file claims.
    std::vector<ChannelRange> kept;
    uint64_t sparseTotal = 0;
    for (auto [start, length] : m_sparseRanges) {
        if (start >= seqChannelCount) {
            continue;
        }
        // With 100 channels, a range {90,20} is cut to {90,10}. The sum is taken in 64 bits so
        // that a large start cannot wrap past the test.
        if (uint64_t(start) + length > seqChannelCount) {
            length = seqChannelCount - start;
        }
        // The header stores the number of ranges in one byte.
        if (kept.size() == 255) {
            LogErr(VB_SEQUENCE, "More than 255 sparse ranges, range %u+%u is left out\n", start, length);
            continue;
        }
        kept.emplace_back(start, length);
        sparseTotal += length;
    }
    m_sparseRanges = kept;
    if (!m_sparseRanges.empty()) {
        // From here on the channel count means stored bytes per frame: ranges of 10 and 40
        // channels make it 50. This must come before computeMaxBlocks, which sizes blocks by it.
        seqChannelCount = static_cast<uint32_t>(sparseTotal);
    }

    uint32_t slots = 0;
    if (m_compressionType != CompressionType::none) {
        slots = m_handler->computeMaxBlocks(m_allowExtendedBlocks ? 4095 : 255);
    }
    uint32_t varOffset = V2_FIXED_HEADER_SIZE + slots * INDEX_SLOT_SIZE + m_sparseRanges.size() * SPARSE_RANGE_SIZE;

    bool allLong = false;
    uint64_t length = computeHeaderLength(false);
    // From minor version 2 on, the "ED" form is chosen without a warning once the length reaches
    // the limit; lower versions come to it through the next test.
    if (seqVersionMinor >= 2 && length >= MAX_HEADER_LENGTH) {
        allLong = true;
        length = computeHeaderLength(true);
    }
    if (roundTo4(length) > MAX_HEADER_LENGTH && !allLong) {
        // The offsets are 16-bit: long headers move to the "ED" form rather
        // than writing a header that wraps around.
        LogWarn(VB_SEQUENCE, "Variable headers do not fit in the header, writing the long ones as extended data\n");
        allLong = true;
        length = computeHeaderLength(true);
    }
    // If the "ED" form is still too long, headers are dropped from the back until the rest fits or
    // none is left.
    while (roundTo4(length) > MAX_HEADER_LENGTH && !m_variableHeaders.empty()) {
        const auto& h = m_variableHeaders.back();
        LogErr(VB_SEQUENCE, "VariableHeader %c%c does not fit in the header and is left out\n", h.code[0], h.code[1]);
        m_variableHeaders.pop_back();
        length = computeHeaderLength(allLong);
    }
    length = roundTo4(length);

    m_writeExtended.clear();
    for (const auto& h : m_variableHeaders) {
        // The same test as in computeHeaderLength; if the two differed, the entries would not fill
        // the length computed for them.
        m_writeExtended.push_back(h.extendedData || (allLong && 4 + h.data.size() > ED_ENTRY_SIZE));
    }

    // An identifier that is already set is kept; 0 counts as none.
    if (m_uniqueId == 0) {
        m_uniqueId = GetTime();
    }

    // Zeros matter here: unused index slots must read as size 0, and the slots in use stay empty
    // until the handler's finalize fills them.
    std::vector<uint8_t> header(length, 0);
    uint8_t* h = header.data();
    putCommonHeader(h, length, 2, varOffset);
    // The reverse of the split in loadHeader: 784 slots is 0x310, so 3 goes into the high half of
    // this byte and 0x10 into the next.
    h[20] = (m_compressionType & 0x0F) | (((slots >> 8) & 0x0F) << 4);
    h[21] = slots & 0xFF;
    h[22] = m_sparseRanges.size();
    h[23] = 0;
    put64(h + 24, m_uniqueId);
    uint64_t pos = V2_FIXED_HEADER_SIZE + slots * INDEX_SLOT_SIZE;
    for (const auto& [start, len] : m_sparseRanges) {
        put24(h + pos, start);
        put24(h + pos + 3, len);
        pos += SPARSE_RANGE_SIZE;
    }
    std::vector<uint64_t> patches(m_variableHeaders.size(), 0);
    for (size_t i = 0; i < m_variableHeaders.size(); i++) {
        const auto& vh = m_variableHeaders[i];
        if (m_writeExtended[i]) {
            // An "ED" entry holds its length, the letters ED, the real code, an 8-byte offset and
            // a 4-byte data size. The offset at pos + 6 stays zero until the handler's finalize
            // knows where the data went.
            put16(h + pos, ED_ENTRY_SIZE);
            h[pos + 2] = 'E';
            h[pos + 3] = 'D';
            h[pos + 4] = vh.code[0];
            h[pos + 5] = vh.code[1];
            put32(h + pos + 14, vh.data.size());
            patches[i] = pos + 6;
            pos += ED_ENTRY_SIZE;
        } else {
            pos = putVariableHeader(h, pos, vh);
        }
    }
    // Only without compression is the final size known beforehand: header, frames and extended
    // data.
    if (m_compressionType == CompressionType::none) {
        uint64_t extended = 0;
        for (size_t i = 0; i < m_variableHeaders.size(); i++) {
            extended += m_writeExtended[i] ? m_variableHeaders[i].data.size() : 0;
        }
        reserveOutput(length + uint64_t(seqNumPeriods) * seqChannelCount + extended);
    }
    writeFinishedHeader(h, pos, length);
    // Channel data begins at the rounded length, not at pos. The handler needs this and the patch
    // places before it finalizes.
    m_handler->setHeaderLayout(length, std::move(patches));
    LogDebug(VB_SEQUENCE, "Setup for writing v2 VSEQ\n");
    dumpInfo(true);
}

void V2VSEQFile::addFrame(uint32_t frame, const uint8_t* data) {
    m_handler->addFrame(frame, data);
}

void V2VSEQFile::finalize() {
    // The handler goes first because it still has output to write, such as the last block, the
    // index and extended data.
    m_handler->finalize();
    VSEQFile::finalize();
}

void V2VSEQFile::dumpInfo(bool indent) {
    VSEQFile::dumpInfo(indent);
    if (!WillLog(LOG_DEBUG, VB_SEQUENCE)) {
        return;
    }
    const char* ind = indent ? "    " : "";
    LogDebug(VB_SEQUENCE, "%sSequence File Information\n", ind);
    LogDebug(VB_SEQUENCE, "%scompressionType       : %d\n", ind, (int)m_compressionType);
    // The 255 has no effect once the count is fixed by a loaded index or by writeHeader.
    LogDebug(VB_SEQUENCE, "%snumBlocks             : %d\n", ind, m_handler ? (int)m_handler->computeMaxBlocks(255) : 0);
    LogDebug(VB_SEQUENCE, "%snumRanges             : %d\n", ind, (int)m_sparseRanges.size());
}

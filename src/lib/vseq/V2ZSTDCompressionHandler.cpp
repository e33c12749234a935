#include <algorithm>
#include <cstring>
#include <new>

#include "V2Handlers.h"
#include "log.h"

static constexpr size_t ZSTD_OUTPUT_BUFFER_SIZE = 1024 * 1024;
static constexpr size_t OUTPUT_FLUSH_THRESHOLD = 921600;
static constexpr size_t GROW_STEP = 4 * 1024 * 1024;
// Largest decoded block given its whole room up front.
static constexpr size_t STABLE_BLOCK_LIMIT = 64 * 1024 * 1024;
// Compressed bytes handed to zstd per step when decoding in place.
static constexpr size_t INPUT_STEP = 128 * 1024;

V2ZSTDCompressionHandler::V2ZSTDCompressionHandler(V2VSEQFile* file) : V2CompressedHandler(file) {
    LogDebug(VB_SEQUENCE, "  Prepared to read/write a ZSTD compress vseq file.\n");
}

V2ZSTDCompressionHandler::~V2ZSTDCompressionHandler() = default;

// ---------------------------------------------------------------------------
// Reading

void V2ZSTDCompressionHandler::startDecoding() {
    m_inPos = 0;
    m_decodedPos = 0;
    m_framesDecoded = 0;
    const size_t blockBytes = size_t(m_curBlockFrames) * m_file->seqChannelCount;
    // A block of plausible size gets its whole room at once (reused from the
    // previous block, never zero-filled) and zstd decodes into it directly.
    // A larger claim decodes through zstd's window into room that grows with
    // what really decodes, so a hostile header costs nothing up front.
    m_stable = blockBytes > 0 && blockBytes <= STABLE_BLOCK_LIMIT;
    if (m_stable) {
        try {
            m_decoded.reserve(blockBytes, 0, blockBytes);
        } catch (const std::bad_alloc&) {
            m_stable = false;
        }
    }
    m_decodeFailed = !m_decompressor.begin(m_stable);
}

bool V2ZSTDCompressionHandler::decodeStable(size_t target) {
    const size_t blockBytes = size_t(m_curBlockFrames) * m_file->seqChannelCount;
    const size_t total = m_curBlockData->size;
    // Output start and size stay the same for the whole block, as zstd
    // requires; the input is handed over in steps so that reaching a frame
    // decodes little more than that frame.
    ZSTD_outBuffer out = { m_decoded.data(), blockBytes, m_decodedPos };
    ZSTD_inBuffer in = { m_curBlockData->data.get(), std::min(total, m_inPos + INPUT_STEP), m_inPos };
    while (out.pos < target) {
        if (in.pos == in.size) {
            if (in.size == total) {
                break;
            }
            in.size = std::min(total, in.size + INPUT_STEP);
        }
        size_t inBefore = in.pos;
        size_t outBefore = out.pos;
        size_t rc = ZSTD_decompressStream(m_decompressor.get(), &out, &in);
        if (ZSTD_isError(rc) || (rc == 0 && out.pos < target) || (in.pos == inBefore && out.pos == outBefore)) {
            break;
        }
    }
    m_inPos = in.pos;
    m_decodedPos = out.pos;
    return out.pos >= target;
}

bool V2ZSTDCompressionHandler::decodeBuffered(size_t target) {
    const size_t blockBytes = size_t(m_curBlockFrames) * m_file->seqChannelCount;
    ZSTD_inBuffer in = { m_curBlockData->data.get(), m_curBlockData->size, m_inPos };
    size_t pos = m_decodedPos;
    while (pos < target) {
        // Room grows with what really decodes, so a header that claims a
        // huge block costs nothing until its data is there.
        size_t want = std::min(target, pos + GROW_STEP);
        try {
            m_decoded.reserve(want, pos, std::max(blockBytes, want));
        } catch (const std::bad_alloc&) {
            LogErr(VB_SEQUENCE, "Could not allocate %llu bytes for block %d\n", (unsigned long long)want, m_curBlock);
            return false;
        }
        ZSTD_outBuffer out = { m_decoded.data(), std::min(target, m_decoded.capacity()), pos };
        size_t inBefore = in.pos;
        size_t rc = ZSTD_decompressStream(m_decompressor.get(), &out, &in);
        if (ZSTD_isError(rc)) {
            LogErr(VB_SEQUENCE, "Error decompressing block %d of %s: %s\n", m_curBlock, m_file->seqFilename.c_str(),
                   ZSTD_getErrorName(rc));
            return false;
        }
        if (in.pos == inBefore && out.pos == pos) {
            // Truncated block: no more input and nothing left to flush.
            LogErr(VB_SEQUENCE, "Block %d of %s ends after %llu of %llu bytes\n", m_curBlock,
                   m_file->seqFilename.c_str(), (unsigned long long)out.pos, (unsigned long long)blockBytes);
            return false;
        }
        pos = out.pos;
    }
    m_inPos = in.pos;
    m_decodedPos = pos;
    return true;
}

bool V2ZSTDCompressionHandler::decodeTo(uint32_t i) {
    if (i < m_framesDecoded) {
        return true;
    }
    if (m_decodeFailed || !m_curBlockData) {
        return false;
    }
    const size_t channels = m_file->seqChannelCount;
    const size_t target = (size_t(i) + 1) * channels;
    if (m_stable && !decodeStable(target)) {
        // The direct path stops at anything unusual (damage, a block that
        // holds more than its frames); decoding the block again the
        // careful way gives the frames that are really there and the
        // reason for the rest.
        m_stable = false;
        m_inPos = 0;
        m_decodedPos = 0;
        if (!m_decompressor.begin(false)) {
            m_decodeFailed = true;
            return false;
        }
    }
    if (!m_stable && !decodeBuffered(target)) {
        m_decodeFailed = true;
        return false;
    }
    // The direct path may run a little past the frame asked for.
    m_framesDecoded = channels ? static_cast<uint32_t>(std::min<size_t>(m_decodedPos / channels, m_curBlockFrames))
                               : m_curBlockFrames;
    return i < m_framesDecoded || channels == 0;
}

VSEQFile::FrameData* V2ZSTDCompressionHandler::getFrame(uint32_t frame) {
    if (!inCurrentBlock(frame)) {
        int block = findBlock(frame);
        if (block < 0) {
            return nullptr;
        }
        if (!enterBlock(block)) {
            return nullptr;
        }
        startDecoding();
    }
    if (m_curBlockDamaged) {
        return nullptr;
    }
    uint32_t i = frame - m_curBlockFirstFrame;
    if (!decodeTo(i)) {
        return nullptr;
    }

    return frameFromDecoded(frame, m_decoded.data() + size_t(i) * m_file->seqChannelCount);
}

// ---------------------------------------------------------------------------
// Writing

void V2ZSTDCompressionHandler::writeOutput() {
    if (m_outPos) {
        m_file->write(m_outBuffer.get(), m_outPos);
        m_outPos = 0;
    }
}

void V2ZSTDCompressionHandler::startBlock(uint32_t frame) {
    if (!m_outBuffer) {
        m_outBuffer.reset(new uint8_t[ZSTD_OUTPUT_BUFFER_SIZE]);
        m_outSize = ZSTD_OUTPUT_BUFFER_SIZE;
        m_outPos = 0;
    }
    int level = m_file->m_compressionLevel;
    if (level == -99 || level < -25 || level > 25) {
        level = 2;
    }
    unsigned version = ZSTD_versionNumber();
    // The first block is what playback needs at once: make it cheap to decode.
    if (frame == 0 && version >= 10306) {
        level = -10;
    }
    if (version < 10306 && level < 0) {
        level = 0;
    }
    if (!m_compressor.begin(level)) {
        LogErr(VB_SEQUENCE, "Could not start a zstd stream at level %d\n", level);
    }
}

void V2ZSTDCompressionHandler::addFrame(uint32_t frame, const uint8_t* data) {
    startBlockIfNeeded(frame);
    forEachStoredPart(data, [this](const uint8_t* p, size_t n) {
        ZSTD_inBuffer in = { p, n, 0 };
        while (in.pos < in.size) {
            ZSTD_outBuffer out = { m_outBuffer.get(), m_outSize, m_outPos };
            size_t rc = ZSTD_compressStream2(m_compressor.get(), &out, &in, ZSTD_e_continue);
            m_outPos = out.pos;
            if (ZSTD_isError(rc)) {
                LogErr(VB_SEQUENCE, "Error compressing frame: %s\n", ZSTD_getErrorName(rc));
                return;
            }
            if (in.pos < in.size) {
                writeOutput();
            }
        }
    });
    if (m_outPos > OUTPUT_FLUSH_THRESHOLD) {
        writeOutput();
    }
    closeBlockIfFull();
}

void V2ZSTDCompressionHandler::closeBlock() {
    ZSTD_inBuffer in = { nullptr, 0, 0 };
    for (;;) {
        ZSTD_outBuffer out = { m_outBuffer.get(), m_outSize, m_outPos };
        size_t remaining = ZSTD_compressStream2(m_compressor.get(), &out, &in, ZSTD_e_end);
        m_outPos = out.pos;
        if (ZSTD_isError(remaining)) {
            LogErr(VB_SEQUENCE, "Error ending zstd block: %s\n", ZSTD_getErrorName(remaining));
            break;
        }
        if (remaining == 0) {
            break;
        }
        writeOutput();
    }
    writeOutput();
}

void V2ZSTDCompressionHandler::finalize() {
    uint32_t frames = m_curFrameInBlock;
    if (finishOpenBlock()) {
        LogDebug(VB_SEQUENCE, "  Finalized last block of data.  Frames in block: %d.\n", (int)frames);
    }
    V2CompressedHandler::finalize();
}

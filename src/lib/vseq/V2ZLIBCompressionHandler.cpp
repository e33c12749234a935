#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "FrameBufferPool.h"
#include "V2Handlers.h"
#include "VSEQFormat.h"
#include "log.h"

using namespace vseqformat;

static constexpr size_t ZLIB_OUTPUT_BUFFER_SIZE = 1024 * 1024;
static constexpr size_t ZLIB_OUTPUT_MIN_FREE = 0x1F000;
// Spare frame buffers kept beyond one block's frames: the frames the
// output lets go of while a block is read.
static constexpr size_t FRAMES_BEYOND_A_BLOCK = 8;

V2ZLIBCompressionHandler::V2ZLIBCompressionHandler(V2VSEQFile* file) : V2CompressedHandler(file) {
}

V2ZLIBCompressionHandler::~V2ZLIBCompressionHandler() = default;

// ---------------------------------------------------------------------------
// Reading

namespace {

// A piece of memory a block inflates into.
struct InflateTarget {
    uint8_t* data;
    uint64_t size;
};

// Adler-32 as zlib computes it, in a form the compiler turns into vector
// code (zlib's own is byte by byte, and on a block of a large show it cost
// more than the inflating). Each run of up to RUN bytes is summed in 16
// lanes: S[j] sums the bytes at offsets j, j + 16, ...; W[j] sums, over
// the rows, the S[j] of the rows before, which weighs every byte by the
// rows after it. The rows are summed BLOCK at a time in 16-bit lanes
// first, half the registers of 32-bit ones to widen each row into and add
// it to, and each block is then folded into the 32-bit sums.
uint32_t adler32Lanes(uint32_t adler, const uint8_t* p, size_t n) {
    constexpr uint32_t BASE = 65521;
    constexpr size_t LANES = 16;
    // Rows of a run: the lanes' sums stay far below 2^32 (W grows as
    // rows^2 / 2 * 255).
    constexpr size_t RUN = 256 * LANES;
    // Rows of a block: its 16-bit sums stay below 2^16 (s reaches
    // 255 * 16, w 255 * 16 * 15 / 2).
    constexpr size_t BLOCK = 16;
    uint64_t a = adler & 0xFFFF;
    uint64_t b = adler >> 16;
    while (n >= LANES) {
        const size_t rows = std::min(n, RUN) / LANES;
        // Vector types of the compiler: SSE or NEON registers, whatever the
        // machine has.
        typedef uint8_t Bytes __attribute__((vector_size(LANES)));
        typedef uint16_t Halves __attribute__((vector_size(LANES * 2)));
        typedef uint32_t Sums __attribute__((vector_size(LANES * 4)));
        Sums vS = {};
        Sums vW = {};
        for (size_t r = 0; r < rows;) {
            const size_t k = std::min(BLOCK, rows - r);
            Halves s = {};
            Halves w = {};
            for (size_t i = 0; i < k; i++, p += LANES) {
                Bytes row;
                std::memcpy(&row, p, LANES);
                w += s;
                s += __builtin_convertvector(row, Halves);
            }
            // The block's rows come after all of vS, k rows each; w holds
            // their weights among themselves.
            vW += (k == BLOCK ? vS << 4 : vS * static_cast<uint32_t>(k)) + __builtin_convertvector(w, Sums);
            vS += __builtin_convertvector(s, Sums);
            r += k;
        }
        uint32_t S[LANES];
        uint32_t W[LANES];
        std::memcpy(S, &vS, sizeof(S));
        std::memcpy(W, &vW, sizeof(W));
        // Over the run's L = 16 * rows bytes x_i: a grows by the sum of x_i
        // and b by L * a + the sum of (L - i) * x_i.
        const uint64_t len = rows * LANES;
        uint64_t sum = 0;
        uint64_t weighted = 0; // sum of (L - i) * x_i
        for (size_t j = 0; j < LANES; j++) {
            sum += S[j];
            // A byte in row r, lane j is at i = 16 r + j; the rows after it
            // number rows - 1 - r, which W counts.
            weighted += (uint64_t)LANES * W[j] + (uint64_t)(LANES - j) * S[j];
        }
        b = (b + len * a + weighted) % BASE;
        a = (a + sum) % BASE;
        n -= len;
    }
    for (; n; n--) {
        a += *p++;
        b += a;
    }
    return (uint32_t)((b % BASE) << 16 | (a % BASE));
}

} // namespace

// Inflates a block into out, pieces filled in order (one buffer for the
// whole block, or one frame buffer for each frame); produced counts the
// bytes written over all pieces.
static bool inflateBlock(const uint8_t* in, uint64_t inSize, const std::vector<InflateTarget>& out, uint64_t& produced,
                         const char** error) {
    ZlibInflater inflater;
    produced = 0;
    if (!inflater.ok()) {
        *error = "inflateInit failed";
        return false;
    }
    z_stream& zs = inflater.stream();
    // The stream's check value is compared here, with the faster sum.
    inflateValidate(&zs, 0);
    uint64_t outSize = 0;
    for (const auto& piece : out) {
        outSize += piece.size;
    }
    uint64_t inLeft = inSize;
    size_t piece = 0;
    uint64_t pieceGiven = 0; // bytes of out[piece] handed to zlib so far
    zs.next_in = const_cast<uint8_t*>(in);
    for (;;) {
        // zlib counts in 32-bit units; feed larger blocks in pieces.
        if (zs.avail_in == 0) {
            zs.avail_in = static_cast<uInt>(std::min<uint64_t>(inLeft, UINT_MAX));
            inLeft -= zs.avail_in;
        }
        if (zs.avail_out == 0) {
            while (piece < out.size() && pieceGiven == out[piece].size) {
                piece++;
                pieceGiven = 0;
            }
            if (piece < out.size()) {
                zs.next_out = out[piece].data + pieceGiven;
                zs.avail_out = static_cast<uInt>(std::min<uint64_t>(out[piece].size - pieceGiven, UINT_MAX));
                pieceGiven += zs.avail_out;
            }
        }
        uInt inBefore = zs.avail_in;
        uInt outBefore = zs.avail_out;
        int rc = inflate(&zs, Z_SYNC_FLUSH);
        produced = zs.total_out;
        if (rc == Z_STREAM_END) {
            // The stream's last four bytes, just read, hold the Adler-32 of
            // everything it inflated, most significant byte first.
            const uint8_t* check = zs.next_in - 4;
            const uint32_t stored =
                (uint32_t)check[0] << 24 | (uint32_t)check[1] << 16 | (uint32_t)check[2] << 8 | check[3];
            uint32_t sum = 1;
            uint64_t left = produced;
            for (size_t p = 0; p < out.size() && left; p++) {
                const uint64_t n = std::min(left, out[p].size);
                sum = adler32Lanes(sum, out[p].data, n);
                left -= n;
            }
            if (sum != stored) {
                *error = "incorrect data check";
                return false;
            }
            return true;
        }
        if (produced == outSize) {
            return true; // every frame is there; trailing bytes are ignored
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            *error = zs.msg ? zs.msg : "corrupt data";
            return false;
        }
        if (zs.avail_in == inBefore && zs.avail_out == outBefore && inLeft == 0) {
            // What inflated so far is sound: only the rest is missing.
            *error = "truncated data";
            return true;
        }
    }
}

bool V2ZLIBCompressionHandler::inflatesIntoFrames() const {
    const uint32_t channels = m_file->seqChannelCount;
    if (channels == 0 || m_file->m_dataBlockSize != channels) {
        return false;
    }
    // A sparse file's frames keep the stored layout; otherwise the frame
    // must be the file's whole width.
    if (!m_file->m_sparseRanges.empty()) {
        return true;
    }
    const auto& ranges = m_file->m_rangesToRead;
    return ranges.size() == 1 && ranges[0].first == 0 && ranges[0].second == channels;
}

bool V2ZLIBCompressionHandler::inflateCurrentBlock() {
    const uint64_t channels = m_file->seqChannelCount;
    const int block = m_curBlock;
    const uint64_t claimed = uint64_t(m_curBlockFrames) * channels;
    // No block inflates to more than its bytes allow: a block the file's end
    // cuts short gets room only for the frames that can be in it, and hands
    // those out.
    const uint64_t most = m_curBlockData->size * DEFLATE_MAX_RATIO + 1024;
    const uint32_t frames =
        claimed > most ? static_cast<uint32_t>(most / channels) : m_curBlockFrames; // channels > 0 when claimed > most
    const uint64_t expected = uint64_t(frames) * channels;
    // Frames that are read whole go straight into their own buffers, which
    // the reader hands on as they are: no copy out of a decoded block.
    m_intoFrames = inflatesIntoFrames();
    std::vector<InflateTarget> out;
    try {
        if (m_intoFrames) {
            m_file->m_framePool->keepUpTo(frames + FRAMES_BEYOND_A_BLOCK);
            m_blockFrames.reserve(frames);
            out.reserve(frames);
            for (uint32_t k = 0; k < frames; k++) {
                m_blockFrames.emplace_back(
                    m_file->newFrame(m_curBlockFirstFrame + k, m_file->m_dataBlockSize, m_file->m_rangesToRead));
                out.push_back({ m_blockFrames.back()->data.get(), channels });
            }
        } else {
            m_decoded.reserve(expected, 0, expected);
            out.push_back({ m_decoded.data(), expected });
        }
    } catch (const std::bad_alloc&) {
        m_blockFrames.clear();
        LogErr(VB_SEQUENCE, "Could not allocate %llu bytes for block %d\n", (unsigned long long)expected, block);
        return false;
    }
    uint64_t produced = 0;
    const char* error = "";
    bool ok = inflateBlock(m_curBlockData->data.get(), m_curBlockData->size, out, produced, &error);
    if (!ok || produced != claimed) {
        LogErr(VB_SEQUENCE, "Block %d of %s inflated to %llu of %llu bytes: %s\n", block, m_file->seqFilename.c_str(),
               (unsigned long long)produced, (unsigned long long)claimed,
               !ok      ? error
               : *error ? error
                        : "stream ended early");
    }
    if (!ok) {
        m_blockFrames.clear();
        return false;
    }
    // A block that ends early still hands out its whole frames.
    m_inflatedFrames = channels ? static_cast<uint32_t>(produced / channels) : m_curBlockFrames;
    if (m_intoFrames && m_blockFrames.size() > m_inflatedFrames) {
        m_blockFrames.resize(m_inflatedFrames);
    }
    return true;
}

VSEQFile::FrameData* V2ZLIBCompressionHandler::getFrame(uint32_t frame) {
    const uint64_t channels = m_file->seqChannelCount;
    // A frame of the current block that was handed on already (a seek back
    // inside the block): the block inflates again to give it anew.
    const bool handedOn = inCurrentBlock(frame) && m_blockInflated && m_intoFrames &&
                          frame - m_curBlockFirstFrame < m_blockFrames.size() &&
                          !m_blockFrames[frame - m_curBlockFirstFrame];
    if (!inCurrentBlock(frame) || handedOn) {
        int block = findBlock(frame);
        if (block < 0) {
            return nullptr;
        }
        m_blockInflated = false;
        // Frames of the block left never asked for give their buffers back
        // before the next block takes its own.
        m_blockFrames.clear();
        if (!enterBlock(block)) {
            return nullptr;
        }
        if (!inflateCurrentBlock()) {
            m_curBlockDamaged = true;
            m_curBlockData.reset();
            return nullptr;
        }
        m_blockInflated = true;
        // The compressed bytes are no longer needed.
        m_curBlockData.reset();
    }
    if (m_curBlockDamaged || !m_blockInflated) {
        return nullptr;
    }

    uint32_t i = frame - m_curBlockFirstFrame;
    if (i >= m_inflatedFrames) {
        return nullptr;
    }
    if (m_intoFrames) {
        return m_blockFrames[i].release();
    }
    return frameFromDecoded(frame, m_decoded.data() + i * channels);
}

// ---------------------------------------------------------------------------
// Writing

void V2ZLIBCompressionHandler::writeUsed() {
    if (m_outUsed) {
        m_file->write(m_outBuffer.get(), m_outUsed);
        m_outUsed = 0;
    }
}

void V2ZLIBCompressionHandler::startBlock(uint32_t frame) {
    if (!m_outBuffer) {
        m_outBuffer.reset(new uint8_t[ZLIB_OUTPUT_BUFFER_SIZE]);
        m_outUsed = 0;
    }
    int level = m_file->m_compressionLevel;
    if (level < 0 || level > 9) {
        level = 3;
    }
    m_deflater = std::make_unique<ZlibDeflater>(level);
    if (!m_deflater->ok()) {
        LogErr(VB_SEQUENCE, "Could not start a zlib stream at level %d\n", level);
    }
}

void V2ZLIBCompressionHandler::deflateAll(const uint8_t* data, size_t length) {
    if (!m_deflater || !m_deflater->ok()) {
        return;
    }
    z_stream& zs = m_deflater->stream();
    zs.next_in = const_cast<uint8_t*>(data);
    zs.avail_in = static_cast<uInt>(length);
    while (zs.avail_in) {
        zs.next_out = m_outBuffer.get() + m_outUsed;
        zs.avail_out = static_cast<uInt>(ZLIB_OUTPUT_BUFFER_SIZE - m_outUsed);
        int rc = deflate(&zs, Z_NO_FLUSH);
        m_outUsed = ZLIB_OUTPUT_BUFFER_SIZE - zs.avail_out;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            LogErr(VB_SEQUENCE, "Error compressing frame: %d\n", rc);
            return;
        }
        if (m_outUsed == ZLIB_OUTPUT_BUFFER_SIZE) {
            writeUsed();
        }
    }
}

void V2ZLIBCompressionHandler::addFrame(uint32_t frame, const uint8_t* data) {
    startBlockIfNeeded(frame);
    forEachStoredPart(data, [this](const uint8_t* p, size_t n) { deflateAll(p, n); });
    if (ZLIB_OUTPUT_BUFFER_SIZE - m_outUsed < ZLIB_OUTPUT_MIN_FREE) {
        writeUsed();
    }
    closeBlockIfFull();
}

void V2ZLIBCompressionHandler::closeBlock() {
    if (m_deflater && m_deflater->ok()) {
        z_stream& zs = m_deflater->stream();
        zs.next_in = nullptr;
        zs.avail_in = 0;
        for (;;) {
            zs.next_out = m_outBuffer.get() + m_outUsed;
            zs.avail_out = static_cast<uInt>(ZLIB_OUTPUT_BUFFER_SIZE - m_outUsed);
            int rc = deflate(&zs, Z_FINISH);
            m_outUsed = ZLIB_OUTPUT_BUFFER_SIZE - zs.avail_out;
            if (rc == Z_STREAM_END) {
                break;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                LogErr(VB_SEQUENCE, "Error ending zlib block: %d\n", rc);
                break;
            }
            writeUsed();
        }
    }
    writeUsed();
    m_deflater.reset();
}

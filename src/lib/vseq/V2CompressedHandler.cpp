/*
 * Carries the work that block compressors share, leaving the coding itself to subclasses. When
 * reading, block numbers go into a queue, a background thread loads the compressed bytes into a
 * map, and getBlock waits for them there; queue, map and spare buffers are guarded by one mutex.
 * When writing, computeMaxBlocks must run before the first frame because it sets the block length,
 * then frames are cut into blocks whose starts are noted, and finalize writes those into the index
 * space after the fixed header.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "V2Handlers.h"
#include "VSEQFormat.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"

using namespace vseqformat;

// The read-ahead keeps about four blocks in flight.
static constexpr size_t MAX_SPARE_BLOCKS = 4;

V2CompressedHandler::V2CompressedHandler(V2VSEQFile* file) : V2Handler(file) {
    // A file opened for reading already knows its blocks.
    if (m_file->m_frameOffsets.size() > 1) {
        m_maxBlocks = m_file->m_frameOffsets.size() - 1;
    }
}

V2CompressedHandler::~V2CompressedHandler() {
    {
        // The flag changes under the mutex so that the reader cannot test it, miss the
        // notification and then sleep forever, which would hang the join below.
        std::lock_guard<std::mutex> lock(m_readMutex);
        m_readThreadRunning = false;
    }
    m_readSignal.notify_all();
    if (m_readThread.joinable()) {
        m_readThread.join();
    }
    m_blockMap.clear();
    m_readBlocks.clear();
}

uint32_t V2CompressedHandler::computeMaxBlocks(int maxBlocks) {
    // The first answer is kept whatever limit a later call passes, since the header's slot count,
    // its length and the block cutting must all agree.
    if (m_maxBlocks) {
        return m_maxBlocks;
    }
    uint64_t frames = m_file->seqNumPeriods;
    uint64_t product = frames * m_file->seqChannelCount;
    uint64_t limit = maxBlocks;
    uint64_t perBlock;
    // Aims at about 65536 raw bytes a block, or longer blocks when that would need more than
    // limit. With 12000 frames of 10000 channels and a limit of 255, the product gives 1831
    // blocks, so perBlock starts at 12000 / 255 = 47.
    if (limit < product / 65536) {
        perBlock = frames / limit;
    } else if (product < 65536) {
        perBlock = frames;
    } else {
        // The product is at least 65536 here, so the divisor is at least 1. For 1000 frames of
        // 1000 channels it is 15, giving 66 frames a block.
        perBlock = frames / (product / 65536);
    }
    if (perBlock < 10) {
        perBlock = 10;
    }
    uint64_t count = frames / perBlock + 1;
    // Rounding down can leave one block too many: 47 frames a block gives 12000 / 47 + 1 = 256,
    // over 255, so perBlock becomes 48 and the count 251.
    while (limit < count) {
        perBlock++;
        count = frames / perBlock + 1;
    }
    m_framesPerBlock = static_cast<uint32_t>(perBlock);
    // Up to two slots beyond the count leave room for the short first block that closeBlockIfFull
    // cuts.
    m_maxBlocks = static_cast<uint32_t>(std::min(count + 2, limit));
    return m_maxBlocks;
}

int V2CompressedHandler::findBlock(uint32_t frame) const {
    const auto& offsets = m_file->m_frameOffsets;
    if (offsets.size() < 2) {
        return -1;
    }
    // The last entry is the end marker, not a block.
    auto end = offsets.end() - 1;
    // Finds the first block that starts after frame; the one before it holds the frame. With
    // blocks starting at 0, 10 and 58, frame 12 stops at the third entry and gives block 1. A
    // frame past the last start gives the last block.
    auto it = std::upper_bound(offsets.begin(), end, frame,
                               [](uint32_t f, const std::pair<uint32_t, uint64_t>& e) { return f < e.first; });
    if (it == offsets.begin()) {
        return -1;
    }
    return static_cast<int>(it - offsets.begin()) - 1;
}

void V2CompressedHandler::prepareRead(uint32_t frame) {
    int block = std::max(findBlock(frame), 0);
    LogDebug(VB_SEQUENCE, "Preparing to read starting frame:  %d    block: %d\n", (int)frame, block);
    {
        std::lock_guard<std::mutex> lock(m_readMutex);
        // Numbers past the last block may be queued here; the reader thread discards them.
        for (int b = block; b < block + 4; b++) {
            m_readBlocks.push_back(b);
        }
        m_firstBlock = block;
        // Must be set before the thread starts, or its loop would end at once and getBlock would
        // return null.
        m_readThreadRunning = true;
    }
    m_readSignal.notify_all();
    if (!m_readThread.joinable()) {
        m_readThread = std::thread(&V2CompressedHandler::readerThread, this);
    }
}

void V2CompressedHandler::logBlockProblem(int block, uint64_t offset, uint64_t nextOffset, uint64_t size,
                                          uint64_t max) {
    const auto& offsets = m_file->m_frameOffsets;
    LogWarn(VB_SEQUENCE, "Serious problem reading sequence data\n");
    LogWarn(VB_SEQUENCE, "    Block: %d / %d\n", block, (int)offsets.size());
    LogWarn(VB_SEQUENCE, "    Offset: %d\n", (int)offset);
    LogWarn(VB_SEQUENCE, "    Offset+1: %d\n", (int)nextOffset);
    LogWarn(VB_SEQUENCE, "    Size: %d\n", (int)size);
    LogWarn(VB_SEQUENCE, "    Max: %d\n", (int)max);
    for (size_t i = 0; i < offsets.size(); i++) {
        uint64_t next = i + 1 < offsets.size() ? offsets[i + 1].second : offsets[i].second;
        LogWarn(VB_SEQUENCE, "        Block %d:    Offset: %d    Size: %d\n", (int)i, (int)offsets[i].second,
                (int)(next > offsets[i].second ? next - offsets[i].second : 0));
    }
}

void V2CompressedHandler::readerThread() {
    SetThreadName("VSEQReadThread");
    const auto& offsets = m_file->m_frameOffsets;
    // The index is read without the lock: loadHeader completes it before it creates the handler.
    const int blockCount = static_cast<int>(offsets.size()) - 1;
    std::unique_lock<std::mutex> lock(m_readMutex);
    while (m_readThreadRunning) {
        if (m_readBlocks.empty()) {
            // Every request and the stop notify: no need to wake for nothing
            // while a show plays.
            m_readSignal.wait(lock, [this] { return !m_readThreadRunning || !m_readBlocks.empty(); });
            continue;
        }
        int k = m_readBlocks.front();
        m_readBlocks.pop_front();
        if (k < 0 || k >= blockCount) {
            continue;
        }
        // This creates an empty entry while the block is being read; getBlock takes a block as
        // present only once the pointer is set. Requests overlap, so a block already loaded is
        // skipped.
        auto& entry = m_blockMap[k];
        if (entry) {
            continue;
        }

        // Sizes are 64-bit and bounded by what the file really holds: a
        // compressed block may legitimately be larger than its raw frames.
        uint64_t offset = offsets[k].second;
        uint64_t next = offsets[k + 1].second;
        // The end marker carries the real file size, so in a truncated file it can lie before the
        // last block's offset. The size is then 0 and the block is marked failed below.
        uint64_t size = next > offset ? next - offset : 0;
        uint64_t available = m_file->m_seqFileSize > offset ? m_file->m_seqFileSize - offset : 0;
        auto block = std::make_shared<Block>();
        bool tooBig = size > available;
        // A block cut short by the end of the file is read as far as it goes and is not marked
        // failed for that, so its earlier frames can still be decoded.
        if (tooBig) {
            size = available;
        }
        // Takes the first spare that is large enough. The search runs under the lock because
        // getBlock adds to the same list.
        for (auto it = m_spareBlocks.begin(); size && it != m_spareBlocks.end(); ++it) {
            if (it->second >= size) {
                block->data = std::move(it->first);
                block->capacity = it->second;
                m_spareBlocks.erase(it);
                break;
            }
        }
        // The lock is released for the slow file access, so that getBlock can hand out loaded
        // blocks meanwhile.
        lock.unlock();

        if (tooBig) {
            logBlockProblem(k, offset, next, next - offset, available);
        }
        if (size == 0) {
            LogErr(VB_SEQUENCE, "Block %d of %s holds no data\n", k, m_file->seqFilename.c_str());
            block->failed = true;
        } else {
            // An exception leaving the thread function would end the whole process, so a failed
            // allocation becomes a failed block.
            try {
                if (!block->data) {
                    block->data.reset(new uint8_t[size]);
                    block->capacity = size;
                }
                block->size = m_file->readAt(block->data.get(), size, offset);
                if (block->size != size) {
                    LogErr(VB_SEQUENCE, "Could only read %d of %d bytes of block %d\n", (int)block->size, (int)size, k);
                    block->failed = true;
                }
            } catch (const std::bad_alloc&) {
                logBlockProblem(k, offset, next, size, available);
                block->failed = true;
            }
        }

        lock.lock();
        // Looked up again because getBlock may have erased the entry while the lock was open.
        // Failed blocks are stored too: otherwise a waiter would keep asking for them.
        m_blockMap[k] = std::move(block);
        m_readSignal.notify_all();
    }
}

V2CompressedHandler::BlockPtr V2CompressedHandler::getBlock(int block) {
    const int blockCount = static_cast<int>(m_file->m_frameOffsets.size()) - 1;
    if (block < 0 || block >= blockCount) {
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(m_readMutex);
    auto found = [this, block]() {
        auto it = m_blockMap.find(block);
        return it != m_blockMap.end() && it->second;
    };
    while (!found()) {
        if (!m_readThreadRunning) {
            return nullptr;
        }
        // The four blocks from the prepared start were only just requested, so waiting for them is
        // expected: with a start at block 5, blocks 5 to 8 wait quietly and block 9 warns.
        if (m_firstBlock != 0 && block > m_firstBlock + 3) {
            WarningHolder::AddWarningTimeout("VSEQ Data Block not available - Likely slow storage", 90);
            LogWarn(VB_SEQUENCE,
                    "Data block not available when needed %d/%d.  First block requested: %d.   Likely slow storage.\n",
                    block, (int)m_maxBlocks, m_firstBlock);
            LogWarn(VB_SEQUENCE, "Blocks: %d     First: %d\n", (int)m_readBlocks.size(),
                    m_readBlocks.empty() ? -1 : m_readBlocks.front());
        }
        // The wanted block jumps ahead of queued read-ahead. If it has not come after ten seconds,
        // the loop asks again.
        m_readBlocks.push_front(block);
        m_readSignal.notify_all();
        m_readSignal.wait_for(lock, std::chrono::seconds(10), [&] { return !m_readThreadRunning || found(); });
    }
    BlockPtr data = m_blockMap[block];
    // The previous block is kept and the one before it is let go: block 3 frees block 1. Block 0
    // is not freed this way and stays loaded until the handler is destroyed.
    if (block > 2) {
        auto old = m_blockMap.find(block - 2);
        if (old != m_blockMap.end()) {
            // Nobody else holds it once the reader has moved on: keep its
            // buffer for a coming block.
            if (old->second && old->second.use_count() == 1 && old->second->data &&
                m_spareBlocks.size() < MAX_SPARE_BLOCKS) {
                m_spareBlocks.emplace_back(std::move(old->second->data), old->second->capacity);
            }
            m_blockMap.erase(old);
        }
    }
    if (data->failed) {
        return nullptr;
    }
    return data;
}

bool V2CompressedHandler::enterBlock(int block) {
    const auto& offsets = m_file->m_frameOffsets;
    m_curBlock = block;
    m_curBlockFirstFrame = offsets[block].first;
    // The end marker lies two frames past the frame count, so the last block is cut back: with 100
    // frames and a last block starting at 58, the marker says 102 and the span is 42 frames. A
    // block starting past the end gets a span of 0.
    uint32_t blockEnd = std::min(offsets[block + 1].first, m_file->seqNumPeriods);
    m_curBlockFrames = blockEnd > m_curBlockFirstFrame ? blockEnd - m_curBlockFirstFrame : 0;
    // The previous block stays referenced until this assignment, so getBlock, which recycles only
    // buffers without another holder, cannot take it away early.
    m_curBlockData = getBlock(block);
    m_curBlockDamaged = !m_curBlockData;
    if (m_curBlockDamaged) {
        LogErr(VB_SEQUENCE, "Block %d of %s could not be read\n", block, m_file->seqFilename.c_str());
        // The blocks after it are still wanted.
        queueReadAhead();
        return false;
    }
    queueReadAhead();
    return true;
}

VSEQFile::FrameData* V2CompressedHandler::frameFromDecoded(uint32_t frame, const uint8_t* decoded) const {
    const uint32_t channels = m_file->seqChannelCount;
    auto* data = m_file->newFrame(frame, m_file->m_dataBlockSize, m_file->m_rangesToRead);
    if (data->size == 0 || channels == 0) {
        std::memset(data->data.get(), 0, data->size);
    } else if (!m_file->m_sparseRanges.empty()) {
        std::memcpy(data->data.get(), decoded, std::min(channels, data->size));
    } else {
        uint32_t pos = 0;
        for (const auto& [start, length] : m_file->m_rangesToRead) {
            std::memcpy(data->data.get() + pos, decoded + start, length);
            pos += length;
        }
    }
    return data;
}

void V2CompressedHandler::queueReadAhead() {
    const auto& offsets = m_file->m_frameOffsets;
    const int entries = static_cast<int>(offsets.size());
    // The entries include the end marker, so entries - 2 is the last block, which has nothing
    // after it.
    if (m_curBlock >= entries - 2) {
        return;
    }
    // The four requests go in together, so that the block reader wakes
    // once for them, not once for each; the kernel is advised meanwhile.
    {
        std::lock_guard<std::mutex> lock(m_readMutex);
        for (int j = m_curBlock + 1; j <= m_curBlock + 4; j++) {
            m_readBlocks.push_back(j);
        }
    }
    m_readSignal.notify_all();
    for (int j = m_curBlock + 1; j <= m_curBlock + 4 && j < entries - 1; j++) {
        uint64_t from = offsets[j].second;
        // Each advice spans two blocks where there are two: for j = 1 it runs from the start of
        // block 1 to the start of block 3.
        uint64_t to = offsets[j < entries - 2 ? j + 2 : j + 1].second;
        if (to > from) {
            m_file->preload(from, to - from);
        }
    }
}

// ---------------------------------------------------------------------------
// Writing

void V2CompressedHandler::startBlockIfNeeded(uint32_t frame) {
    if (m_blockOpen) {
        return;
    }
    // Noted before startBlock, so that the offset is the first byte of the block even if the
    // compressor writes at once.
    m_file->m_frameOffsets.emplace_back(frame, m_file->tell());
    startBlock(frame);
    m_blockOpen = true;
    m_curFrameInBlock = 0;
}

void V2CompressedHandler::closeBlockIfFull() {
    m_curFrameInBlock++;
    // One noted offset means the first block is still open; it closes after 10 frames. With 48
    // frames a block, later blocks start at 10, 58 and 106.
    uint32_t limit = m_file->m_frameOffsets.size() == 1 ? 10 : m_framesPerBlock;
    // Once every slot is used the last block takes all remaining frames.
    if (m_curFrameInBlock >= limit && m_file->m_frameOffsets.size() < m_maxBlocks) {
        closeBlock();
        m_blockOpen = false;
    }
}

bool V2CompressedHandler::finishOpenBlock() {
    if (!m_blockOpen) {
        return false;
    }
    closeBlock();
    m_blockOpen = false;
    return true;
}

void V2CompressedHandler::finalize() {
    finishOpenBlock();
    uint64_t end = m_file->tell();
    auto& offsets = m_file->m_frameOffsets;
    if (offsets.empty()) {
        LogErr(VB_SEQUENCE, "Error writing vseq file.  No compressed blocks created.\n");
        offsets.emplace_back(0, m_seqChanDataOffset);
    }
    // Only used slots are written. The others keep the zeros from writeHeader, and loadHeader
    // skips slots of size 0.
    std::vector<uint8_t> index(offsets.size() * INDEX_SLOT_SIZE);
    for (size_t i = 0; i < offsets.size(); i++) {
        uint64_t next = i + 1 < offsets.size() ? offsets[i + 1].second : end;
        uint64_t size = next - offsets[i].second;
        if (size > UINT32_MAX) {
            LogErr(VB_SEQUENCE, "Block %d is %llu bytes, more than the index can hold\n", (int)i,
                   (unsigned long long)size);
            size = UINT32_MAX;
        }
        put32(index.data() + i * INDEX_SLOT_SIZE, offsets[i].first);
        put32(index.data() + i * INDEX_SLOT_SIZE + 4, static_cast<uint32_t>(size));
    }
    m_file->seek(V2_FIXED_HEADER_SIZE, SEEK_SET);
    m_file->write(index.data(), index.size());
    // The base class appends extended header data at the current position, so the stream must be
    // back behind the last block.
    m_file->seek(end, SEEK_SET);
    V2Handler::finalize();
}

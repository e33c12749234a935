#pragma once

// Compression handlers of version 2 sequence files; used only inside the
// vseq library.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GrowableBuffer.h"
#include "VSEQFile.h"
#include "ZlibStream.h"
#include "ZstdStream.h"

class V2Handler {
public:
    explicit V2Handler(V2VSEQFile* file);
    virtual ~V2Handler();
    V2Handler(const V2Handler&) = delete;
    V2Handler& operator=(const V2Handler&) = delete;

    virtual uint8_t getCompressionType() = 0;
    virtual VSEQFile::FrameData* getFrame(uint32_t frame) = 0;
    virtual uint32_t computeMaxBlocks(int maxBlocks = 255) { return 0; }
    virtual void addFrame(uint32_t frame, const uint8_t* data) = 0;
    virtual std::string GetType() const = 0;
    virtual void prepareRead(uint32_t frame) {}
    // Appends the data of "ED" headers and patches their offsets.
    virtual void finalize();

    // Called by writeHeader once the header layout is known.
    void setHeaderLayout(uint64_t chanDataOffset, std::vector<uint64_t> patchPositions) {
        m_seqChanDataOffset = chanDataOffset;
        m_variableHeaderPatches = std::move(patchPositions);
    }

protected:
    // Hands the frame's stored bytes (whole, or the sparse ranges in order)
    // to sink; shared by all writers.
    void forEachStoredPart(const uint8_t* data, const std::function<void(const uint8_t*, size_t)>& sink) const;

    V2VSEQFile* m_file;
    uint64_t m_seqChanDataOffset;
    std::vector<uint64_t> m_variableHeaderPatches;
};

class V2NoneCompressionHandler : public V2Handler {
public:
    explicit V2NoneCompressionHandler(V2VSEQFile* file);

    uint8_t getCompressionType() override { return VSEQFile::CompressionType::none; }
    std::string GetType() const override { return "No Compression"; }
    VSEQFile::FrameData* getFrame(uint32_t frame) override;
    void addFrame(uint32_t frame, const uint8_t* data) override;
    void prepareRead(uint32_t frame) override;
};

class V2CompressedHandler : public V2Handler {
public:
    explicit V2CompressedHandler(V2VSEQFile* file);
    ~V2CompressedHandler() override;

    uint32_t computeMaxBlocks(int maxBlocks = 255) override;
    void prepareRead(uint32_t frame) override;
    void finalize() override;

protected:
    // The compressed bytes of one block as read by the block reader.
    struct Block {
        std::unique_ptr<uint8_t[]> data;
        uint64_t size = 0;
        uint64_t capacity = 0;
        bool failed = false;
    };
    using BlockPtr = std::shared_ptr<Block>;

    // Waits for block k from the reader thread; null when it cannot be had.
    BlockPtr getBlock(int block);
    // Index of the block that holds frame, -1 when none.
    int findBlock(uint32_t frame) const;
    // Queues the blocks after the current one and advises the kernel.
    void queueReadAhead();
    // Makes block the current one: its frame span, its compressed bytes and
    // the read-ahead behind it; false (no current block) when it cannot be read.
    bool enterBlock(int block);
    bool inCurrentBlock(uint32_t frame) const noexcept {
        return m_curBlock != 99999 && frame >= m_curBlockFirstFrame && frame - m_curBlockFirstFrame < m_curBlockFrames;
    }
    // A frame holding the prepared ranges, copied from the decoded frame at
    // decoded (the file's whole channel width).
    VSEQFile::FrameData* frameFromDecoded(uint32_t frame, const uint8_t* decoded) const;
    // Block writing, common to both compressors.
    void startBlockIfNeeded(uint32_t frame);
    void closeBlockIfFull();
    virtual void startBlock(uint32_t frame) = 0;
    virtual void closeBlock() = 0;
    // Called by finalize: closes the open block; false when none was open.
    bool finishOpenBlock();

    uint32_t m_framesPerBlock = 0;
    uint32_t m_curFrameInBlock = 0;
    int m_curBlock = 99999;
    uint32_t m_maxBlocks = 0;

    // Reading: the current block's frame span and compressed bytes.
    uint32_t m_curBlockFirstFrame = 0;
    uint32_t m_curBlockFrames = 0;
    BlockPtr m_curBlockData;
    // The current block cannot be read or decoded: its frames are null
    // without another attempt (and another log line) for each.
    bool m_curBlockDamaged = false;

private:
    void readerThread();
    void logBlockProblem(int block, uint64_t offset, uint64_t nextOffset, uint64_t size, uint64_t max);

    std::atomic<bool> m_readThreadRunning{ false };
    std::thread m_readThread;
    std::mutex m_readMutex;
    std::map<int, BlockPtr> m_blockMap;
    // Buffers of freed blocks, reused by the reader so that a block lands
    // in memory already mapped. (buffer, capacity); guarded by m_readMutex.
    std::vector<std::pair<std::unique_ptr<uint8_t[]>, uint64_t>> m_spareBlocks;
    std::list<int> m_readBlocks;
    std::condition_variable m_readSignal;
    int m_firstBlock = 0;
    bool m_blockOpen = false;
};

class V2ZSTDCompressionHandler : public V2CompressedHandler {
public:
    explicit V2ZSTDCompressionHandler(V2VSEQFile* file);
    ~V2ZSTDCompressionHandler() override;

    uint8_t getCompressionType() override { return VSEQFile::CompressionType::zstd; }
    std::string GetType() const override { return "Compressed ZSTD"; }
    VSEQFile::FrameData* getFrame(uint32_t frame) override;
    void addFrame(uint32_t frame, const uint8_t* data) override;
    void finalize() override;

protected:
    void startBlock(uint32_t frame) override;
    void closeBlock() override;

private:
    void writeOutput();
    // Decodes up to and including frame i of the current block.
    bool decodeTo(uint32_t i);
    void startDecoding();
    // Decode until target bytes of the block are there: in place into the
    // block's full room, or through zstd's window into growing room.
    bool decodeStable(size_t target);
    bool decodeBuffered(size_t target);

    ZstdCompressor m_compressor;
    ZstdDecompressor m_decompressor;
    std::unique_ptr<uint8_t[]> m_outBuffer;
    size_t m_outSize = 0;
    size_t m_outPos = 0;

    // Reading: the decoded frames of the current block.
    GrowableBuffer m_decoded;
    size_t m_inPos = 0;
    size_t m_decodedPos = 0;
    uint32_t m_framesDecoded = 0;
    bool m_stable = false;
    bool m_decodeFailed = false;
};

class V2ZLIBCompressionHandler : public V2CompressedHandler {
public:
    explicit V2ZLIBCompressionHandler(V2VSEQFile* file);
    ~V2ZLIBCompressionHandler() override;

    uint8_t getCompressionType() override { return VSEQFile::CompressionType::zlib; }
    std::string GetType() const override { return "Compressed ZLIB"; }
    VSEQFile::FrameData* getFrame(uint32_t frame) override;
    void addFrame(uint32_t frame, const uint8_t* data) override;

protected:
    void startBlock(uint32_t frame) override;
    void closeBlock() override;

private:
    void deflateAll(const uint8_t* data, size_t length);
    void writeUsed();

    std::unique_ptr<ZlibDeflater> m_deflater;
    std::unique_ptr<uint8_t[]> m_outBuffer;
    size_t m_outUsed = 0;

    // Whether the frames asked for are the file's stored frames as they are
    // (the whole width, or a sparse file's ranges), so that a block can
    // inflate straight into frame buffers.
    bool inflatesIntoFrames() const;
    // Inflates the current block's compressed bytes; false (logged) when
    // the block is damaged.
    bool inflateCurrentBlock();

    // The current block inflated either into m_decoded, whose frames are
    // copied out as asked for, or (m_intoFrames) into one frame each in
    // m_blockFrames, handed on as they are (null once handed on).
    GrowableBuffer m_decoded;
    std::vector<std::unique_ptr<UncompressedFrameData>> m_blockFrames;
    bool m_intoFrames = false;
    bool m_blockInflated = false;
    uint32_t m_inflatedFrames = 0; // whole frames of the current block
};

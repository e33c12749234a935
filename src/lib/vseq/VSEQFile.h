#pragma once

// Reader and writer of sequence (.vseq) and effect (.eseq) files.
//
// Reading: openVSEQFile, prepareRead once, then getFrame for rising frame
// numbers; each frame copies itself into a channel buffer with readFrame.
// Writing: createVSEQFile, set the header fields, writeHeader, addFrame for
// frames 0, 1, 2 ..., finalize. Files and frames are owned by the caller.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SystemHandles.h"

class V2Handler;
class FrameBufferPool;
class UncompressedFrameData;

class VSEQFile {
public:
    enum CompressionType {
        none = 0,
        zstd = 1,
        zlib = 2,
    };
    static const char* const CompressionTypeStrings[3];

    // (start channel, channel count), start 0-based.
    using ChannelRange = std::pair<uint32_t, uint32_t>;

    class VariableHeader {
    public:
        VariableHeader() = default;
        VariableHeader(char c0, char c1, const void* bytes, size_t len, bool extended = false);
        VariableHeader(char c0, char c1, const std::string& text, bool extended = false);

        // The data up to its first zero byte.
        std::string text() const;

        uint8_t code[2] = { 0, 0 };
        std::vector<uint8_t> data;
        bool extendedData = false;
    };

    class FrameData {
    public:
        FrameData(uint32_t frame, uint32_t size, const std::vector<ChannelRange>& ranges);
        virtual ~FrameData();
        FrameData(const FrameData&) = delete;
        FrameData& operator=(const FrameData&) = delete;

        // Copies the frame's ranges into a channel buffer of bufferLength
        // channels; false when the frame holds no data or is inconsistent.
        virtual bool readFrame(uint8_t* channelData, uint32_t bufferLength) = 0;

    protected:
        // Takes a ready buffer of at least size bytes.
        FrameData(uint32_t frame, uint32_t size, const std::vector<ChannelRange>& ranges,
                  std::unique_ptr<uint8_t[]> buffer);

    public:
        uint32_t frame;
        uint32_t size;
        std::unique_ptr<uint8_t[]> data;
        std::vector<ChannelRange> ranges;
        // Part of the frame lay beyond the end of the file and reads as
        // zeros: the frame is not the one the file was written with.
        bool damaged = false;
    };

    // Opens path for reading; null (and a logged reason) when it is not a
    // readable sequence or effect file.
    static VSEQFile* openVSEQFile(const std::string& path);
    // The same; when the file could not be opened at all (it is missing, or
    // no descriptor was left) `failure` says why ("cannot be opened: Too
    // many open files (the open-file limit is 45)"), and is empty when the
    // file opened but is no sequence this player reads.
    static VSEQFile* openVSEQFile(const std::string& path, std::string& failure);
    // version 1 or 2; "-memory-" as path keeps the output in memory. Null
    // when the path cannot be opened for writing, errno then saying why.
    static VSEQFile* createVSEQFile(const std::string& path, int version, CompressionType type = CompressionType::zstd,
                                    int level = -99);
    // Text of the first "mf" header, empty when none.
    static std::string getMediaFilename(const std::string& path);
    std::string getMediaFilename() const;

    virtual ~VSEQFile();
    VSEQFile(const VSEQFile&) = delete;
    VSEQFile& operator=(const VSEQFile&) = delete;

    virtual void prepareRead(const std::vector<ChannelRange>& ranges, uint32_t startFrame = 0);
    virtual FrameData* getFrame(uint32_t frame) = 0;
    virtual void enableMinorVersionFeatures(uint8_t minorVersion);
    virtual void initializeFromVSEQ(const VSEQFile& source);
    virtual void writeHeader() = 0;
    virtual void addFrame(uint32_t frame, const uint8_t* data) = 0;
    virtual void finalize();
    virtual void dumpInfo(bool indent = false);
    virtual uint32_t getMaxChannel() const = 0;

    const std::string& getFilename() const noexcept { return seqFilename; }
    uint64_t getUniqueId() const noexcept { return m_uniqueId; }
    void setUniqueId(uint64_t id) noexcept { m_uniqueId = id; }
    // The frame count of the header: how long the sequence plays, also when
    // its data holds fewer frames (a file cut short).
    uint32_t getNumFrames() const noexcept { return seqNumPeriods; }
    // Of a file opened for reading, the most frames its data can hold: the
    // header's count, or fewer for a file cut short (for a compressed file
    // a bound from its block index). Frames from here on cannot be read.
    uint32_t getFramesInData() const noexcept { return m_framesInData; }
    void setNumFrames(uint32_t frames) noexcept { seqNumPeriods = frames; }
    uint32_t getChannelCount() const noexcept { return seqChannelCount; }
    void setChannelCount(uint32_t channels) noexcept { seqChannelCount = channels; }
    int getStepTime() const noexcept { return seqStepTime; }
    void setStepTime(int ms) noexcept { seqStepTime = ms; }
    int getVersionMajor() const noexcept { return seqVersionMajor; }
    int getVersionMinor() const noexcept { return seqVersionMinor; }
    uint64_t getChannelDataOffset() const noexcept { return seqChanDataOffset; }
    uint64_t getFileSize() const noexcept { return m_seqFileSize; }
    const std::vector<VariableHeader>& getVariableHeaders() const noexcept { return m_variableHeaders; }
    void addVariableHeader(const VariableHeader& header) { m_variableHeaders.push_back(header); }
    void setVariableHeaders(const std::vector<VariableHeader>& headers) { m_variableHeaders = headers; }

    // Whether any write or flush of a writer failed (a full disk, an I/O
    // error); the file is then incomplete.
    bool writeFailed() const noexcept { return m_writeFailed; }

    // The output of a "-memory-" file.
    const std::vector<uint8_t>& getMemoryBuffer() const noexcept { return m_memoryBuffer; }

    // Stream helpers; an in-memory target works on its buffer.
    int seek(int64_t offset, int whence);
    uint64_t tell() const;
    uint64_t write(const void* data, uint64_t length);
    uint64_t read(void* data, uint64_t length);
    // Positioned read that leaves the stream alone; safe beside the block
    // reader thread. Returns the bytes read (short at the end of the file).
    uint64_t readAt(void* data, uint64_t length, uint64_t offset) const;
    void preload(uint64_t offset, uint64_t length) const;

protected:
    // Writing; a null stream keeps the output in memory.
    VSEQFile(const std::string& filename, FileStream file);
    // Reading: the common header fields, which cannot fail; each version's
    // load step reads and checks the rest.
    VSEQFile(const std::string& filename, FileStream file, const uint8_t* header, uint64_t headerLength);

    // Parses variable headers of header[start, length); false when an "ED"
    // entry is malformed (the file is then refused).
    bool parseVariableHeaders(const uint8_t* header, uint64_t length, uint64_t start);
    // Header writing, common to both versions: the fixed fields every
    // version shares, one plain variable header at pos (returns the position
    // after it), and writing the finished header of length bytes that ends at
    // pos before rounding.
    void putCommonHeader(uint8_t* header, uint64_t length, uint8_t versionMajor, uint32_t offsetField) const;
    static uint64_t putVariableHeader(uint8_t* header, uint64_t pos, const VariableHeader& vh);
    void writeFinishedHeader(const uint8_t* header, uint64_t pos, uint64_t length);
    // Appends the parts of ranges that lie within the file's channels to out;
    // returns how many channels were appended.
    uint32_t clipRangesToChannels(const std::vector<ChannelRange>& ranges, std::vector<ChannelRange>& out) const;
    bool isMemoryTarget() const noexcept { return m_file == nullptr; }
    // Notes that the data holds at most maxFrames frames, with a warning
    // when the header claims more; the header's count stays.
    void noteFramesInData(uint64_t maxFrames);
    // Frames of channel count bytes that bytes can hold, a last partial
    // frame included.
    uint64_t framesIn(uint64_t bytes) const noexcept;
    // A frame of size bytes whose buffer comes from, and returns to, this
    // file's pool.
    UncompressedFrameData* newFrame(uint32_t frame, uint32_t size, const std::vector<ChannelRange>& ranges);
    void flush();
    void noteWriteFailure();
    // Room for an output of bytes in all, when it is kept in memory.
    void reserveOutput(uint64_t bytes);

    friend class V2Handler;
    friend class V2NoneCompressionHandler;
    friend class V2CompressedHandler;
    friend class V2ZSTDCompressionHandler;
    friend class V2ZLIBCompressionHandler;

    std::string seqFilename;
    uint64_t m_uniqueId = 0;
    uint32_t seqNumPeriods = 0;
    uint32_t m_framesInData = 0;
    uint32_t seqChannelCount = 0;
    int seqStepTime = 50;
    int seqVersionMajor = 0;
    int seqVersionMinor = 0;
    std::vector<VariableHeader> m_variableHeaders;
    uint64_t m_seqFileSize = 0;
    uint64_t seqChanDataOffset = 0;

    FileStream m_file;
    std::shared_ptr<FrameBufferPool> m_framePool;
    std::vector<uint8_t> m_memoryBuffer;
    uint64_t m_memoryPosition = 0;
    bool m_writeFailed = false;
};

class UncompressedFrameData : public VSEQFile::FrameData {
public:
    UncompressedFrameData(uint32_t frame, uint32_t size, const std::vector<VSEQFile::ChannelRange>& ranges);
    // The buffer is taken from pool and handed back on destruction.
    UncompressedFrameData(uint32_t frame, uint32_t size, const std::vector<VSEQFile::ChannelRange>& ranges,
                          std::shared_ptr<FrameBufferPool> pool);
    ~UncompressedFrameData() override;

    bool readFrame(uint8_t* channelData, uint32_t bufferLength) override;

private:
    std::shared_ptr<FrameBufferPool> m_pool;
    // What the pool handed out; data or size changed by the owner since
    // means the buffer is not the pool's to take back.
    const uint8_t* m_pooled = nullptr;
    uint32_t m_pooledSize = 0;
};

class V1VSEQFile : public VSEQFile {
public:
    // Reading; loadHeader then reads the variable headers.
    V1VSEQFile(const std::string& filename, FileStream file, const uint8_t* header, uint64_t headerLength);
    // Writing.
    V1VSEQFile(const std::string& filename, FileStream file);
    ~V1VSEQFile() override;

    // The variable headers of the header's headerLength bytes; false
    // (logged) when the file must be refused.
    bool loadHeader(const uint8_t* header, uint64_t headerLength);

    void prepareRead(const std::vector<ChannelRange>& ranges, uint32_t startFrame = 0) override;
    FrameData* getFrame(uint32_t frame) override;
    void writeHeader() override;
    void addFrame(uint32_t frame, const uint8_t* data) override;
    uint32_t getMaxChannel() const override;

private:
    std::vector<ChannelRange> m_rangesToRead;
    uint32_t m_dataBlockSize = 0;
    bool m_prepared = false;
};

class V2VSEQFile : public VSEQFile {
public:
    // Reading a sequence or an effect ("ESEQ") file; loadHeader or
    // loadEffectHeader then reads the rest.
    V2VSEQFile(const std::string& filename, FileStream file, const uint8_t* header, uint64_t headerLength);
    // Writing.
    V2VSEQFile(const std::string& filename, FileStream file, CompressionType type, int level);
    ~V2VSEQFile() override;

    // The block index, sparse ranges and variable headers of a sequence
    // file's header of headerLength bytes; false (logged) when the header is
    // unusable.
    bool loadHeader(const uint8_t* header, uint64_t headerLength);
    // The fixed header of an effect file; false (logged) when unusable.
    bool loadEffectHeader(const uint8_t* header);

    void prepareRead(const std::vector<ChannelRange>& ranges, uint32_t startFrame = 0) override;
    FrameData* getFrame(uint32_t frame) override;
    void enableMinorVersionFeatures(uint8_t minorVersion) override;
    void writeHeader() override;
    void addFrame(uint32_t frame, const uint8_t* data) override;
    void finalize() override;
    void dumpInfo(bool indent = false) override;
    uint32_t getMaxChannel() const override;

    CompressionType getCompressionType() const noexcept { return m_compressionType; }
    int getCompressionLevel() const noexcept { return m_compressionLevel; }
    const std::vector<ChannelRange>& getRanges() const noexcept { return m_sparseRanges; }
    void setRanges(const std::vector<ChannelRange>& ranges) { m_sparseRanges = ranges; }
    // (first frame, file offset) of every block, then the end entry.
    const std::vector<std::pair<uint32_t, uint64_t>>& getFrameOffsets() const noexcept { return m_frameOffsets; }

private:
    void createHandler();
    uint64_t computeHeaderLength(bool allLongAsExtended) const;
    // The most frames the data after the header can hold, from the file's
    // size (uncompressed) or its block index (compressed).
    uint64_t framesTheDataHolds(bool indexHasSpareSlots) const;

    friend class V2Handler;
    friend class V2NoneCompressionHandler;
    friend class V2CompressedHandler;
    friend class V2ZSTDCompressionHandler;
    friend class V2ZLIBCompressionHandler;

    CompressionType m_compressionType = CompressionType::none;
    int m_compressionLevel = -99;
    std::vector<ChannelRange> m_sparseRanges;
    std::vector<ChannelRange> m_rangesToRead;
    std::vector<std::pair<uint32_t, uint64_t>> m_frameOffsets;
    uint32_t m_dataBlockSize = 0;
    bool m_allowExtendedBlocks = false;
    bool m_prepared = false;
    // Whether each variable header is written in the "ED" form.
    std::vector<bool> m_writeExtended;
    std::unique_ptr<V2Handler> m_handler;
};

/*
 * Opens, checks and creates sequence files, and holds the reading and writing code that both
 * format versions share. Opening goes from a descriptor to a short peek, then the whole header,
 * then a version object whose load step may still refuse the file; the caller owns what comes
 * back. The stream helpers serve files and in-memory targets alike, and a null m_file is what
 * marks the in-memory case. The reading constructor must run before the variable headers are
 * parsed, because the bounds checks there use the file size it stores. Frame buffers come from a
 * pool that the file and its frames share.
 */
#include "VSEQFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "DescriptorLimit.h"
#include "FrameBufferPool.h"
#include "V2Handlers.h"
#include "VSEQFormat.h"
#include "common.h"
#include "log.h"

using namespace vseqformat;

// Indexed by CompressionType, so the order must follow the enum's values 0, 1 and 2.
const char* const VSEQFile::CompressionTypeStrings[3] = { "none", "zstd", "zlib" };

// Compared with the whole path in createVSEQFile; a longer path that merely contains it is an
// ordinary file name.
static const char* const MEMORY_TARGET = "-memory-";

namespace {

// The buffer of the last in-memory target, kept for the next one: large
// buffers are fresh mappings whose every page faults in again, which costs
// more than the copying itself.
std::mutex spareMemoryLock;
// Touched only under spareMemoryLock. It may still hold the bytes of an earlier output, so whoever
// takes it must clear it.
std::vector<uint8_t> spareMemoryBuffer;

} // namespace

// ---------------------------------------------------------------------------
// Variable headers and frames

VSEQFile::VariableHeader::VariableHeader(char c0, char c1, const void* bytes, size_t len, bool extended) :
    data(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + len),
    extendedData(extended) {
    code[0] = static_cast<uint8_t>(c0);
    code[1] = static_cast<uint8_t>(c1);
}

// The + 1 stores the closing zero that c_str() guarantees: "a.mp3" becomes 6 data bytes, and an
// empty text becomes one zero byte.
VSEQFile::VariableHeader::VariableHeader(char c0, char c1, const std::string& text, bool extended) :
    VariableHeader(c0, c1, text.c_str(), text.size() + 1, extended) {
}

std::string VSEQFile::VariableHeader::text() const {
    // Without a zero byte the search ends at data.end(), so unterminated data is returned whole
    // instead of being read past its end.
    auto end = std::find(data.begin(), data.end(), 0);
    return std::string(data.begin(), end);
}

// At least one byte is allocated, so data is non-null even for a frame of size 0. The bytes are
// not initialised; whoever builds the frame has to fill them.
VSEQFile::FrameData::FrameData(uint32_t f, uint32_t s, const std::vector<ChannelRange>& r) :
    frame(f),
    size(s),
    data(new uint8_t[s ? s : 1]),
    ranges(r) {
}

VSEQFile::FrameData::FrameData(uint32_t f, uint32_t s, const std::vector<ChannelRange>& r,
                               std::unique_ptr<uint8_t[]> buffer) :
    frame(f),
    size(s),
    data(std::move(buffer)),
    ranges(r) {
}

VSEQFile::FrameData::~FrameData() = default;

UncompressedFrameData::UncompressedFrameData(uint32_t frame, uint32_t size,
                                             const std::vector<VSEQFile::ChannelRange>& ranges) :
    FrameData(frame, size, ranges) {
}

// The base class is built first, so pool->take() runs before the pool is moved into m_pool, and
// data already holds the buffer when m_pooled records it.
UncompressedFrameData::UncompressedFrameData(uint32_t frame, uint32_t size,
                                             const std::vector<VSEQFile::ChannelRange>& ranges,
                                             std::shared_ptr<FrameBufferPool> pool) :
    FrameData(frame, size, ranges, pool->take(size)),
    m_pool(std::move(pool)),
    m_pooled(data.get()),
    m_pooledSize(size) {
}

UncompressedFrameData::~UncompressedFrameData() {
    // data and size are public and may have been changed. A buffer that fails this test is simply
    // freed by its own unique_ptr.
    if (m_pool && data && data.get() == m_pooled && size == m_pooledSize) {
        m_pool->give(std::move(data), m_pooledSize);
    }
}

// The ranges lie packed back to back in data, while their start is the place in the channel
// buffer. With ranges (0,3) and (10,2), bytes 0 to 2 go to channels 0 to 2 and bytes 3 and 4 to
// channels 10 and 11.
bool UncompressedFrameData::readFrame(uint8_t* channelData, uint32_t bufferLength) {
    if (!data || size == 0) {
        return false;
    }
    uint64_t pos = 0;
    for (const auto& [start, length] : ranges) {
        // The 64-bit pos keeps this sum from wrapping. When a later range does not fit, the ranges
        // before it have already been copied, so false does not mean that channelData is
        // untouched.
        if (pos + length > size) {
            return false;
        }
        if (start < bufferLength) {
            // Clips at the end of the buffer: a range of 8 at channel 508 with a bufferLength of
            // 512 copies 4 bytes.
            uint32_t n = std::min<uint64_t>(length, bufferLength - start);
            std::memcpy(channelData + start, data.get() + pos, n);
        }
        // Advances by the full length even when the range was clipped or skipped, otherwise every
        // later range would read its neighbour's bytes.
        pos += length;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Base

VSEQFile::VSEQFile(const std::string& filename, FileStream file) :
    seqFilename(filename),
    m_file(std::move(file)),
    m_framePool(std::make_shared<FrameBufferPool>()) {
    if (!m_file) {
        {
            std::lock_guard<std::mutex> lock(spareMemoryLock);
            // The swap leaves the spare empty, so a second in-memory target living at the same
            // time starts with a buffer of its own.
            m_memoryBuffer.swap(spareMemoryBuffer);
        }
        // Clearing drops the old output but keeps the capacity, which is the point of reusing it;
        // the reserve then matters only for a buffer below 1 MiB.
        m_memoryBuffer.clear();
        m_memoryBuffer.reserve(1024 * 1024);
    }
}

VSEQFile::VSEQFile(const std::string& filename, FileStream file, const uint8_t* header, uint64_t headerLength) :
    seqFilename(filename),
    m_file(std::move(file)),
    m_framePool(std::make_shared<FrameBufferPool>()) {
    struct stat st;
    // If this fails the size stays 0, and parseVariableHeaders then refuses any extended entry
    // that has data.
    if (fstat(fileno(m_file.get()), &st) == 0) {
        m_seqFileSize = st.st_size;
    }
    if (header[0] == 'E') {
        return; // the effect-file constructor fills in the rest
    }
    // These reads go up to byte 18, so the caller must have checked the header's length first.
    seqChanDataOffset = get16(header + 4);
    seqVersionMinor = header[6];
    seqVersionMajor = header[7];
    seqChannelCount = get32(header + 10);
    seqNumPeriods = get32(header + 14);
    // Provisional: the header's claim stands until noteFramesInData compares it with the data.
    m_framesInData = seqNumPeriods;
    seqStepTime = header[18];
    if (seqStepTime == 0) {
        // A zero step time would make the frame rate infinite.
        LogErr(VB_SEQUENCE, "VSEQ file (%s) has a step time of 0 ms, using 50 ms\n", LogExcerpt(filename).c_str());
        seqStepTime = 50;
    }
}

VSEQFile::~VSEQFile() {
    if (!m_file && m_memoryBuffer.capacity()) {
        std::lock_guard<std::mutex> lock(spareMemoryLock);
        // Only the larger buffer is kept. After the swap this object holds the smaller one and
        // frees it with its other members, when the lock is already released.
        if (m_memoryBuffer.capacity() > spareMemoryBuffer.capacity()) {
            m_memoryBuffer.swap(spareMemoryBuffer);
        }
    }
}

void VSEQFile::prepareRead(const std::vector<ChannelRange>& ranges, uint32_t startFrame) {
}

uint32_t VSEQFile::clipRangesToChannels(const std::vector<ChannelRange>& ranges, std::vector<ChannelRange>& out) const {
    // Ranges may overlap, so their sum is bounded here: a frame larger
    // than any file may hold would only be a wrapped size or a huge buffer.
    uint64_t total = 0;
    // With 100 channels, (90,20) is appended as (90,10) and (100,5) is dropped. Overlapping ranges
    // are not merged; their channels count each time.
    for (auto [start, length] : ranges) {
        if (start >= seqChannelCount) {
            continue;
        }
        // Added in 64 bits, because start + length can wrap in 32 and would then look as if it
        // fitted.
        if (uint64_t(start) + length > seqChannelCount) {
            length = seqChannelCount - start;
        }
        if (total + length > MAX_CHANNEL_COUNT) {
            LogErr(VB_SEQUENCE, "Channel range %u+%u left out: the ranges to read exceed %u channels\n", start, length,
                   MAX_CHANNEL_COUNT);
            // Only this range is left out; a later, smaller one may still fit under the limit.
            continue;
        }
        out.emplace_back(start, length);
        total += length;
    }
    return static_cast<uint32_t>(total);
}

void VSEQFile::noteFramesInData(uint64_t maxFrames) {
    if (seqNumPeriods <= maxFrames) {
        m_framesInData = seqNumPeriods;
        return;
    }
    // The header's count stays the sequence's length (it plays beside its
    // audio); readers only learn where the frames that can be read end.
    LogWarn(VB_SEQUENCE,
            "Sequence file %s claims %u frames but its data holds at most %llu; the frames after them cannot be "
            "read\n",
            LogExcerpt(seqFilename).c_str(), seqNumPeriods, (unsigned long long)maxFrames);
    // The cast loses nothing: maxFrames is below the 32-bit seqNumPeriods here.
    m_framesInData = static_cast<uint32_t>(maxFrames);
}

uint64_t VSEQFile::framesIn(uint64_t bytes) const noexcept {
    // Without channels a frame takes no bytes, so the data limits nothing, and the division below
    // would be by zero. UINT32_MAX is at least as large as any header count, so noteFramesInData
    // keeps that count.
    if (seqChannelCount == 0) {
        return UINT32_MAX;
    }
    // Rounds up: with 512 channels, 1025 bytes give (1025 + 511) / 512 = 3 frames, the last one
    // partial.
    return (bytes + seqChannelCount - 1) / seqChannelCount;
}

// The caller owns the frame. It holds a share of the pool, so it can still return its buffer after
// this file is gone.
UncompressedFrameData* VSEQFile::newFrame(uint32_t frame, uint32_t size, const std::vector<ChannelRange>& ranges) {
    return new UncompressedFrameData(frame, size, ranges, m_framePool);
}

void VSEQFile::enableMinorVersionFeatures(uint8_t minorVersion) {
}

// Takes over the settings and variable headers, not the frames or the version. It overwrites the
// frame count, channel count, step time and unique id, so own values must be set after it.
void VSEQFile::initializeFromVSEQ(const VSEQFile& source) {
    seqNumPeriods = source.seqNumPeriods;
    seqChannelCount = source.seqChannelCount;
    seqStepTime = source.seqStepTime;
    m_variableHeaders = source.m_variableHeaders;
    m_uniqueId = source.m_uniqueId;
    if (source.seqVersionMajor >= 2) {
        if (const auto* v2 = dynamic_cast<const V2VSEQFile*>(&source)) {
            for (const auto& [start, length] : v2->getRanges()) {
                uint64_t end = uint64_t(start) + length;
                // Sparse ranges may reach beyond the source's channel count: 100 channels with a
                // range (500,20) give 520 here. The end is capped because start + length can
                // exceed 32 bits.
                if (end > seqChannelCount) {
                    seqChannelCount = static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX));
                }
            }
        }
    }
}

// Changes only the capacity, not the position or contents. Above 4 GiB nothing is reserved and the
// buffer grows as it is written.
void VSEQFile::reserveOutput(uint64_t bytes) {
    // An in-memory target of known size is allocated once: growing it step
    // by step copies it again and again, and at tens of megabytes each step
    // is a fresh mapping whose pages all fault in anew.
    if (isMemoryTarget() && bytes > m_memoryBuffer.capacity() && bytes <= (uint64_t(1) << 32)) {
        m_memoryBuffer.reserve(bytes);
    }
}

void VSEQFile::finalize() {
    flush();
}

void VSEQFile::flush() {
    // A failed write may also surface inside a seek, which only leaves the
    // stream's error flag behind.
    if (m_file && (fflush(m_file.get()) != 0 || ferror(m_file.get()))) {
        noteWriteFailure();
    }
}

void VSEQFile::noteWriteFailure() {
    // Logged once: every later write of the file fails the same way.
    if (!m_writeFailed) {
        LogErr(VB_SEQUENCE, "Error writing VSEQ file (%s)\n", LogExcerpt(seqFilename).c_str());
    }
    m_writeFailed = true;
}

void VSEQFile::dumpInfo(bool indent) {
    if (!WillLog(LOG_DEBUG, VB_SEQUENCE)) {
        return;
    }
    const char* ind = indent ? "    " : "";
    LogDebug(VB_SEQUENCE, "%sSequence File Information\n", ind);
    LogDebug(VB_SEQUENCE, "%sseqFilename           : %s\n", ind, LogExcerpt(seqFilename).c_str());
    LogDebug(VB_SEQUENCE, "%sseqVersion            : %d.%d\n", ind, seqVersionMajor, seqVersionMinor);
    LogDebug(VB_SEQUENCE, "%sseqChanDataOffset     : %d\n", ind, (int)seqChanDataOffset);
    LogDebug(VB_SEQUENCE, "%sseqChannelCount       : %d\n", ind, (int)seqChannelCount);
    LogDebug(VB_SEQUENCE, "%sseqNumPeriods         : %d\n", ind, (int)seqNumPeriods);
    LogDebug(VB_SEQUENCE, "%sseqStepTime           : %dms\n", ind, seqStepTime);
}

std::string VSEQFile::getMediaFilename() const {
    for (const auto& h : m_variableHeaders) {
        if (h.code[0] == 'm' && h.code[1] == 'f') {
            return h.text();
        }
    }
    return "";
}

// Opens and loads the whole header for this one text. A file that cannot be opened gives the same
// empty string as one without the entry.
std::string VSEQFile::getMediaFilename(const std::string& path) {
    std::unique_ptr<VSEQFile> file(openVSEQFile(path));
    return file ? file->getMediaFilename() : std::string();
}

// ---------------------------------------------------------------------------
// Stream helpers

int VSEQFile::seek(int64_t offset, int whence) {
    if (m_file) {
        return fseeko(m_file.get(), offset, whence);
    }
    int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = m_memoryPosition;
    } else if (whence == SEEK_END) {
        base = m_memoryBuffer.size();
    }
    // A target before the start is refused and the position stays, as with fseeko. One past the
    // end is allowed; the next write of at least one byte fills the gap with zeros.
    if (base + offset < 0) {
        return -1;
    }
    m_memoryPosition = base + offset;
    return 0;
}

uint64_t VSEQFile::tell() const {
    if (m_file) {
        off_t pos = ftello(m_file.get());
        // A failed ftello is reported as position 0, so callers cannot tell it from the start of
        // the file.
        return pos < 0 ? 0 : pos;
    }
    return m_memoryPosition;
}

uint64_t VSEQFile::write(const void* data, uint64_t length) {
    if (m_file) {
        uint64_t written = fwrite(data, 1, length, m_file.get());
        // The short count is returned as well as noted, so callers may ignore it and ask
        // writeFailed() at the end.
        if (written != length) {
            noteWriteFailure();
        }
        return written;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (m_memoryPosition == m_memoryBuffer.size()) {
        // Appending: copied once, not zero-filled first and then copied.
        m_memoryBuffer.insert(m_memoryBuffer.end(), bytes, bytes + length);
    } else {
        // Overwrites in place and grows only for what sticks out: at position 96 of a 100-byte
        // buffer, 8 bytes resize it to 104 and replace the last 4.
        if (m_memoryPosition + length > m_memoryBuffer.size()) {
            m_memoryBuffer.resize(m_memoryPosition + length);
        }
        std::memcpy(m_memoryBuffer.data() + m_memoryPosition, data, length);
    }
    m_memoryPosition += length;
    return length;
}

uint64_t VSEQFile::read(void* data, uint64_t length) {
    // An in-memory target is for writing only; its output is fetched with getMemoryBuffer.
    if (!m_file) {
        return 0;
    }
    return fread(data, 1, length, m_file.get());
}

uint64_t VSEQFile::readAt(void* data, uint64_t length, uint64_t offset) const {
    if (!m_file) {
        return 0;
    }
    return preadFully(fileno(m_file.get()), data, length, offset);
}

void VSEQFile::preload(uint64_t offset, uint64_t length) const {
    if (!m_file) {
        return;
    }
    // Only a hint to the kernel: a failure is logged and later reads work without it. A length of
    // 0 means up to the end of the file.
    if (posix_fadvise(fileno(m_file.get()), offset, length, POSIX_FADV_WILLNEED) != 0) {
        LogErr(VB_SEQUENCE, "Could not advise kernel %d  size: %d\n", (int)offset, (int)length);
    }
}

// ---------------------------------------------------------------------------
// Variable header parsing

bool VSEQFile::parseVariableHeaders(const uint8_t* header, uint64_t length, uint64_t start) {
    // An entry is a 16-bit length, two code bytes and its data. The loop wants more than the four
    // leading bytes, so padding of up to 3 bytes at the end is not taken for an entry.
    while (start + 4 < length) {
        // The length includes its own four leading bytes: 6 bytes of data are stored as 10.
        uint32_t vlen = get16(header + start);
        char c0 = header[start + 2];
        char c1 = header[start + 3];
        if (vlen < 5) {
            LogInfo(VB_SEQUENCE, "VariableHeader has 0 length data: %c%c\n", c0, c1);
            m_variableHeaders.emplace_back(c0, c1, nullptr, 0);
            // Kept as an entry without data. Stepping by a fixed 4 matters because vlen may be 0,
            // which would never advance the loop.
            start += 4;
            continue;
        }
        // Such an entry only points to data elsewhere in the file: the real code at +4, a 64-bit
        // offset at +6 and a 32-bit length at +14. That allows data too long for the 16-bit length
        // of a plain entry.
        if (c0 == 'E' && c1 == 'D') {
            if (start + ED_ENTRY_SIZE > length) {
                LogErr(VB_SEQUENCE, "VariableHeader 'ED' at %d does not fit in the header of %d bytes\n", (int)start,
                       (int)length);
                return false;
            }
            char r0 = header[start + 4];
            char r1 = header[start + 5];
            uint64_t offset = get64(header + start + 6);
            uint32_t dataLength = get32(header + start + 14);
            // The offset is tested first so that the subtraction cannot wrap: in a file of 1000
            // bytes, offset 900 leaves 100, and a length of 101 is refused. Testing before the
            // resize also bounds the allocation by the file's size.
            if (offset > m_seqFileSize || dataLength > m_seqFileSize - offset) {
                LogErr(
                    VB_SEQUENCE,
                    "VariableHeader '%c%c' extended data (offset %llu, %u bytes) lies beyond the file (%llu bytes)\n",
                    r0, r1, (unsigned long long)offset, dataLength, (unsigned long long)m_seqFileSize);
                return false;
            }
            // Stored under the real code, not "ED"; extendedData remembers the form it came in.
            VariableHeader vh(r0, r1, nullptr, 0, true);
            vh.data.resize(dataLength);
            if (readAt(vh.data.data(), dataLength, offset) != dataLength) {
                LogErr(VB_SEQUENCE, "Could not read extended data of VariableHeader '%c%c'\n", r0, r1);
                return false;
            }
            LogDebug(VB_SEQUENCE, "Read VariableHeader: %c%c, length: %d bytes\n", r0, r1, (int)dataLength);
            m_variableHeaders.push_back(std::move(vh));
            start += ED_ENTRY_SIZE;
            continue;
        }
        if (start + vlen > length) {
            LogErr(VB_SEQUENCE, "VariableHeader '%c%c' has out of bounds data length: %d bytes, max length: %d bytes\n",
                   c0, c1, (int)vlen, (int)(length - start));
            // Unlike a bad "ED" entry this does not refuse the file: parsing stops, the entries
            // read so far stay, and the result is true.
            break;
        }
        // vlen is at least 5 here, so there is at least one data byte and data.back() below is
        // valid.
        VariableHeader vh(c0, c1, header + start + 4, vlen - 4);
        bool known = (c0 == 'm' && c1 == 'f') || (c0 == 's' && c1 == 'p') || (c0 == 'F' && c1 == 'C') ||
                     (c0 == 'F' && c1 == 'E');
        if (((c0 == 'm' && c1 == 'f') || (c0 == 's' && c1 == 'p')) && vh.data.back() != 0) {
            LogErr(VB_SEQUENCE, "VariableHeader %c%c data is not NULL terminated!\n", c0, c1);
        }
        // Affects logging only; unknown entries are stored too, so copying the headers to another
        // file keeps them.
        if (!known) {
            LogDebug(VB_SEQUENCE, "Unrecognized VariableHeader code: %c%c, length: %d bytes\n", c0, c1, (int)vlen);
        }
        LogDebug(VB_SEQUENCE, "Read VariableHeader: %c%c, length: %d bytes\n", c0, c1, (int)vlen);
        m_variableHeaders.push_back(std::move(vh));
        start += vlen;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Header writing

void VSEQFile::putCommonHeader(uint8_t* h, uint64_t length, uint8_t versionMajor, uint32_t offsetField) const {
    // Fills bytes 0 to 19, so h needs room for 20. The length field has 16 bits, which limits a
    // header to 65535 bytes. What offsetField means is left to the version that calls this.
    std::memcpy(h, "PSEQ", 4);
    put16(h + 4, length);
    h[6] = seqVersionMinor;
    h[7] = versionMajor;
    put16(h + 8, offsetField);
    put32(h + 10, seqChannelCount);
    put32(h + 14, seqNumPeriods);
    // A single byte, so 255 ms is the longest step time the format can hold.
    h[18] = seqStepTime;
    h[19] = 0;
}

// Writes the layout parseVariableHeaders reads. 6 data bytes at pos 32 store the length 10 and
// return 42. h must have room for all of it; nothing is checked here.
uint64_t VSEQFile::putVariableHeader(uint8_t* h, uint64_t pos, const VariableHeader& vh) {
    put16(h + pos, 4 + vh.data.size());
    h[pos + 2] = vh.code[0];
    h[pos + 3] = vh.code[1];
    // An empty vector's data() may be null, which memcpy does not accept even for 0 bytes.
    if (!vh.data.empty()) {
        std::memcpy(h + pos + 4, vh.data.data(), vh.data.size());
    }
    return pos + 4 + vh.data.size();
}

void VSEQFile::writeFinishedHeader(const uint8_t* h, uint64_t pos, uint64_t length) {
    // pos is where the last entry ended, length what was computed beforehand: 42 must go with 44.
    // A mismatch is logged and the header is written all the same.
    if (roundTo4(pos) != length) {
        LogErr(VB_SEQUENCE,
               "Final write position (%d, roundTo4 = %d) does not match channel data offset (%d)! This means the "
               "header size failed to compute an accurate buffer size.\n",
               (int)pos, (int)roundTo4(pos), (int)length);
    }
    write(h, length);
    // The channel data starts right behind the padded header.
    seqChanDataOffset = length;
}

// ---------------------------------------------------------------------------
// Opening and creating

static void dumpHeader(const char* title, const uint8_t* data, uint64_t len) {
    HexDump(title, data, (int)len, VB_GENERAL, 16);
}

VSEQFile* VSEQFile::openVSEQFile(const std::string& path) {
    std::string failure;
    return openVSEQFile(path, failure);
}

VSEQFile* VSEQFile::openVSEQFile(const std::string& path, std::string& failure) {
    // Only a failed open fills this in; every later refusal leaves it empty, which tells the
    // caller that the file was there but not usable.
    failure.clear();
    // Opened without waiting, and only a regular file is read: frames are
    // read at their offsets, which no pipe or device has, and opening a
    // named pipe among the sequences waited (on the main loop, say) until
    // something wrote to it. A path that holds a NUL names no file.
    int fd = HoldsNul(path) ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Out of descriptors is no fault of the file: it says so.
        failure = "cannot be opened: " +
                  (HoldsNul(path) ? std::string("a name holding a NUL names no file") : SystemErrorText(errno));
        LogErr(VB_SEQUENCE, "Error pre-reading VSEQ file (" + LogExcerpt(path) + "): " + failure + "\n");
        return nullptr;
    }
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        LogErr(VB_SEQUENCE, "Error pre-reading VSEQ file (%s): not a regular file\n", LogExcerpt(path).c_str());
        return nullptr;
    }
    // O_NONBLOCK served only the open and is removed again. Until fdopen succeeds the descriptor
    // must be closed by hand; after that the FileStream owns it and closes it on every return
    // below.
    FileStream file(fd >= 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 ? fdopen(fd, "rb") : nullptr);
    if (!file) {
        if (fd >= 0) {
            close(fd);
        }
        LogErr(VB_SEQUENCE, "Error pre-reading VSEQ file (" + LogExcerpt(path) + "), fopen returned NULL\n");
        return nullptr;
    }
    // Hints only, so their results are ignored.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    posix_fadvise(fd, 0, 1024 * 1024, POSIX_FADV_WILLNEED);

    uint8_t peek[8] = {};
    // Eight bytes are enough to choose the path: the identifier, the header length at 4, the minor
    // version at 6 and the major at 7.
    uint64_t got = preadFully(fd, peek, sizeof(peek), 0);
    if (got < sizeof(peek)) {
        LogErr(VB_SEQUENCE, "Error pre-reading VSEQ file (%s) header, required %d bytes but read %d\n",
               LogExcerpt(path).c_str(), (int)sizeof(peek), (int)got);
        dumpHeader("File hader peek:", peek, got);
        return nullptr;
    }
    // Accepts PSEQ, VSEQ and ESEQ.
    if ((peek[0] != 'P' && peek[0] != 'V' && peek[0] != 'E') || peek[1] != 'S' || peek[2] != 'E' || peek[3] != 'Q') {
        LogErr(VB_SEQUENCE, "Error pre-reading VSEQ file (%s) header, invalid identifier\n", LogExcerpt(path).c_str());
        dumpHeader("File header peek:", peek, sizeof(peek));
        return nullptr;
    }

    // Effect files have a header of fixed size, so it is read without looking at a length field.
    if (peek[0] == 'E') {
        uint8_t header[ESEQ_HEADER_SIZE] = {};
        got = preadFully(fd, header, ESEQ_HEADER_SIZE, 0);
        if (got < ESEQ_HEADER_SIZE) {
            LogErr(VB_SEQUENCE, "Error reading VSEQ file (%s) header, length is %d bytes but read %d\n",
                   LogExcerpt(path).c_str(), (int)ESEQ_HEADER_SIZE, (int)got);
            dumpHeader("File header:", header, got);
            return nullptr;
        }
        auto seq = std::make_unique<V2VSEQFile>(path, std::move(file), header, ESEQ_HEADER_SIZE);
        // On refusal the unique_ptr destroys the object, and the stream moved into it is closed
        // along with it.
        if (!seq->loadEffectHeader(header)) {
            return nullptr;
        }
        seq->dumpInfo(false);
        return seq.release();
    }

    uint32_t headerLength = get16(peek + 4);
    int minor = peek[6];
    int major = peek[7];
    // Never smaller than the peek: a header may claim a length below 8, and the unknown-version
    // branch dumps at least 8 bytes.
    std::vector<uint8_t> header(std::max<uint32_t>(headerLength, sizeof(peek)));
    got = preadFully(fd, header.data(), headerLength, 0);
    if (got < headerLength) {
        LogErr(VB_SEQUENCE, "Error reading VSEQ file (%s) header, length is %d bytes but read %d\n",
               LogExcerpt(path).c_str(), (int)headerLength, (int)got);
        dumpHeader("File header:", header.data(), got);
        return nullptr;
    }
    // The version is settled before the length, because the smallest valid header depends on it.
    if (major != 1 && major != 2) {
        LogErr(VB_SEQUENCE, "Error opening VSEQ file (%s), unknown version %d.%d\n", LogExcerpt(path).c_str(), major,
               minor);
        dumpHeader("File header:", header.data(), std::max<uint32_t>(headerLength, sizeof(peek)));
        return nullptr;
    }
    uint32_t fixedPart = major == 1 ? V1_FIXED_HEADER_SIZE : V2_FIXED_HEADER_SIZE;
    // Has to come before the channel count is read and the version objects are built, since both
    // read fixed fields without checking the length.
    if (headerLength < fixedPart) {
        LogErr(VB_SEQUENCE,
               "Error reading VSEQ file (%s) header, length is %d bytes but version %d needs at least %d\n",
               LogExcerpt(path).c_str(), (int)headerLength, major, (int)fixedPart);
        dumpHeader("File header:", header.data(), headerLength);
        return nullptr;
    }
    uint32_t channels = get32(header.data() + 10);
    // Refused before any object exists, as the channel count goes on to size frames.
    if (channels > MAX_CHANNEL_COUNT) {
        LogErr(VB_SEQUENCE, "Error reading VSEQ file (%s), channel count %u is above the supported %u\n",
               LogExcerpt(path).c_str(), channels, MAX_CHANNEL_COUNT);
        return nullptr;
    }

    std::unique_ptr<VSEQFile> seq;
    if (major == 1) {
        auto v1 = std::make_unique<V1VSEQFile>(path, std::move(file), header.data(), headerLength);
        if (!v1->loadHeader(header.data(), headerLength)) {
            return nullptr;
        }
        seq = std::move(v1);
    } else {
        // A newer minor version is only logged, and loading goes on.
        if (minor > 2) {
            LogErr(VB_SEQUENCE, "Unknown minor version: %d.  VSEQ may not load properly.\n", minor);
        }
        auto v2 = std::make_unique<V2VSEQFile>(path, std::move(file), header.data(), headerLength);
        if (!v2->loadHeader(header.data(), headerLength)) {
            return nullptr;
        }
        seq = std::move(v2);
    }
    // Logged after the load step, so that what it read is included.
    seq->dumpInfo(false);
    return seq.release();
}

VSEQFile* VSEQFile::createVSEQFile(const std::string& path, int version, CompressionType type, int level) {
    // Checked before fopen, which would already have emptied an existing file.
    if (version != 1 && version != 2) {
        LogErr(VB_SEQUENCE, "Error creating VSEQ file (%s), unknown version %d\n", LogExcerpt(path).c_str(), version);
        return nullptr;
    }
    FileStream file;
    // For the in-memory target file stays null, which switches the base class to its buffer.
    if (path != MEMORY_TARGET) {
        file.reset(fopen(path.c_str(), "wbe"));
        if (!file) {
            // Saved first, because logging may change errno.
            const int err = errno;
            LogErr(VB_SEQUENCE, "Error creating VSEQ file (%s): %s\n", LogExcerpt(path).c_str(), strerror(err));
            errno = err; // the caller may say why in its own words
            return nullptr;
        }
    }
    // Version 1 takes no compression, so type and level are ignored.
    if (version == 1) {
        return new V1VSEQFile(path, std::move(file));
    }
    return new V2VSEQFile(path, std::move(file), type, level);
}

// Sequence reading and writing through VSEQFile against the raw library
// speed on the very same blocks. Arguments: compression type, channels.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#include <zstd.h>

#include "VSEQFile.h"
#include "log.h"

namespace {

using CT = VSEQFile::CompressionType;

// Fewer frames for wide sequences keep the data in memory bounded: 120 frames of 170,000 channels
// are 20.4 MB, 40 frames of 1,000,000 are 40 MB.
uint32_t framesFor(uint32_t channels) {
    return channels >= 1000000 ? 40 : 120;
}

// Pixel-like content: smooth gradients that move, with a little noise.
const std::vector<std::vector<uint8_t>>& frames(uint32_t channels) {
    // Filled once for each channel count, so that every benchmark works on the same data.
    // References handed out stay valid because a std::map does not move its elements when others
    // are added.
    static std::map<uint32_t, std::vector<std::vector<uint8_t>>> cache;
    auto& f = cache[channels];
    if (f.empty()) {
        // A fixed seed gives the same noise, and so the same compressibility, on every run.
        uint32_t seed = 12345;
        for (uint32_t n = 0; n < framesFor(channels); n++) {
            std::vector<uint8_t> frame(channels);
            for (uint32_t c = 0; c < channels; c++) {
                seed = seed * 1103515245 + 12345;
                uint32_t pixel = c / 3;
                // A ramp of 256 pixels followed by 256 black ones, shifted by 4 pixels a frame. In
                // frame 2, channel 300 is pixel 100, so v is 108; as 300 % 3 differs from 2 % 3,
                // the channel gets 54 plus a noise bit of 0 or 1.
                uint8_t v = ((pixel + n * 4) % 512) < 256 ? (pixel + n * 4) & 0xFF : 0;
                frame[c] = (c % 3 == n % 3) ? v : (v >> 1) + ((seed >> 28) & 1);
            }
            f.push_back(std::move(frame));
        }
    }
    return f;
}

// The process id keeps simultaneous runs apart. main builds the same names again to delete the
// files.
std::string pathFor(CT type, uint32_t channels) {
    return "/tmp/zuv-bench-" + std::to_string(getpid()) + "-" + std::to_string(type) + "-" + std::to_string(channels) +
           ".vseq";
}

// The counts are set before the header is written, and finalize comes after the last frame. The
// data must hold at least one frame, since the channel count is taken from the first.
void writeFile(VSEQFile& file, const std::vector<std::vector<uint8_t>>& data) {
    file.setNumFrames(data.size());
    file.setChannelCount(data[0].size());
    file.writeHeader();
    for (uint32_t i = 0; i < data.size(); i++) {
        file.addFrame(i, data[i].data());
    }
    file.finalize();
}

// Writes the file on the first request for a type and channel count and returns the same path
// afterwards. The writer is destroyed before the path is returned, so readers open a file nobody
// is still writing.
const std::string& ensureFile(CT type, uint32_t channels) {
    static std::map<std::pair<int, uint32_t>, std::string> made;
    auto& path = made[{ type, channels }];
    if (path.empty()) {
        path = pathFor(type, channels);
        std::unique_ptr<VSEQFile> f(VSEQFile::createVSEQFile(path, 2, type, -99));
        writeFile(*f, frames(channels));
    }
    return path;
}

// frameCount is the total over all passes, which the library divides by the elapsed time. Bytes
// are counted uncompressed, so the rates of different compression types can be compared.
void setCounters(benchmark::State& state, uint64_t frameCount, uint64_t channels) {
    state.counters["frames/s"] = benchmark::Counter(double(frameCount), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(frameCount * channels));
}

// The file is opened once, as the raw side reads it once: the loop measures
// frame reading, not opening. Each pass starts over at frame 0, which costs
// the reader one block decode, like any backwards seek.
void BM_Read(benchmark::State& state) {
    CT type = CT(state.range(0));
    uint32_t channels = state.range(1);
    const std::string& path = ensureFile(type, channels);
    std::vector<uint8_t> buffer(channels);
    std::unique_ptr<VSEQFile> f(VSEQFile::openVSEQFile(path));
    f->prepareRead({ { 0, channels } }, 0);
    uint64_t total = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < f->getNumFrames(); i++) {
            std::unique_ptr<VSEQFile::FrameData> frame(f->getFrame(i));
            frame->readFrame(buffer.data(), channels);
        }
        total += f->getNumFrames();
        benchmark::DoNotOptimize(buffer.data());
    }
    setCounters(state, total, channels);
}

// The same blocks, cut out by the index and decompressed in one call each.
void BM_RawDecompress(benchmark::State& state) {
    CT type = CT(state.range(0));
    uint32_t channels = state.range(1);
    const std::string& path = ensureFile(type, channels);
    std::unique_ptr<VSEQFile> f(VSEQFile::openVSEQFile(path));
    // The cast relies on ensureFile creating version 2 files.
    auto* v2 = static_cast<V2VSEQFile*>(f.get());
    const auto& index = v2->getFrameOffsets();
    FILE* in = fopen(path.c_str(), "rb");
    std::vector<uint8_t> file(f->getFileSize());
    fread(file.data(), 1, file.size(), in);
    fclose(in);
    std::vector<uint8_t> out(size_t(f->getNumFrames()) * channels);
    // One decompression context for the whole run, as the reader keeps one.
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    uint64_t total = 0;
    for (auto _ : state) {
        // An index entry holds a block's first frame and its file offset, and the next entry marks
        // where the block ends, so the last one only closes the list. Entries (0, 1000) and (10,
        // 5000) describe 10 frames in 4,000 bytes.
        for (size_t b = 0; b + 1 < index.size(); b++) {
            // The end is limited to the real frame count, so a closing entry that lies beyond it
            // cannot make the last block too long for the output buffer.
            size_t frames = std::min(index[b + 1].first, f->getNumFrames()) - index[b].first;
            const uint8_t* src = file.data() + index[b].second;
            size_t srcLen = index[b + 1].second - index[b].second;
            if (type == CT::zstd) {
                ZSTD_decompressDCtx(dctx.get(), out.data(), frames * channels, src, srcLen);
            } else if (type == CT::zlib) {
                // uncompress reads this as the space available and overwrites it with the size
                // produced, so it is set anew for each block.
                uLongf len = frames * channels;
                uncompress(out.data(), &len, src, srcLen);
            } else {
                std::memcpy(out.data(), src, frames * channels);
            }
        }
        total += f->getNumFrames();
        benchmark::DoNotOptimize(out.data());
    }
    setCounters(state, total, channels);
}

void BM_Write(benchmark::State& state) {
    CT type = CT(state.range(0));
    uint32_t channels = state.range(1);
    const auto& data = frames(channels);
    uint64_t total = 0;
    for (auto _ : state) {
        // Writing goes to a memory buffer, which keeps the disk out of the measurement. Creating
        // the file object and finalizing it are part of the timed work.
        std::unique_ptr<VSEQFile> f(VSEQFile::createVSEQFile("-memory-", 2, type, -99));
        writeFile(*f, data);
        total += data.size();
        benchmark::DoNotOptimize(f->getMemoryBuffer().data());
    }
    setCounters(state, total, channels);
}

// The writer's blocks and levels (first block of 10 frames at -10, the rest
// at the default), compressed in one call each.
void BM_RawCompress(benchmark::State& state) {
    CT type = CT(state.range(0));
    uint32_t channels = state.range(1);
    const auto& data = frames(channels);
    // The file is opened only for its block boundaries; the input is the generated frames, laid
    // end to end below so that a block is one contiguous range.
    const std::string& path = ensureFile(type, channels);
    std::unique_ptr<VSEQFile> f(VSEQFile::openVSEQFile(path));
    const auto& index = static_cast<V2VSEQFile*>(f.get())->getFrameOffsets();
    std::vector<uint8_t> in(data.size() * size_t(channels));
    for (size_t i = 0; i < data.size(); i++) {
        std::memcpy(in.data() + i * channels, data[i].data(), channels);
    }
    // The sum of both libraries' worst cases for the whole sequence is enough for any single block
    // with either of them.
    std::vector<uint8_t> out(ZSTD_compressBound(in.size()) + compressBound(in.size()));
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    uint64_t total = 0;
    for (auto _ : state) {
        for (size_t b = 0; b + 1 < index.size(); b++) {
            size_t first = index[b].first;
            size_t frames = std::min<size_t>(index[b + 1].first, data.size()) - first;
            // With 170,000 channels, a block starting at frame 10 begins at byte 1,700,000.
            const uint8_t* src = in.data() + first * channels;
            if (type == CT::zstd) {
                ZSTD_compressCCtx(cctx.get(), out.data(), out.size(), src, frames * channels, first == 0 ? -10 : 2);
            } else {
                uLongf len = out.size();
                compress2(out.data(), &len, src, frames * channels, 3);
            }
        }
        total += data.size();
        benchmark::DoNotOptimize(out.data());
    }
    setCounters(state, total, channels);
}

// Type 0 is left out for BM_RawCompress, whose branch for everything but zstd runs zlib and would
// report that as uncompressed.
void args(benchmark::internal::Benchmark* b, bool withNone) {
    for (int channels : { 170000, 1000000 }) {
        for (int type : { 1, 2, 0 }) {
            if (type || withNone) {
                b->Args({ type, channels });
            }
        }
    }
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Read)->Apply([](auto* b) { args(b, true); });
BENCHMARK(BM_RawDecompress)->Apply([](auto* b) { args(b, true); });
BENCHMARK(BM_Write)->Apply([](auto* b) { args(b, true); });
BENCHMARK(BM_RawCompress)->Apply([](auto* b) { args(b, false); });

} // namespace

int main(int argc, char** argv) {
    ZUVLogger::INSTANCE.SetAllLevel(LOG_ERR);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The files are shared between benchmarks, so they are deleted only after all have run. The
    // lists must match those in args, or files stay behind; names a filtered run never created
    // just make unlink fail, which is ignored.
    for (int type : { 0, 1, 2 }) {
        for (uint32_t channels : { 170000u, 1000000u }) {
            unlink(pathFor(CT(type), channels).c_str());
        }
    }
    return 0;
}

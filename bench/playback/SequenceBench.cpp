// Cost of one output frame (read, process, hand to the outputs) for a
// 1,000,000-channel sequence, and the frame-interval jitter the recording
// output sees at 40 frames per second.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/json.h>

#include "ChannelOutputSetup.h"
#include "Sequence.h"
#include "VSEQFile.h"
#include "channeloutputthread.h"
#include "common.h"
#include "settings.h"
#include "support/RecordedFrames.h"
#include "support/TestSupport.h"

namespace {

constexpr uint32_t kBigChannels = 1000000;
constexpr uint32_t kBigFrames = 200;
constexpr uint32_t kJitterFrames = 2000;
constexpr uint32_t kRecordedChannels = 512;

class Media {
public:
    Media() {
        setZUVMediaDir(m_dir.path());
        mkdir((m_dir.path() + "/sequences").c_str(), 0755);
        mkdir((m_dir.path() + "/config").c_str(), 0755);
        Json::Value outputs;
        Json::Value rec;
        rec["type"] = "Recording";
        rec["enabled"] = 1;
        rec["startChannel"] = 1;
        rec["channelCount"] = kRecordedChannels;
        rec["file"] = m_dir.file("frames.rec");
        outputs["channelOutputs"].append(rec);
        SaveJsonToFile(outputs, m_dir.path() + "/config/channeloutputs.json");
        InitializeChannelOutputs();
        sequence = new Sequence();
    }
    ~Media() {
        sequence->CloseSequenceFile();
        StopChannelOutputThread();
        CloseChannelOutputs();
        delete sequence;
        sequence = nullptr;
    }

    void write(const std::string& name, uint32_t frames, uint32_t channels, int stepMs) {
        std::unique_ptr<VSEQFile> file(
            VSEQFile::createVSEQFile(m_dir.path() + "/sequences/" + name, 2, VSEQFile::CompressionType::zstd, 1));
        file->setNumFrames(frames);
        file->setChannelCount(channels);
        file->setStepTime(stepMs);
        file->writeHeader();
        std::vector<uint8_t> frame(channels);
        uint32_t x = 12345;
        for (uint32_t f = 0; f < frames; f++) {
            // Runs of values with some noise, roughly like real show data.
            for (uint32_t c = 0; c < channels; c++) {
                x = x * 1103515245u + 12345u;
                frame[c] = static_cast<uint8_t>(((c / 3 + f) & 0xF0) | ((x >> 28) & 0x3));
            }
            file->addFrame(f, frame.data());
        }
        file->finalize();
    }

    std::string recording() const { return m_dir.file("frames.rec"); }

private:
    zuvtest::TempDir m_dir;
};

Media& media() {
    static Media m;
    return m;
}

void openAndTakeOver(const std::string& name) {
    sequence->OpenSequenceFile(name, 0, -1);
    sequence->StartSequence();
    // The benchmark drives the frames itself.
    StopChannelOutputThread();
}

void BM_FrameCost(benchmark::State& state) {
    static bool written = false;
    if (!written) {
        media().write("big.vseq", kBigFrames, kBigChannels, 25);
        written = true;
    }
    openAndTakeOver("big.vseq");
    int frame = 0;
    for (auto _ : state) {
        if (!sequence->IsSequenceRunning()) {
            state.PauseTiming();
            openAndTakeOver("big.vseq");
            state.ResumeTiming();
        }
        sequence->SendSequenceData();
        sequence->ReadSequenceData(false);
        sequence->ProcessSequenceData(frame++ * 25);

        // Real playback at 40 frames per second leaves the reader the rest of
        // the 25 ms tick to stay ahead; the time outside the work is not counted.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(24));
        state.ResumeTiming();
    }
    sequence->CloseSequenceFile();
    state.counters["channels"] = kBigChannels;
}
BENCHMARK(BM_FrameCost)->Unit(benchmark::kMicrosecond)->Iterations(400);

// Median and 99th percentile of the deviations, in place.
std::pair<double, double> medianAndP99(std::vector<double>& deviations) {
    std::sort(deviations.begin(), deviations.end());
    if (deviations.empty()) {
        return { 0.0, 0.0 };
    }
    return { deviations[deviations.size() / 2],
             deviations[std::min(deviations.size() - 1, deviations.size() * 99 / 100)] };
}

// A bare thread ticking every 25 ms beside the player: what the machine
// itself does to wake-ups, so that the player's own share can be told apart.
class BaselineTicker {
public:
    BaselineTicker() : m_thread([this] { run(); }) {}
    ~BaselineTicker() { stop(); }
    std::vector<double> stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_deviations;
    }

private:
    void run() {
        using Clock = std::chrono::steady_clock;
        Clock::time_point previous = Clock::now();
        while (!m_stop) {
            std::this_thread::sleep_until(previous + std::chrono::microseconds(25000));
            const Clock::time_point now = Clock::now();
            m_deviations.push_back(std::fabs(std::chrono::duration<double, std::milli>(now - previous).count() - 25.0));
            previous = now;
        }
    }

    std::atomic<bool> m_stop{ false };
    std::vector<double> m_deviations;
    std::thread m_thread;
};

void BM_FrameJitter(benchmark::State& state) {
    media().write("jitter.vseq", kJitterFrames, kRecordedChannels, 25);
    std::vector<double> baseline;
    for (auto _ : state) {
        truncate(media().recording().c_str(), 0);
        BaselineTicker ticker;
        sequence->OpenSequenceFile("jitter.vseq", 0, -1);
        sequence->StartSequence();
        while (sequence->IsSequenceRunning()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        baseline = ticker.stop();
    }
    auto frames = zuvtest::ReadRecordedFrames(media().recording());
    std::vector<double> deviations;
    // The first records may repeat frame 0 before the start and the last is
    // the forced blanking frame; the steady run lies between.
    for (size_t i = 3; i + 2 < frames.size(); i++) {
        const double intervalMs = (frames[i].monotonicNs - frames[i - 1].monotonicNs) / 1e6;
        deviations.push_back(std::fabs(intervalMs - 25.0));
    }
    if (!deviations.empty()) {
        const auto [median, p99] = medianAndP99(deviations);
        state.counters["frames"] = static_cast<double>(deviations.size() + 1);
        state.counters["median_dev_ms"] = median;
        state.counters["p99_dev_ms"] = p99;
        state.counters["max_dev_ms"] = deviations.back();
    }
    if (!baseline.empty()) {
        const auto [median, p99] = medianAndP99(baseline);
        state.counters["machine_median_dev_ms"] = median;
        state.counters["machine_p99_dev_ms"] = p99;
    }
}
BENCHMARK(BM_FrameJitter)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();

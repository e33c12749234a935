// Cost per frame of the output path: a realistic output-processor list over
// a 1,000,000-channel frame, and the hand-over of that frame to 100 outputs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ChannelLimits.h"
#include "ChannelOutputSetup.h"
#include "ThreadedChannelOutput.h"
#include "common.h"

namespace {

constexpr int kChannels = 1000000;
constexpr int kOutputs = 100;
// 10,000 channels each. The division leaves no remainder, so the outputs together cover the frame
// without gaps or overlap.
constexpr int kPerOutput = kChannels / kOutputs;

// Copies its channels the way a network output fills its packets.
class CopyOutput : public ChannelOutput {
public:
    CopyOutput(unsigned start, unsigned count) : ChannelOutput(start, count), m_copy(count) {}
    int SendData(unsigned char* data) override {
        // Copies from data as given, without adding m_firstChannel, so the caller has to pass a
        // pointer to this output's own first channel. The count must not exceed the size m_copy
        // got in the constructor.
        memcpy(m_copy.data(), data, m_numChannels);
        benchmark::DoNotOptimize(m_copy.data());
        return m_numChannels;
    }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& add) override {
        // Both ends are inclusive, hence the -1: an output starting at 10,000 reports 10,000 to
        // 19,999.
        add(m_firstChannel, m_firstChannel + m_numChannels - 1);
    }

private:
    std::vector<unsigned char> m_copy;
};

// A double-buffered threaded output whose device write costs nothing.
class ThreadedNullOutput : public ThreadedChannelOutput {
public:
    ThreadedNullOutput(unsigned start, unsigned count) : ThreadedChannelOutput(start, count) { m_doubleBuffered = 1; }
    // Closing here, and not leaving it to the base destructor, means RawSendData still resolves to
    // this class during the close. Once the base destructor runs, virtual calls no longer reach
    // the override.
    ~ThreadedNullOutput() override { Close(); }
    int RawSendData(unsigned char* data) override {
        benchmark::DoNotOptimize(data);
        return m_numChannels;
    }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& add) override {
        add(m_firstChannel, m_firstChannel + m_numChannels - 1);
    }
};

// Brightness and gamma over everything, colour fixes on a few props, a
// mirrored section, held and overridden channels: what a large show uses.
const char* kProcessors = R"({"outputProcessors":[
    {"type":"Brightness","active":1,"start":1,"count":1000000,"brightness":80,"gamma":2.2},
    {"type":"Reorder Colors","active":1,"start":1,"count":50000,"colorOrder":213},
    {"type":"Reorder Colors","active":1,"start":300001,"count":20000,"colorOrder":321},
    {"type":"Remap","active":1,"source":1,"destination":900001,"count":3000,"loops":4,"reverse":2},
    {"type":"Hold Value","active":1,"start":600001,"count":512},
    {"type":"Override Zero","active":1,"start":700001,"count":512,"value":1},
    {"type":"Set Value","active":1,"start":999001,"count":16,"value":255},
    {"type":"Three to Four","active":1,"start":950001,"count":3000,"colorOrder":1234,"algorithm":2}]})";

std::vector<char> makeFrame() {
    // Channels past the first million stay zero, since the vector clears its elements and the loop
    // fills only kChannels of them.
    std::vector<char> frame(ZUV_MAX_CHANNELS + 8);
    for (int i = 0; i < kChannels; ++i) {
        frame[i] = static_cast<char>((i * 7) & 0xFF);
    }
    return frame;
}

void loadProcessors() {
    outputProcessors.loadFromJSON(LoadJsonFromString(kProcessors), true);
}

// Fills the global output list with kOutputs instances of the given class, which needs a (start,
// count) constructor. Start channels count from 0, so the last output begins at 990,000. The list
// is emptied first, and each instance holds a plain pointer to its output.
template <class Output>
void addOutputs() {
    channelOutputs.clear();
    for (int i = 0; i < kOutputs; ++i) {
        ZUVChannelOutputInstance inst = {};
        inst.startChannel = i * kPerOutput;
        inst.channelCount = kPerOutput;
        inst.output = new Output(inst.startChannel, kPerOutput);
        Json::Value cfg;
        cfg["type"] = "Bench";
        inst.output->Init(cfg);
        channelOutputs.push_back(inst);
    }
}

// The output and processor lists are globals shared by all the benchmarks here, so each one ends
// with this call. Processors left behind would otherwise still be loaded in a later benchmark that
// means to run without them. Closing comes before clearing, because clearing drops the pointers to
// the outputs.
void closeOutputs() {
    CloseChannelOutputs();
    channelOutputs.clear();
    outputProcessors.removeAll();
}

void BM_ProcessorList(benchmark::State& state) {
    std::vector<char> frame = makeFrame();
    loadProcessors();
    for (auto _ : state) {
        // The frame is built once and passed as writable memory, so whatever the processors change
        // is still there as input to the next iteration.
        outputProcessors.ProcessData(reinterpret_cast<unsigned char*>(frame.data()));
        benchmark::ClobberMemory();
    }
    closeOutputs();
    state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_ProcessorList)->Unit(benchmark::kMicrosecond);

// No processors are loaded and PrepareChannelData is not called, which leaves the hand-over alone
// in the figure.
void BM_SendTo100Outputs(benchmark::State& state) {
    std::vector<char> frame = makeFrame();
    addOutputs<CopyOutput>();
    for (auto _ : state) {
        SendChannelData(frame.data());
    }
    closeOutputs();
    state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_SendTo100Outputs)->Unit(benchmark::kMicrosecond);

void BM_FullFrame(benchmark::State& state) {
    std::vector<char> frame = makeFrame();
    loadProcessors();
    addOutputs<CopyOutput>();
    for (auto _ : state) {
        // Preparing comes before sending, on the same buffer, so the outputs get the frame as this
        // step leaves it.
        PrepareChannelData(frame.data());
        SendChannelData(frame.data());
    }
    closeOutputs();
    state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_FullFrame)->Unit(benchmark::kMicrosecond);

// Differs from BM_FullFrame only in the output class, so comparing the two sets the threaded
// hand-over against a plain copy of 10,000 bytes per output.
void BM_FullFrameThreadedOutputs(benchmark::State& state) {
    std::vector<char> frame = makeFrame();
    loadProcessors();
    addOutputs<ThreadedNullOutput>();
    for (auto _ : state) {
        PrepareChannelData(frame.data());
        SendChannelData(frame.data());
    }
    closeOutputs();
    state.SetItemsProcessed(state.iterations() * kChannels);
}
// Wall time is used because the default CPU time covers just the benchmark's own thread and would
// miss time spent waiting on others.
BENCHMARK(BM_FullFrameThreadedOutputs)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

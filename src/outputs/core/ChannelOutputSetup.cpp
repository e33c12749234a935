/*
 * Builds the list of channel outputs from the configuration files, works out which channels they
 * and the output processors read, and passes each frame through them. InitializeChannelOutputs
 * fills the list and the ranges; after it come StartingOutput, then PrepareChannelData and
 * SendChannelData for each frame, then StoppingOutput and CloseChannelOutputs. An entry is either
 * a table of functions with private data or a ChannelOutput object, and the loops treat the two
 * kinds apart. An output that cannot be set up is skipped with a warning, so the others still run.
 */
#include "ChannelOutputSetup.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include "ChannelLimits.h"
#include "ChannelOutput.h"
#include "ExceptionBoundary.h"
#include "FileWarnings.h"
#include "JsonFieldReader.h"
#include "OutputMonitor.h"
#include "OutputPluginRegistry.h"
#include "Plugin.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "settings.h"

// Owns the outputs and the private data behind its raw pointers. CloseChannelOutputs leaves the
// entries in place with their pointers null, and the frame loops pass over such entries.
std::vector<ZUVChannelOutputInstance> channelOutputs;
OutputProcessors outputProcessors;
std::atomic<int> channelOutputFrame(0);
std::atomic<float> mediaElapsedSeconds(0.0f);

namespace {

// Filled once at start-up, before the output thread and the HTTP server
// start, and only read until shutdown, so readers on other threads take no
// lock. Before the set-up, and after one that found nothing, both are the
// single range (0, 8): a reader never has to fill them in.
std::vector<ChannelRange> preciseOutputRanges{ { 0, 8 } };
// The same spans widened to blocks of 8 channels. Each precise range lies inside one of these,
// which lets addRange stop early.
std::vector<ChannelRange> outputRanges{ { 0, 8 } };

// Types served by the plug-in of another type. Only the plug-in lookup and the messages use the
// new name: the entry goes to Init unchanged, so an output can still tell "DMX-Pro" from
// "DMX-Open".
const std::map<std::string, std::string> OUTPUT_REMAPS = {
    { "VirtualMatrix", "FBMatrix" },    { "DMX-Pro", "USBDMX" },
    { "DMX-Open", "USBDMX" },           { "Pixelnet-Lynx", "USBPixelnet" },
    { "Pixelnet-Open", "USBPixelnet" }, { "universes", "UDPOutput" },
};

// The keys of an entry that the set-up reads itself.
constexpr std::string_view SETUP_KEYS[] = { "type", "enabled", "startChannel", "channelCount" };

// The order here is the order of set-up, and so the order in which outputs get each frame.
const char* const kOutputFiles[] = { "/co-universes.json", "/co-other.json", "/co-pixelStrings.json",
                                     "/co-bbbStrings.json", "/channeloutputs.json" };

// Looks for one range that covers the whole span. Ranges 0-7 and 8-15 together do not contain
// 4-11, so callers may add overlapping ranges, which sortAndMerge joins later.
bool contains(const std::vector<ChannelRange>& ranges, uint32_t first, uint32_t last) {
    for (const ChannelRange& r : ranges) {
        if (r.first <= first && r.first + r.second - 1 >= last) {
            return true;
        }
    }
    return false;
}

// Records a span, 0-based and inclusive, in both lists unless it is covered already.
void addRange(uint32_t first, uint32_t last) {
    if (contains(preciseOutputRanges, first, last)) {
        return;
    }
    preciseOutputRanges.emplace_back(first, last - first + 1);
    // Widens to multiples of 8: channels 10 to 20 become 8 to 23, stored as start 8 and count 16.
    // The buffer size is a multiple of 8, so a span inside the buffer stays inside it.
    const uint32_t a = first & ~7u;
    const uint32_t b = last | 7u;
    if (!contains(outputRanges, a, b)) {
        outputRanges.emplace_back(a, b - a + 1);
    }
}

// Sorts the ranges by start and joins those with at most gap unused channels between them. An
// empty list comes back as the single range (0, 8), as readers expect.
void sortAndMerge(std::vector<ChannelRange>& ranges, uint32_t gap) {
    std::map<uint32_t, uint32_t> byStart;
    for (const ChannelRange& r : ranges) {
        uint32_t& count = byStart[r.first];
        // Of several ranges with the same start, the longest is kept.
        count = std::max(count, r.second);
    }
    ranges.clear();
    bool haveCurrent = false;
    ChannelRange current;
    for (const auto& [start, count] : byStart) {
        if (!haveCurrent) {
            current = { start, count };
            haveCurrent = true;
            continue;
        }
        // Calculated in 64 bits so that the sum cannot wrap. With a gap of 1025, a range 0-99
        // absorbs one that starts at 1125 but not one that starts at 1126; with a gap of 0, ranges
        // that merely touch are joined.
        if (static_cast<uint64_t>(current.first) + current.second + gap < start) {
            ranges.push_back(current);
            current = { start, count };
        } else {
            // The larger end wins, since the next range may lie wholly inside the current one and
            // must not shorten it.
            const uint32_t end = std::max(start + count - 1, current.first + current.second - 1);
            current.second = end - current.first + 1;
        }
    }
    if (haveCurrent) {
        ranges.push_back(current);
    }
    if (ranges.empty()) {
        ranges.emplace_back(0, 8);
    }
}

// Both ends are inclusive, so the highest last channel is 8388607. A span that ends before it
// starts is refused too.
bool rangeFits(long long first, long long last) {
    return first >= 0 && last >= first && last < static_cast<long long>(ZUV_MAX_CHANNELS);
}

// Installed by the program at start (SetDaughterboardOutput).
ZUVChannelOutput* daughterboardOutput = nullptr;

// Sets up the daughterboard through its function table. Its start setting is an offset that is
// 0-based already, unlike the startChannel of the configuration files.
void setUpHXBOutput() {
    if (!daughterboardOutput || !daughterboardOutput->isConfigured()) {
        return;
    }
    ZUVChannelOutput& table = *daughterboardOutput;
    ZUVChannelOutputInstance inst = {};
    inst.startChannel = getSettingInt("HXBStartChannelOffset", 0);
    inst.tableOutput = &table;
    if (!table.open("", &inst.privData)) {
        LogErr(VB_CHANNELOUT, "ERROR Opening HXB Channel Output\n");
        // The table's private data is released with free, here and at close, so open must allocate
        // it to match. It starts as null, which free accepts.
        free(inst.privData);
        return;
    }
    inst.channelCount = table.maxChannels(inst.privData);
    if (inst.startChannel < 0 || static_cast<uint32_t>(inst.startChannel) >= ZUV_MAX_CHANNELS ||
        inst.channelCount <= 0) {
        LogErr(VB_CHANNELOUT, "HXB output at channel %d does not fit the channel buffer\n", inst.startChannel);
        WarningHolder::AddWarning("HXB output (start channel offset " + std::to_string(inst.startChannel) +
                                  ") does not fit the channel data. Output skipped.");
        // The table was opened, so it is closed before its private data goes.
        table.close(inst.privData);
        free(inst.privData);
        return;
    }
    // Near the end of the buffer the board gets only the channels that are
    // left (see SendChannelData), so only those are needed.
    const long long last =
        std::min<long long>(static_cast<long long>(inst.startChannel) + inst.channelCount - 1, ZUV_MAX_CHANNELS - 1);
    LogInfo(VB_CHANNELOUT, "HXB:  Determined range needed %d - %d\n", inst.startChannel, static_cast<int>(last));
    addRange(inst.startChannel, static_cast<uint32_t>(last));
    channelOutputs.push_back(inst);
    LogDebug(VB_CHANNELOUT, "Configured HXB Channel Output\n");
}

// Creates, initialises and registers one entry of a configuration file, the
// number-th of its "channelOutputs" (from 1).
void setUpOutput(const std::string& path, int number, const Json::Value& entry) {
    // The fields are read first and checked together, so a wrong type in one of them rejects the
    // entry before anything is created.
    JsonFieldReader r(entry);
    std::string type = r.getString("type");
    const int enabled = r.getInt("enabled");
    const int startChannel = r.getInt("startChannel");
    const int channelCount = r.getInt("channelCount");
    const std::string subType = r.getString("subType");
    if (!r.ok()) {
        LogErr(VB_CHANNELOUT, "Skipping invalid entry of %s: %s\n", path.c_str(), r.error().c_str());
        WarningHolder::AddWarning("Invalid channel output in " + path + ": " + r.error() + ". Output skipped.");
        return;
    }
    // A misspelt key is read by nothing; an entry whose "enabled" is
    // misspelt would be passed over as disabled without a word.
    for (const std::string_view key : SETUP_KEYS) {
        // Runs before the check of "enabled", as a disabled entry returns there and its misspelt
        // key would go unreported.
        const std::string written = MisspeltMember(entry, key, SETUP_KEYS);
        if (!written.empty()) {
            const std::string warning = "channelOutputs entry " + std::to_string(number) + " in " + path +
                                        ": unknown key \"" + written + "\" (did you mean \"" + std::string(key) +
                                        "\"?) - " +
                                        (key == "enabled" ? "the output is taken as disabled" : "it is not read");
            LogWarn(VB_CHANNELOUT, "%s\n", warning.c_str());
            WarningHolder::AddWarning(warning);
        }
    }
    if (enabled == 0) {
        LogDebug(VB_CHANNELOUT, "Skipping Disabled Channel Output: %s\n", type.c_str());
        return;
    }
    // -1 asks the output to size itself, so it counts as no channels here.
    const long long count = channelCount == -1 ? 0 : channelCount;
    // Channel 1 of the file is byte 0. The 64-bit sum below cannot overflow: start 8388608 with 1
    // channel just fits, with 2 it is refused.
    const long long first = static_cast<long long>(startChannel) - 1;
    if (first < 0 || count < 0 || first + count > static_cast<long long>(ZUV_MAX_CHANNELS)) {
        LogErr(VB_CHANNELOUT, "Output %s at start channel %d with %d channels does not fit the channel buffer\n",
               type.c_str(), startChannel, channelCount);
        WarningHolder::AddWarning("Output type " + type + " (start channel " + std::to_string(startChannel) +
                                  ", channel count " + std::to_string(channelCount) +
                                  ") does not fit the channel data. Output skipped.");
        return;
    }

    std::string pluginName;
    // Panel matrices have one plug-in per subtype: a subType of "X" loads the library
    // "zuv-co-matrix-X", and messages then name the output "X".
    if (type == "LEDPanelMatrix") {
        type = subType;
        pluginName = "matrix-" + subType;
    } else {
        auto remap = OUTPUT_REMAPS.find(type);
        if (remap != OUTPUT_REMAPS.end()) {
            type = remap->second;
        }
        pluginName = type;
    }
    const std::string libName = "zuv-co-" + pluginName;

    std::unique_ptr<ChannelOutput> output;
    ZUVPlugins::Plugin* plugin = TheOutputPluginRegistry().findPlugin(pluginName, libName);
    // The cast gives null both when no plug-in was found and when the one found makes no channel
    // outputs, so both end in the error below.
    if (auto* cop = dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(plugin)) {
        // A count of -1 arrives as the largest unsigned value, which the ChannelOutput constructor
        // turns into 0 so that the output sizes itself in Init.
        output.reset(cop->createChannelOutput(static_cast<unsigned>(first), static_cast<unsigned>(channelCount)));
    }
    if (!output) {
        LogErr(VB_CHANNELOUT, "ERROR Opening %s Channel Output\n", type.c_str());
        WarningHolder::AddWarning("Could not create output type " + type + ". Check logs for details.");
        return;
    }
    // Set before Init, whose warnings may name the file and entry.
    output->SetConfigFile(path, number);
    // On failure the unique_ptr deletes the output without Close, as the contract of Init demands.
    if (!output->Init(entry)) {
        WarningHolder::AddWarning("Could not initialize output type " + type + ". Check logs for details.");
        return;
    }

    // An output that reads outside the buffer would corrupt memory each frame.
    std::vector<std::pair<int, int>> needed;
    bool fits = true;
    // Asked after Init, when the output knows its final size. The spans are gathered first and
    // added later, so a refused output leaves no trace in the shared ranges.
    output->GetRequiredChannelRanges([&](int a, int b) {
        if (!rangeFits(a, b)) {
            fits = false;
        } else {
            needed.emplace_back(a, b);
        }
    });
    if (!fits) {
        LogErr(VB_CHANNELOUT, "Output %s needs channels outside the channel buffer\n", type.c_str());
        WarningHolder::AddWarning("Output type " + type + " needs channels outside the channel data. Output skipped.");
        // Init has succeeded by now, so Close must come before the deletion.
        output->Close();
        return;
    }
    for (const auto& [a, b] : needed) {
        LogInfo(VB_CHANNELOUT, "%s:  Determined range needed %d - %d\n", type.c_str(), a, b);
        addRange(a, b);
    }

    ZUVChannelOutputInstance inst = {};
    // SendData gets the buffer from this byte on.
    inst.startChannel = static_cast<int>(first);
    // May still be -1; SendChannelData uses the count for table outputs only.
    inst.channelCount = channelCount;
    // From here the list owns the output, until CloseChannelOutputs deletes it.
    inst.output = output.release();
    channelOutputs.push_back(inst);
    LogDebug(VB_CHANNELOUT, "Configured %s Channel Output\n", type.c_str());
}

// The file's list sits under a key a little off the one read.
void warnMisnamedKey(const std::string& path, const MisnamedKey& key, const std::string& lost) {
    const std::string text = path + ": " + key.Text(lost);
    LogWarn(VB_CHANNELOUT, "%s\n", text.c_str());
    WarningHolder::AddWarning(text);
}

void loadOutputFile(const std::string& path) {
    LogDebug(VB_CHANNELOUT, "Loading %s\n", path.c_str());
    // None of the files is required, so an absent one passes without a warning.
    if (!FileExists(path)) {
        return;
    }
    // The outputs' own warnings (their Init, their targets) count too.
    FileWarnings reading(path);
    const JsonLoad load = ReadJsonFile(path);
    const Json::Value& root = load.value;
    // The object test must come before isMember. A missing or null "channelOutputs" is accepted
    // and iterates as an empty list.
    const bool usable =
        load.ok && root.isObject() &&
        (!root.isMember("channelOutputs") || root["channelOutputs"].isArray() || root["channelOutputs"].isNull());
    if (!usable) {
        WarningHolder::AddWarning("Could not parse " + path + ". Some outputs may not work.");
        if (!load.ok) {
            WarningHolder::AddWarning(load.Describe(path));
        }
        LogErr(VB_CHANNELOUT, "Error parsing %s\n", path.c_str());
        return;
    }
    for (const MisnamedKey& key : MisnamedKeys(root, { "channelOutputs" })) {
        warnMisnamedKey(path, key, "none of its outputs is set up");
    }
    int number = 0;
    for (const Json::Value& entry : root["channelOutputs"]) {
        // Counted before the entry is examined, so disabled and rejected entries keep their place
        // and a warning's number matches the file.
        ++number;
        // A plug-in's Init that throws loses only its own output.
        if (!CatchAndLog(
                VB_CHANNELOUT, [&] { return "Error setting up an output of " + path; },
                [&] { setUpOutput(path, number, entry); })) {
            WarningHolder::AddWarning("Could not initialize an output of " + path + ". Check logs for details.");
        }
    }
}

} // namespace

// Takes effect at the next InitializeChannelOutputs. The table is not owned and must stay alive
// until CloseChannelOutputs, which calls its close.
void SetDaughterboardOutput(ZUVChannelOutput* output) {
    daughterboardOutput = output;
}

// Rebuilds the outputs, processors and ranges. Problems show up as warnings and log lines; the
// result is 1 in every case.
int InitializeChannelOutputs() {
    channelOutputFrame = 0;
    // Drops the raw pointers without deleting what they point to, so outputs of an earlier set-up
    // must have gone through CloseChannelOutputs first.
    channelOutputs.clear();
    // Removes the default range as well, which would otherwise count as channels in use.
    preciseOutputRanges.clear();
    outputRanges.clear();

    setUpHXBOutput();

    const std::string configDir = getZUVMediaDir("/config");
    for (const char* file : kOutputFiles) {
        loadOutputFile(configDir + file);
    }
    LogDebug(VB_CHANNELOUT, "%d Channel Outputs configured\n", (int)channelOutputs.size());

    const std::string processorsPath = configDir + "/outputprocessors.json";
    if (FileExists(processorsPath)) {
        LogDebug(VB_CHANNELOUT, "Loading Output Processors.\n");
        FileWarnings reading(processorsPath);
        JsonLoad load = ReadJsonFile(processorsPath);
        if (load.ok) {
            for (const MisnamedKey& key : MisnamedKeys(load.value, { "outputProcessors" })) {
                warnMisnamedKey(processorsPath, key, "none of its output processors is used");
            }
            outputProcessors.loadFromJSON(load.value, true);
        } else {
            WarningHolder::AddWarning("Could not parse " + processorsPath + ". Output processors will not be applied.");
            WarningHolder::AddWarning(load.Describe(processorsPath));
            LogErr(VB_CHANNELOUT, "Error parsing %s\n", processorsPath.c_str());
        }
    }
    // Channels that a processor works on are needed even if no output reads them directly.
    outputProcessors.GetRequiredChannelRanges([](int a, int b) {
        LogInfo(VB_CHANNELOUT, "OutputProcessor:  Determined range needed %d - %d\n", a, b);
        addRange(a, b);
    });

    // Merging waits until outputs and processors have added their spans. The precise list bridges
    // gaps of up to 1025 unused channels, giving fewer but longer ranges.
    sortAndMerge(outputRanges, 0);
    sortAndMerge(preciseOutputRanges, 1025);
    for (const ChannelRange& r : preciseOutputRanges) {
        LogInfo(VB_CHANNELOUT, "Determined range needed %d - %d\n", (int)r.first, (int)(r.first + r.second - 1));
    }
    return 1;
}

void CloseChannelOutputs() {
    // Closes in the reverse order of set-up. Deletion waits for a second pass, so every output is
    // closed before the first one is destroyed.
    for (auto it = channelOutputs.rbegin(); it != channelOutputs.rend(); ++it) {
        if (it->tableOutput) {
            it->tableOutput->close(it->privData);
            // Its private data goes below: a later frame or a second close
            // must not reach the table again.
            it->tableOutput = nullptr;
        } else if (it->output) {
            it->output->Close();
        }
        if (it->privData) {
            free(it->privData);
            it->privData = nullptr;
        }
    }
    for (auto it = channelOutputs.rbegin(); it != channelOutputs.rend(); ++it) {
        delete it->output;
        it->output = nullptr;
    }
}

// Processors run first, so each PrepData sees their results. The buffer is shared: what one output
// changes in PrepData, the outputs after it see too.
int PrepareChannelData(char* channelData) {
    unsigned char* data = reinterpret_cast<unsigned char*>(channelData);
    outputProcessors.ProcessData(data);
    for (const ZUVChannelOutputInstance& inst : channelOutputs) {
        if (inst.output) {
            inst.output->PrepData(data);
        }
    }
    return 0;
}

// True when a frame's own buffer can be handed out without a copy into the channel data. An active
// processor would alter that buffer, and a table output has no way to promise that it only reads
// while called, so either one makes this false.
bool OutputsTakeFramesAsTheyAre() {
    if (channelOutputs.empty() || outputProcessors.anyActive()) {
        return false;
    }
    for (const ZUVChannelOutputInstance& inst : channelOutputs) {
        if (!inst.output || !inst.output->ReadsChannelsOnlyWhileCalled()) {
            return false;
        }
    }
    return true;
}

int SendChannelData(const char* channelData) {
    if (WillLog(LOG_DEBUG, VB_CHANNELDATA) && !outputRanges.empty()) {
        char title[64];
        snprintf(title, sizeof(title), "Channel Data starting at channel %d", (int)outputRanges[0].first);
        // Shows 16 bytes, or fewer when the first range starts near the end of the buffer.
        const int shown = std::min<int>(16, ZUV_MAX_CHANNELS - outputRanges[0].first);
        HexDump(title, channelData + outputRanges[0].first, shown, VB_CHANNELDATA);
    }
    for (const ZUVChannelOutputInstance& inst : channelOutputs) {
        if (inst.tableOutput) {
            // A table output at offset 8388600 with 100 channels is sent the 8 that are left.
            // Objects get no count, as their ranges were checked at set-up.
            const int room = static_cast<int>(ZUV_MAX_CHANNELS) - inst.startChannel;
            inst.tableOutput->send(inst.privData, channelData + inst.startChannel, std::min(inst.channelCount, room));
        } else if (inst.output) {
            // Outputs take a writable pointer but only read their channels.
            inst.output->SendData(reinterpret_cast<unsigned char*>(const_cast<char*>(channelData)) + inst.startChannel);
        }
    }
    return 0;
}

void StartingOutput() {
    // Outputs are enabled before the first one starts; StoppingOutput mirrors this and disables
    // them after the last one has stopped.
    OutputMonitor::INSTANCE.AutoEnableOutputs();
    for (const ZUVChannelOutputInstance& inst : channelOutputs) {
        if (inst.tableOutput) {
            // startThread and stopThread may be null in a table; the other functions are called
            // without a test.
            if (inst.tableOutput->startThread) {
                inst.tableOutput->startThread(inst.privData);
            }
        } else if (inst.output) {
            inst.output->StartingOutput();
        }
    }
}

void StoppingOutput() {
    for (const ZUVChannelOutputInstance& inst : channelOutputs) {
        if (inst.tableOutput) {
            if (inst.tableOutput->stopThread) {
                inst.tableOutput->stopThread(inst.privData);
            }
        } else if (inst.output) {
            inst.output->StoppingOutput();
        }
    }
    OutputMonitor::INSTANCE.AutoDisableOutputs();
}

void OverlayOutputTestData(const std::set<std::string>& types, unsigned char* channelData, int cycleCount,
                           float percentOfCycle, int testType) {
    for (const ZUVChannelOutputInstance& inst : channelOutputs) {
        if (!inst.output || !inst.output->SupportsTesting()) {
            continue;
        }
        // An empty set selects every output that supports testing. The names are those
        // GetOutputTypes returns.
        if (!types.empty() && types.count(inst.output->GetOutputType()) == 0) {
            continue;
        }
        inst.output->OverlayTestData(channelData, cycleCount, percentOfCycle, testType);
    }
}

std::set<std::string> GetOutputTypes() {
    std::set<std::string> types;
    for (const ZUVChannelOutputInstance& inst : channelOutputs) {
        if (inst.output && inst.output->SupportsTesting()) {
            types.insert(inst.output->GetOutputType());
        }
    }
    return types;
}

// Returns the live list, not a copy; a new set-up changes it under the caller.
const std::vector<ChannelRange>& GetOutputRanges(bool precise) {
    return precise ? preciseOutputRanges : outputRanges;
}

std::string GetOutputRangesAsString(bool precise, bool oneBased) {
    const std::vector<ChannelRange>& ranges = precise ? preciseOutputRanges : outputRanges;
    if (ranges.empty()) {
        return "1-8";
    }
    // Ranges (0, 8) and (16, 8) read "1-8,17-24" one-based and "0-7,16-23" zero-based.
    const uint32_t k = oneBased ? 1 : 0;
    std::string text;
    for (const ChannelRange& r : ranges) {
        if (!text.empty()) {
            text += ",";
        }
        text += std::to_string(r.first + k) + "-" + std::to_string(r.first + r.second - 1 + k);
    }
    return text;
}

void SetChannelOutputFrameNumber(int frameNumber) {
    channelOutputFrame = frameNumber;
}

// Also sets the media time back to zero, which SetChannelOutputFrameNumber leaves alone.
void ResetChannelOutputFrameNumber() {
    channelOutputFrame = 0;
    mediaElapsedSeconds = 0.0f;
}

// Writes enabled, type, start channel and channel count separated by commas, then each member as
// name=value, separated by semicolons. The first four appear again in that list when the entry has
// them. An entry without a type gives an empty text.
void ChannelOutputJSON2CSV(const Json::Value& output, std::string& out) {
    out.clear();
    if (!output.isObject() || !output.isMember("type")) {
        return;
    }
    // Missing members get a default, so the four leading columns keep their places.
    auto textOr = [&output](const char* key, const char* def) {
        return output.isMember(key) ? JsonValueText(output[key]) : std::string(def);
    };
    out = textOr("enabled", "0") + "," + JsonValueText(output["type"]) + "," + textOr("startChannel", "1") + "," +
          textOr("channelCount", "1");
    bool first = true;
    for (const std::string& name : output.getMemberNames()) {
        out += first ? "," : ";";
        first = false;
        out += name + "=" + JsonValueText(output[name]);
    }
}

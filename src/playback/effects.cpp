/*
 * Keeps a table of running effect sequences and draws their frames over the channel data. Effects
 * come from the startup background file, event topics or direct calls, and all of them end in the
 * StartEffect overload that takes an open file and fills a table slot. OverlayEffects then
 * advances the effects by a frame per call and retires those that run out. Stopping has two
 * halves: the slot is emptied and its channel ranges are queued, then OverlayEffects or
 * ClearStoppedEffects zeroes them. Until that happens the pending clear counts as running, so
 * output is still requested.
 */
#include "effects.h"

#include <fnmatch.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "Events.h"
#include "ExceptionBoundary.h"
#include "FrameSource.h"
#include "Sequence.h"
#include "VSEQFile.h"
#include "channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// Running effect sequences keep the output pump ticking.
class EffectFrameSource : public FrameSource {
public:
    bool wantsOutput() const override { return IsEffectRunning() != 0; }
};
const EffectFrameSource s_frameSource;
// Declared after s_frameSource, since objects in one source file are constructed in order of
// definition and the registration refers to the source.
const FrameSourceRegistration s_frameSourceRegistration(s_frameSource);

} // namespace

namespace {

constexpr int MAX_EFFECTS = 100;

// One occupied table slot. It owns the open file, and nextFrame is the index of the frame to draw
// on the next pass, so an effect that is skipped resumes where it left off.
struct ZUVEffect {
    std::string name;
    std::unique_ptr<VSEQFile> vseq;
    int loop = 0;
    int background = 0;
    int nextFrame = 0;
};

// effectsLock guards the table and the clear list; the counts are atomics
// so that the per-frame checks need no lock.
std::mutex effectsLock;
// The index is the effect ID handed to callers, and a null entry is a free slot.
std::array<std::unique_ptr<ZUVEffect>, MAX_EFFECTS> effects;
std::atomic<int> effectCount{ 0 };
// Pairs of first channel (0-based) and channel count, not first and last.
std::vector<std::pair<uint32_t, uint32_t>> clearRanges;
std::atomic<bool> clearPending{ false };
std::atomic<int> pauseBackgroundEffects{ 0 };

bool sequencePlaying() {
    return sequence && sequence->IsSequenceRunning();
}

void sendBlankingIfIdle() {
    if (!IsEffectRunning() && !sequencePlaying() && sequence) {
        sequence->SendBlankingData();
    }
}

// After effects were stopped. Their clear waits for the output thread's next
// frame; with no thread running (it ended or could not start) none would
// come, and the pending clear, counted as running, would hold back the
// blank too, leaving the lights on what the effects last drew. So the clear
// is done here, and the blank goes out when nothing else plays.
void settleStoppedEffects() {
    if (sequence && !ChannelOutputThreadIsRunning()) {
        sequence->OutputStopped();
    }
    sendBlankingIfIdle();
}

// Call under effectsLock while the effect still holds its file, because the ranges are read from
// it.
void queueRangesOf(const ZUVEffect& e) {
    const V2VSEQFile* v2 = e.vseq->getVersionMajor() >= 2 ? dynamic_cast<const V2VSEQFile*>(e.vseq.get()) : nullptr;
    if (v2 && !v2->getRanges().empty()) {
        // A sparse file reads exactly its sparse ranges.
        for (const auto& r : v2->getRanges()) {
            clearRanges.push_back(r);
        }
    } else {
        // Without sparse ranges the file may have drawn any channel from 0 up to its count, so all
        // of them are queued.
        clearRanges.emplace_back(0, e.vseq->getChannelCount());
    }
    clearPending = true;
}

// Effects taken out of the table, closed once effectsLock is released:
// closing a compressed file joins its block reader, which may be inside a
// read, and the output thread takes the lock every frame.
using StoppedEffects = std::vector<std::unique_ptr<ZUVEffect>>;

// Under effectsLock.
void stopEffectLocked(int id, StoppedEffects& stopped) {
    if (!effects[id]) {
        return;
    }
    // Must come before the move below, which leaves the slot null.
    queueRangesOf(*effects[id]);
    stopped.push_back(std::move(effects[id]));
    // The clear is already pending when the count drops, so there is no moment in between when
    // both are zero and output looks unneeded.
    effectCount--;
}

// Under effectsLock.
void zeroClearRanges(char* channelData) {
    // channelData must hold ZUV_MAX_CHANNELS bytes. The sums are 64-bit, so a large start plus a
    // large count cannot wrap, and both ends are clamped: a range starting past the limit gets
    // start equal to end and clears nothing.
    for (const auto& r : clearRanges) {
        uint64_t start = std::min<uint64_t>(r.first, ZUV_MAX_CHANNELS);
        uint64_t end = std::min<uint64_t>(start + r.second, ZUV_MAX_CHANNELS);
        memset(channelData + start, 0, end - start);
    }
    clearRanges.clear();
    clearPending = false;
}

// Draws the effect's next frame; false when it has none.
bool drawFrame(ZUVEffect& e, char* channelData) {
    // A null frame is taken as the end of the sequence; nextFrame then stays put and the caller
    // decides between rewinding and stopping.
    std::unique_ptr<VSEQFile::FrameData> frame(e.vseq->getFrame(e.nextFrame));
    if (!frame) {
        return false;
    }
    e.nextFrame++;
    frame->readFrame((uint8_t*)channelData, ZUV_MAX_CHANNELS);
    return true;
}

void effectTopicCallback(const std::string& topic, const std::string& payload) {
    LogDebug(VB_CONTROL, "System Callback for %s\n", LogExcerpt(topic).c_str());
    CatchAndLog(
        VB_EFFECT, [&] { return "Effect request on " + topic + " failed"; },
        [&] {
            // For stop, the payload is a comma-separated list of names or patterns, and an empty
            // one stops everything. For the start topics it is a single effect name. Topics with
            // other endings are ignored.
            if (endsWith(topic, "/stop")) {
                if (payload.empty()) {
                    StopAllEffects();
                } else {
                    StopEffect(payload);
                }
            } else if (endsWith(topic, "/startbg")) {
                StartEffect(payload, 0, 0, true);
            } else if (endsWith(topic, "/start")) {
                StartEffect(payload, 0, 0, false);
            }
        });
}

} // namespace

int InitEffects() {
    std::string background = getZUVMediaDir("/effects") + "/background.eseq";
    bool hostSpecific = false;
    if (getZUVmode() == REMOTE_MODE) {
        std::string file = background;
        if (CheckForHostSpecificFile(getSetting("HostName"), file)) {
            // Set before the start is attempted, so the plain background file is not used as a
            // fallback even if the host's own file fails to open.
            hostSpecific = true;
            std::string name = file.substr(file.rfind('/') + 1);
            if (endsWith(name, ".eseq")) {
                // Drops the five characters of ".eseq", since StartEffect appends the extension
                // again.
                name.resize(name.size() - 5);
            }
            LogInfo(VB_EFFECT, "Automatically starting background effect sequence %s\n", LogExcerpt(name).c_str());
            StartEffect(name, 0, 1, true);
        }
    }
    if (!hostSpecific && FileExists(background)) {
        LogInfo(VB_EFFECT, "Automatically starting background effect sequence background.eseq\n");
        StartEffect("background", 0, 1, true);
    }
    pauseBackgroundEffects = getSettingInt("pauseBackgroundEffects", 0);
    Events::AddCallback("/set/effect/#", effectTopicCallback);
    return 1;
}

void CloseEffects() {
}

int StartEffect(const std::string& effectName, int startChannel, int loop, bool background) {
    LogInfo(VB_EFFECT,
            "Starting effect " + LogExcerpt(effectName) + " at channel " + std::to_string(startChannel) + "\n");
    std::string path = getZUVMediaDir("/effects") + "/" + effectName + ".eseq";
    // A name that would leave the effects directory opens nothing.
    std::unique_ptr<VSEQFile> file(IsPlainFileName(effectName) ? VSEQFile::openVSEQFile(path) : nullptr);
    if (!file) {
        LogErr(VB_EFFECT, "Unable to open effect: " + LogExcerpt(path) + "\n");
        return -1;
    }
    // Only major version 2 passes; other versions leave v2 null and are refused below.
    V2VSEQFile* v2 = file->getVersionMajor() == 2 ? dynamic_cast<V2VSEQFile*>(file.get()) : nullptr;
    if (!v2) {
        LogErr(VB_EFFECT, "Effect file not a correct eseq file: " + LogExcerpt(path) + "\n");
        return -1;
    }
    if (v2->getRanges().empty()) {
        LogErr(VB_EFFECT, "eseq file must have at least one model range.");
        return -1;
    }
    // startChannel is 1-based while ranges are 0-based, so 101 moves the first range to channel
    // 100. Zero or less keeps the file's own position, and further ranges are not moved.
    if (startChannel > 0) {
        std::vector<VSEQFile::ChannelRange> ranges = v2->getRanges();
        ranges[0].first = (uint32_t)(startChannel - 1);
        v2->setRanges(ranges);
    }
    // The overload takes ownership of the raw pointer, so the file must be released here and not
    // touched afterwards.
    return StartEffect(file.release(), effectName, loop, background);
}

int StartVSEQAsEffect(const std::string& vseqName, int loop, bool background) {
    LogInfo(VB_EFFECT, "Starting VSEQ " + LogExcerpt(vseqName) + " as effect\n");
    std::string path = getZUVMediaDir("/sequences") + "/" + vseqName + ".vseq";
    VSEQFile* file = IsPlainFileName(vseqName) ? VSEQFile::openVSEQFile(path) : nullptr;
    if (!file) {
        LogErr(VB_EFFECT, "Unable to open effect: " + LogExcerpt(path) + "\n");
        return -1;
    }
    return StartEffect(file, vseqName, loop, background);
}

// Owns vseq from the first line on, so the file is closed on the failure paths too. Returns the
// slot index, 0 to 99, or -1. The lowest free slot is taken, so the ID of a stopped effect can
// soon belong to another one.
int StartEffect(VSEQFile* vseq, const std::string& effectName, int loop, bool background) {
    std::unique_ptr<VSEQFile> file(vseq);
    if (!file) {
        return -1;
    }
    int id = -1;
    int stepTime = 50;
    int count = 0;
    {
        std::lock_guard<std::mutex> lk(effectsLock);
        if (effectCount >= MAX_EFFECTS) {
            LogErr(VB_EFFECT, "Unable to start effect " + LogExcerpt(effectName) +
                                  ", maximum number of effects already running\n");
            return -1;
        }
        for (int i = 0; i < MAX_EFFECTS; i++) {
            if (!effects[i]) {
                id = i;
                break;
            }
        }
        if (id < 0) {
            LogErr(VB_EFFECT,
                   "Unable to start effect " + LogExcerpt(effectName) + ", unable to determine next effect ID\n");
            return -1;
        }
        // Read now because file is empty after the move below, and once the lock is released
        // another thread may already have stopped the effect.
        stepTime = file->getStepTime();
        auto e = std::make_unique<ZUVEffect>();
        e->name = effectName;
        e->vseq = std::move(file);
        e->loop = loop;
        e->background = background ? 1 : 0;
        e->nextFrame = 0;
        effects[id] = std::move(e);
        count = ++effectCount;
    }
    StartChannelOutputThread();
    // Only the first effect sets the rate, and not while a sequence plays. The division is in
    // integers: a 50 ms step gives 20 frames per second, a 30 ms step gives 33.
    if (count == 1 && !sequencePlaying() && stepTime > 0) {
        SetChannelOutputRefreshRate((float)(1000 / stepTime));
    }
    return id;
}

// Returns 1 when an effect was stopped, 0 for an ID out of range or a free slot.
int StopEffect(int effectID) {
    LogDebug(VB_EFFECT, "StopEffect(%d)\n", effectID);
    if (effectID < 0 || effectID >= MAX_EFFECTS) {
        return 0;
    }
    StoppedEffects stopped;
    {
        std::lock_guard<std::mutex> lk(effectsLock);
        if (!effects[effectID]) {
            return 0;
        }
        stopEffectLocked(effectID, stopped);
    }
    // Closes the files here, after the lock is released and before output is settled.
    stopped.clear();
    settleStoppedEffects();
    return 1;
}

// Each piece stops all effects it matches, so "Snow*,Fire" ends Snow1, Snow2 and every running
// Fire. An effect matching two pieces is stopped once, as its slot is empty by the second. Returns
// 1 even when nothing matched.
int StopEffect(const std::string& effectNames) {
    LogDebug(VB_EFFECT, "StopEffect(" + LogExcerpt(effectNames) + ")\n");
    StoppedEffects stopped;
    {
        std::lock_guard<std::mutex> lk(effectsLock);
        for (const auto& piece : split(effectNames, ',')) {
            for (int i = 0; i < MAX_EFFECTS; i++) {
                // A pattern that holds a NUL would match as the part before it.
                if (effects[i] &&
                    (effects[i]->name == piece ||
                     (!HoldsNul(piece) && fnmatch(piece.c_str(), effects[i]->name.c_str(), FNM_PATHNAME) == 0))) {
                    stopEffectLocked(i, stopped);
                }
            }
        }
    }
    stopped.clear();
    settleStoppedEffects();
    return 1;
}

void StopAllEffects() {
    LogDebug(VB_EFFECT, "Stopping all effects\n");
    StoppedEffects stopped;
    {
        std::lock_guard<std::mutex> lk(effectsLock);
        for (int i = 0; i < MAX_EFFECTS; i++) {
            // Free slots are skipped inside the call.
            stopEffectLocked(i, stopped);
        }
    }
    stopped.clear();
    settleStoppedEffects();
}

int IsEffectRunning() {
    // Meant as a zero or non-zero answer: two effects plus a pending clear give 3.
    return effectCount + (clearPending ? 1 : 0);
}

int OverlayEffects(char* channelData) {
    bool drew = false;
    StoppedEffects stopped;
    {
        std::lock_guard<std::mutex> lk(effectsLock);
        // Old ranges are zeroed before anything is drawn, so a stopped effect's leftovers go
        // without wiping what the remaining effects draw in this frame.
        zeroClearRanges(channelData);
        if (effectCount == 0) {
            return 0;
        }
        // Worked out once, so all background effects are treated alike within a frame.
        const bool skipBackground = pauseBackgroundEffects && sequencePlaying();
        for (int i = 0; i < MAX_EFFECTS; i++) {
            ZUVEffect* e = effects[i].get();
            if (!e || (e->background && skipBackground)) {
                continue;
            }
            if (drawFrame(*e, channelData)) {
                drew = true;
                continue;
            }
            // A looping effect rewinds and draws frame 0 in the same pass, leaving no gap. With 40
            // frames, nextFrame 40 yields nothing, becomes 0, and is 1 after the draw. If frame 0
            // fails as well, the effect is stopped instead of being retried forever.
            if (e->loop) {
                e->nextFrame = 0;
                if (drawFrame(*e, channelData)) {
                    drew = true;
                    continue;
                }
            }
            stopEffectLocked(i, stopped);
            zeroClearRanges(channelData);
        }
    }
    stopped.clear();
    // Nothing drawn does not mean idle: paused background effects still count as running, and then
    // no blank is sent.
    if (!drew) {
        sendBlankingIfIdle();
    }
    return 1;
}

bool StoppedEffectsPending() {
    return clearPending;
}

void ClearStoppedEffects(char* channelData) {
    std::lock_guard<std::mutex> lk(effectsLock);
    zeroClearRanges(channelData);
}

// Builds the prefix, then ";id,name" per effect and a newline: prefix "P" with Snow in slot 0 and
// Fire in slot 3 gives "P;0,Snow;3,Fire" plus the newline, length 16. The caller must release
// *text with free(). The returned length leaves out the terminating NUL; a failed allocation
// returns 0.
int GetRunningEffects(const char* prefix, char** text) {
    std::string result = prefix ? prefix : "";
    {
        std::lock_guard<std::mutex> lk(effectsLock);
        for (int i = 0; i < MAX_EFFECTS; i++) {
            if (effects[i]) {
                result += ";" + std::to_string(i) + "," + effects[i]->name;
            }
        }
    }
    result += "\n";
    char* out = (char*)malloc(result.size() + 1);
    if (!out) {
        *text = nullptr;
        return 0;
    }
    memcpy(out, result.c_str(), result.size() + 1);
    *text = out;
    return (int)result.size();
}

Json::Value GetRunningEffectsJson() {
    // Typed as an array up front, so with no effects the result is an empty array and not null.
    Json::Value result(Json::arrayValue);
    std::lock_guard<std::mutex> lk(effectsLock);
    for (int i = 0; i < MAX_EFFECTS; i++) {
        if (effects[i]) {
            Json::Value e;
            e["id"] = i;
            e["name"] = effects[i]->name;
            result.append(e);
        }
    }
    return result;
}

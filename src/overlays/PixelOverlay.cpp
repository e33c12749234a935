/*
 * Builds the overlay models from their JSON configuration, lays the active ones and the
 * fixed-value channel ranges over each output frame, and calls the models' effects when they are
 * due. Configuration passes from the legacy file into the JSON file and through addModel into the
 * model map. A state change then moves a model in or out of the active list that doOverlays walks.
 * Effect calls wait in a timed queue, served by the effect thread, or in a next-frame list, served
 * by doOverlays. Both hold plain model pointers, so the effect thread must be stopped before
 * models are deleted.
 */
#include "PixelOverlay.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "ChannelLimits.h"
#include "Commands.h"
#include "FileWarnings.h"
#include "FrameSource.h"
#include "JsonFieldReader.h"
#include "MonotonicTime.h"
#include "Pictures.h"
#include "PixelOverlayCommands.h"
#include "PixelOverlayModelFB.h"
#include "PixelOverlayModelSub.h"
#include "ThreadScheduling.h"
#include "Warnings.h"
#include "channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// Active overlay models keep the output pump ticking.
class OverlayFrameSource : public FrameSource {
public:
    bool wantsOutput() const override { return PixelOverlayManager::INSTANCE.hasActiveOverlays(); }
};
// Defined before the registration that is given it: statics of one file are built in order and
// destroyed in reverse, so the source outlives its registration.
const OverlayFrameSource s_frameSource;
const FrameSourceRegistration s_frameSourceRegistration(s_frameSource);

} // namespace

PixelOverlayManager PixelOverlayManager::INSTANCE;

namespace {

// A rescheduled effect that has fallen this far behind (the machine
// stalled) starts again from now instead of catching up call by call.
constexpr int64_t MAX_EFFECT_BACKLOG_MS = 1000;
// The effect thread looks at its queue at least this often.
constexpr int64_t MAX_EFFECT_WAIT_MS = 1000;

// One flag per thread, so it needs no lock: a thread sees true only while it is itself inside
// doOverlays.
thread_local bool inOverlayStep = false;

// Scope guard that sets the thread's flag and clears it on whatever path the scope is left,
// exceptions included. It clears rather than restores, so marks must not be nested.
struct OverlayStepMark {
    OverlayStepMark() noexcept { inOverlayStep = true; }
    ~OverlayStepMark() { inOverlayStep = false; }
};

// One text goes to both the log and the warning list. The model name may be empty, as for a
// description that is not an object.
void warnSkipped(const std::string& model, const std::string& why) {
    const std::string text = "Overlay model '" + model + "' skipped: " + why;
    LogWarn(VB_CHANNELOUT, "%s\n", text.c_str());
    WarningHolder::AddWarning(text);
}

// A missing member and one that is not a string both give an empty text, so callers need one test
// for the two. The value must be an object or null, as jsoncpp's find requires; callers check that
// first.
std::string textMember(const Json::Value& object, const char* key) {
    const Json::Value* v = object.find(key, key + strlen(key));
    return v && v->isString() ? v->asString() : std::string();
}

} // namespace

bool PixelOverlayManager::onOverlayStepThread() noexcept {
    return inOverlayStep;
}

PixelOverlayManager::~PixelOverlayManager() {
    // Normally done by Cleanup in the daemon's shutdown; a thread still
    // joinable here would end the process.
    stopEffectThread();
    // Only after the thread has stopped: it calls a model without holding the queue lock, so that
    // lock alone would not keep the model alive.
    deleteModels();
}

void PixelOverlayManager::Initialize() {
    loadModelMap();
    // The fonts are listed when first asked for: the list comes from the
    // graphics library, which a show without text never opens.
}

void PixelOverlayManager::Cleanup() {
    // The effect thread goes first, because it may be in the middle of a model's update.
    stopEffectThread();
    deleteModels();
    clearRangeOverlays();
    {
        std::lock_guard<std::mutex> lk(fontLock);
        fonts.clear();
        // Makes the next mapFont scan for fonts again instead of trusting the emptied map.
        fontsLoaded = false;
    }
    // Back to the default, since a model file without this key leaves the value as it is.
    autoCreate = true;
}

// ---------------------------------------------------------------- models

void PixelOverlayManager::deleteModels() {
    {
        // Off the active list first, so a frame laid from here on no longer reaches a model about
        // to be deleted.
        std::lock_guard<std::mutex> lk(activeLock);
        // The count also covers range overlays, so only the models' share is taken off. With 3
        // active models and 2 ranges it goes from 5 to 2.
        activeCount -= (int)activeModels.size();
        activeModels.clear();
    }
    {
        std::lock_guard<std::mutex> lk(queueLock);
        periodicQueue.clear();
        nextFrameList.clear();
    }
    // The map is emptied under the lock but the models are deleted after it is released, so a
    // destructor that calls back into the manager does not meet a lock held here.
    std::map<std::string, PixelOverlayModel*> doomed;
    {
        std::lock_guard<std::mutex> lk(modelsLock);
        doomed.swap(models);
        modelNames.clear();
    }
    for (auto& [name, model] : doomed) {
        delete model;
    }
}

void PixelOverlayManager::loadModelMap() {
    LogDebug(VB_CHANNELOUT, "PixelOverlayManager::loadModelMap()\n");
    // The old models go before the file is read, so an early return below leaves the manager
    // without models. The effect thread starts again with the next addPeriodicUpdate.
    stopEffectThread();
    deleteModels();
    // Before the JSON file is read, so that freshly converted models are loaded in this same pass.
    ConvertCMMFileToJSON();

    const std::string path = getZUVMediaDir("/config/model-overlays.json");
    if (!FileExists(path)) {
        return;
    }
    FileWarnings reading(path);
    JsonLoad load = ReadJsonFile(path);
    if (!load.ok) {
        LogErr(VB_CHANNELOUT, "Error parsing model-overlays.json.\n");
        WarningHolder::AddWarning("Error parsing model-overlays.json.");
        WarningHolder::AddWarning(load.Describe(path));
        return;
    }
    Json::Value root = std::move(load.value);
    // A null document counts as a configuration without models and gives no warning.
    if (root.isNull()) {
        return;
    }
    if (!root.isObject()) {
        LogErr(VB_CHANNELOUT, "model-overlays.json does not hold a JSON object.\n");
        WarningHolder::AddWarning("Error parsing model-overlays.json.");
        return;
    }
    if (root.isMember("autoCreate")) {
        // A value of another type leaves autoCreate as it was, and loading goes on.
        if (root["autoCreate"].isBool()) {
            autoCreate = root["autoCreate"].asBool();
        } else {
            LogWarn(VB_CHANNELOUT, "model-overlays.json: \"autoCreate\" is not true or false; ignored\n");
        }
    }
    for (const MisnamedKey& key : MisnamedKeys(root, { "models" })) {
        const std::string text = path + ": " + key.Text("no overlay model of it is made");
        LogWarn(VB_CHANNELOUT, "%s\n", text.c_str());
        WarningHolder::AddWarning(text);
    }
    if (!root.isMember("models")) {
        return;
    }
    const Json::Value& list = root["models"];
    if (!list.isArray()) {
        LogWarn(VB_CHANNELOUT, "model-overlays.json: \"models\" is not a list; no overlay models loaded\n");
        WarningHolder::AddWarning("Overlay models not loaded: \"models\" in model-overlays.json is not a list");
        return;
    }
    // Entries stand alone: one that addModel refuses does not stop those after it. Of two entries
    // with the same name the earlier is kept.
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        addModel(list[i]);
    }
}

// Works in three steps: parse the lines, merge them into the JSON document, then rename the legacy
// file. A failure before the rename leaves the legacy file in place, so the next load tries again.
void PixelOverlayManager::ConvertCMMFileToJSON() {
    const std::string legacy = getZUVMediaDir("/channelmemorymaps");
    if (!FileExists(legacy)) {
        return;
    }
    LogDebug(VB_CHANNELOUT, "Loading Channel Memory Map data.\n");
    FileDescriptor fd = OpenFileForReading(legacy);
    FILE* file = fd.valid() ? fdopen(fd.get(), "r") : nullptr;
    if (file) {
        // From here fclose closes the descriptor, so the wrapper must give it up or it would be
        // closed twice. When fdopen fails the wrapper still owns it.
        fd.release();
    } else {
        LogErr(VB_CHANNELOUT, "Could not open Channel Memory Map config file %s\n", legacy.c_str());
        return;
    }
    Json::Value converted(Json::arrayValue);
    char* buffer = nullptr;
    size_t capacity = 0;
    int lineNumber = 0;
    // Whole lines, however long: a line cut in pieces would lose its model.
    while (getline(&buffer, &capacity, file) >= 0) {
        ++lineNumber;
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::vector<std::string> fields;
        // Empty fields are dropped and later ones move left, so "Tree,,1,300" gives the same
        // fields as "Tree,1,300".
        for (std::string& f : split(line, ',')) {
            if (!f.empty()) {
                fields.push_back(std::move(f));
            }
        }
        // A line with fewer than seven fields gets 0 for both numbers, and strtol gives 0 for text
        // without digits, so the one test below refuses all these cases.
        const long start = fields.size() >= 7 ? strtol(fields[1].c_str(), nullptr, 10) : 0;
        const long count = fields.size() >= 7 ? strtol(fields[2].c_str(), nullptr, 10) : 0;
        if (start <= 0 || count <= 0) {
            LogWarn(VB_CHANNELOUT, "channelmemorymaps line %d is not a model and is skipped: %s\n", lineNumber,
                    line.c_str());
            continue;
        }
        Json::Value model(Json::objectValue);
        model["Name"] = fields[0];
        // A long may be wider than the 32-bit JSON integer; larger numbers are held at INT32_MAX
        // instead of wrapping to a negative channel.
        model["StartChannel"] = (Json::Int)std::min<long>(start, INT32_MAX);
        model["ChannelCount"] = (Json::Int)std::min<long>(count, INT32_MAX);
        model["Orientation"] = fields[3] == "vertical" ? "vertical" : "horizontal";
        model["StartCorner"] = fields[4];
        model["StringCount"] = (Json::Int)strtol(fields[5].c_str(), nullptr, 10);
        model["StrandsPerString"] = (Json::Int)strtol(fields[6].c_str(), nullptr, 10);
        converted.append(model);
    }
    free(buffer);
    fclose(file);

    // Converted models join those already configured; a file with nothing
    // to add is left as it is.
    if (!converted.empty()) {
        const std::string target = getZUVMediaDir("/config/model-overlays.json");
        Json::Value document(Json::objectValue);
        // An existing file that cannot be read ends the conversion here, so it is never
        // overwritten with only the converted models.
        if (FileExists(target) &&
            (!LoadJsonFromFile(target, document) || !(document.isObject() || document.isNull()))) {
            LogErr(VB_CHANNELOUT, "model-overlays.json cannot be read; %s is not converted\n", legacy.c_str());
            WarningHolder::AddWarning("channelmemorymaps not converted: model-overlays.json cannot be read");
            return;
        }
        if (document.isNull()) {
            document = Json::Value(Json::objectValue);
        }
        // Indexing a non-const object creates the member as null when it is missing, which the
        // next test turns into an empty list. The reference points into the document, so changes
        // made through it are what gets saved.
        Json::Value& models = document["models"];
        if (models.isNull()) {
            models = Json::Value(Json::arrayValue);
        } else if (!models.isArray()) {
            LogErr(VB_CHANNELOUT, "model-overlays.json has no list of models; %s is not converted\n", legacy.c_str());
            WarningHolder::AddWarning("channelmemorymaps not converted: model-overlays.json has no list of models");
            return;
        }
        // The legacy file is the newer word (POST /models/raw writes it): a
        // model of the same name takes the configured one's place.
        for (const Json::Value& m : converted) {
            const std::string name = m["Name"].asString();
            bool replaced = false;
            for (Json::Value& existing : models) {
                if (!replaced && existing.isObject() && textMember(existing, "Name") == name) {
                    LogInfo(VB_CHANNELOUT,
                            "Model %s of model-overlays.json is replaced by the one of "
                            "channelmemorymaps\n",
                            name.c_str());
                    // The whole entry is replaced, so settings the legacy line has no field for
                    // are dropped. As appended models are searched too, the later of two legacy
                    // lines with one name wins.
                    existing = m;
                    replaced = true;
                }
            }
            if (!replaced) {
                models.append(m);
            }
        }
        // Saved before the legacy file is renamed: the other order could lose the models from both
        // places when the write fails.
        if (!SaveJsonToFile(document, target, "\t")) {
            LogErr(VB_CHANNELOUT, "Could not write model-overlays.json; %s kept\n", legacy.c_str());
            return;
        }
    }
    // Converted once; the file stays for reference under another name.
    std::string kept = legacy + ".old";
    // Looks for a free name, ".old", then ".old.1", ".old.2" and so on, because rename would
    // silently replace an earlier kept file.
    for (int n = 1; FileExists(kept); ++n) {
        kept = legacy + ".old." + std::to_string(n);
    }
    // If this fails the file is converted again at the next load. That adds no duplicates, since
    // its models then replace the entries of the same name.
    if (rename(legacy.c_str(), kept.c_str()) != 0) {
        LogErr(VB_CHANNELOUT, "Could not rename %s to %s: %s\n", legacy.c_str(), kept.c_str(), strerror(errno));
        return;
    }
    LogInfo(VB_CHANNELOUT,
            "channelmemorymaps: %u model(s) converted into model-overlays.json; the file is kept as %s\n",
            converted.size(), kept.c_str());
}

// Checks without building a model and stops at the first problem. Models are numbered from 1 in
// the text, so the entry at index 0 is "model 1".
std::string PixelOverlayManager::ModelConfigProblem(const Json::Value& document) {
    if (!document.isObject()) {
        return "the configuration is not a JSON object";
    }
    if (document.isMember("autoCreate") && !document["autoCreate"].isBool()) {
        return "\"autoCreate\" is not true or false";
    }
    if (!document.isMember("models") || !document["models"].isArray()) {
        return "\"models\" is missing or not a list";
    }
    const Json::Value& models = document["models"];
    std::set<std::string> names;
    for (Json::ArrayIndex i = 0; i < models.size(); ++i) {
        const Json::Value& m = models[i];
        const std::string which = "model " + std::to_string(i + 1);
        if (!m.isObject()) {
            return which + " is not a JSON object";
        }
        if (!m.isMember("Name") || !m["Name"].isString() || m["Name"].asString().empty()) {
            return which + " has no name";
        }
        const std::string name = m["Name"].asString();
        // insert reports false when the name is already in the set, so the later of the two models
        // is the one named.
        if (!names.insert(name).second) {
            return which + " has the name " + name + " of an earlier model";
        }
        // A missing type is accepted because addModel takes it as "Channel". One that is not a
        // string becomes empty here and fails as unknown.
        if (m.isMember("Type")) {
            const std::string type = m["Type"].isString() ? m["Type"].asString() : "";
            if (type != "Channel" && type != "FB" && type != "Sub") {
                return which + " (" + name + ") has an unknown type";
            }
        }
        // The values read are not used. The reader gathers what is wrong with them, and it is
        // asked once after all the keys.
        JsonFieldReader reader(m);
        for (const char* key : { "StartChannel", "ChannelCount", "StringCount", "StrandsPerString",
                                 "ChannelCountPerNode", "Width", "Height", "PixelSize" }) {
            reader.getInt(key);
        }
        for (const char* key : { "Orientation", "StartCorner" }) {
            reader.getString(key);
        }
        if (!reader.ok()) {
            return which + " (" + name + "): " + reader.error();
        }
    }
    return "";
}

// Takes the description by value, so the default type is added to its own copy. The order is name
// check, construction, the model's own configError, then registration; a refusal at any step
// leaves the model set unchanged.
PixelOverlayModel* PixelOverlayManager::addModel(Json::Value config) {
    if (!config.isObject()) {
        warnSkipped("", "its description is not a JSON object");
        return nullptr;
    }
    if (!config.isMember("Type")) {
        config["Type"] = "Channel";
    }
    const std::string configuredName = textMember(config, "Name");
    const std::string type = textMember(config, "Type");
    std::string name = configuredName;
    // The duplicate check uses the name with slashes turned into underscores, so "Front/Left" is
    // looked up as "Front_Left". Warnings keep the name as configured.
    std::replace(name.begin(), name.end(), '/', '_');

    bool wasEmpty = false;
    PixelOverlayModel* added = nullptr;
    {
        std::lock_guard<std::mutex> lk(modelsLock);
        // Checked before anything is built: a second model would share the
        // first one's shared-memory blocks.
        if (!name.empty() && models.count(name)) {
            warnSkipped(configuredName, "another model has that name");
            return nullptr;
        }
        // Owns the model until it is registered, so the return on a configuration error frees it.
        std::unique_ptr<PixelOverlayModel> model;
        if (type == "Channel") {
            model = std::make_unique<PixelOverlayModel>(config);
        } else if (type == "FB") {
            model = std::make_unique<PixelOverlayModelFB>(config);
        } else if (type == "Sub") {
            model = std::make_unique<PixelOverlayModelSub>(config);
        } else {
            warnSkipped(configuredName, "unknown type '" + JsonValueText(config["Type"]) + "'");
            return nullptr;
        }
        if (!model->configError().empty()) {
            warnSkipped(configuredName, model->configError());
            return nullptr;
        }
        wasEmpty = models.empty();
        // Ownership passes to the models map, whose plain pointers deleteModels frees.
        added = model.release();
        models[added->getName()] = added;
        modelNames.push_back(added->getName());
    }
    // Done after modelsLock is released, because RegisterCommands takes that lock itself and a
    // std::mutex cannot be locked twice by one thread.
    if (wasEmpty) {
        RegisterCommands();
    }
    return added;
}

void PixelOverlayManager::addAutoOverlayModel(const std::string& name, uint32_t startChannel, uint32_t channelCount,
                                              uint32_t channelsPerNode, const std::string& orientation,
                                              const std::string& startCorner, uint32_t stringCount,
                                              uint32_t strandsPerString) {
    Json::Value config(Json::objectValue);
    config["Name"] = name;
    config["Type"] = "Channel";
    // Descriptions count channels from 1 and the caller from 0, so a startChannel of 0 is written
    // as 1 and 299 as 300.
    config["StartChannel"] = (Json::UInt)(startChannel + 1);
    config["ChannelCount"] = (Json::UInt)channelCount;
    config["StringCount"] = (Json::UInt)stringCount;
    config["StrandsPerString"] = (Json::UInt)strandsPerString;
    config["Orientation"] = orientation;
    config["StartCorner"] = startCorner;
    config["ChannelCountPerNode"] = (Json::UInt)channelsPerNode;
    config["autoCreated"] = true;
    // Goes through the same checks as a configured model. A refusal is only warned about, as the
    // result is not passed on.
    addModel(config);
}

PixelOverlayModel* PixelOverlayManager::getModel(const std::string& name) {
    auto it = models.find(name);
    return it == models.end() ? nullptr : it->second;
}

Json::Value PixelOverlayManager::getModelsAsJson() {
    Json::Value result(Json::arrayValue);
    std::lock_guard<std::mutex> lk(modelsLock);
    // The map is sorted by name, so the separate name list supplies the order of adding.
    for (const std::string& name : modelNames) {
        auto it = models.find(name);
        if (it != models.end()) {
            Json::Value model;
            it->second->toJson(model);
            result.append(model);
        }
    }
    return result;
}

void PixelOverlayManager::RegisterCommands() {
    {
        // Held only for the test, so the command manager is called without modelsLock.
        std::lock_guard<std::mutex> lk(modelsLock);
        if (models.empty()) {
            return;
        }
    }
    CommandManager::INSTANCE.addCommand(std::make_unique<EnableOverlayCommand>(this));
    CommandManager::INSTANCE.addCommand(std::make_unique<FillOverlayCommand>(this));
    CommandManager::INSTANCE.addCommand(std::make_unique<TextOverlayCommand>(this));
    CommandManager::INSTANCE.addCommand(std::make_unique<ClearOverlayCommand>(this));
    CommandManager::INSTANCE.addCommand(std::make_unique<ApplyEffectOverlayCommand>(this));
}

// ---------------------------------------------------------------- frames

bool PixelOverlayManager::framesLaidWithin(int64_t ms) const noexcept {
    // A frame laid at 1000 ms and asked about at 1040 is within 50 ms but not within 30. Before
    // the first frame the stored INT64_MIN / 2 gives a huge difference without overflowing, so the
    // answer is false.
    return MonotonicMS() - lastFrameLaidMs.load(std::memory_order_relaxed) <= ms;
}

void PixelOverlayManager::doOverlays(uint8_t* channels, bool others) {
    // With nothing active the whole step is skipped, so pending next-frame calls stay queued until
    // a frame is laid over something active.
    if (activeCount.load(std::memory_order_relaxed) <= 0) {
        return;
    }
    othersDraw.store(others, std::memory_order_relaxed);
    lastFrameLaidMs.store(MonotonicMS(), std::memory_order_relaxed);
    // Lasts to the end of the method, so the effect updates run at the bottom also count as part
    // of the overlay step.
    OverlayStepMark mark;
    // Only the updates asked for before the models are laid: an effect that
    // draws its last picture and asks for its closing call while this frame
    // is being laid would otherwise go dark before that picture was sent.
    uint64_t askedBefore = 0;
    {
        std::lock_guard<std::mutex> lk(queueLock);
        // If the next ticket is 8, requests numbered up to 7 run after this frame. One made while
        // the models are being laid gets 8 or more and waits.
        askedBefore = nextFrameTicket;
    }
    {
        // Held while the models are laid, so the list cannot change under the loops. Nothing
        // called here may change a model's state, as modelStateChanged takes this same
        // non-recursive lock.
        std::lock_guard<std::mutex> lk(activeLock);
        for (PixelOverlayModel* m : activeModels) {
            m->checkSharedBlocks();
            if (m->overlayBufferIsDirty()) {
                m->flushOverlayBuffer();
            }
        }
        // Sub-models push their regions into their parents before the
        // parents are laid over the frame.
        for (PixelOverlayModel* m : activeModels) {
            if (m->getType() == "Sub") {
                m->doOverlay(channels);
            }
        }
        for (PixelOverlayModel* m : activeModels) {
            if (m->getType() != "Sub") {
                m->doOverlay(channels);
            }
        }
        // Ranges are written last and so override the models on their channels.
        for (const RangeOverlay& r : rangeOverlays) {
            const int64_t first = std::max<int64_t>(r.first, 0);
            const int64_t last = std::min<int64_t>(r.last, (int64_t)ZUV_MAX_CHANNELS - 1);
            // The limits are cut to the channel buffer: -5 to 3 writes channels 0 to 3. A range
            // wholly outside ends with first above last and is skipped.
            if (first <= last) {
                // Only the low eight bits are written, so 255 stays 255 and 300 becomes 44.
                memset(channels + first, r.value & 0xFF, (size_t)(last - first + 1));
            }
        }
    }
    // One that asks again waits for the next frame.
    std::unique_lock<std::mutex> lk(queueLock);
    // Tickets rise along the list, so the first one that is too new ends the loop. The front is
    // read afresh each time, since the list may change while the lock is released.
    while (!nextFrameList.empty() && nextFrameList.front().ticket < askedBefore) {
        PixelOverlayModel* m = nextFrameList.front().model;
        nextFrameList.pop_front();
        // The entry is already off the list, and the lock is released because the update may call
        // addPeriodicUpdate, which takes it.
        lk.unlock();
        m->updateRunningEffects();
        lk.lock();
    }
}

// Only a change to or from Disabled matters; a change between two enabled states leaves the list
// alone. Looking the model up first keeps it listed and counted once, even when the same change is
// reported twice.
void PixelOverlayManager::modelStateChanged(PixelOverlayModel* model, const PixelOverlayState& oldState,
                                            const PixelOverlayState& newState) {
    bool activated = false;
    {
        std::lock_guard<std::mutex> lk(activeLock);
        auto it = std::find(activeModels.begin(), activeModels.end(), model);
        if (oldState == PixelOverlayState::Disabled && newState != PixelOverlayState::Disabled) {
            if (it == activeModels.end()) {
                activeModels.push_back(model);
                ++activeCount;
                activated = true;
            }
        } else if (newState == PixelOverlayState::Disabled && oldState != PixelOverlayState::Disabled) {
            if (it != activeModels.end()) {
                activeModels.erase(it);
                --activeCount;
            }
        }
    }
    // Frames must flow even when nothing else plays.
    if (activated) {
        // Called after activeLock is released, since the output thread needs that lock to lay a
        // frame.
        StartChannelOutputThread();
    }
}

void PixelOverlayManager::setRangeOverlay(int32_t first, int32_t last, int32_t value) {
    bool added = false;
    {
        std::lock_guard<std::mutex> lk(activeLock);
        bool matched = false;
        // Ranges match only when both ends are equal; overlapping ones stay separate and the later
        // added wins on shared channels. With 0-9 at 10 and then 5-14 at 20, channels 5 to 9 get
        // 20.
        for (auto it = rangeOverlays.begin(); it != rangeOverlays.end();) {
            if (it->first == first && it->last == last) {
                matched = true;
                if (value < 0) {
                    it = rangeOverlays.erase(it);
                    --activeCount;
                    // erase has already returned the next entry, so the increment below must be
                    // skipped.
                    continue;
                }
                it->value = value;
            }
            ++it;
        }
        // A negative value for a range that is not set changes nothing.
        if (!matched && value >= 0) {
            rangeOverlays.push_back(RangeOverlay{ first, last, value });
            ++activeCount;
            added = true;
        }
    }
    if (added) {
        StartChannelOutputThread();
    }
}

int PixelOverlayManager::clearRangeOverlays() {
    std::lock_guard<std::mutex> lk(activeLock);
    const int removed = (int)rangeOverlays.size();
    rangeOverlays.clear();
    // Takes off only the ranges' share, as active models are in the same count.
    activeCount -= removed;
    return removed;
}

// ---------------------------------------------------------------- effects

bool PixelOverlayManager::isScheduled(const PixelOverlayModel* model) const {
    // The queue is sorted by time, not by model, so finding a model means walking it.
    for (const auto& [due, m] : periodicQueue) {
        if (m == model) {
            return true;
        }
    }
    return std::any_of(nextFrameList.begin(), nextFrameList.end(),
                       [model](const NextFrameUpdate& u) { return u.model == model; });
}

void PixelOverlayManager::unschedule(const PixelOverlayModel* model) {
    for (auto it = periodicQueue.begin(); it != periodicQueue.end();) {
        // erase returns the following entry, which keeps the iterator valid while entries are
        // removed.
        it = it->second == model ? periodicQueue.erase(it) : std::next(it);
    }
    nextFrameList.remove_if([model](const NextFrameUpdate& u) { return u.model == model; });
}

void PixelOverlayManager::scheduleAfterNextFrame(PixelOverlayModel* model) {
    // Numbered and appended under the same lock, so list order and ticket order agree, which
    // doOverlays relies on.
    nextFrameList.push_back(NextFrameUpdate{ nextFrameTicket++, model });
}

void PixelOverlayManager::addPeriodicUpdate(int32_t ms, PixelOverlayModel* model) {
    {
        std::lock_guard<std::mutex> lk(queueLock);
        // The thread starts with the first request. After stopEffectThread has joined it, it is no
        // longer joinable and the next request starts a new one.
        if (!effectThread.joinable()) {
            // Set before the thread starts, because its loop ends at once when it finds this
            // false.
            effectThreadRunning = true;
            try {
                effectThread = StartOrdinaryThread([this] { doOverlayModelEffects(); });
            } catch (const std::system_error& e) {
                // The request below is still queued, and the next call tries to start the thread
                // again.
                effectThreadRunning = false;
                LogErr(VB_CHANNELOUT, "Could not start the overlay effect thread: %s\n", e.what());
            }
        }
        // One pending call per model, so a replaced effect never runs twice
        // as often.
        unschedule(model);
        if (ms < 1) {
            scheduleAfterNextFrame(model);
        } else {
            // A call asked for in 50 ms at clock 1000 is queued for 1050.
            periodicQueue.emplace(effectNow() + ms, model);
        }
        // The thread may be waiting for a later due time. The flag, set under the lock, also
        // covers a change made while the thread is busy with an update, when a notification alone
        // would be missed.
        queueChanged = true;
    }
    queueSignal.notify_all();
}

// Withdraws calls that are still queued. One already taken off a queue runs without queueLock and
// is not waited for.
void PixelOverlayManager::removePeriodicUpdate(PixelOverlayModel* model) {
    std::lock_guard<std::mutex> lk(queueLock);
    unschedule(model);
}

void PixelOverlayManager::stopEffectThread() {
    {
        std::lock_guard<std::mutex> lk(queueLock);
        periodicQueue.clear();
        effectThreadRunning = false;
        queueChanged = true;
    }
    queueSignal.notify_all();
    // Joined without queueLock, which the thread needs to finish its current pass. A thread cannot
    // join itself, hence the id test.
    if (effectThread.joinable() && effectThread.get_id() != std::this_thread::get_id()) {
        effectThread.join();
    }
}

void PixelOverlayManager::doOverlayModelEffects() {
    SetThreadName("ZUV-OverlayME");
    // An exception leaving a thread's function would end the process, so it is caught and logged
    // here.
    try {
        std::unique_lock<std::mutex> lk(queueLock);
        while (effectThreadRunning) {
            // Cleared before the queue is read, with the lock held, so a change made during an
            // unlocked update sets it again and the wait below returns at once.
            queueChanged = false;
            int64_t wait = MAX_EFFECT_WAIT_MS;
            int64_t now = effectNow();
            while (effectThreadRunning && !periodicQueue.empty()) {
                auto first = periodicQueue.begin();
                // The queue is sorted by due time, so when the first entry is not due none is. One
                // due in 40 ms gives a wait of 40, one due in 5000 a wait of 1000 and another
                // look.
                if (now < first->first) {
                    wait = std::min(first->first - now, MAX_EFFECT_WAIT_MS);
                    break;
                }
                const int64_t due = first->first;
                PixelOverlayModel* model = first->second;
                // Removed before the lock is released, because the iterator could become invalid
                // while other threads change the queue.
                periodicQueue.erase(first);
                lk.unlock();
                // The result steers the next call: above 0 is the delay in milliseconds, 0 means
                // no further call, below 0 means after the next frame.
                const int32_t next = model->updateRunningEffects();
                lk.lock();
                // The update took time, so the clock is read again before deciding which entries
                // are due.
                now = effectNow();
                // An effect attached meanwhile has scheduled itself already.
                if (next == 0 || !effectThreadRunning || isScheduled(model)) {
                    continue;
                }
                if (next > 0) {
                    // Due times build on the last due time, not on when the
                    // update ran, so a slow update does not slow the effect.
                    int64_t at = due + next;
                    if (at < now - MAX_EFFECT_BACKLOG_MS) {
                        // Due at 1000 with a step of 50 and now at 2100, the next time 1050 lies
                        // before the limit of 1100, so the call moves to 2150.
                        at = now + next;
                    }
                    periodicQueue.emplace(at, model);
                } else {
                    scheduleAfterNextFrame(model);
                }
            }
            if (!effectThreadRunning) {
                break;
            }
            queueSignal.wait_for(lk, std::chrono::milliseconds(wait),
                                 [this] { return queueChanged || !effectThreadRunning; });
        }
    } catch (const std::exception& e) {
        LogErr(VB_CHANNELOUT, "Overlay effect thread stopped: %s\n", e.what());
    }
}

// ---------------------------------------------------------------- fonts and colours

std::string PixelOverlayManager::mapFont(const std::string& name) {
    // Called before fontLock is taken, because loadFonts takes it itself.
    loadFonts();
    std::lock_guard<std::mutex> lk(fontLock);
    auto it = fonts.find(name);
    if (it == fonts.end()) {
        // An empty path marks a name with no known file. Recording it here puts the name in the
        // font list.
        fonts[name] = "";
        return name;
    }
    return it->second.empty() ? name : it->second;
}

void PixelOverlayManager::loadFonts() {
    {
        std::lock_guard<std::mutex> lk(fontLock);
        if (fontsLoaded) {
            return;
        }
    }
    // These names are entered with empty paths before the directories are searched, so a font file
    // found later fills in its path. The other order would wipe the paths.
    if (Pictures* pictures = ThePictures()) {
        const std::vector<std::string> names = pictures->FontNames();
        std::lock_guard<std::mutex> lk(fontLock);
        for (const std::string& name : names) {
            fonts[name] = "";
        }
    }
    findFonts("/usr/share/fonts/truetype/");
    // Searched second, so its file wins when both directories hold a font of the same name.
    findFonts("/usr/local/share/fonts/");
    std::lock_guard<std::mutex> lk(fontLock);
    fontsLoaded = true;
}

void PixelOverlayManager::findFonts(const std::string& directory) {
    const std::string dir = endsWith(directory, "/") ? directory : directory + "/";
    DIR* d = opendir(dir.c_str());
    if (!d) {
        return;
    }
    // The names are copied and the directory closed before going deeper, so nested directories do
    // not each keep a handle open.
    std::vector<std::string> entries;
    while (dirent* e = readdir(d)) {
        entries.emplace_back(e->d_name);
    }
    closedir(d);
    for (const std::string& entry : entries) {
        // Besides hidden files this skips "." and "..", which would make the search recurse
        // without end.
        if (entry.empty() || entry[0] == '.') {
            continue;
        }
        const std::string path = dir + entry;
        struct stat st;
        // Links are not followed: a loop of them would never end.
        if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            findFonts(path + "/");
        } else if (endsWith(entry, ".ttf")) {
            std::lock_guard<std::mutex> lk(fontLock);
            // The name is the file name without its four-character ending: "Sans.ttf" is listed as
            // "Sans".
            fonts[entry.substr(0, entry.size() - 4)] = path;
        }
    }
}

namespace {

// Names are compared exactly, in lower case, so "Red" is not found here. The values are 0xRRGGBB.
const struct {
    const char* name;
    uint32_t colour;
} NAMED_COLOURS[] = {
    { "red", 0xFF0000 },   { "green", 0x00FF00 }, { "blue", 0x0000FF }, { "yellow", 0xFFFF00 },
    { "black", 0x000000 }, { "white", 0xFFFFFF }, { "cyan", 0x00FFFF }, { "magenta", 0xFF00FF },
    { "gray", 0x808080 },  { "grey", 0x808080 },
};

} // namespace

// Tries a leading "#", then the names, then a number. When it returns false the caller's colour is
// left unchanged.
bool PixelOverlayManager::mapColor(const std::string& text, uint32_t& colour) noexcept {
    if (!text.empty() && text[0] == '#') {
        // Hexadecimal up to the first other character; "#" alone is black.
        uint64_t value = 0;
        for (size_t i = 1; i < text.size() && isxdigit((unsigned char)text[i]); ++i) {
            const char c = text[i];
            const int digit = isdigit((unsigned char)c) ? c - '0' : (tolower((unsigned char)c) - 'a' + 10);
            // Held at 0xFFFFFFFF after each digit, so a long text cannot overflow the 64-bit
            // value. "#FF8000" gives 0xFF8000, and "#12xyz" stops at x and gives 0x12.
            value = std::min<uint64_t>(value * 16 + digit, 0xFFFFFFFFull);
        }
        colour = (uint32_t)value;
        return true;
    }
    for (const auto& named : NAMED_COLOURS) {
        if (text == named.name) {
            colour = named.colour;
            return true;
        }
    }
    // A number in any base ("255", "0x10", "010"); nothing else.
    const char* start = text.c_str();
    // strtoull skips leading spaces and accepts a minus sign, turning "-1" into a huge positive
    // number. Skipping the spaces here lets the sign be seen and refused.
    while (isspace((unsigned char)*start)) {
        ++start;
    }
    if (*start == '-') {
        return false;
    }
    char* end = nullptr;
    // strtoull sets errno only on failure, so an older value must be cleared for the ERANGE test
    // to mean anything.
    errno = 0;
    // Base 0 goes by the prefix: "255" is 255, "0x10" is 16 and "010" is octal 8. Empty text has
    // no digits, leaves end at start and is refused.
    const unsigned long long value = strtoull(start, &end, 0);
    if (end == start || errno == ERANGE || value > 0xFFFFFFFFull) {
        return false;
    }
    colour = (uint32_t)value;
    return true;
}

// The result 0 may also be a genuine "black" or "0"; a caller that must tell them apart needs the
// two-argument form.
uint32_t PixelOverlayManager::mapColor(const std::string& text) noexcept {
    uint32_t colour = 0;
    if (!mapColor(text, colour)) {
        LogWarn(VB_CHANNELOUT, "'%s' is not a colour; black is used\n", LogExcerpt(text).c_str());
        return 0;
    }
    return colour;
}

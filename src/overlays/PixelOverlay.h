#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "AutoOverlayModels.h"
#include "MonotonicTime.h"
#include "PixelOverlayModel.h"
#include "http_resource.h"
#include "resource_table.h"

// A fixed value written over a channel range every frame (0-based, the last
// channel included).
struct RangeOverlay {
    int32_t first;
    int32_t last;
    int32_t value;
};

// Owns the pixel overlay models, lays the active ones and the range overlays
// over each frame and runs the models' effects.
//
// Threads: models are loaded on the main thread at start-up; doOverlays runs
// on the channel-output thread; the effect thread "ZUV-OverlayME" runs the
// effects' timed updates; HTTP, command and effect threads change states.
// Lock order: models lock, then a model's effect lock, then either the active
// lock or the queue lock (never both). No effect update runs under the queue
// lock: an update may attach a new effect, which comes back to schedule it.
class PixelOverlayManager : public httpserver::http_resource, public AutoOverlayModels {
public:
    static PixelOverlayManager INSTANCE;

    ~PixelOverlayManager() override;
    PixelOverlayManager(const PixelOverlayManager&) = delete;
    PixelOverlayManager& operator=(const PixelOverlayManager&) = delete;

    // Start-up, before the channel outputs: loads the models and the fonts.
    void Initialize();
    // Shutdown, after the channel outputs closed: stops the effect thread and
    // deletes every model, range and font.
    void Cleanup();

    // (Re)loads config/model-overlays.json, converting the legacy
    // channelmemorymaps file first. Only while no output uses a model.
    void loadModelMap();
    void ConvertCMMFileToJSON();
    // Creates a model from its description and registers it; null, with a
    // warning naming the model, when the description cannot be used.
    PixelOverlayModel* addModel(Json::Value config) override;
    // startChannel is 0-based. Outputs call it at set-up while autoCreate is
    // set and no model has the name.
    void addAutoOverlayModel(const std::string& name, uint32_t startChannel, uint32_t channelCount,
                             uint32_t channelsPerNode, const std::string& orientation, const std::string& startCorner,
                             uint32_t stringCount, uint32_t strandsPerString) override;
    // Exact name; takes no lock (the model set is fixed once outputs run).
    PixelOverlayModel* getModel(const std::string& name) override;
    // Every model's configuration, in the order the models were added.
    Json::Value getModelsAsJson();
    // Held by the HTTP resource and the overlay commands around model use.
    std::mutex& getModelsLock() noexcept { return modelsLock; }

    // True while models or range overlays are active: one atomic load.
    bool hasActiveOverlays() const noexcept { return activeCount.load(std::memory_order_relaxed) > 0; }
    // Channel-output thread, once a frame: flushes changed overlay buffers,
    // lays sub-models, then the other active models, then the range
    // overlays over the frame, and then runs the next-frame effect updates.
    // othersDraw says whether anything else (a sequence, an effect, a
    // plug-in) draws into this frame: the pump finds it once per frame, and
    // the transparent models mix only then.
    void doOverlays(uint8_t* channels, bool othersDraw);
    // True when the output thread laid a frame over active models within
    // the last ms milliseconds: frames are flowing, so a picture drawn now
    // will be taken.
    bool framesLaidWithin(int64_t ms) const noexcept;
    // What the frame being laid was told; read by the models' doOverlay.
    bool othersDrawThisFrame() const noexcept { return othersDraw.load(std::memory_order_relaxed); }
    // Told by a model after its state changed; keeps the active list.
    void modelStateChanged(PixelOverlayModel* model, const PixelOverlayState& oldState,
                           const PixelOverlayState& newState);
    // Sets, or with a negative value removes, the range overlay of exactly
    // these channels (0-based, inclusive); a new one starts the output.
    void setRangeOverlay(int32_t first, int32_t last, int32_t value);
    // Removes every range overlay; how many there were.
    int clearRangeOverlays();

    // One call of the model's running effect ms from now, or after the next
    // output frame when ms < 1. A model has one pending call at most: a new
    // one replaces it.
    void addPeriodicUpdate(int32_t ms, PixelOverlayModel* model);
    void removePeriodicUpdate(PixelOverlayModel* model);
    // True on the channel-output thread while it runs the overlay step.
    static bool onOverlayStepThread() noexcept;

    // The font file of a font name, or the name itself when only the
    // graphics library knows it; unknown names are listed from then on.
    std::string mapFont(const std::string& name);
    // Colours as "#RRGGBB", a name ("red", "grey"...) or a number. Never
    // throws: text that names no colour gives false (and 0 from the one
    // argument form, with a warning).
    static bool mapColor(const std::string& text, uint32_t& colour) noexcept;
    uint32_t mapColor(const std::string& text) noexcept;
    // Builds the font map once: the graphics library's fonts, then the .ttf
    // files below the system font directories.
    void loadFonts();
    void findFonts(const std::string& directory);

    // Creates the overlay commands once the first model exists.
    void RegisterCommands();

    // "/models" and "/overlays", on the API server's threads: the model
    // configuration, fonts, live models, their data and effects, and the
    // fixed-value channel ranges.
    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_PUT(const httpserver::http_request& req) override;
    // Which of them answer from memory: the overlay settings and the effect
    // lists. The others write files, sleep, run commands, create shared
    // memory, read the font directories or take the models lock, which a
    // model command holds while it waits for the output thread or writes an
    // image.
    static httpserver::answer_time AnswerTime(const httpserver::http_request& req);

    // The monotonic milliseconds the effect schedule runs on.
    using Clock = int64_t (*)();
    void setEffectClock(Clock clock) noexcept { effectClock = clock ? clock : &MonotonicMS; }
    int64_t effectNow() const noexcept { return effectClock.load()(); }

    // Whether outputs may create automatic models; set from the model file.
    bool autoCreate = true;
    bool autoCreateEnabled() const noexcept override { return autoCreate; }

    // What the loader would refuse in a model configuration document (the
    // form of model-overlays.json); empty when it can be loaded whole.
    static std::string ModelConfigProblem(const Json::Value& document);

private:
    PixelOverlayManager() = default;

    std::shared_ptr<httpserver::http_response> renderGet(const httpserver::http_request& req);
    std::shared_ptr<httpserver::http_response> renderPost(const httpserver::http_request& req);
    std::shared_ptr<httpserver::http_response> renderPut(const httpserver::http_request& req);
    std::shared_ptr<httpserver::http_response> putRanges(const httpserver::http_request& req);
    std::shared_ptr<httpserver::http_response> putModelCommand(const httpserver::http_request& req);
    // Keeps hasActiveOverlays() true for a few more frames, so the frames
    // after the last overlay went away are still laid.
    void holdActive();

    void doOverlayModelEffects();
    void stopEffectThread();
    void deleteModels();
    // Under the queue lock.
    bool isScheduled(const PixelOverlayModel* model) const;
    void unschedule(const PixelOverlayModel* model);
    void scheduleAfterNextFrame(PixelOverlayModel* model);

    std::atomic<int> activeCount{ 0 };
    // Set by doOverlays before the models are laid (channel-output thread).
    std::atomic<bool> othersDraw{ false };
    // Monotonic milliseconds of the last frame laid over active models.
    std::atomic<int64_t> lastFrameLaidMs{ INT64_MIN / 2 };
    std::vector<PixelOverlayModel*> activeModels;
    std::vector<RangeOverlay> rangeOverlays;
    std::mutex activeLock;

    std::map<std::string, PixelOverlayModel*> models;
    std::vector<std::string> modelNames;
    std::mutex modelsLock;

    std::map<std::string, std::string> fonts;
    bool fontsLoaded = false;
    std::mutex fontLock;

    std::thread effectThread;
    bool effectThreadRunning = false;
    bool queueChanged = false;
    std::mutex queueLock;
    std::condition_variable queueSignal;
    // Due time (monotonic ms) to model; equal times keep the order added.
    std::multimap<int64_t, PixelOverlayModel*> periodicQueue;
    // Models whose effect runs once after the next frame, each with the
    // number it was asked under: a frame runs only those asked for before it
    // began laying the models, so a picture drawn just before the request is
    // laid before the call (which may disable the model) runs.
    struct NextFrameUpdate {
        uint64_t ticket;
        PixelOverlayModel* model;
    };
    std::list<NextFrameUpdate> nextFrameList;
    uint64_t nextFrameTicket = 0;
    std::atomic<Clock> effectClock{ &MonotonicMS };
};

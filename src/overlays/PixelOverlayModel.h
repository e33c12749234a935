#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "OverlayModel.h"
#include "SharedMemoryBlock.h"

// "Disabled", "false", "False", "0" and any unknown text (exact match) give
// Disabled; "Enabled", "true", "True", "1" Enabled; "Transparent";
// "TransparentRGB" and "Transparent RGB".
PixelOverlayState PixelOverlayStateFromText(const std::string& text) noexcept;
// The state byte; a number that names no state is Disabled.
PixelOverlayState PixelOverlayStateFromNumber(int value) noexcept;

class RunningEffect;

// A named width x height pixel grid laid over a range of channels.
//
// The node map, computed once at construction, says which of the model's
// channels each colour of each pixel drives, so every pixel operation is a
// table lookup. The channel data lives in the shared-memory block
// "/ZUV-Model-Data-<name>" and the optional RGB overlay buffer in
// "/ZUV-Model-Overlay-Buffer-<name>" (names per media directory, see
// ModelShmName), so other processes can draw too:
//
//   offset 0  width (int32, little-endian)
//   offset 4  height (int32)
//   offset 8  flags (uint32); bit 0: new pixels waiting to be copied
//   offset 12 width x height RGB pixels, rows from the top left
//   then 4 reserved bytes
//
// A writer stores the pixels, then sets bit 0; the next output frame copies
// them into the channel data.
//
// Threads: doOverlay, flushChildren and the overlay-buffer flushes run on the
// channel-output thread under the manager's active lock. Pixel writers are
// called from HTTP, command, effect and output threads; single pixels are
// plain byte stores, so a frame may show a picture half drawn, but whole
// pictures (setData, setScaledData) and the data read (getDataJson) take
// the picture lock, so a reader sees a picture whole (a video's frames). The
// effect lock (recursive) guards the running effect and serialises state
// changes; it is taken before the manager's active or queue lock.
class PixelOverlayModel : public OverlayModel {
public:
    // A node-map entry that drives no channel.
    static constexpr uint32_t NO_CHANNEL = 0x800000;

    // Builds the geometry and node map from the configuration and opens the
    // channel data. A configuration that cannot be used leaves configError()
    // set and the model without data; the manager then drops it.
    explicit PixelOverlayModel(const Json::Value& config);
    PixelOverlayModel(const PixelOverlayModel&) = delete;
    PixelOverlayModel& operator=(const PixelOverlayModel&) = delete;

    // The virtual operations keep this order (OverlayModel declares them
    // first, the same way): plug-ins are built against it.
    ~PixelOverlayModel() override;
    // Any thread. Tells the manager, which keeps the list of active models.
    void setState(const PixelOverlayState& state) override;
    // Channel-output thread: lays the model over the frame (channel 0 at
    // channelData) according to its state.
    void doOverlay(uint8_t* channelData) override;
    // width x height x 3 RGB bytes, rows from the top left.
    void setData(const uint8_t* rgb) override;
    // w x h x 3 bytes written at (x, y) as the state says (Disabled: nothing).
    void setData(const uint8_t* rgb, int x, int y, int w, int h, const PixelOverlayState& state) override;

    // Channel-output thread, before each frame: warns about faults the
    // shared blocks' guard mended since the last call (another process
    // shrank a block) and restores the overlay buffer's header.
    void checkSharedBlocks();

    // Empty when the configuration was usable.
    const std::string& configError() const noexcept { return m_configError; }

    const std::string& getName() const noexcept final { return name; }
    const std::string& getType() const noexcept final { return type; }
    int getWidth() const noexcept final { return width; }
    int getHeight() const noexcept final { return height; }
    // First channel, 0-based, and the number of channels.
    int getStartChannel() const noexcept final { return startChannel; }
    int getChannelCount() const noexcept final { return channelCount; }
    int getChannelsPerNode() const noexcept { return channelsPerNode; }
    // The description "/models" lists: the configuration, and for a sized
    // model the channel layout it took.
    void toJson(Json::Value& result) const final;
    // The configuration exactly as it was loaded.
    const Json::Value& getConfiguration() const noexcept { return config; }

    PixelOverlayState getState() const noexcept final { return state.load(); }
    // A region of a sub-model laid on this one; Disabled removes it.
    void setChildState(const std::string& name, const PixelOverlayState& state, int x, int y, int w, int h);
    bool hasChildren() const;
    // Copies the enabled regions from the model's data to the model's
    // channels of the frame (modelChannels = frame + start channel).
    bool flushChildren(uint8_t* modelChannels);

    // Writers of the channel data; each marks the data changed. Pixels
    // outside the grid are ignored.
    void setPixelValue(int x, int y, int r, int g, int b) final;
    // setPixelValue for every pixel of the w x h rectangle at (x, y), row by
    // row; the part outside the grid is left out.
    void fillRect(int x, int y, int w, int h, int r, int g, int b);
    void fillData(int r, int g, int b);
    void clearData();
    // Nearest-neighbour scaling of a srcWidth x srcHeight RGB picture.
    void setScaledData(const uint8_t* rgb, int srcWidth, int srcHeight);
    // Every channel of the absolute range [firstChannel, lastChannel] that
    // the node map reaches; -1 means from the model's first (to its last).
    void setValue(uint8_t value, int firstChannel = -1, int lastChannel = -1);
    void setBufferIsDirty(bool dirty = true) noexcept final { dataDirty = dirty; }

    // An output is left untouched when its entry, or an earlier one of red,
    // green, blue, drives no channel.
    void getPixelValue(int x, int y, int& r, int& g, int& b) const;
    // Plain: width x height x 3 values (0 where no channel). Run-length:
    // groups of count, r, g, b for runs of equal pixels.
    void getDataJson(Json::Value& array, bool rle = false) const;
    // The model's channels, getChannelCount() bytes.
    uint8_t* getChannelData() const noexcept { return channelData; }

    // The shared overlay buffer's pixels, created and zeroed on first use.
    uint8_t* getOverlayBuffer() final;
    void clearOverlayBuffer();
    void fillOverlayBuffer(int r, int g, int b);
    void setOverlayPixelValue(int x, int y, int r, int g, int b);
    void getOverlayPixelValue(int x, int y, int& r, int& g, int& b);
    void setOverlayBufferScaledData(const uint8_t* rgb, int srcWidth, int srcHeight);
    void setOverlayBufferDirty(bool dirty = true);
    // False when there is no overlay buffer (it is not created).
    bool overlayBufferIsDirty() const noexcept;
    // Copies the overlay buffer into the model through setData(rgb).
    void flushOverlayBuffer() final;
    // Data or overlay pixels wait for the next frame. The buffer's mark is
    // read first: the frame step marks the data before it clears that mark.
    bool needRefresh() const noexcept { return overlayBufferIsDirty() || dataDirty; }

    // Through the overlay buffer when the model has one, else directly.
    void clear();
    void fill(int r, int g, int b);

    // Attaches the effect (deleting the one attached before) and asks for
    // its first update after firstUpdateMS (0 or less: after the next output
    // frame). A null effect only detaches. An effect replaced from inside
    // its own update() is deleted once that update has returned.
    void setRunningEffect(std::unique_ptr<RunningEffect> effect, int firstUpdateMS);
    // The attached effect, changed in place, asks for its next update after
    // firstUpdateMS instead of when it last asked; nothing without one.
    void rescheduleRunningEffect(int firstUpdateMS);
    // The attached effect's update(); 0 when none is attached or it ended.
    int32_t updateRunningEffects();
    // Starts the named effect of the registry; false when there is none or it
    // did not start.
    bool applyEffect(const std::string& autoState, const std::string& effectName, const std::vector<std::string>& args);
    // Read under getRunningEffectLock().
    RunningEffect* getRunningEffect() const noexcept { return runningEffect.get(); }
    std::recursive_mutex& getRunningEffectLock() noexcept { return effectLock; }

    // Writes the pixels as an image into the media directory's images
    // directory (an empty name is made from the model name and the time).
    // False, logged, when the name or the image cannot be written.
    bool saveOverlayAsImage(std::string fileName);
    // The same; when the file could not be written, why ("No space left on
    // device") in writeFailure, else that stays empty.
    bool saveOverlayAsImage(std::string fileName, std::string& writeFailure);

protected:
    struct ChildRegion {
        std::string name;
        PixelOverlayState state;
        int x, y, width, height;
    };

    // What the manager keeps in its active list for: the model's own state,
    // or Enabled while regions are laid on it.
    PixelOverlayState effectiveState(PixelOverlayState own) const;
    // Green needs red mapped, and blue both: a one-channel node takes red
    // alone. Inline: fills and bands call it for every pixel.
    void writePixel(size_t pixel, uint8_t r, uint8_t g, uint8_t b) noexcept {
        const uint32_t* e = &nodeMap[pixel * 3];
        if (e[0] == NO_CHANNEL) {
            return;
        }
        channelData[e[0]] = r;
        if (channelsPerNode > 1 && e[1] != NO_CHANNEL) {
            channelData[e[1]] = g;
            if (channelsPerNode > 2 && e[2] != NO_CHANNEL) {
                channelData[e[2]] = b;
            }
        }
    }
    // Marks the channel data changed. Release order: the pixels stored
    // before are there for whoever sees the mark; no fence a pixel.
    void markDataDirty() noexcept { dataDirty.store(true, std::memory_order_release); }
    bool openOverlayBuffer();

    Json::Value config;
    std::string name;
    std::string type;
    int width = 1;
    int height = 1;
    std::atomic<PixelOverlayState> state{ PixelOverlayState::Disabled };
    int startChannel = 0;
    int channelCount = 0;
    int channelsPerNode = 3;
    std::vector<uint32_t> nodeMap;
    uint8_t* channelData = nullptr;
    std::atomic<bool> dataDirty{ false };
    // Pixels of the overlay buffer (offset 12 of its block); null until used.
    std::atomic<uint8_t*> overlayBuffer{ nullptr };
    std::recursive_mutex effectLock;
    std::unique_ptr<RunningEffect> runningEffect;
    mutable std::mutex childrenLock;
    std::vector<ChildRegion> children;
    // Held while a whole picture is stored or the data is copied out; only
    // for the length of a copy of the model's channels.
    mutable std::mutex m_pictureLock;

private:
    // Name, type, channels and node map from the configuration (see
    // PixelOverlayGeometry.h); the configuration itself is not changed.
    void buildGeometry(const Json::Value& source);

    // The effect whose update() runs (under effectLock), and where it goes
    // when it is replaced meanwhile.
    RunningEffect* updatingEffect = nullptr;
    std::unique_ptr<RunningEffect> retiredEffect;
    // The flags word of the overlay buffer's header; null without a buffer.
    uint32_t* overlayFlags() const noexcept;

    std::string m_configError;
    SharedMemoryBlock m_dataBlock;
    SharedMemoryBlock m_overlayBlock;
    // Serialises the creation of the overlay buffer.
    std::mutex m_overlayCreateLock;

    // Node-map entries [entry, entry + length) drive the consecutive
    // channels [channel, channel + length): a whole picture is then copied
    // run by run instead of entry by entry (a model laid row by row is one
    // run). Worked out with the node map; empty when the map is too
    // scattered for runs to pay.
    struct ChannelRun {
        uint32_t entry;
        uint32_t channel;
        uint32_t length;
    };
    void buildChannelRuns();
    // With whole pixels: count entries from `entry` on set to the colour.
    void fillEntries(size_t entry, size_t count, uint8_t r, uint8_t g, uint8_t b);
    std::vector<ChannelRun> m_runs;
    // Every entry drives a channel and every node takes three colours, so a
    // pixel write stores all three of its entries.
    bool m_wholePixels = false;
};

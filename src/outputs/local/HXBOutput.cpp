#include "HXBOutput.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "HXBDaughterboard.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

constexpr uint8_t DATA_HEADER[6] = { 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0x55 };
constexpr uint8_t CONTROL_HEADER[6] = { 0x55, 0x55, 0x55, 0x55, 0x55, 0xCC };
constexpr int CONFIG_FILE_SIZE = 1024;

std::atomic<HXBDaughterboard*> daughterboard{ nullptr };
std::atomic<int> pixelnetDMXactive{ 0 };

// The output's state. One lock guards the hand-over between the channel-
// output thread and the send thread (incoming frame, flags); the packet
// buffer and the transfer have a lock of their own, taken first, so a frame
// sent on the caller's thread never meets one sent by the thread.
struct HXBPrivData {
    std::mutex lock;
    std::condition_variable wake;
    bool runThread = false;   // guarded by lock
    bool dataWaiting = false; // guarded by lock
    std::atomic<bool> threadIsRunning{ false };
    std::thread thread; // started and joined by the channel-output thread only
    std::array<uint8_t, HXB_MAX_CHANNELS> incoming{};

    std::mutex sendLock;
    std::array<uint8_t, HXB_PACKET_SIZE> packet{};
};

HXBPrivData* privOf(void* data) {
    return static_cast<HXBPrivData*>(data);
}

void logTransferResult(int result) {
    if (result != HXB_PACKET_SIZE) {
        LogErr(VB_CHANNELOUT, "Error: SPI->xfer returned %d, expecting %d\n", result, HXB_PACKET_SIZE);
    }
}

int transfer(uint8_t* packet) {
    HXBDaughterboard* board = daughterboard.load();
    return board ? board->Transfer(packet, nullptr, HXB_PACKET_SIZE) : -1;
}

// The board reads its port map from this file; it is written once when
// missing and never read back here.
bool CreatePixelnetDMXfile(const std::string& path) {
    LogDebug(VB_CHANNELOUT, "Creating file: %s\n", path.c_str());
    std::string data(CONFIG_FILE_SIZE, '\0');
    memcpy(data.data(), CONTROL_HEADER, sizeof(CONTROL_HEADER));
    static constexpr uint8_t RECORDS[12][2] = { { 0x00, 0x00 }, { 0x10, 0x00 }, { 0x20, 0x00 }, { 0x30, 0x00 },
                                                { 0x40, 0x00 }, { 0x50, 0x00 }, { 0x60, 0x00 }, { 0x70, 0x00 },
                                                { 0x00, 0x01 }, { 0x02, 0x01 }, { 0x04, 0x01 }, { 0x06, 0x01 } };
    size_t at = sizeof(CONTROL_HEADER);
    for (const auto& r : RECORDS) {
        data[at++] = 0x01;
        data[at++] = 0x01;
        data[at++] = static_cast<char>(r[0]);
        data[at++] = static_cast<char>(r[1]);
    }
    if (!PutFileContents(path, data)) {
        LogErr(VB_CHANNELOUT, "Error: Unable to create pixelnet file.\n");
        return false;
    }
    if (chmod(path.c_str(), 0775) != 0) {
        LogWarn(VB_CHANNELOUT, "Could not set the mode of %s: %s\n", path.c_str(), strerror(errno));
    }
    return true;
}

void SendHXBConfig() {
    std::array<uint8_t, HXB_PACKET_SIZE> packet{};
    memcpy(packet.data(), CONTROL_HEADER, sizeof(CONTROL_HEADER));
    if (WillLog(LOG_DEBUG, VB_CHANNELOUT)) {
        HexDump("HXB Config Header & Data", packet.data(), 6, VB_CHANNELOUT);
    }
    logTransferResult(transfer(packet.data()));
    // The board needs a moment to take its configuration.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool InitializePixelnetDMX() {
    LogInfo(VB_CHANNELOUT, "Initializing SPI for HXB output\n");
    HXBDaughterboard* board = daughterboard.load();
    if (!board) {
        LogErr(VB_CHANNELOUT, "Unable to open SPI device\n");
        return false;
    }
    if (board->Detect()) {
        return true;
    }
    LogWarn(VB_CHANNELOUT, "Unable to detect attached Vortan hardware, setting SPI speed to 8000000.\n");
    if (!board->OpenAtSpeed(8000000)) {
        LogErr(VB_CHANNELOUT, "Unable to open SPI device\n");
        return false;
    }
    LogWarn(VB_CHANNELOUT, "Sending HXB v1.0 config\n");
    SendHXBConfig();
    return true;
}

void HXB_Dump(HXBPrivData* priv) {
    LogDebug(VB_CHANNELOUT, "  privData: %p\n", static_cast<void*>(priv));
    if (priv) {
        LogDebug(VB_CHANNELOUT, "    threadIsRunning: %d\n", priv->threadIsRunning.load() ? 1 : 0);
        std::lock_guard<std::mutex> l(priv->lock);
        LogDebug(VB_CHANNELOUT, "    runThread      : %d\n", priv->runThread ? 1 : 0);
    }
}

// Takes the waiting frame (if any) into the packet and sends it.
void SendOutputBuffer(HXBPrivData* priv) {
    LogDebug(VB_CHANNELOUT, "SendOutputBuffer()\n");
    std::lock_guard<std::mutex> sending(priv->sendLock);
    {
        std::lock_guard<std::mutex> l(priv->lock);
        HXBEscapeInto(priv->packet.data(), priv->incoming.data(), HXB_MAX_CHANNELS);
        priv->dataWaiting = false;
    }
    if (WillLog(LOG_EXCESS, VB_CHANNELOUT)) {
        HexDump("HXB Channel Header & Data", priv->packet.data(), 256, VB_CHANNELOUT);
    }
    // What the board answers lands in the packet, which is ours alone and
    // rebuilt for every frame.
    logTransferResult(transfer(priv->packet.data()));
}

// The send thread: sends each frame handed over, and the last one still
// waiting when it is told to stop.
void RunHXBOutputThread(HXBPrivData* priv) {
    LogDebug(VB_CHANNELOUT, "RunHXBOutputThread()\n");
    LogDebug(VB_CHANNELOUT, "HXB output thread started\n");
    try {
        std::unique_lock<std::mutex> l(priv->lock);
        for (;;) {
            priv->wake.wait(l, [priv] { return priv->dataWaiting || !priv->runThread; });
            if (!priv->dataWaiting) {
                break;
            }
            l.unlock();
            SendOutputBuffer(priv);
            l.lock();
        }
    } catch (const std::exception& e) {
        LogErr(VB_CHANNELOUT, "HXB output thread stopped: %s\n", e.what());
    }
    LogDebug(VB_CHANNELOUT, "HXB output thread complete\n");
    priv->threadIsRunning = false;
}

} // namespace

void HXBEscapeInto(uint8_t* packet, const uint8_t* channels, int count) noexcept {
    memcpy(packet, DATA_HEADER, sizeof(DATA_HEADER));
    uint8_t* out = packet + sizeof(DATA_HEADER);
    for (int i = 0; i < count; ++i) {
        const uint8_t v = channels[i];
        out[i] = v == 0xAA ? 0xAB : v;
    }
}

void SetHXBDaughterboard(HXBDaughterboard* board) {
    daughterboard = board;
}

int HXB_MaxChannels(void* data) {
    return HXB_MAX_CHANNELS;
}

int HXB_Open(const char* configStr, void** privDataPtr) {
    LogDebug(VB_CHANNELOUT, "HXB_Open()\n");
    if (!privDataPtr) {
        return 0;
    }
    *privDataPtr = nullptr;
    const std::string path = getZUVMediaDir("/config") + "/Vortan.HXBV1";
    if (!FileExists(path)) {
        LogDebug(VB_CHANNELOUT, "HXB config file does not exist, creating it.\n");
        if (!CreatePixelnetDMXfile(path)) {
            WarningHolder::AddWarning("HXB output: unable to create " + path + ". Output disabled.");
            return 0;
        }
    }
    if (!InitializePixelnetDMX()) {
        return 0;
    }
    // malloc, as the caller releases the block with free after HXB_Close.
    void* block = malloc(sizeof(HXBPrivData));
    if (!block) {
        LogErr(VB_CHANNELOUT, "Error %d allocating private memory: %s\n", ENOMEM, strerror(ENOMEM));
        return 0;
    }
    HXBPrivData* priv = new (block) HXBPrivData();
    HXB_Dump(priv);
    *privDataPtr = priv;
    return 1;
}

int HXB_Close(void* data) {
    LogDebug(VB_CHANNELOUT, "HXB_Close(%p)\n", data);
    HXBPrivData* priv = privOf(data);
    HXB_Dump(priv);
    if (priv) {
        HXB_StopOutputThread(priv);
        priv->~HXBPrivData();
    }
    return 0;
}

int HXB_IsConfigured(void) {
    LogDebug(VB_CHANNELOUT, "HXB_IsConfigured()\n");
    if (getSettingInt("HXBEnabled", 0)) {
        pixelnetDMXactive = 1;
        return 1;
    }
    return 0;
}

int HXB_IsActive(void* data) {
    LogDebug(VB_CHANNELOUT, "HXB_IsActive(%p)\n", data);
    return pixelnetDMXactive.load();
}

int HXB_SendData(void* data, const char* channelData, int channelCount) {
    LogDebug(VB_CHANNELOUT, "HXB_SendData(%p, %p, %d)\n", data, static_cast<const void*>(channelData), channelCount);
    HXBPrivData* priv = privOf(data);
    if (channelCount > HXB_MAX_CHANNELS || channelCount < 0) {
        LogErr(VB_CHANNELOUT, "HXB_SendData() tried to send %d bytes when max is %d\n", channelCount, HXB_MAX_CHANNELS);
        return 0;
    }
    if (!priv || !channelData) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> l(priv->lock);
        memcpy(priv->incoming.data(), channelData, static_cast<size_t>(channelCount));
        priv->dataWaiting = true;
    }
    if (priv->threadIsRunning) {
        priv->wake.notify_one();
    } else {
        SendOutputBuffer(priv);
    }
    return 1;
}

int HXB_StartOutputThread(void* data) {
    LogDebug(VB_CHANNELOUT, "HXB_StartOutputThread(%p)\n", data);
    HXBPrivData* priv = privOf(data);
    if (!priv) {
        return -1;
    }
    if (priv->thread.joinable()) {
        LogErr(VB_CHANNELOUT, "ERROR: thread already exists\n");
        return -1;
    }
    {
        std::lock_guard<std::mutex> l(priv->lock);
        priv->runThread = true;
    }
    // Marked running before the thread exists, so a frame handed over at
    // once goes to it rather than out on the caller's thread.
    priv->threadIsRunning = true;
    try {
        priv->thread = std::thread(RunHXBOutputThread, priv);
    } catch (const std::system_error& e) {
        priv->threadIsRunning = false;
        {
            std::lock_guard<std::mutex> l(priv->lock);
            priv->runThread = false;
        }
        const int err = e.code().value();
        LogErr(VB_CHANNELOUT, "ERROR creating HXB output thread: %s\n",
               err == EAGAIN   ? "Insufficient Resources"
               : err == EINVAL ? "Invalid settings"
               : err == EPERM  ? "Invalid Permissions"
                               : e.what());
        return -1;
    }
    return 0;
}

int HXB_StopOutputThread(void* data) {
    LogDebug(VB_CHANNELOUT, "HXB_StopOutputThread(%p)\n", data);
    HXBPrivData* priv = privOf(data);
    if (!priv || !priv->thread.joinable()) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> l(priv->lock);
        priv->runThread = false;
    }
    priv->wake.notify_one();
    // No lock held: the thread still takes them to send the last frame.
    priv->thread.join();
    return 0;
}

ZUVChannelOutput HXBOutput = {
    HXB_MaxChannels,      HXB_Open, HXB_Close, HXB_IsConfigured, HXB_IsActive, HXB_SendData, HXB_StartOutputThread,
    HXB_StopOutputThread,
};

/*
 * Talks to a pixel daughterboard over one shared SPI handle and answers the UDP packets that query
 * or configure it. Detection opens the handle, reads the board's model code, reopens the handle at
 * that model's speed and sends the stored configuration file. Incoming packets are sorted by their
 * first bytes: configuration packets lead to a query, a store-and-send, a read-back or a host
 * report, and pass-through packets put channel data on the board and into the running output. Work
 * that sends configuration or pass-through data first disables the channel output and must enable
 * it again on each way out. A null handle means there is no usable board, so code tests it before
 * a transfer.
 */
#include "VortanHardware.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "OpenerSeam.h"
#include "Player.h"
#include "Sequence.h"
#include "channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "settings.h"

std::unique_ptr<SPIUtils> vortanSpi;

namespace {

constexpr int SPI_DETECT_SPEED = 8000000;
constexpr uint8_t CONFIG_MAGIC = 0x55;
constexpr uint8_t PASS_MAGIC = 0xCC;
// Room for channel data after the six header bytes of a pass-through frame: 32774 - 6 = 32768.
constexpr int SPI_DATA_ROOM = VORTAN_SPI_FRAME - 6;
constexpr int PASSTHROUGH_CLEAR = 4096;

// Held in a function so that it is constructed on first use, whichever of setting an opener or
// opening a handle comes first.
OpenerSeam<SPIUtils, int, int>& spiSeam() {
    static OpenerSeam<SPIUtils, int, int> seam;
    return seam;
}

// A returned handle may still be unusable: callers check both for null and isOk() before they keep
// it.
std::unique_ptr<SPIUtils> openSpi(int speed) {
    return spiSeam().Open(0, speed);
}

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void hexDump(const char* title, const uint8_t* data, int length, ZUVLoggerInstance& facility = VB_SETTING) {
    if (WillLog(LOG_DEBUG, facility)) {
        HexDump(title, data, length, facility);
    }
}

// What detection needs to know about a board: the name for the log, the file to send it and the
// SPI clock to run it at afterwards.
struct Model {
    const char* text;
    const char* configFile; // null: nothing to send
    int speed;
};

// Maps the first byte of the board's answer to its settings. An unlisted code still counts as a
// board and gets the slower speed and the general file; 0x81 gets no file, so detection sends it
// no configuration.
Model modelFor(uint8_t code) {
    switch (code) {
    case 1:
        return { "Brask v2.x", "Vortan.Brask2-alpha", 16000000 };
    case 2:
        return { "HXB v1.x", "Vortan.HXBV1", 8000000 };
    case 3:
        return { "HXB v2.x", "Vortan.HXBV2", 8000000 };
    case 0x81:
        return { "Pellmark - FPGA Pi Pixel", nullptr, 16000000 };
    default:
        return { "UNKNOWN", "Vortan.HXB", 8000000 };
    }
}

std::string configPath(const std::string& fileName) {
    return getZUVMediaDir("/config") + "/" + fileName;
}

// Selector 0xCC picks one file and any other value the second; ProcessVortanPacket lets only 0xCC
// and 0xCD through. Set and get both use this mapping, so a get reads back what a set with the
// same selector stored.
const char* fileForSelector(uint8_t selector) {
    return selector == 0xCC ? "Vortan.HXB" : "Vortan.Brask2-alpha";
}

// Does not wait for room in the socket, because this runs on the main loop: a reply that cannot go
// out at once is dropped with a debug line. A null sender is handled the same way.
void sendReply(int sock, const sockaddr_in* sender, const uint8_t* data, int length) {
    if (!sender || sendto(sock, data, (size_t)length, MSG_DONTWAIT, (const sockaddr*)sender, sizeof(*sender)) < 0) {
        LogDebug(VB_SETTING, "ERROR: sentto failed\n");
    }
}

// Writes bytes 0 to 7: five magic bytes, the request's selector echoed, the action, and a status
// of 0 that the caller may change afterwards. The reply needs at least 8 bytes.
void setReplyHeader(uint8_t* reply, const uint8_t* request, uint8_t action) {
    memset(reply, CONFIG_MAGIC, 5);
    reply[5] = request[5];
    reply[6] = action;
    reply[7] = 0;
}

// Copies the four bytes in network order, as in_addr already holds them. Text that is not an IPv4
// address, the empty text included, leaves the target bytes as they were, which is zero in the
// replies built here.
void putAddress(uint8_t* at, const char* text) {
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) == 1) {
        memcpy(at, &a.s_addr, 4);
    }
}

// Host name and the addresses of the interface the request arrived on, from
// byte 7 of a zeroed reply.
void PopulatePiConfig(const in_addr* local, uint8_t* reply) {
    char host[256] = "";
    // The last byte is kept out of the call so that a truncated name still ends in a zero.
    gethostname(host, sizeof(host) - 1);
    // Fills bytes 7 to 37 and adds no terminator to a name of 31 characters or more; byte 38, zero
    // from the caller's initialisation, ends it.
    strncpy((char*)reply + 7, host, 31);
    reply[39] = 0;
    char localText[INET_ADDRSTRLEN] = "";
    if (local) {
        inet_ntop(AF_INET, local, localText, sizeof(localText));
    }
    const std::string iface = FindInterfaceForIP(localText);
    // Without a matching interface the address fields stay zero and the reply carries just the
    // host name.
    if (iface.empty()) {
        return;
    }
    char address[64] = "", netmask[64] = "", gateway[64] = "";
    GetInterfaceAddress(iface.c_str(), address, netmask, gateway);
    // The order on the wire is address at 40, gateway at 44, netmask at 48, so the block ends at
    // byte 51.
    putAddress(reply + 40, address);
    putAddress(reply + 44, gateway);
    putAddress(reply + 48, netmask);
}

// Replies even when no board answers: the eight info bytes at 52 to 59 are then zero, while the
// host details are still filled in. It uses the handle as it is and never opens one.
void VortanQueryHardware(int sock, const sockaddr_in* sender, const in_addr* local, const uint8_t* packet) {
    LogDebug(VB_SETTING, "VortanQueryHardware(%p)\n", (const void*)packet);
    uint8_t info[8] = {};
    if (vortanSpi) {
        std::vector<uint8_t> buffer(VORTAN_SPI_FRAME);
        if (VortanDetectHardware(vortanSpi.get(), buffer.data()) == VORTAN_SPI_FRAME) {
            memcpy(info, buffer.data(), sizeof(info));
            hexDump("Vortan Hardware Query Info Response", info, sizeof(info));
        } else {
            LogErr(VB_SETTING, "Error retrieving hardware data via SPI\n");
        }
    } else {
        LogErr(VB_SETTING, "Error retrieving hardware data via SPI\n");
    }
    uint8_t reply[60] = {};
    // The host name starts at the header's status byte, so it goes on last.
    setReplyHeader(reply, packet, 0);
    PopulatePiConfig(local, reply);
    memcpy(reply + 52, info, sizeof(info));
    hexDump("Vortan Query Hardware result", reply, sizeof(reply));
    sendReply(sock, sender, reply, sizeof(reply));
}

// Stores the whole 1,024-byte packet, header included, then sends that file to the board. The
// reply's status byte is 0 for success, 0xFF when a running sequence prevented the transfer and
// 0xFE when the transfer failed. Needs a packet of at least VORTAN_CONFIG_SIZE bytes, which the
// caller has checked.
void VortanSetData(int sock, const sockaddr_in* sender, const uint8_t* packet) {
    LogDebug(VB_SETTING, "VortanSetData(%p)\n", (const void*)packet);
    const char* file = fileForSelector(packet[5]);
    uint8_t reply[8];
    setReplyHeader(reply, packet, 1);
    // Stored before the check for a running sequence, so a request answered with 0xFF has still
    // replaced the file and a later configured detection can send it.
    VortanWriteConfig(file, packet, VORTAN_CONFIG_SIZE);
    if (sequence && sequence->IsSequenceRunning()) {
        // Byte 7 set to 1 is the sender's consent to stop playback; any other value leaves the
        // sequence running and the board untouched.
        if (packet[7] != 1) {
            reply[7] = 0xFF;
        } else {
            Player::INSTANCE.StopNow(0);
        }
    }
    if (reply[7] == 0 && VortanConfigureHardware(file) < 0) {
        reply[7] = 0xFE;
    }
    hexDump("Vortan Set Data result", reply, sizeof(reply));
    sendReply(sock, sender, reply, sizeof(reply));
}

// Sends the stored file back as the reply. Since a set stores its packet with the header, the file
// already begins with the magic bytes and selector, and only the action byte must change from 1 to
// 2. A missing or oversized file gets no reply at all.
void VortanGetData(int sock, const sockaddr_in* sender, const uint8_t* packet) {
    LogDebug(VB_SETTING, "VortanGetData(%p)\n", (const void*)packet);
    uint8_t data[VORTAN_CONFIG_MAX];
    int n = VortanReadConfig(fileForSelector(packet[5]), data);
    if (n < 0) {
        return;
    }
    if (n > 6) {
        data[6] = 2;
    }
    // Limited to n because the bytes of data beyond what was read are not initialised.
    hexDump("Vortan Get Data result", data, std::min(n, 8));
    sendReply(sock, sender, data, n);
}

void VortanConfigurePi(int sock, const sockaddr_in* sender, const in_addr* local, const uint8_t* packet) {
    LogDebug(VB_SETTING, "VortanConfigurePi(%p)\n", (const void*)packet);
    uint8_t reply[53] = {};
    setReplyHeader(reply, packet, 3);
    PopulatePiConfig(local, reply);
    reply[52] = 0;
    hexDump("Vortan Configure Pi result", reply, sizeof(reply));
    sendReply(sock, sender, reply, sizeof(reply));
}

// Puts one chunk of channel data on the board, if HXBEnabled is set, and into the sequence's
// channel data. The pauses add up to 300 ms with the board enabled and 200 ms without, all on the
// calling thread.
int VortanPassThroughData(int offset, const uint8_t* data, int length) {
    LogDebug(VB_SETTING, "VortanPassThroughData(%p)\n", (const void*)data);
    hexDump("Vortan Pass-through data", data, length);
    DisableChannelOutput();
    pause(100);
    if (getSettingInt("HXBEnabled", 0)) {
        std::vector<uint8_t> frame;
        try {
            frame.assign(VORTAN_SPI_FRAME, 0);
        } catch (const std::bad_alloc&) {
            LogErr(VB_SETTING, "Unable to allocate %d byte buffer for passing through Vortan data: %s\n",
                   VORTAN_SPI_FRAME, strerror(ENOMEM));
            // The output was disabled above, so this early return has to enable it again or it
            // would stay off.
            EnableChannelOutput();
            return -1;
        }
        // With 1,016 data bytes the highest offset that fits is 32768 - 1016 = 31752.
        if (offset + length <= SPI_DATA_ROOM) {
            LogDebug(VB_SETTING, "Offset = %d\n", offset);
            memset(frame.data(), PASS_MAGIC, 5);
            frame[5] = CONFIG_MAGIC;
            memcpy(frame.data() + 6 + offset, data, (size_t)length);
            int sent = vortanSpi ? vortanSpi->xfer(frame.data(), nullptr, VORTAN_SPI_FRAME) : -1;
            if (sent != VORTAN_SPI_FRAME) {
                LogErr(VB_SETTING, "Error: SPI->xfer returned %d, expecting %d\n", sent, VORTAN_SPI_FRAME);
            }
        } else {
            // The data would not fit the frame: nothing goes to the board.
            LogErr(VB_SETTING, "Offset %d is invalid: %s\n", offset, strerror(errno));
        }
        pause(100);
    }
    if (sequence) {
        sequence->SetChannelData((uint32_t)offset, data, (uint32_t)length, PASSTHROUGH_CLEAR);
        sequence->SendSequenceData();
        sequence->SendBlankingData();
    }
    pause(100);
    EnableChannelOutput();
    return length;
}

// Sends the configuration once through the daughterboard's handle; false
// on a short transfer.
bool sendConfigFrame(std::vector<uint8_t>& buffer, const uint8_t* config, ZUVLoggerInstance& errorFacility) {
    std::fill(buffer.begin(), buffer.end(), 0);
    memcpy(buffer.data(), config, VORTAN_CONFIG_SIZE);
    hexDump("Vortan Hardware Config", buffer.data(), VORTAN_CONFIG_SIZE);
    int n = vortanSpi->xfer(buffer.data(), nullptr, VORTAN_SPI_FRAME);
    if (n != VORTAN_SPI_FRAME) {
        LogErr(errorFacility, "Error: SPI->xfer returned %d, expecting %d\n", n, VORTAN_SPI_FRAME);
        return false;
    }
    hexDump("Vortan Hardware Config Response", buffer.data(), 8);
    return true;
}

} // namespace

void SetVortanSpiOpener(VortanSpiOpener opener) {
    spiSeam().Set(std::move(opener));
}

namespace {
// The pass-through and configuration packets, which replace the handle,
// stop the channel output first, so the output's send thread never meets a
// handle being replaced.
class VortanHXBBoard : public HXBDaughterboard {
public:
    bool Detect() override { return DetectVortanHardware(true); }
    bool OpenAtSpeed(int speed) override {
        // The old handle is destroyed before the new one is opened, so two never hold the same
        // device. If opening fails there is no handle, and Transfer returns -1 until one is opened
        // again.
        vortanSpi.reset();
        vortanSpi = openSpi(speed);
        if (!vortanSpi || !vortanSpi->isOk()) {
            vortanSpi.reset();
            return false;
        }
        return true;
    }
    int Transfer(uint8_t* tx, uint8_t* rx, int count) override {
        return vortanSpi ? vortanSpi->xfer(tx, rx, count) : -1;
    }
};
} // namespace

HXBDaughterboard& VortanDaughterboard() {
    static VortanHXBBoard board;
    return board;
}

// One buffer serves both directions: zeros go out and the answer overwrites them. After a failed
// transfer callers must go by the returned count, not by the contents.
int VortanDetectHardware(SPIUtils* spi, uint8_t* buffer) {
    LogDebug(VB_SETTING, "VortanDetectHardware(%p)\n", (void*)spi);
    memset(buffer, 0, VORTAN_SPI_FRAME);
    return spi ? spi->xfer(buffer, buffer, VORTAN_SPI_FRAME) : -1;
}

// Each return of false leaves vortanSpi null. An existing handle is reused for the probe at
// whatever speed it has. For an answer starting 1, 2, 5 the log says "Brask v2.x" with firmware
// 2.5, and with configure the handle is reopened at 16 MHz and Vortan.Brask2-alpha is sent.
bool DetectVortanHardware(bool configure) {
    if (!vortanSpi) {
        vortanSpi = openSpi(SPI_DETECT_SPEED);
        if (!vortanSpi || !vortanSpi->isOk()) {
            vortanSpi.reset();
            LogErr(VB_CHANNELOUT, "Unable to set SPI speed to detect hardware\n");
            return false;
        }
    }
    std::vector<uint8_t> answer(VORTAN_SPI_FRAME);
    int n = VortanDetectHardware(vortanSpi.get(), answer.data());
    LogDebug(VB_SETTING, "VortanDetectHardware response size %d\n", n);
    hexDump("Vortan Detect Hardware Response", answer.data(), 8);
    // A zero first byte is taken as nobody answering, so a full-length transfer alone does not
    // prove that a board is there.
    if (n != VORTAN_SPI_FRAME || answer[0] == 0) {
        vortanSpi.reset();
        return false;
    }
    const Model model = modelFor(answer[0]);
    LogInfo(VB_SETTING, "Vortan Hardware Detected on SPI port %d\n", 0);
    LogInfo(VB_SETTING, "    Model           : %s\n", model.text);
    LogInfo(VB_SETTING, "    Firmware Version: %d.%d\n", answer[1], answer[2]);
    if (configure) {
        LogInfo(VB_SETTING, "Setting SPI speed to %d for %s hardware.\n", model.speed, model.text);
        vortanSpi.reset();
        vortanSpi = openSpi(model.speed);
        if (!vortanSpi || !vortanSpi->isOk()) {
            vortanSpi.reset();
            LogErr(VB_CHANNELOUT, "Unable to set SPI speed to %d for %s\n", model.speed, model.text);
            return false;
        }
        if (model.configFile) {
            // The result is not used: a board that answered counts as detected even when its
            // configuration file is missing or could not be sent.
            VortanConfigureHardware(model.configFile);
        }
    }
    return true;
}

// Everything that can fail early, meaning the buffer, the handle and the file, is checked before
// the channel output is disabled, so those returns need not enable it again. The file must hold
// exactly 1,024 bytes.
int VortanConfigureHardware(const std::string& fileName) {
    LogDebug(VB_SETTING, "VortanConfigureHardware(%s)\n", fileName.c_str());
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(VORTAN_SPI_FRAME);
    } catch (const std::bad_alloc&) {
        LogErr(VB_SETTING, "Unable to allocate %d byte buffer for writing Vortan config: %s\n", VORTAN_SPI_FRAME,
               strerror(ENOMEM));
        return -1;
    }
    if (!vortanSpi) {
        LogErr(VB_SETTING, "Unable to configure Vortan hardware, no SPI\n");
        return -1;
    }
    uint8_t config[VORTAN_CONFIG_MAX];
    if (VortanReadConfig(fileName, config) != VORTAN_CONFIG_SIZE) {
        LogErr(VB_SETTING, "Invalid data in %s, unable to write Vortan config\n", fileName.c_str());
        return -1;
    }
    DisableChannelOutput();
    pause(100);
    // The frame is sent twice, 10 ms apart. A short first transfer is just logged; the second one
    // decides the result.
    sendConfigFrame(buffer, config, VB_SETTING);
    pause(10);
    int result = sendConfigFrame(buffer, config, VB_CHANNELOUT) ? 0 : -1;
    pause(100);
    EnableChannelOutput();
    return result;
}

// Returns the number of bytes stored, which can differ from length: 3000 is cut to 2048, and a
// negative length writes an empty file and returns 0. A failed write gives -1.
int VortanWriteConfig(const std::string& fileName, const uint8_t* data, int length) {
    LogDebug(VB_SETTING, "VortanWriteConfig(%s, %p, %d)\n", fileName.c_str(), (const void*)data, length);
    if (length > VORTAN_CONFIG_MAX) {
        LogWarn(VB_SETTING, "Tried to write out %d bytes when max is %d\n", length, VORTAN_CONFIG_MAX);
        length = VORTAN_CONFIG_MAX;
    }
    if (length < 0) {
        length = 0;
    }
    const std::string path = configPath(fileName);
    if (!PutFileContents(path, std::string((const char*)data, (size_t)length))) {
        LogErr(VB_SETTING, "Error opening Vortan hardware config file %s", path.c_str());
        return -1;
    }
    return length;
}

// Returns the byte count, 0 for an empty file, or -1 with buffer untouched. The buffer must have
// room for VORTAN_CONFIG_MAX bytes, whatever size the caller expects.
int VortanReadConfig(const std::string& fileName, uint8_t* buffer) {
    LogDebug(VB_SETTING, "VortanReadConfig(%s, %p)\n", fileName.c_str(), (void*)buffer);
    const std::string path = configPath(fileName);
    FileDescriptor fd = OpenFileForReading(path);
    FILE* f = fd.valid() ? fdopen(fd.get(), "rb") : nullptr;
    if (f) {
        // The stream now owns the descriptor and fclose will close it, so fd must give it up or it
        // would be closed twice.
        fd.release();
    } else {
        LogErr(VB_SETTING, "Error opening Vortan hardware config file %s\n", path.c_str());
        return -1;
    }
    // One byte more than allowed tells an oversized file from a full one.
    uint8_t probe[VORTAN_CONFIG_MAX + 1];
    size_t n = fread(probe, 1, sizeof(probe), f);
    fclose(f);
    if (n > (size_t)VORTAN_CONFIG_MAX) {
        LogErr(VB_SETTING, "Vortan hardware config file %s is larger than %d bytes, not used\n", path.c_str(),
               VORTAN_CONFIG_MAX);
        return -1;
    }
    memcpy(buffer, probe, n);
    return (int)n;
}

// Checks every length before a handler runs, because the handlers get only the packet pointer and
// cannot check for themselves. Six bytes are the least needed to read the header up to packet[5].
void ProcessVortanPacket(int sock, const sockaddr_in* sender, const in_addr* local, const uint8_t* packet, int length) {
    LogDebug(VB_SETTING, "ProcessVortanPacket(%p, %p)\n", (const void*)sender, (const void*)local);
    if (!packet || length < 6) {
        return;
    }
    const auto allAre = [packet](uint8_t b) {
        return packet[0] == b && packet[1] == b && packet[2] == b && packet[3] == b && packet[4] == b;
    };
    if (allAre(CONFIG_MAGIC)) {
        // The length test comes first so that packet[6] is not read from a six-byte packet.
        if (length < 7 || (packet[5] != 0xCC && packet[5] != 0xCD) || packet[6] > 3) {
            LogDebug(VB_SETTING, "Vortan configuration packet of %d bytes ignored\n", length);
            return;
        }
        switch (packet[6]) {
        case 0:
            VortanQueryHardware(sock, sender, local, packet);
            break;
        case 1:
            if (length < VORTAN_CONFIG_SIZE) {
                // Stored and sent are always 1,024 bytes: a shorter packet
                // would send whatever followed it in memory.
                LogErr(VB_SETTING, "Vortan set data packet of %d bytes refused, %d needed\n", length,
                       VORTAN_CONFIG_SIZE);
                return;
            }
            VortanSetData(sock, sender, packet);
            break;
        case 2:
            VortanGetData(sock, sender, packet);
            break;
        case 3:
            VortanConfigurePi(sock, sender, local, packet);
            break;
        }
    } else if (allAre(PASS_MAGIC) && packet[5] == CONFIG_MAGIC) {
        if (length < 8 + VORTAN_PASSTHROUGH_DATA) {
            LogErr(VB_SETTING, "Vortan pass-through packet of %d bytes refused, %d needed\n", length,
                   8 + VORTAN_PASSTHROUGH_DATA);
            return;
        }
        // The offset is little-endian: bytes 0xF8 and 0x03 give 0x03F8 = 1016, the start of the
        // second chunk, which lands at byte 6 + 1016 = 1022 of the SPI frame.
        const int offset = packet[6] | (packet[7] << 8);
        VortanPassThroughData(offset, packet + 8, VORTAN_PASSTHROUGH_DATA);
    } else {
        LogDebug(VB_SETTING, "Vortan packet of %d bytes with an unknown header ignored\n", length);
    }
}

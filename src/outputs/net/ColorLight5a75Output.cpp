/*
 * Drives LED panels behind a ColorLight card with raw Ethernet frames. Init reads the panel
 * layout, opens a packet socket on the chosen interface and builds the headers and message list
 * once. For each frame PrepData maps channel data through the gamma table into m_frameBuffer, and
 * SendData passes the prebuilt messages, which point into that buffer, to the kernel. Two pictures
 * are in play: the channel picture of m_width by m_height, and the card picture, with one block of
 * rows per output and the chain laid out along each row.
 */
#include "ColorLight5a75Output.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "AutoOverlayModels.h"
#include "ChannelLimits.h"
#include "JsonFieldReader.h"
#include "MonotonicTime.h"
#include "Warnings.h"
#include "log.h"

namespace {

constexpr unsigned char kDestinationMac[6] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66 };
constexpr unsigned char kSourceMac[6] = { 0x22, 0x22, 0x33, 0x44, 0x55, 0x66 };

constexpr size_t kShortHeader = 14; // display and brightness frames
constexpr size_t kRowHeader = 21;

// The fixed payloads of the display and brightness frames.
constexpr unsigned char kDisplayPayload[98] = {};
// The remaining 60 bytes are 0.
constexpr unsigned char kBrightnessPayload[63] = { 0xFF, 0xFF, 0xFF };

// A frame the kernel has not taken after this long is cut.
constexpr int64_t kSendLimitMs = 22;

// The picture rows and row offsets travel as 16-bit numbers.
constexpr int kMaxRows = 65536;
constexpr int kMaxRowPixels = 65535;

void writeMacs(unsigned char* header) {
    memcpy(header, kDestinationMac, 6);
    memcpy(header + 6, kSourceMac, 6);
}

// Turns an orientation by half a turn. readLayout uses it for layouts with cfgVersion missing or
// below 2; letters other than these four pass unchanged.
char swapOrientation(char o) {
    switch (o) {
    case 'L':
        return 'R';
    case 'R':
        return 'L';
    case 'N':
        return 'U';
    case 'U':
        return 'N';
    default:
        return o;
    }
}

void layoutWarning(const std::string& why) {
    LogErr(VB_CHANNELOUT, "ColorLight panel layout unusable: %s\n", why.c_str());
    WarningHolder::AddWarning("ColorLight: Invalid panel layout: " + why);
}

} // namespace

ColorLight5a75Output::ColorLight5a75Output(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount) {
    LogDebug(VB_CHANNELOUT, "ColorLight5a75Output::ColorLight5a75Output(%u, %u)\n", startChannel, channelCount);
}

ColorLight5a75Output::~ColorLight5a75Output() {
    LogDebug(VB_CHANNELOUT, "ColorLight5a75Output::~ColorLight5a75Output()\n");
}

// Reads and checks the panels, then sizes everything that depends on them. Returns false, after a
// warning, when a field is invalid, no panel is given, a panel cannot be placed or the card
// picture is too large. buildFrames and PrepData rely on the sizes set here.
bool ColorLight5a75Output::readLayout(const Json::Value& config) {
    JsonFieldReader r(config);
    m_panelWidth = r.getInt("panelWidth", 0, 0, kMaxRowPixels);
    m_panelHeight = r.getInt("panelHeight", 0, 0, kMaxRows);
    m_invertedData = r.getInt("invertedData");
    const std::string colorOrder = r.getString("colorOrder", "RGB");
    const int cfgVersion = r.getInt("cfgVersion", 0);
    const bool hasVersion = r.has("cfgVersion");
    if (!r.ok()) {
        layoutWarning(r.error());
        return false;
    }
    // A size of 0, which is also the default for a missing field, means the usual 32 by 16 panel.
    if (m_panelWidth == 0) {
        m_panelWidth = 32;
    }
    if (m_panelHeight == 0) {
        m_panelHeight = 16;
    }
    m_colorOrder = ColorOrderFromString(colorOrder);
    m_panels = std::make_unique<PanelMatrix>(m_panelWidth, m_panelHeight, m_invertedData);
    // Older layouts count the chain from the other end and hold their panels upside down relative
    // to newer ones. The flag decides both the orientation below and the chain position in
    // PrepData.
    m_flipPanels = !hasVersion || cfgVersion < 2;

    const Json::Value* panels = JsonMember(config, "panels");
    if (!panels || !panels->isArray() || panels->empty()) {
        layoutWarning("no panels");
        return false;
    }
    int maxOutput = -1;
    int maxChain = -1;
    for (const Json::Value& element : *panels) {
        JsonFieldReader p(element);
        const int output = p.getInt("outputNumber", 0, 0, PanelMatrix::MAX_OUTPUTS - 1);
        const int chain = p.getInt("panelNumber", 0, 0, PanelMatrix::MAX_PANELS_PER_OUTPUT - 1);
        const int x = p.getInt("xOffset", 0, 0);
        const int y = p.getInt("yOffset", 0, 0);
        const std::string orientationText = p.getString("orientation");
        std::string panelOrder = p.getString("colorOrder");
        if (!p.ok()) {
            layoutWarning("panel " + JsonValueText(element) + ": " + p.error());
            return false;
        }
        // The fallback letter is already the flipped one, which is why the swap below skips an
        // empty text: swapping U again would undo it.
        char orientation = orientationText.empty() ? (m_flipPanels ? 'U' : 'N') : orientationText[0];
        if (m_flipPanels && !orientationText.empty()) {
            orientation = swapOrientation(orientation);
        }
        if (panelOrder.empty()) {
            panelOrder = ColorOrderToString(m_colorOrder);
        }
        if (!m_panels->AddPanel(output, chain, orientation, x, y, ColorOrderFromString(panelOrder))) {
            layoutWarning("panel " + JsonValueText(element) + " cannot be placed");
            return false;
        }
        maxOutput = std::max(maxOutput, output);
        maxChain = std::max(maxChain, chain);
    }

    // Counts come from the highest numbers used, so gaps take up room. Panels 16 high on outputs 0
    // and 2 give 3 outputs and 48 rows; the rows of output 1 stay black.
    m_outputs = maxOutput + 1;
    m_longestChain = maxChain + 1;
    m_width = m_panels->width;
    m_height = m_panels->height;
    m_rows = m_panelHeight * m_outputs;
    // Computed in 64 bits so that an oversized layout is caught by the test below instead of
    // overflowing before it.
    const int64_t rowPixels = static_cast<int64_t>(m_panelWidth) * m_longestChain;
    if (m_rows > kMaxRows || rowPixels > kMaxRowPixels ||
        static_cast<int64_t>(m_rows) * rowPixels * 3 > static_cast<int64_t>(ZUV_MAX_CHANNELS)) {
        layoutWarning("the card picture of " + std::to_string(rowPixels) + "x" + std::to_string(m_rows) +
                      " pixels is too large");
        return false;
    }
    // Row size is in bytes: a chain of four panels 32 wide gives 128 pixels and 384 bytes.
    m_rowSize = static_cast<int>(rowPixels * 3);
    // Replaces the configured channel count with the size of the channel picture, which can differ
    // from the card picture when panels overlap or leave gaps.
    m_numChannels = static_cast<unsigned int>(m_width * m_height * 3);
    // Zeroed because PrepData writes only where a panel sits. Positions on shorter chains and
    // unused outputs keep this 0.
    m_frameBuffer.assign(static_cast<size_t>(m_rows) * m_rowSize, 0);

    m_matrix = std::make_unique<Matrix>(static_cast<int>(m_firstChannel), m_width, m_height);
    // A sub-matrix that cannot be used is reported and left out; unlike a bad panel it does not
    // fail the layout.
    if (const Json::Value* subs = JsonMember(config, "subMatrices")) {
        m_matrix->AddSubMatrices(*subs, [](const Json::Value& entry, const std::string& why) {
            LogWarn(VB_CHANNELOUT, "Skipping ColorLight sub-matrix %s: %s\n", JsonValueText(entry).c_str(),
                    why.c_str());
            WarningHolder::AddWarning("ColorLight: Sub-matrix " + JsonValueText(entry) + " skipped: " + why);
        });
    }
    return true;
}

// Fills the lookup PrepData applies to each byte. Text that is empty, does not start with a number
// or lies outside 0.01 to 50 gives a gamma of 1.0, which leaves values as they are. With 2.0, an
// input of 128 becomes (128 / 255)² * 255 = 64.25, stored as 64.
void ColorLight5a75Output::buildGammaTable(const std::string& gammaText) {
    double gamma = 1.0;
    if (!gammaText.empty()) {
        char* end = nullptr;
        const double g = strtod(gammaText.c_str(), &end);
        if (end != gammaText.c_str() && std::isfinite(g) && g >= 0.01 && g <= 50.0) {
            gamma = g;
        }
    }
    for (int i = 0; i < 256; ++i) {
        const double v = std::pow(i / 255.0, gamma) * 255.0;
        m_gammaTable[i] = v > 255.0 ? 255 : v < 0.0 ? 0 : static_cast<unsigned char>(std::lround(v));
    }
}

// Opens the raw socket and ties it to the interface. On failure after the socket exists it is
// released again, so m_sock is valid only when this returns true.
bool ColorLight5a75Output::openSocket() {
    m_sock.reset(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 255));
    if (!m_sock.valid()) {
        LogErr(VB_CHANNELOUT, "Error creating raw socket: %s\n", strerror(errno));
        WarningHolder::AddWarning("ColorLight: Error creating raw socket");
        return false;
    }
    ifreq request;
    memset(&request, 0, sizeof(request));
    // The structure was zeroed and one byte is held back, so the name stays terminated even when
    // it is cut.
    strncpy(request.ifr_name, m_interfaceName.c_str(), IFNAMSIZ - 1);
    if (ioctl(m_sock.get(), SIOCGIFINDEX, &request) < 0) {
        LogErr(VB_CHANNELOUT, "Error getting index of %s interface: %s\n", m_interfaceName.c_str(), strerror(errno));
        WarningHolder::AddWarning("ColorLight: Error getting index of interface " + m_interfaceName);
        m_sock.reset();
        return false;
    }
    sockaddr_ll address;
    memset(&address, 0, sizeof(address));
    address.sll_family = AF_PACKET;
    address.sll_ifindex = request.ifr_ifindex;
    address.sll_halen = 6;
    memcpy(address.sll_addr, kDestinationMac, 6);
    // The messages carry no address of their own; the bound interface decides where they leave.
    if (bind(m_sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        LogErr(VB_CHANNELOUT, "bind() failed\n");
        WarningHolder::AddWarning("ColorLight: Could not bind to interface " + m_interfaceName);
        m_sock.reset();
        return false;
    }
    return true;
}

// Lays out all frames of a picture in sending order: display, brightness, then the rows from top
// to bottom. It takes pointers into m_headers, m_vectors and m_frameBuffer, so none of them may be
// resized afterwards without building the frames again.
void ColorLight5a75Output::buildFrames() {
    const int rowPixels = m_rowSize / 3;
    // Rounds up, so a last part shorter than a full frame still gets its own. If each of 48 rows
    // fits one frame, there are 2 + 48 = 50 frames and 2 * 14 + 48 * 21 = 1036 header bytes.
    const int framesPerRow = (rowPixels + MAX_PIXELS_PER_FRAME - 1) / MAX_PIXELS_PER_FRAME;
    const size_t frameCount = 2 + static_cast<size_t>(m_rows) * framesPerRow;
    m_headers.assign(2 * kShortHeader + (frameCount - 2) * kRowHeader, 0);
    m_vectors.assign(2 * frameCount, iovec{});
    m_messages.assign(frameCount, mmsghdr{});

    unsigned char* header = m_headers.data();
    size_t frame = 0;
    // Takes the bytes at header as the frame's header and then moves header past them, so the
    // caller fills them in before the call. Two vectors per frame let the kernel join header and
    // pixels without a copy here.
    auto addFrame = [&](size_t headerSize, const void* payload, size_t payloadSize) {
        iovec* v = &m_vectors[2 * frame];
        v[0].iov_base = header;
        v[0].iov_len = headerSize;
        v[1].iov_base = const_cast<void*>(payload);
        v[1].iov_len = payloadSize;
        m_messages[frame].msg_hdr.msg_iov = v;
        m_messages[frame].msg_hdr.msg_iovlen = 2;
        header += headerSize;
        ++frame;
    };

    writeMacs(header);
    header[12] = 0x01;
    header[13] = 0x01;
    addFrame(kShortHeader, kDisplayPayload, sizeof(kDisplayPayload));
    writeMacs(header);
    header[12] = 0x0A;
    header[13] = 0xFF;
    addFrame(kShortHeader, kBrightnessPayload, sizeof(kBrightnessPayload));
    for (int row = 0; row < m_rows; ++row) {
        for (int offset = 0; offset < rowPixels; offset += MAX_PIXELS_PER_FRAME) {
            const int count = std::min(MAX_PIXELS_PER_FRAME, rowPixels - offset);
            writeMacs(header);
            header[12] = 0x55;
            // Row, pixel offset and pixel count are written high byte first: row 300 becomes 0x01,
            // 0x2C.
            header[13] = static_cast<unsigned char>(row >> 8);
            header[14] = static_cast<unsigned char>(row & 0xFF);
            header[15] = static_cast<unsigned char>(offset >> 8);
            header[16] = static_cast<unsigned char>(offset & 0xFF);
            header[17] = static_cast<unsigned char>(count >> 8);
            header[18] = static_cast<unsigned char>(count & 0xFF);
            header[19] = 0x08;
            header[20] = 0x80;
            // The offset counts pixels in the header but bytes in the buffer, hence the factor 3.
            addFrame(kRowHeader, m_frameBuffer.data() + static_cast<size_t>(row) * m_rowSize + offset * 3,
                     static_cast<size_t>(count) * 3);
        }
    }
}

// Needs readLayout to have run, as m_numChannels and m_height hold the layout's values only from
// then on.
void ColorLight5a75Output::addAutoOverlayModel(const std::string& description) {
    AddNumberedAutoOverlayModel(description.empty() ? "LED Panels" : description, m_firstChannel, m_numChannels, 3, "H",
                                m_invertedData ? "BL" : "TL", static_cast<uint32_t>(m_height), 1);
}

// The order matters: readLayout allocates the frame buffer that buildFrames points into, and the
// overlay model is added only once the socket has opened. Returns 0 when the layout or the socket
// fails.
int ColorLight5a75Output::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "ColorLight5a75Output::Init(JSON)\n");
    if (!readLayout(config)) {
        return 0;
    }
    {
        // Panels without a colour order of their own take the output's.
        for (Json::Value& element : config["panels"]) {
            if (JsonFieldReader(element).getString("colorOrder").empty()) {
                element["colorOrder"] = ColorOrderToString(m_colorOrder);
            }
        }
    }
    JsonFieldReader r(config);
    buildGammaTable(r.getString("gamma"));
    m_interfaceName = r.getString("interface", "eth1");
    const std::string description = r.getString("description");
    if (!openSocket()) {
        return 0;
    }
    buildFrames();
    addAutoOverlayModel(description);
    return ChannelOutput::Init(config);
}

int ColorLight5a75Output::Close() {
    LogDebug(VB_CHANNELOUT, "ColorLight5a75Output::Close()\n");
    return ChannelOutput::Close();
}

// Copies the channel picture into the card picture, panel by panel. Since the messages point into
// m_frameBuffer, the next SendData sends what is written here without further set-up.
void ColorLight5a75Output::PrepData(unsigned char* channelData) {
    // Runs first, so that whatever it changes in channelData is seen by the loops below.
    m_matrix->OverlaySubMatrices(channelData);
    const unsigned char* source = channelData + m_firstChannel;
    const unsigned char* gamma = m_gammaTable.data();
    const size_t rowPixels = static_cast<size_t>(m_longestChain) * m_panelWidth;
    for (int o = 0; o < m_outputs; ++o) {
        for (int index : m_panels->panelsByOutput[o]) {
            const LEDPanel& panel = m_panels->panels[index];
            // Newer layouts fill the row from its far end: with a longest chain of 4, chain 0
            // lands at position 3 and chain 3 at position 0.
            const int q = m_flipPanels ? panel.chain : m_longestChain - 1 - panel.chain;
            const int* map = panel.pixelOffsets.data();
            for (int y = 0; y < m_panelHeight; ++y) {
                unsigned char* out = m_frameBuffer.data() + ((static_cast<size_t>(o) * m_panelHeight + y) * rowPixels +
                                                             static_cast<size_t>(q) * m_panelWidth) *
                                                                3;
                const int* m = map + static_cast<size_t>(y) * m_panelWidth * 3;
                for (int i = 0; i < m_panelWidth * 3; ++i) {
                    // The map holds one source offset per output byte, counted from the output's
                    // first channel.
                    out[i] = gamma[source[m[i]]];
                }
            }
        }
    }
}

namespace {

// Errors after which the kernel may take the rest a moment later; any other
// (the link is down, the interface gone) holds for the whole frame.
bool transientSendError(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == EINTR;
}

} // namespace

// Sends the prebuilt messages without blocking and retries the rest every half millisecond until
// all are out, a permanent error shows up or 22 ms have passed. The argument is unused because
// PrepData has already filled the buffer. A cut frame still returns m_numChannels; the failure
// shows in the log, the warnings and m_slowFrames.
int ColorLight5a75Output::SendData(unsigned char*) {
    LogExcess(VB_CHANNELOUT, "ColorLight5a75Output::SendData(%p)\n", static_cast<void*>(this));
    const int64_t start = MonotonicMS();
    const int total = static_cast<int>(m_messages.size());
    errno = 0;
    int n = sendmmsg(m_sock.get(), m_messages.data(), total, MSG_DONTWAIT);
    // The first failure names the cause; later ones may only echo it.
    int firstError = n < 0 ? errno : 0;
    // A permanent error is not retried for this frame: the retries would
    // only burn the output thread until the cut.
    bool permanent = n < 0 && !transientSendError(firstError);
    // sendmmsg may take only part of the list and reports that as a count without an error. The
    // loop then continues from the first message not taken.
    int sent = std::max(0, n);
    int retries = 0;
    while (sent < total) {
        const int64_t elapsed = MonotonicMS() - start;
        if (permanent || elapsed >= kSendLimitMs) {
            const int error = firstError ? firstError : errno;
            // While the link is down every frame fails alike: on a board
            // logging to an SD card, a line a frame would wear it out.
            const bool reported = permanent && m_linkDown;
            const int level = reported ? LOG_DEBUG : LOG_WARN;
            LogMaybe(level, VB_CHANNELOUT,
                     "sendmmsg() failed for ColorLight output (Socket: %d   output count: %d/%d   time: %dms) with "
                     "error: %d   %s, errorcount: %d\n",
                     m_sock.get(), sent, total, static_cast<int>(elapsed), error, strerror(error), retries);
            if (permanent && !m_linkDown) {
                m_linkDown = true;
                LogWarn(VB_CHANNELOUT, "ColorLight output: the link refuses frames; said again when they go out\n");
            }
            // Counts cut frames in a row, since a complete frame sets it back to 0. The fourth in
            // a row raises the user-visible warning.
            ++m_slowFrames;
            if (m_slowFrames > 3) {
                const std::string warning =
                    "Repeated frames taking more than " + std::to_string(kSendLimitMs) + "ms to send to ColorLight";
                // While the link is down the fourth frame still logs this as a warning; from the
                // fifth on it goes to debug level.
                LogMaybe(reported && m_slowFrames > 4 ? LOG_DEBUG : LOG_WARN, VB_CHANNELOUT, "%s\n", warning.c_str());
                WarningHolder::AddWarningTimeout(warning, 30);
            }
            return m_numChannels;
        }
        ++retries;
        usleep(500);
        errno = 0;
        n = sendmmsg(m_sock.get(), m_messages.data() + sent, total - sent, MSG_DONTWAIT);
        if (n > 0) {
            sent += n;
        } else if (n < 0) {
            firstError = firstError ? firstError : errno;
            permanent = !transientSendError(errno);
        }
    }
    // Reached only when the whole frame went out, so a partly sent frame does not count as
    // recovery.
    if (m_linkDown) {
        m_linkDown = false;
        LogWarn(VB_CHANNELOUT, "ColorLight output: frames go out again after %d refused\n", m_slowFrames);
    }
    m_slowFrames = 0;
    return m_numChannels;
}

// Draws into the channel picture, not the frame buffer, so the pattern reaches the panels only
// through a later PrepData, with the same mapping and gamma as normal data. Each panel shows its
// output number, counted from 1, and a chain label to the right of it.
void ColorLight5a75Output::OverlayTestData(unsigned char* channelData, int cycleCount, float, int testType) {
    unsigned char* matrix = channelData + m_firstChannel;
    const int y = m_panelHeight <= 16 ? 1 : 2;
    for (int o = 0; o < m_outputs; ++o) {
        for (int index : m_panels->panelsByOutput[o]) {
            LEDPanel& panel = m_panels->panels[index];
            const int label = m_flipPanels ? m_longestChain - 1 - panel.chain : panel.chain + 1;
            panel.drawTestPattern(matrix, cycleCount, testType);
            panel.drawNumber(o + 1, m_panelWidth / 2 + 1, y, matrix);
            panel.drawNumber(label, m_panelWidth / 2 + 8, y, matrix);
        }
    }
}

void ColorLight5a75Output::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void ColorLight5a75Output::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "ColorLight5a75Output::DumpConfig()\n");
    // Width and height describe the channel picture; rows and row size describe the card picture,
    // with the row size in bytes.
    LogDebug(VB_CHANNELOUT, "    Width          : %d\n", m_width);
    LogDebug(VB_CHANNELOUT, "    Height         : %d\n", m_height);
    LogDebug(VB_CHANNELOUT, "    Rows           : %d\n", m_rows);
    LogDebug(VB_CHANNELOUT, "    Row Size       : %d\n", m_rowSize);
    LogDebug(VB_CHANNELOUT, "    m_fd           : %d\n", m_sock.get());
    LogDebug(VB_CHANNELOUT, "    Outputs        : %d\n", m_outputs);
    LogDebug(VB_CHANNELOUT, "    Longest Chain  : %d\n", m_longestChain);
    LogDebug(VB_CHANNELOUT, "    Inverted Data  : %d\n", m_invertedData);
    LogDebug(VB_CHANNELOUT, "    Interface      : %s\n", m_interfaceName.c_str());
    ChannelOutput::DumpConfig();
}

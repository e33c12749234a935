/*
 * Turns channel data into bit-plane images for chained LED panels and hands them to a program on a
 * BeagleBone PRU through shared DDR memory. Init reads the layout and options, maps pixels to
 * clock positions, claims the PRU cores, builds and starts the programs, then places a ring of
 * frame buffers. For each frame PrepData renders into m_image, and SendData passes a buffer's
 * address and a new-frame command through the control block in PRU data RAM. m_control points at
 * that block and doubles as the sign that the output runs. Close sends the stop command before it
 * halts the cores and releases the pins.
 */
#include "BBBMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include "AutoOverlayModels.h"
#include "JsonFieldReader.h"
#include "LatestFileWriter.h"
#include "Matrix.h"
#include "PRUProgramBuild.h"
#include "PanelMatrix.h"
#include "PinCapabilities.h"
#include "SystemRoot.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// The control block in the main PRU's data RAM (byte offsets).
constexpr uint32_t CONTROL_COMMAND = 4; // with bytes 5..7, one 32-bit word
constexpr uint32_t CONTROL_PERIOD = 12;
// The eight 16-bit on-times occupy bytes 12 to 27, so they end exactly where the statistics
// records begin.
constexpr uint32_t CONTROL_ON_TIMES_END = 28;
constexpr uint32_t STATS_START = 28;
// Scan 16 at depth 8 uses all 128 records (16 x 8). printStats leaves out the rows and bits that
// would lie beyond them.
constexpr uint32_t STATS_RECORDS = 128;
constexpr uint32_t STATS_RECORD_BYTES = 12;
constexpr uint32_t COMMAND_NEW_FRAME = 1;
constexpr uint32_t COMMAND_STOP = 255;

constexpr const char* PROGRAM_MAIN = "VortanMatrix.out";
constexpr const char* PROGRAM_COPY = "VortanMatrixPRUCpy.out";
constexpr const char* PIN_HEADER = "PanelPinConfiguration.hp";
constexpr const char* PANELS_KEY = "panels";
constexpr const char* SUBMATRICES_KEY = "subMatrices";

// Panels this output can clock: the image of a chain must fit the PRU's
// DDR region anyway; these keep a wrong number from asking for gigabytes.
constexpr int MAX_PANEL_WIDTH = 128;
constexpr int MAX_PANEL_HEIGHT = 128;

// A PRU program that drives output-enable as PWM publishes its period within
// its first loop; one that has not after this long never will.
constexpr auto PWM_PERIOD_LIMIT = std::chrono::milliseconds(1000);

// The result is accessed as a 32-bit word, so the offset must be a multiple of four, as 0, 4 and
// 12 are.
uint32_t* controlWord(uint8_t* control, uint32_t offset) {
    return reinterpret_cast<uint32_t*>(control + offset);
}

// Copying the bytes avoids reading them through a pointer of another type, and works at any
// alignment.
uint32_t loadWord(const uint8_t* p) {
    uint32_t w;
    memcpy(&w, p, sizeof(w));
    return w;
}

} // namespace

// Divides the region behind dataOffset into at most eight buffers of equal stride. A count of 0
// means not even one fits, which placeFrameBuffers treats as a failed start.
PanelFrameBuffers PanelFrameBufferLayout(uint32_t frameBytes, uint32_t dataOffset, uint32_t regionSize) {
    PanelFrameBuffers layout;
    // Rounds to whole pages and leaves more than one page, at most two, after each image. An image
    // of 32768 bytes gets a stride of 40960, and one of 5000 bytes gets 12288. The sum is done in
    // 64 bits so that it cannot wrap.
    layout.stride = (uint32_t)((((uint64_t)frameBytes + 8192) / 4096) * 4096);
    // The comparison is strict, so the last buffer must end before the region does: a stride of
    // 32768 in a region of 262144 bytes with offset 0 gives 7 buffers, not 8.
    while (layout.count < 8 &&
           (uint64_t)dataOffset + (uint64_t)(layout.count + 1) * layout.stride < (uint64_t)regionSize) {
        ++layout.count;
    }
    return layout;
}

// Polls the control block once per millisecond until the running program has stored a nonzero
// period. Returns 0 when the limit passes first. The word is read before the clock is checked, so
// even a limit of zero gets one look.
uint16_t WaitForPanelPWMPeriod(uint8_t* dataRam, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        const uint16_t period = (uint16_t)(LoadPRUWord(controlWord(dataRam, CONTROL_PERIOD)) & 0xFFFF);
        if (period != 0) {
            return period;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Must run after the period has been read: the last of the eight values overwrites the same two
// bytes that WaitForPanelPWMPeriod polls.
void WritePanelPWMOnTimes(uint8_t* dataRam, uint16_t period, int brightness) {
    printf("PERIOD: %X\n", period);
    printf("New PERIOD: %X\n", period);
    const std::array<uint16_t, 8> times = PanelPWMOnTimes(period, brightness);
    for (int k = 0; k < 8; ++k) {
        printf("%d: %X\n", k, times[k]);
        // The values are stored in descending order: times[0] goes to bytes 26 and 27, times[7] to
        // bytes 12 and 13.
        memcpy(dataRam + 26 - 2 * k, &times[k], sizeof(uint16_t));
    }
    fflush(stdout);
}

BBBMatrix::BBBMatrix(unsigned int startChannel, unsigned int channelCount) : ChannelOutput(startChannel, channelCount) {
    LogDebug(VB_CHANNELOUT, "BBBMatrix::BBBMatrix(%u, %u)\n", startChannel, channelCount);
}

BBBMatrix::~BBBMatrix() {
    LogDebug(VB_CHANNELOUT, "BBBMatrix::~BBBMatrix()\n");
    // The handles go without halting the cores: Close stops them.
}

void BBBMatrix::warn(const std::string& text) const {
    LogWarn(VB_CHANNELOUT, "%s\n", text.c_str());
    WarningHolder::AddWarning("BBBMatrix: " + text);
}

// Fills the panel list and the sizes derived from it. A bad panel entry is skipped with a warning,
// while invalid general settings, a missing panel array or a list without one usable panel make
// the method fail.
bool BBBMatrix::readLayout(const Json::Value& config) {
    JsonFieldReader r(config);
    m_panelWidth = r.getInt("panelWidth");
    m_panelHeight = r.getInt("panelHeight");
    m_panelAddressing = r.getInt("panelAddressing");
    m_invertedData = r.getInt("invertedData");
    const std::string colorOrder = r.getString("colorOrder", "RGB");
    if (!r.ok()) {
        warn("Invalid panel configuration: " + r.error());
        return false;
    }
    // A missing size reads as 0 and selects the default of 32x16, so only other values can reach
    // the range check as wrong.
    if (m_panelWidth == 0) {
        m_panelWidth = 32;
    }
    if (m_panelHeight == 0) {
        m_panelHeight = 16;
    }
    // The height must be even because the upper and lower half of a panel are clocked in together,
    // each on its own colour pins.
    if (m_panelWidth < 1 || m_panelWidth > MAX_PANEL_WIDTH || m_panelHeight < 2 || m_panelHeight > MAX_PANEL_HEIGHT ||
        m_panelHeight % 2 != 0) {
        warn("Panels of " + std::to_string(m_panelWidth) + "x" + std::to_string(m_panelHeight) +
             " cannot be driven (width 1 to 128, an even height up to 128)");
        return false;
    }
    m_colorOrder = ColorOrderFromString(colorOrder);
    m_panels = std::make_unique<PanelMatrix>(m_panelWidth, m_panelHeight, m_invertedData);

    const Json::Value* panels = config.find(PANELS_KEY, PANELS_KEY + strlen(PANELS_KEY));
    if (!panels || !panels->isArray()) {
        warn("No panels configured");
        return false;
    }
    int maxOutput = -1;
    int maxChain = -1;
    // Marks the chain positions in use. The first panel to take a position keeps it.
    bool taken[PANEL_MAX_OUTPUTS][PANEL_MAX_CHAIN] = {};
    for (const Json::Value& element : *panels) {
        const std::string text = JsonValueText(element);
        if (!element.isObject()) {
            warn("Panel " + text + " is not an object, skipped");
            continue;
        }
        JsonFieldReader p(element);
        const int output = p.getInt("outputNumber");
        const int chain = p.getInt("panelNumber");
        const int x = p.getInt("xOffset");
        const int y = p.getInt("yOffset");
        const std::string orientation = p.getString("orientation");
        std::string order = p.getString("colorOrder");
        if (!p.ok()) {
            warn("Panel " + text + ": " + p.error() + ", skipped");
            continue;
        }
        if (output < 0 || output >= PANEL_MAX_OUTPUTS) {
            warn("Panel " + text + " is on output " + std::to_string(output) + ", outputs are 0 to " +
                 std::to_string(PANEL_MAX_OUTPUTS - 1) + "; skipped");
            continue;
        }
        if (chain < 0 || chain >= PANEL_MAX_CHAIN) {
            warn("Panel " + text + " is number " + std::to_string(chain) + " in its chain, chains hold panels 0 to " +
                 std::to_string(PANEL_MAX_CHAIN - 1) + "; skipped");
            continue;
        }
        if (taken[output][chain]) {
            warn("Panel " + text + " takes the place of another panel on output " + std::to_string(output) +
                 "; skipped");
            continue;
        }
        // A panel without a colour order of its own takes the output's.
        if (order.empty()) {
            order = ColorOrderToString(m_colorOrder);
        }
        const char letter = orientation.empty() ? 'N' : orientation[0];
        if (!m_panels->AddPanel(output, chain, letter, x, y, ColorOrderFromString(order))) {
            warn("Panel " + text + " cannot be placed; skipped");
            continue;
        }
        // Set only once the panel has been added, so an entry that could not be placed leaves its
        // position free for a later one.
        taken[output][chain] = true;
        m_usedOutputs[output] = true;
        maxOutput = std::max(maxOutput, output);
        maxChain = std::max(maxChain, chain);
    }
    if (maxOutput < 0) {
        warn("No usable panels configured");
        return false;
    }
    // Counts run up to the highest number used, gaps included: panels on outputs 0 and 2 give
    // m_outputs 3, while m_usedOutputs marks just those two.
    m_outputs = maxOutput + 1;
    m_longestChain = maxChain + 1;
    m_rows = m_outputs * m_panelHeight;
    m_width = m_panels->width;
    m_height = m_panels->height;
    m_rowSize = m_panelWidth * m_longestChain * 3;
    return true;
}

// Reads the settings that do not concern single panels. Brightness, colour depth, interleave and
// gamma fall back to usable values, whereas a scan that does not fit the panel height fails the
// start. Needs m_panelHeight from readLayout.
bool BBBMatrix::readOptions(const Json::Value& config) {
    JsonFieldReader r(config);
    const int brightness = r.getInt("brightness", 10);
    int depth = r.getInt("panelColorDepth", 8);
    m_outputByRow = r.getBool("panelOutputOrder");
    m_outputBlankRow = r.getBool("panelOutputBlankRow");
    const bool hasInterleave = r.has("panelInterleave");
    const std::string interleave = r.getString("panelInterleave");
    m_panelScan = r.getInt("panelScan");
    const std::string gamma = r.getString("gamma");
    m_description = r.getString("description");
    if (!r.ok()) {
        warn("Invalid panel configuration: " + r.error());
        return false;
    }
    m_brightness = (brightness >= 1 && brightness <= 10) ? brightness : 10;
    // A negative depth is a second way to ask for the blank row: -8 means depth 8 with
    // m_outputBlankRow set. INT_MIN has no positive counterpart, so it is replaced by 0 rather
    // than negated.
    if (depth < 0) {
        depth = depth == INT_MIN ? 0 : -depth;
        m_outputBlankRow = true;
    }
    m_colorDepth = (depth >= PANEL_MIN_DEPTH && depth <= PANEL_MAX_DEPTH) ? depth : 8;
    if (m_panelScan == 0) {
        m_panelScan = 8;
    }
    // The number of pixel rows each half of a panel shows per scan row. Height 32 with scan 8
    // gives 2. Height 32 with scan 5 gives 3 after rounding down, and multiplying back yields 30
    // instead of 32, so it is rejected.
    const int halves = m_panelScan > 0 ? m_panelHeight / (2 * m_panelScan) : 0;
    if (m_panelScan < 0 || halves * 2 * m_panelScan != m_panelHeight || (halves != 1 && halves != 2 && halves != 4)) {
        warn("Panels of " + std::to_string(m_panelWidth) + "x" + std::to_string(m_panelHeight) + " with scan " +
             std::to_string(m_panelScan) + " cannot be driven (the height must be 2, 4 or 8 times the scan)");
        return false;
    }

    // Without the setting there is no interleave; an unknown text is reported and replaced by none
    // or by the parser's guess.
    m_interleave = hasInterleave ? ParsePanelInterleave(interleave) : PanelInterleave{};
    if (m_interleave.interleave < 0 || m_interleave.interleave > 128) {
        warn("Unknown panel interleave '" + interleave + "', none used");
        m_interleave = PanelInterleave{};
    } else if (m_interleave.guessed) {
        warn("Unknown panel interleave '" + interleave + "', using " + std::to_string(m_interleave.interleave));
    }
    // When a scan row carries more than one pixel row per half, the columns need some interleave
    // to be told apart, so a value of 0 is replaced by a simple interleave of 8.
    if (2 * m_panelScan != m_panelHeight && m_interleave.interleave == 0) {
        m_interleave = PanelInterleave{ 8, PanelInterleave::Kind::Simple, false };
    }

    m_gammaValue = 2.2f;
    if (!gamma.empty()) {
        char* end = nullptr;
        const double g = strtod(gamma.c_str(), &end);
        // Text that does not start with a number, or a number outside 0.01 to 50, leaves the 2.2
        // set above.
        if (end != gamma.c_str() && std::isfinite(g) && g >= 0.01 && g <= 50.0) {
            m_gammaValue = (float)g;
        }
    }
    return true;
}

// Precomputes where each pixel of a panel half goes, so that PrepData needs just two table
// lookups. m_rowMap gives the scan row of a pixel row, m_colMap the clock within that scan row.
// Both are checked here because PrepData uses them as image indexes without further tests.
bool BBBMatrix::buildMaps() {
    m_handler = CreateInterleaveHandler(m_interleave, m_panelWidth, m_panelHeight, m_panelScan);
    const int half = m_panelHeight / 2;
    // Clocks one panel takes per scan row: a 32x32 panel with scan 8 needs 32 * 32 / 16 = 64,
    // twice its width, as two pixel rows share each scan row.
    const int clocks = m_panelWidth * m_panelHeight / (2 * m_panelScan);
    m_rowMap.assign(half, 0);
    m_colMap.assign((size_t)half * m_panelWidth, 0);
    for (int y = 0; y < half; ++y) {
        int row = y;
        m_handler->mapRow(row);
        // A row outside the scan would put the pixel into another plane's data or past the image.
        if (row < 0 || row >= m_panelScan) {
            warn("Panel interleave '" + std::to_string(m_interleave.interleave) + "' does not fit scan " +
                 std::to_string(m_panelScan));
            return false;
        }
        m_rowMap[y] = row;
        for (int x = 0; x < m_panelWidth; ++x) {
            int col = x;
            m_handler->mapCol(y, col);
            // A wiring that puts a pixel outside the panel's share of the
            // chain would write into another panel's or past the image.
            if (col < 0 || col >= clocks) {
                warn("Panel interleave " + std::to_string(m_interleave.interleave) + " does not fit " +
                     std::to_string(m_panelWidth) + "x" + std::to_string(m_panelHeight) + " panels with scan " +
                     std::to_string(m_panelScan));
                return false;
            }
            m_colMap[(size_t)y * m_panelWidth + x] = col;
        }
    }
    // Four words per clock, one for each GPIO bank. Two chained panels of 64 clocks make 512 words
    // per scan row and bit plane.
    m_rowWords = 4u * (uint32_t)(m_longestChain * clocks);
    return true;
}

// Claims the cores, sets up the pins and compiles the PRU programs for this layout. It may fail
// with claims and pins already taken; Init then calls abandonStart to give them back. m_outputs
// can shrink here, so code that depends on the final count must run afterwards.
bool BBBMatrix::buildProgram(const Json::Value& config) {
    JsonFieldReader r(config);
    const std::string wiring = r.getString("wiringPinout");
    const PanelPinoutLocation where = FindPanelPinout(wiring);
    if (!where.found) {
        LogErr(VB_CHANNELOUT, "No output pin configuration for %s - %s\n", where.name.c_str(), where.path.c_str());
        WarningHolder::AddWarning("BBBMatrix: No output pin configuration for " + where.name);
        return false;
    }
    LogInfo(VB_CHANNELOUT, "Using panel pinout from %s\n", where.path.c_str());
    Json::Value pinout;
    if (!LoadJsonFromFile(where.path, pinout) || !pinout.isObject()) {
        LogErr(VB_CHANNELOUT, "Could not read pin configuration for %s - %s\n", where.name.c_str(), where.path.c_str());
        WarningHolder::AddWarning("BBBMatrix: Could not read pin configuration for " + where.name);
        return false;
    }
    JsonFieldReader p(pinout);
    const std::string longName = p.getString("longName");
    m_timing = p.getInt("timing");
    m_pruNumber = p.getInt("pru", 0, 0, 1);
    m_singlePRU = p.getBool("singlePRU");
    const int dataOffset = p.getInt("dataOffset", 0, 0, 1 << 21);
    if (!p.ok()) {
        LogErr(VB_CHANNELOUT, "Could not read pin configuration for %s - %s: %s\n", where.name.c_str(),
               where.path.c_str(), p.error().c_str());
        WarningHolder::AddWarning("BBBMatrix: Could not read pin configuration for " + where.name);
        return false;
    }
    LogInfo(VB_CHANNELOUT, "Using pin configuration for %s from %s\n", longName.c_str(), where.path.c_str());
    // The pinout states the offset in units of 1024 bytes. The upper limit of 1 << 21 makes the
    // product 2^31 at most, which still fits 32 bits.
    m_dataOffset = (uint32_t)dataOffset * 1024u;

    // The cores are ours before any pin is switched over to them: another
    // PRU output's program on one of them would be stopped and overwritten.
    std::string holder;
    m_mainClaim = PRUCoreClaim::Claim(m_pruNumber, "BBBMatrix", &holder);
    if (m_mainClaim && !m_singlePRU) {
        m_copyClaim = PRUCoreClaim::Claim(1 - m_pruNumber, "BBBMatrix", &holder);
    }
    // Both cores or none: if the second claim fails, the first is given back as well, so no other
    // output is kept off a core that goes unused.
    if (!m_mainClaim || (!m_singlePRU && !m_copyClaim)) {
        m_mainClaim.release();
        m_copyClaim.release();
        warn("A PRU core the panels need already runs the program of " +
             (holder.empty() ? std::string("another output") : holder));
        return false;
    }

    int outputs = m_outputs;
    const std::string header = m_pins.writeHeader(pinout, m_panelScan, m_usedOutputs, outputs);
    for (const std::string& problem : m_pins.problems) {
        LogWarn(VB_CHANNELOUT, "%s: %s\n", where.name.c_str(), problem.c_str());
    }
    if (!m_pins.problems.empty()) {
        warn(where.name + ": " + m_pins.problems.front());
    }
    // The pinout may offer fewer outputs than the panels use. m_pins.pins is indexed by output in
    // PrepData, so m_outputs is lowered and the panel lists of the dropped outputs are emptied.
    if (outputs < m_outputs) {
        warn("Panels on output " + std::to_string(outputs + 1) + " and above are not shown: " + where.name + " has " +
             std::to_string(outputs) + " outputs");
        for (int o = std::max(outputs, 0); o < m_outputs; ++o) {
            m_panels->panelsByOutput[o].clear();
        }
        m_outputs = outputs;
    }
    if (m_outputs < 1) {
        warn(where.name + " has no outputs");
        return false;
    }

    PRUProgramBuild& build = pruProgramBuild();
    WritePRUHeader(build.tmpFile(PIN_HEADER), header);

    PanelGeometry g;
    g.outputs = m_outputs;
    g.longestChain = m_longestChain;
    g.panelWidth = m_panelWidth;
    g.panelHeight = m_panelHeight;
    g.panelScan = m_panelScan;
    g.colorDepth = m_colorDepth;
    g.brightness = m_brightness;
    g.outputByRow = m_outputByRow;
    PanelBuildOptions options;
    options.timing = m_timing;
    options.pru = m_pruNumber;
    options.singlePRU = m_singlePRU;
    options.pwm = m_pins.pwm;
    options.panelAddressing = m_panelAddressing;
    options.outputBlankRow = m_outputBlankRow;
    // Besides returning the defines, this fills m_times, whose bitOrder later sets the order of
    // the planes in the image. Program and image must therefore come from the same call.
    const std::vector<std::string> defines =
        PanelBuildDefines(g, options, getZUVMediaDir("/config/ledscape_dimming"), m_times);
    m_statistics = m_times.statistics;
    if (m_statistics) {
        m_statsWriter = std::make_unique<LatestFileWriter>(SystemPath("/tmp/framerates.txt"), "ZUV-PanelStats");
    }

    // Removes the copy program of an earlier build, so that the check after compiling proves that
    // this build produced it.
    const std::string copyProgram = build.tmpFile(PROGRAM_COPY);
    unlink(copyProgram.c_str());
    if (!CompilePRUProgram("BBBMatrix", getZUVDDir("/src/pru/compileMatrix.sh"), defines,
                           build.tmpFile(PROGRAM_MAIN))) {
        warn("Could not start PRU");
        return false;
    }
    if (!m_singlePRU && !FileExists(copyProgram)) {
        LogErr(VB_CHANNELOUT, "The panel build did not leave %s\n", copyProgram.c_str());
        warn("Could not start PRU");
        return false;
    }
    return true;
}

// Loads and starts the programs, with the control block prepared beforehand so that the main
// program does not begin with an earlier run's command or period. With two cores, the copy program
// is started before the main one.
bool BBBMatrix::startPRUs() {
    PRUProgramBuild& build = pruProgramBuild();
    if (!m_singlePRU) {
        m_copyPru = std::make_unique<BBBPru>(1 - m_pruNumber);
        if (!m_copyPru->isMapped()) {
            m_copyPru.reset();
            return false;
        }
        memset(m_copyPru->dataRam, 0, 24);
    }
    m_pru = std::make_unique<BBBPru>(m_pruNumber);
    if (!m_pru->isMapped()) {
        m_pru.reset();
        m_copyPru.reset();
        return false;
    }
    m_control = m_pru->dataRam;
    // The first word holds the address the PRU sees, not the host's pointer. It names the first
    // buffer's place even though placeFrameBuffers has yet to clear it.
    StorePRUWord(controlWord(m_control, 0), m_pru->ddrAddress + m_dataOffset);
    memset(m_control + 4, 0, CONTROL_ON_TIMES_END - 4);
    for (uint32_t n = 0; n < STATS_RECORDS; ++n) {
        // Clears the first two of each record's three words.
        memset(m_control + STATS_START + STATS_RECORD_BYTES * n, 0, 8);
    }
    if (m_copyPru && m_copyPru->run(build.tmpFile(PROGRAM_COPY)) != 0) {
        stopPRUs();
        return false;
    }
    if (m_pru->run(build.tmpFile(PROGRAM_MAIN)) != 0) {
        stopPRUs();
        return false;
    }
    return true;
}

// Halts the cores and gives up all claims. The claims go last, so no other output can take a core
// while this output's program still runs on it. Handles are reset, so a second call, as when
// startPRUs fails and Init then calls abandonStart, stops nothing twice.
void BBBMatrix::stopPRUs() {
    if (m_pru) {
        m_pru->stop();
        m_pru.reset();
    }
    if (m_copyPru) {
        m_copyPru->stop();
        m_copyPru.reset();
    }
    // Pointed into the main PRU's data RAM, whose handle is now gone. Null also makes PrepData and
    // SendData return early.
    m_control = nullptr;
    m_mainClaim.release();
    m_copyClaim.release();
    m_ddrClaim.release();
}

void BBBMatrix::releasePins() {
    for (const std::string& name : m_pins.usedPins) {
        const PinCapabilities* pin = PinCapabilities::getPinByName(name).ptr();
        if (pin) {
            pin->configPin("default", false);
        }
    }
    // With the list empty, a repeated call leaves alone pins that another output may have taken
    // since.
    m_pins.usedPins.clear();
}

// Undoes a partly finished start. The cores stop before the pins change back, so no program is
// still driving them.
void BBBMatrix::abandonStart() {
    stopPRUs();
    releasePins();
}

// Needs the mapped main PRU, whose region size decides how many buffers fit. It ends by showing a
// cleared first buffer, so the panels start dark.
bool BBBMatrix::placeFrameBuffers() {
    m_buffers = PanelFrameBufferLayout(m_frameBytes, m_dataOffset, m_pru->ddrSize);
    // Without one whole buffer the image would be written past the region.
    if (m_buffers.count < 1) {
        warn("The panel image of " + std::to_string(m_frameBytes) + " bytes does not fit the PRU's DDR region of " +
             std::to_string(m_pru->ddrSize) + " bytes from offset " + std::to_string(m_dataOffset));
        return false;
    }
    // The buffers and the cleared rest of the region: a serial output's
    // frame there would be overwritten.
    std::string holder;
    // A count of at least one means the offset lies inside the region, so this subtraction cannot
    // wrap.
    m_ddrClaim = PRUDdrClaim::Claim(m_dataOffset, m_pru->ddrSize - m_dataOffset, "BBBMatrix", &holder);
    if (!m_ddrClaim) {
        warn("The panel images' DDR bytes overlap those of " + holder);
        return false;
    }
    uint8_t* first = m_pru->ddr + m_dataOffset;
    for (int k = 0; k < m_buffers.count; ++k) {
        m_bufferAt[k] = first + (size_t)k * m_buffers.stride;
    }
    // The PRU is given buffer 0 below, so the first frame is written to the buffer farthest from
    // it. With a single buffer both are the same.
    m_currentBuffer = m_buffers.count - 1;
    memset(first, 0, m_pru->ddrSize - m_dataOffset);
    StorePRUWord(controlWord(m_control, 0), m_pru->ddrAddress + m_dataOffset);
    StorePRUWord(controlWord(m_control, CONTROL_COMMAND), COMMAND_NEW_FRAME);
    return true;
}

void BBBMatrix::addAutoOverlayModel(const std::string& description) {
    AddNumberedAutoOverlayModel(description.empty() ? "LED Panels" : description, m_firstChannel, m_numChannels, 3, "H",
                                m_invertedData ? "BL" : "TL", (uint32_t)m_height, 1);
}

// Returns 0 on failure. The order matters: the maps need the layout and scan, the program needs
// the sizes, the PWM period exists only once the program runs, and the buffers need the PRU's
// region.
int BBBMatrix::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "BBBMatrix::Init(JSON)\n");
    if (!readLayout(config) || !readOptions(config)) {
        return 0;
    }
    // Panels without a colour order of their own show the output's.
    for (Json::Value& element : config["panels"]) {
        if (element.isObject() && JsonFieldReader(element).getString("colorOrder").empty()) {
            element["colorOrder"] = ColorOrderToString(m_colorOrder);
        }
    }

    m_numChannels = (unsigned int)(m_width * m_height * 3);
    m_matrix = std::make_unique<Matrix>((int)m_firstChannel, m_width, m_height);
    if (const Json::Value* subs = config.find(SUBMATRICES_KEY, SUBMATRICES_KEY + strlen(SUBMATRICES_KEY))) {
        m_matrix->AddSubMatrices(*subs, [this](const Json::Value& entry, const std::string& why) {
            warn("Sub-matrix " + JsonValueText(entry) + " skipped: " + why);
        });
    }
    if (!buildMaps()) {
        return 0;
    }
    // Sixteen bytes, four bank words, per clock. All scan rows of a plane take width x chain x
    // half the height clocks, so one 32x16 panel at depth 8 needs 16 * 32 * 8 * 8 = 32768 bytes.
    // Room for at least eight planes is reserved even at lower depths.
    m_frameBytes = 16u * (uint32_t)m_panelWidth * (uint32_t)m_longestChain * (uint32_t)std::max(m_colorDepth, 8) *
                   (uint32_t)(m_panelHeight / 2);
    m_image.assign(m_frameBytes / 4, 0);

    if (!buildProgram(config)) {
        abandonStart();
        return 0;
    }
    if (!startPRUs()) {
        abandonStart();
        warn("Could not start PRU");
        return 0;
    }
    m_gamma = PanelGammaTable(m_gammaValue, m_colorDepth);
    // Below 8 bits the planes show the top bits of the 8-bit values (the
    // table lifts the values that would vanish to the lowest shown one);
    // taking the planes' bits from the bottom would show 128 as black.
    for (uint16_t& v : m_gamma) {
        // At depth 6 a table value of 128 becomes 32, the highest of the six bits. From depth 8
        // upwards the shift is 0.
        v = (uint16_t)(v >> std::max(0, 8 - m_colorDepth));
    }
    // The on-times depend on the period the program publishes, so they are written after the start
    // but before the first new-frame command.
    if (m_pins.pwm) {
        const uint16_t period = WaitForPanelPWMPeriod(m_control, PWM_PERIOD_LIMIT);
        if (period == 0) {
            warn("The PRU program did not publish its PWM period");
            abandonStart();
            return 0;
        }
        WritePanelPWMOnTimes(m_control, period, m_brightness);
    }
    if (!placeFrameBuffers()) {
        abandonStart();
        return 0;
    }
    addAutoOverlayModel(m_description);
    const int ok = ChannelOutput::Init(config);
    if (!ok) {
        abandonStart();
    }
    return ok;
}

// Without a running program m_control is null and no stop command is written.
int BBBMatrix::Close() {
    LogDebug(VB_CHANNELOUT, "BBBMatrix::Close()\n");
    if (m_control) {
        StorePRUWord(controlWord(m_control, CONTROL_COMMAND), COMMAND_STOP);
    }
    stopPRUs();
    releasePins();
    // Writes the last statistics still waiting.
    m_statsWriter.reset();
    return ChannelOutput::Close();
}

// Renders one frame into m_image. Each pixel sets its colour pins in one clock of every bit plane
// in which the colour's value has that bit. Upper and lower half pixels share the clock and differ
// in their pins.
void BBBMatrix::PrepData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "BBBMatrix::PrepData(%p)\n", channelData);
    if (!m_control) {
        return;
    }
    // Must come first, as it changes the channel data that the loops below read.
    m_matrix->OverlaySubMatrices(channelData);
    if (m_statistics && ++m_frameCount >= 20) {
        m_frameCount = 0;
        printStats();
    }
    uint32_t* image = m_image.data();
    memset(image, 0, m_frameBytes);
    const unsigned char* data = channelData + m_firstChannel;
    const uint16_t* gamma = m_gamma.data();
    const int W = m_panelWidth;
    const int H = m_panelHeight;
    const int half = H / 2;
    const int S = m_panelScan;
    const int D = m_colorDepth;
    const std::vector<int>& order = m_times.bitOrder;
    // Distance in words between two planes of the same pixel. By row, a scan row's planes follow
    // each other directly; otherwise a whole plane of S scan rows comes before the next.
    const uint32_t planeStep = m_outputByRow ? m_rowWords : (uint32_t)S * m_rowWords;
    for (int o = 0; o < m_outputs; ++o) {
        const PanelPinMasks& top = m_pins.pins[o][0];
        const PanelPinMasks& bottom = m_pins.pins[o][1];
        for (int index : m_panels->panelsByOutput[o]) {
            const LEDPanel& panel = m_panels->panels[index];
            // Word offset of the panel within a scan row, the chain's last panel coming first. For
            // 32x16 panels with scan 8 in a chain of two, panel 0 starts at 32 * 16 * 4 / 8 / 2 =
            // 128 and panel 1 at 0.
            const uint32_t chainOffset = (uint32_t)(((m_longestChain - panel.chain - 1) * W * H * 4 / S) / 2);
            const int* pixels = panel.pixelOffsets.data();
            for (int y = 0; y < half; ++y) {
                const int row = m_rowMap[y];
                // With 128 words per row and depth 8, scan row 3 starts at 3 * 8 * 128 = 3072 when
                // ordered by row, and at 3 * 128 = 384 when ordered by plane.
                const uint32_t rowBase =
                    (m_outputByRow ? (uint32_t)row * D * m_rowWords : (uint32_t)row * m_rowWords) + chainOffset;
                const int* upper = pixels + (size_t)y * W * 3;
                const int* lower = pixels + (size_t)(y + half) * W * 3;
                const int* cols = m_colMap.data() + (size_t)y * W;
                for (int x = 0; x < W; ++x) {
                    const uint16_t r1 = gamma[data[upper[3 * x]]];
                    const uint16_t g1 = gamma[data[upper[3 * x + 1]]];
                    const uint16_t b1 = gamma[data[upper[3 * x + 2]]];
                    const uint16_t r2 = gamma[data[lower[3 * x]]];
                    const uint16_t g2 = gamma[data[lower[3 * x + 1]]];
                    const uint16_t b2 = gamma[data[lower[3 * x + 2]]];
                    // The image was zeroed above, so a black pixel has nothing to set.
                    if ((r1 | g1 | b1 | r2 | g2 | b2) == 0) {
                        continue;
                    }
                    uint32_t* clock = image + rowBase + 4u * (uint32_t)cols[x];
                    // Planes lie in the order of bitOrder, not by rising bit number; the step at
                    // the loop's end moves to the same clock in the next plane. Bits are ORed in
                    // because other colours and outputs can share a bank word.
                    for (int bit : order) {
                        const uint16_t m = (uint16_t)(1u << bit);
                        if (r1 & m) {
                            clock[top.rBank] |= top.r;
                        }
                        if (g1 & m) {
                            clock[top.gBank] |= top.g;
                        }
                        if (b1 & m) {
                            clock[top.bBank] |= top.b;
                        }
                        if (r2 & m) {
                            clock[bottom.rBank] |= bottom.r;
                        }
                        if (g2 & m) {
                            clock[bottom.gBank] |= bottom.g;
                        }
                        if (b2 & m) {
                            clock[bottom.bBank] |= bottom.b;
                        }
                        clock += planeStep;
                    }
                }
            }
        }
    }
    // With three or more buffers the target is neither of the last two handed to the PRU, so it
    // can be filled right away. With fewer, the copy waits until SendData.
    if (m_buffers.count > 2) {
        memcpy(m_bufferAt[m_currentBuffer], image, m_frameBytes);
    }
}

// Hands the prepared frame to the PRU and moves on to the next buffer. Expects PrepData to have
// run for this frame, and returns 0 without sending if the output is not running.
int BBBMatrix::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "BBBMatrix::SendData(%p)\n", channelData);
    if (!m_control || m_currentBuffer < 0) {
        return 0;
    }
    uint8_t* buffer = m_bufferAt[m_currentBuffer];
    if (m_buffers.count <= 2) {
        memcpy(buffer, m_image.data(), m_frameBytes);
    }
    // Walks the ring downwards: with three buffers the order is 2, 1, 0, 2.
    m_currentBuffer = m_currentBuffer == 0 ? m_buffers.count - 1 : m_currentBuffer - 1;
    // The PRU reads the buffer from memory: the mapping must hold all of it.
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    // msync needs a page-aligned start, so the address is rounded down and the length grows by the
    // same amount. With 4096-byte pages, a buffer 1024 bytes into a page syncs 1024 bytes more
    // than the image.
    const uintptr_t start = (uintptr_t)buffer & ~(page - 1);
    msync((void*)start, (uintptr_t)buffer + m_frameBytes - start, MS_SYNC);
    const uint32_t address = m_pru->ddrAddress + m_dataOffset + (uint32_t)(buffer - m_bufferAt[0]);
    // The address goes in before the command, so a program that sees the new command finds the
    // matching buffer.
    StorePRUWord(controlWord(m_control, 0), address);
    StorePRUWord(controlWord(m_control, CONTROL_COMMAND), COMMAND_NEW_FRAME);
    return (int)m_numChannels;
}

// Draws into the channel data, so it must run before PrepData to show up in that frame.
void BBBMatrix::OverlayTestData(unsigned char* channelData, int cycleCount, float, int testType) {
    unsigned char* matrix = channelData + m_firstChannel;
    const int y = m_panelHeight > 16 ? 2 : 1;
    for (int o = 0; o < m_outputs; ++o) {
        const std::vector<int>& list = m_panels->panelsByOutput[o];
        const int m = (int)list.size();
        for (int j = 0; j < m; ++j) {
            LEDPanel& panel = m_panels->panels[list[j]];
            panel.drawTestPattern(matrix, cycleCount, testType);
            panel.drawNumber(o + 1, m_panelWidth / 2 + 1, y, matrix);
            // Numbers count down through the output's list: of three panels, the first listed
            // shows 3 and the last shows 1.
            panel.drawNumber(m - j, m_panelWidth / 2 + 8, y, matrix);
        }
    }
}

// Formats the configured on and off times and the records the PRU program leaves in its data RAM.
// Called from PrepData on every 20th frame, while m_control is valid.
void BBBMatrix::printStats() {
    if (!m_statsWriter) {
        return;
    }
    m_statsText.clear();
    char line[96];
    const auto add = [&](int length) {
        if (length > 0) {
            // snprintf returns the length the full text would have had, so a cut line is limited
            // to the 95 characters actually stored.
            m_statsText.append(line, std::min((size_t)length, sizeof(line) - 1));
        }
    };
    const int D = m_colorDepth;
    for (int i = 0; i < D; ++i) {
        add(snprintf(line, sizeof(line), "DV: %d    %8X   %8X\n", D - i, m_times.onTimes[i], m_times.offTimes[i]));
    }
    uint64_t sum = 0;
    uint32_t count = 0;
    for (int r = 0; r < m_panelScan; ++r) {
        for (int k = 0; k < D; ++k) {
            const uint32_t n = (uint32_t)(r * D + k);
            // Scan 32 at depth 8 would need 256 records, but only the first 128 exist; reading on
            // would leave the statistics area.
            if (n >= STATS_RECORDS) {
                continue;
            }
            const uint8_t* record = m_control + STATS_START + STATS_RECORD_BYTES * n;
            add(snprintf(line, sizeof(line), "r%2d  b%2d:   %8X   %8X   %8X\n", r, D - k, loadWord(record),
                         loadWord(record + 4), loadWord(record + 8)));
            sum += loadWord(record);
            ++count;
        }
    }
    // Averages the first word of the records shown, and prints 0 if there were none.
    add(snprintf(line, sizeof(line), "Average Per Row/Bit:   %8X\n", (unsigned)(count ? sum / count : 0)));
    // The channel-output thread never waits on the disk.
    m_statsWriter->post(m_statsText);
}

void BBBMatrix::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void BBBMatrix::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "BBBMatrix::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Width          : %d\n", m_width);
    LogDebug(VB_CHANNELOUT, "    Height         : %d\n", m_height);
    LogDebug(VB_CHANNELOUT, "    Rows           : %d\n", m_rows);
    LogDebug(VB_CHANNELOUT, "    Row Size       : %d\n", m_rowSize);
    LogDebug(VB_CHANNELOUT, "    Color Depth    : %d\n", m_colorDepth);
    // The count after buildProgram has lowered it to what the pinout offers.
    LogDebug(VB_CHANNELOUT, "    Outputs        : %d\n", m_outputs);
    LogDebug(VB_CHANNELOUT, "    Longest Chain  : %d\n", m_longestChain);
    LogDebug(VB_CHANNELOUT, "    Inverted Data  : %d\n", m_invertedData);
    ChannelOutput::DumpConfig();
}

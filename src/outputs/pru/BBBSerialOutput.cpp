/*
 * Sends DMX or Pixelnet records through a program on PRU 0. Init reads the lines into
 * m_outputStarts, claims the core, switches the pins over, builds the program from a generated pin
 * header and starts it; only then does the base class's Init run. From then on RawSendData packs a
 * frame, waits until the last command has been taken, copies the frame to DDR if needed and posts
 * a send command in the control words. Close ends the send thread before it posts the stop
 * command, because both use the same command word.
 */
#include "BBBSerialOutput.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "CapeUtils.h"
#include "ChannelLimits.h"
#include "JsonFieldReader.h"
#include "PRUProgramBuild.h"
#include "PinCapabilities.h"
#include "Warnings.h"
#include "channeloutputthread.h"
#include "log.h"

namespace {

constexpr const char* SCRIPT = "compileSerial.sh";
constexpr const char* PROGRAM = "VortanSerial.out";
constexpr const char* PIN_HEADER = "SerialPinConfiguration.hp";

// A program that does not answer a stop request holds up Close this long.
constexpr int STOP_CHECKS = 50;

// The frame time when the output thread has none yet.
constexpr int DEFAULT_FRAME_MICROSECONDS = 50000;

} // namespace

BBBSerialOutput::BBBSerialOutput(unsigned int startChannel, unsigned int channelCount) :
    ThreadedChannelOutput(startChannel, channelCount) {
    LogDebug(VB_CHANNELOUT, "BBBSerialOutput::BBBSerialOutput(%u, %u)\n", startChannel, channelCount);
    // -1 marks a line as unused throughout this class; the maximum Init takes over the array is
    // then negative exactly when no line is configured.
    std::fill(std::begin(m_outputStarts), std::end(m_outputStarts), -1);
}

BBBSerialOutput::~BBBSerialOutput() {
    LogDebug(VB_CHANNELOUT, "BBBSerialOutput::~BBBSerialOutput()\n");
    // The handle goes without halting the core: Close stops it.
}

void BBBSerialOutput::warn(const std::string& text) const {
    LogErr(VB_CHANNELOUT, "BBBSerial: %s\n", text.c_str());
    WarningHolder::AddWarning("BBBSerial: " + text);
}

int BBBSerialOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "BBBSerialOutput::Init(JSON)\n");
    if (!config.isObject()) {
        warn("the output's configuration is not an object");
        return 0;
    }
    JsonFieldReader reader(config);
    const std::string subType = reader.getString("subType");
    const std::string device = reader.getString("device");
    const std::string version = reader.getString("pinoutVersion");
    if (!reader.ok()) {
        warn(reader.error());
        return 0;
    }
    m_pixelnet = subType == "Pixelnet";
    if (!m_pixelnet && !subType.empty() && subType != "DMX") {
        warn("subType '" + subType + "' is neither \"Pixelnet\" nor \"DMX\"; the lines send DMX");
    }
    std::vector<std::string> defines = { m_pixelnet ? "-DPIXELNET" : "-DDMX" };

    int largestCount = 0;
    if (!readLines(config, largestCount)) {
        return 0;
    }
    const int values = (int)(m_pixelnet ? BBBSerialFrame::PIXELNET_VALUES : BBBSerialFrame::DMX_VALUES);
    // Starts are zero-based, so the count runs from the output's first channel to the end of the
    // highest record: DMX lines at 0 and 512 with m_firstChannel 0 give 512 - 0 + 512 = 1024.
    const int highest = *std::max_element(std::begin(m_outputStarts), std::end(m_outputStarts));
    m_numChannels = highest >= 0 ? (unsigned int)(highest - (int)m_firstChannel + values) : 0;
    defines.push_back("-DRUNNING_ON_PRU0");

    // The core is ours before any of its pins is switched over to it.
    if (highest >= 0) {
        std::string holder;
        m_core = PRUCoreClaim::Claim(0, "BBBSerial", &holder);
        if (!m_core) {
            warn("PRU 0 already runs the program of " + (holder.empty() ? std::string("another output") : holder) +
                 "; the serial lines are not driven");
            return 0;
        }
    }

    Json::Value pinout;
    std::string pinoutName = device;
    // The plain device name is tried first; only when it has no pinout does the version add a
    // suffix, so version "2.x" looks for the device name followed by "-v2".
    if (!CapeUtils::INSTANCE.getStringConfig(device, pinout)) {
        const std::string suffix = version == "2.x" ? "-v2" : (version == "3.x" ? "-v3" : "");
        pinoutName = device + suffix;
        if (!CapeUtils::INSTANCE.getStringConfig(pinoutName, pinout)) {
            LogErr(VB_CHANNELOUT, "Could not read pin configuration for %s%s\n", device.c_str(), suffix.c_str());
            WarningHolder::AddWarning("BBBSerial: Could not read pin configuration for " + pinoutName);
            return 0;
        }
    }

    // Looked up through a const reference: the non-const operator[] of JsonCpp would insert a null
    // "serial" member into the pinout instead of only reading it.
    const Json::Value& pinoutObject = pinout;
    const Json::Value& serial = pinout.isObject() ? pinoutObject["serial"] : Json::Value::nullSingleton();
    int lines = 0;
    if (serial.isArray()) {
        lines = (int)serial.size();
    } else {
        warn("the pinout " + pinoutName + " has no \"serial\" list of lines");
    }
    if (lines > OUTPUT_COUNT) {
        warn("the pinout " + pinoutName + " lists " + std::to_string(lines) + " serial lines; only the first " +
             std::to_string(OUTPUT_COUNT) + " are driven");
        lines = OUTPUT_COUNT;
    }
    std::string header;
    int used = 0;
    for (int i = 0; i < lines; ++i) {
        const Json::Value& entry = serial[i];
        std::string pinName;
        if (entry.isObject()) {
            JsonFieldReader pinReader(entry);
            pinName = pinReader.getString("pin");
        }
        const PinCapabilities* pin = pinName.empty() ? nullptr : PinCapabilities::getPinByName(pinName).ptr();
        const std::string n = std::to_string(i + 1);
        // A bad pin fails the whole output even if its line is unused, since the program is built
        // for all listed lines (NUMOUT) and the header carries definitions for each of them.
        if (!pin) {
            warn("serial line " + n + " of the pinout " + pinoutName + " has no usable pin");
            return 0;
        }
        if (m_outputStarts[i] >= 0) {
            pin->configPin("pruout", true);
            ++used;
        }
        header += "#define ser" + n + "_gpio  " + std::to_string(pin->gpioChip) + "\n";
        header += "#define ser" + n + "_pin  " + std::to_string(pin->gpioLine) + "\n\n";
        header += "#define ser" + n + "_pru30  " + std::to_string(pin->pruPin) + "\n\n";
    }
    for (int i = lines; i < OUTPUT_COUNT; ++i) {
        // Dropping the start here keeps the line out of the packed frame and out of
        // GetRequiredChannelRanges.
        if (m_outputStarts[i] >= 0) {
            warn("line " + std::to_string(i + 1) + " is not on the pinout " + pinoutName + ", which has " +
                 std::to_string(lines) + " serial lines; it is not driven");
            m_outputStarts[i] = -1;
        }
    }
    PRUProgramBuild& build = pruProgramBuild();
    // A header that cannot be written fails the build below.
    WritePRUHeader(build.tmpFile(PIN_HEADER), header);

    // Success without a program: m_pru and m_frame stay null, so RawSendData does nothing, and the
    // core goes back for other outputs to claim.
    if (used == 0) {
        LogInfo(VB_CHANNELOUT, "No Serial Ouput Data needed\n");
        m_core.release();
        return 1;
    }

    if (!m_pixelnet) {
        // The length counts the start code too: a largest count of 100 gives 101, while 0 or a
        // count above 512 falls back to the full 513. The packed frame keeps all 512 values per
        // line either way.
        const int dataLength = largestCount >= 1 && largestCount <= values ? largestCount + 1 : values + 1;
        defines.push_back("-DDATALEN=" + std::to_string(dataLength));
    }
    defines.push_back("-DNUMOUT=" + std::to_string(lines));

    const std::string program = build.tmpFile(PROGRAM);
    if (!CompilePRUProgram("BBBSerial", build.pruScript(SCRIPT), defines, program)) {
        LogErr(VB_CHANNELOUT, "%s does not exist!\n", program.c_str());
        WarningHolder::AddWarning("BBBSerial: Could not compile PRU program");
        return 0;
    }
    LogDebug(VB_CHANNELOUT, "Using program %s\n", program.c_str());
    m_frame = std::make_unique<BBBSerialFrame>(m_pixelnet);
    for (int i = 0; i < OUTPUT_COUNT; ++i) {
        // pack reads from the buffer RawSendData is given, so offsets are relative to the output's
        // first channel; readLines has already refused starts before it.
        m_frame->setLine(i, m_outputStarts[i] >= 0 ? m_outputStarts[i] - (int)m_firstChannel : -1);
    }
    if (!startPRU(program)) {
        m_frame.reset();
        return 0;
    }
    return ThreadedChannelOutput::Init(config);
}

bool BBBSerialOutput::readLines(const Json::Value& config, int& largestCount) {
    largestCount = 0;
    // No "outputs" member is a valid set-up without lines, whereas one that is not a list fails
    // Init. A bad entry inside the list costs only that entry.
    if (!config.isMember("outputs")) {
        return true;
    }
    const Json::Value& outputs = config["outputs"];
    if (!outputs.isArray()) {
        warn("'outputs' is not a list");
        return false;
    }
    const int values = (int)(m_pixelnet ? BBBSerialFrame::PIXELNET_VALUES : BBBSerialFrame::DMX_VALUES);
    for (Json::ArrayIndex k = 0; k < outputs.size(); ++k) {
        const Json::Value& entry = outputs[k];
        const std::string item = "line entry " + std::to_string(k + 1);
        if (!entry.isObject()) {
            warn(item + " is not an object; skipped");
            continue;
        }
        JsonFieldReader reader(entry);
        const int number = reader.getInt("outputNumber", -1);
        const int startChannel = reader.getInt("startChannel");
        const int count = reader.getInt("channelCount");
        if (!reader.ok()) {
            warn(item + ": " + reader.error() + "; skipped");
            continue;
        }
        // start[8] has room for these lines only.
        if (number < 0 || number >= OUTPUT_COUNT) {
            warn(item + ": outputNumber " + std::to_string(number) + " is outside 0..7; skipped");
            continue;
        }
        const std::string line = "line " + std::to_string(number + 1);
        // Channels are numbered from 1 in the configuration and from 0 here; the wider type keeps
        // the subtraction and the sum below from overflowing with extreme values.
        const long long start = (long long)startChannel - 1;
        if (start < (long long)m_firstChannel) {
            warn(line + " starts at channel " + std::to_string(startChannel) + ", before the output's first channel " +
                 std::to_string(m_firstChannel + 1) + "; skipped");
            continue;
        }
        // A line reads a full record whatever its channelCount, so all 512 or 4096 values must lie
        // within the channel range.
        if (start + values > (long long)ZUV_MAX_CHANNELS) {
            warn(line + " starting at channel " + std::to_string(startChannel) + " would read past channel " +
                 std::to_string(ZUV_MAX_CHANNELS) + "; skipped");
            continue;
        }
        if (count < 0 || count > values) {
            warn(line + " has " + std::to_string(count) + " channels; a record holds " + std::to_string(values) +
                 ", which the line sends");
        }
        if (m_outputStarts[number] >= 0) {
            warn(line + " is configured twice; the last entry is used");
        }
        m_outputStarts[number] = (int)start;
        largestCount = std::max(largestCount, count);
    }
    return true;
}

// Everything is set up in locals and moved into the members only once the program runs, so a
// failed start leaves m_pru and m_control null.
bool BBBSerialOutput::startPRU(const std::string& program) {
    auto pru = std::make_unique<BBBPru>(0, false, false);
    if (!pru->isMapped()) {
        warn("Could not start PRU");
        return false;
    }
    // Also keeps the unsigned subtractions below from wrapping. The 0x15000 = 86016 bytes hold
    // either frame: Pixelnet needs 8 x 4102 = 32816, DMX 8 x 513 = 4104.
    if (pru->ddrSize < DDR_FRAME_FROM_END) {
        warn("the PRU's DDR region of " + std::to_string(pru->ddrSize) + " bytes has no room for the frame");
        return false;
    }
    // The pixel-string outputs' frame buffers share the region with the frame.
    std::string holder;
    PRUDdrClaim ddr = PRUDdrClaim::Claim(pru->ddrSize - DDR_FRAME_FROM_END, DDR_FRAME_FROM_END, "BBBSerial", &holder);
    if (!ddr) {
        warn("the frame's DDR bytes overlap those of " + holder + "; the serial lines are not driven");
        return false;
    }
    uint32_t* control = reinterpret_cast<uint32_t*>(pru->dataRam);
    // The control words are set before the program starts, so it cannot act on a command or
    // address left in the RAM by an earlier program.
    StorePRUWord(control + WORD_FRAME_ADDRESS, pru->ddrAddress + pru->ddrSize - DDR_FRAME_FROM_END);
    StorePRUWord(control + WORD_COMMAND, 0);
    StorePRUWord(control + WORD_STOPPED, 0);
    if (pru->run(program) != 0) {
        pru->stop();
        warn("Could not start PRU");
        return false;
    }
    m_pru = std::move(pru);
    m_ddr = std::move(ddr);
    m_control = control;
    return true;
}

// Returns true once the program has cleared the command word; false means the caller must drop the
// frame. An interval of 25000 us gives a deadline of 50 ms, the default of 50000 us one of 100 ms.
bool BBBSerialOutput::waitForCommandTaken() {
    int frameMicroseconds = OutputPump::FrameIntervalUs();
    if (frameMicroseconds <= 0) {
        frameMicroseconds = DEFAULT_FRAME_MICROSECONDS;
    }
    // A program that has died must not hold up this thread, and with it
    // Close and the daemon's shutdown: two frame times are enough for a
    // running program to take any command.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(2 * frameMicroseconds);
    while (LoadPRUWord(m_control + WORD_COMMAND) != 0) {
        // Checked at every poll, so a stop of the thread is noticed after about one sleep instead
        // of at the deadline.
        if (!m_keepRunning) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (!m_stallWarned) {
                m_stallWarned = true;
                warn("the PRU program has not taken the last frame; frames are skipped until it does");
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    return true;
}

int BBBSerialOutput::RawSendData(unsigned char* channelData) {
    if (!m_pru || !m_frame) {
        return 0;
    }
    LogExcess(VB_CHANNELOUT, "BBBSerialOutput::RawSendData(%p)\n", channelData);
    ++m_frameCount;
    m_frame->pack(channelData);
    // A skipped frame leaves the last handed-over buffer alone, so the next call still compares
    // with what DDR really holds.
    if (!waitForCommandTaken()) {
        return 0;
    }
    // Both buffers start out equal, so an all-zero first frame would count as unchanged;
    // m_ddrHoldsFrame forces that first copy.
    if (!m_ddrHoldsFrame || m_frame->changed()) {
        const uint32_t offset = m_pru->ddrSize - DDR_FRAME_FROM_END;
        memcpy(m_pru->ddr + offset, m_frame->next(), m_frame->size());
        StorePRUWord(m_control + WORD_FRAME_ADDRESS, m_pru->ddrAddress + offset);
        m_frame->handedOver();
        m_ddrHoldsFrame = true;
    }
    // Sent every frame, changed or not: the program sends what DDR holds.
    StorePRUWord(m_control + WORD_COMMAND, COMMAND_SEND);
    return (int)m_numChannels;
}

int BBBSerialOutput::Close() {
    LogDebug(VB_CHANNELOUT, "BBBSerialOutput::Close()\n");
    // The send thread ends first: a frame it hands over after the stop
    // request would overwrite the request.
    StopOutputThread();
    if (m_pru) {
        // Cleared before the request so that the value read below can only come from this stop.
        // The wait is at most 50 checks 1 ms apart; a program that stays silent is halted all the
        // same.
        StorePRUWord(m_control + WORD_STOPPED, 0);
        StorePRUWord(m_control + WORD_COMMAND, COMMAND_STOP);
        for (int i = 0; i < STOP_CHECKS && LoadPRUWord(m_control + WORD_STOPPED) != STOPPED; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_pru->stop();
        StorePRUWord(m_control + WORD_COMMAND, 0);
        // Dropping the handle makes a second Close skip this block. The claims go only after the
        // core has halted, when another output may use it.
        m_pru.reset();
        m_control = nullptr;
        m_core.release();
        m_ddr.release();
    }
    LogDebug(VB_CHANNELOUT, "BBBSerialOutput::Close() done\n");
    return ThreadedChannelOutput::Close();
}

void BBBSerialOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    const int values = (int)(m_pixelnet ? BBBSerialFrame::PIXELNET_VALUES : BBBSerialFrame::DMX_VALUES);
    for (int start : m_outputStarts) {
        if (start >= 0) {
            // Ranges are inclusive: a DMX line with start 0 asks for 0 to 511, even when its
            // channelCount is smaller.
            addRange(start, start + values - 1);
        }
    }
}

void BBBSerialOutput::DumpConfig() {
    const int values = (int)(m_pixelnet ? BBBSerialFrame::PIXELNET_VALUES : BBBSerialFrame::DMX_VALUES);
    LogDebug(VB_CHANNELOUT, "BBBSerialOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Pixelnet      : %d\n", m_pixelnet ? 1 : 0);
    LogDebug(VB_CHANNELOUT, "    Outputs       :\n");
    for (int i = 0; i < OUTPUT_COUNT; ++i) {
        LogDebug(VB_CHANNELOUT, "        #%d: %d-%d (%d Ch)\n", i + 1, m_outputStarts[i] + 1,
                 m_outputStarts[i] + values, values);
    }
    ThreadedChannelOutput::DumpConfig();
}

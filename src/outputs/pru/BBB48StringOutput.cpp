/*
 * Drives pixel strings from the BeagleBone's PRU cores with programs that are built for the
 * configured ports. Init sorts the ports into one or two frames, writes their pins and switch
 * points as assembler headers, compiles the programs and starts them through StartPRU. For each
 * frame, OverlayTestData may note a test, PrepData interleaves the channels into the frame's next
 * DDR buffer, and SendData passes that buffer's address and length to the PRU and swaps the
 * buffers. A frame without strings is unused, which the later calls test for. Close stops the
 * cores and gives up the claims on cores and DDR memory.
 */
#include "BBB48StringOutput.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "CapeUtils.h"
#include "JsonFieldReader.h"
#include "PRUProgramBuild.h"
#include "PRUStringControl.h"
#include "PinCapabilities.h"
#include "PixelString.h"
#include "PixelStringTester.h"
#include "PortInterleave.h"
#include "Warnings.h"
#include "log.h"

namespace {

// Bit 15 of the length word, set beside the length by SendData while test type 999 is selected.
constexpr uint32_t TEST_999_FLAG = 0x8000;

// The frame windows the PRU program reads from RAM: 7680 bytes at byte 512
// of PRU 1's and PRU 0's data RAM and the shared RAM, each repeating the last
// 52 bytes of the window before.
constexpr uint32_t RAM_WINDOW_OFFSET = 512;
constexpr uint32_t RAM_WINDOW = 7680;
// Each window starts 52 bytes before the end of the one before: 7680 - 52 = 7628, and 2 * 7628 =
// 15256. The copies in sendData depend on these starts.
constexpr uint32_t SECOND_WINDOW_START = 7628;
constexpr uint32_t THIRD_WINDOW_START = 15256;
constexpr uint32_t SHARED_WINDOW = 12288;
constexpr uint32_t RAM_WINDOWS_END = THIRD_WINDOW_START + SHARED_WINDOW; // 27,544

// Below this sum of the two longest ports a single program drives bank 0 too.
constexpr int SPLIT_GPIO0_LIMIT = 2000;

constexpr const char* SCRIPT_MAIN = "BBB48String/compileWS2811x.sh";
constexpr const char* SCRIPT_GPIO0 = "BBB48String/compileWS2811x_gpio0.sh";
constexpr const char* PROGRAM_MAIN = "VortanWS281x.out";
constexpr const char* PROGRAM_GPIO0 = "VortanWS281x_gpio0.out";

// For n of 0 or more: 0 stays 0, 5 becomes 8 and 8 stays 8.
int roundUpTo4(int n) {
    return (n + 3) / 4 * 4;
}

// The header pin of a pinout entry, or null.
const PinCapabilities* pinOf(const Json::Value& pinout, int index) {
    const Json::Value* entry = PRUStrings::PinoutEntry(pinout, index);
    if (!entry) {
        return nullptr;
    }
    const Json::Value& name = (*entry)["pin"];
    if (!name.isString()) {
        return nullptr;
    }
    return PinCapabilities::getPinByName(name.asString()).ptr();
}

} // namespace

BBB48StringOutput::BBB48StringOutput(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount) {
    LogDebug(VB_CHANNELOUT, "BBB48StringOutput::BBB48StringOutput(%u, %u)\n", startChannel, channelCount);
}

BBB48StringOutput::~BBB48StringOutput() {
    LogDebug(VB_CHANNELOUT, "BBB48StringOutput::~BBB48StringOutput()\n");
    // Init released these from their unique_ptr, so this list is their owner.
    for (PixelString* p : ports) {
        delete p;
    }
    // The handles go without halting the cores: Close stops them.
}

void BBB48StringOutput::warn(const std::string& text) const {
    LogErr(VB_CHANNELOUT, "%s\n", text.c_str());
    WarningHolder::AddWarning("BBB48String: " + text);
}

// Returns 0 on failure and 1 on success, which includes a configuration without pixels. The order
// matters: the frames must be final before the headers are written, the headers before the
// programs are compiled, and the frame sizes before StartPRU lays out the buffers.
int BBB48StringOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "BBB48StringOutput::Init(JSON)\n");
    JsonFieldReader reader(config);
    subType = reader.getString("subType");
    m_numChannels = (unsigned int)std::max(0, reader.getInt("channelCount"));
    const std::string version = reader.getString("pinoutVersion");
    const int pixelTiming = reader.getInt("pixelTiming");
    if (!reader.ok()) {
        warn(subType + ": " + reader.error());
        return 0;
    }
    gpio0Frame.copyToPruRam = false;

    // The plain subType is looked up first, and pinoutVersion counts only when that fails: "2.x"
    // then adds "-v2" to the name. An unknown version gives a warning and leaves the name without
    // a suffix.
    if (!CapeUtils::INSTANCE.getStringConfig(subType, pinout)) {
        const std::string suffix = version == "2.x" ? "-v2" : (version == "3.x" ? "-v3" : "");
        if (suffix.empty() && !version.empty() && version != "1.x") {
            warn(subType + ": unknown pinoutVersion '" + version + "'");
        }
        if (!CapeUtils::INSTANCE.getStringConfig(subType + suffix, pinout)) {
            LogErr(VB_CHANNELOUT, "Could not read pin configuration for %s%s\n", subType.c_str(), suffix.c_str());
            WarningHolder::AddWarning("BBB48String: Could not read pin configuration for " + subType + suffix);
            return 0;
        }
    }
    if (!pinout["outputs"].isArray() || pinout["outputs"].empty()) {
        warn(subType + ": the pinout has no outputs");
        return 0;
    }
    if (pixelTiming != 0 && pixelTiming != 1) {
        warn(subType + ": pixelTiming " + std::to_string(pixelTiming) + " is neither 0 nor 1");
        return 0;
    }
    config["base"] = pinout;

    // A missing list reads as null and passes: it has size 0, so no port is created and Init ends
    // at the test for longest below.
    const Json::Value& outputs = config["outputs"];
    if (!outputs.isNull() && !outputs.isArray()) {
        warn(subType + ": 'outputs' is not a list");
        return 0;
    }
    if ((int)outputs.size() > MAX_PORTS) {
        warn(subType + ": " + std::to_string(outputs.size()) + " ports configured, at most " +
             std::to_string(MAX_PORTS) + " can be driven");
        return 0;
    }
    int longest = 0;
    for (Json::ArrayIndex i = 0; i < outputs.size(); ++i) {
        // The unique_ptr frees this port if its Init fails. Ports already in the list stay there
        // for the destructor.
        auto port = std::make_unique<PixelString>(true);
        if (!port->Init(outputs[i], PRUStrings::PinoutEntry(pinout, (int)i))) {
            return 0;
        }
        longest = std::max(longest, port->outputByteCount);
        ports.push_back(port.release());
    }

    if (!ChannelOutput::Init(config)) {
        return 0;
    }
    // Both frames are still empty here, so PrepData, SendData and Close leave the PRU alone
    // although Init reports success.
    if (longest == 0) {
        LogErr(VB_CHANNELOUT, "No pixels configured in any string\n");
        return 1;
    }

    // The common defines go to both programs, the other two lists to the program of one core. The
    // helpers below add to those two lists, so the compiler arguments are put together only after
    // they have run.
    std::vector<std::string> commonDefines;
    std::vector<std::string> pru1Defines = { "-DRUNNING_ON_PRU1" };
    std::vector<std::string> pru0Defines = { "-DRUNNING_ON_PRU0" };
    if (pixelTiming != 0) {
        commonDefines.push_back("-DPIXELTYPE_SLOW");
    }

    std::vector<int> used;
    int longestUsed = 0;
    for (int i = 0; i < (int)ports.size(); ++i) {
        const int length = ports[i]->outputByteCount;
        if (length <= 0) {
            continue;
        }
        // A port without a pin stays in ports, so that port indexes keep matching the pinout, but
        // it gets no slot in a frame.
        const PinCapabilities* pin = pinOf(pinout, i);
        if (!pin) {
            warn(subType + ": port " + std::to_string(i + 1) + " has no usable pin in the pinout, skipped");
            continue;
        }
        pin->configPin("gpio", true);
        used.push_back(i);
        longestUsed = std::max(longestUsed, length);
        // Ports on GPIO bank 0 are collected apart, because a second program on PRU 0 may drive
        // them.
        FrameData& frame = pin->gpioChip != 0 ? mainFrame : gpio0Frame;
        frame.strings.push_back(i);
        frame.maxStringLen = std::max(frame.maxStringLen, length);
    }
    if (used.empty()) {
        warn(subType + ": no port with pixels has a pin");
        return 0;
    }
    // With ports on bank 0 alone, they become the main frame, since the main program on PRU 1 is
    // the one that is started in either case. The length moves too, because splitGpio0 below tests
    // it.
    if (mainFrame.strings.empty()) {
        std::swap(mainFrame.strings, gpio0Frame.strings);
        std::swap(mainFrame.maxStringLen, gpio0Frame.maxStringLen);
    }

    // PRU 0 is used only when the setting is there and is exactly the boolean false. A missing
    // value or one of another type keeps everything on PRU 1.
    const Json::Value& serial = config["serialInUse"];
    const bool splitGpio0 =
        config.isMember("serialInUse") && serial.isBool() && !serial.asBool() && gpio0Frame.maxStringLen > 0;
    if (!splitGpio0) {
        // Longest ports of 900 and 1000 bytes add up to 1900 and set these defines; 1200 and 1000
        // add up to 2200 and do not. In both cases the single program drives all used ports.
        if (gpio0Frame.maxStringLen > 0 && mainFrame.maxStringLen + gpio0Frame.maxStringLen < SPLIT_GPIO0_LIMIT) {
            commonDefines.push_back("-DSPLIT_GPIO0");
            commonDefines.push_back("-DGPIO0OUTPUTS=" +
                                    std::to_string(std::min(MAX_PORTS, roundUpTo4((int)gpio0Frame.strings.size()))));
        }
        // The one frame takes the ports of both banks in port order. Clearing the other frame's
        // strings marks it as unused.
        mainFrame.strings = used;
        mainFrame.maxStringLen = longestUsed;
        gpio0Frame.strings.clear();
    }

    const int pinoutOutputs = (int)pinout["outputs"].size();
    // Pads each used frame to a multiple of four slots, within MAX_PORTS. Five ports get eight
    // slots, the last three holding -1, which the code below has to test before using a slot as a
    // port index. An empty frame stays empty.
    for (FrameData* frame : { &mainFrame, &gpio0Frame }) {
        const int n = std::min(pinoutOutputs, (int)frame->strings.size());
        if (n > 0) {
            const size_t slots = (size_t)std::min(MAX_PORTS, roundUpTo4(n));
            while (frame->strings.size() < slots) {
                frame->strings.push_back(-1);
            }
        }
    }

    pru1Defines.push_back("-DOUTPUTS=" + std::to_string(mainFrame.strings.size()));
    PRUProgramBuild& build = pruProgramBuild();
    if (!writePinConfiguration(mainFrame, build.tmpFile("PinConfiguration.hp"), pru1Defines)) {
        warn("Could not start PRU");
        return 0;
    }
    if (!gpio0Frame.strings.empty()) {
        // sendData copies to the same RAM addresses whichever frame it is given, so only one frame
        // may use the windows. With two programs that is the bank 0 frame, and the main program is
        // built with DDRONLY.
        pru1Defines.push_back("-DDDRONLY");
        mainFrame.copyToPruRam = false;
        gpio0Frame.copyToPruRam = true;
        pru0Defines.push_back("-DOUTPUTS=" + std::to_string(gpio0Frame.strings.size()));
        if (!writePinConfiguration(gpio0Frame, build.tmpFile("PinConfigurationGPIO0.hp"), pru0Defines)) {
            warn("Could not start PRU");
            return 0;
        }
    }
    createOutputLengths(mainFrame, "", pru1Defines);
    createOutputLengths(gpio0Frame, "GPIO0_", pru0Defines);

    std::vector<std::string> arguments = commonDefines;
    arguments.insert(arguments.end(), pru1Defines.begin(), pru1Defines.end());
    bool built =
        CompilePRUProgram("BBB48StringOutput", build.script(SCRIPT_MAIN), arguments, build.tmpFile(PROGRAM_MAIN));
    // The second program is built only for a split and only if the first build succeeded.
    if (built && splitGpio0) {
        arguments = commonDefines;
        arguments.insert(arguments.end(), pru0Defines.begin(), pru0Defines.end());
        built =
            CompilePRUProgram("BBB48StringOutput", build.script(SCRIPT_GPIO0), arguments, build.tmpFile(PROGRAM_GPIO0));
    }

    // One byte per slot for each position of the longest string: 8 slots and 1500 bytes give
    // 12,000, provided 1500 is not below MIN_SLOT_CHANNELS. StartPRU sizes the buffers from this.
    for (FrameData* frame : { &mainFrame, &gpio0Frame }) {
        frame->frameSize =
            (uint32_t)frame->strings.size() * (uint32_t)std::max(frame->maxStringLen, PRUStrings::MIN_SLOT_CHANNELS);
    }
    if (!built || !StartPRU(splitGpio0)) {
        warn("Could not start PRU");
        return 0;
    }
    // Starts at byte 12 to leave the first three control words alone, among them the address and
    // the length. It ends at byte 268, before the frame window at byte 512.
    for (uint32_t* words : { pru1Words, pru0Words }) {
        if (words) {
            memset(reinterpret_cast<uint8_t*>(words) + 12, 0, 256);
        }
    }
    PixelString::AutoCreateOverlayModels(ports);
    return 1;
}

// Names pins by slot, counted from 1, and not by port: port 6 in the first slot becomes o1_gpio
// and o1_pin. A slot without a pin gets a NOOUT define instead, so the caller must pass defines to
// the compiler only afterwards.
bool BBB48StringOutput::writePinConfiguration(const FrameData& frameData, const std::string& file,
                                              std::vector<std::string>& defines) {
    std::string text;
    for (size_t slot = 0; slot < frameData.strings.size(); ++slot) {
        const std::string n = std::to_string(slot + 1);
        const int port = frameData.strings[slot];
        const PinCapabilities* pin = port >= 0 ? pinOf(pinout, port) : nullptr;
        if (!pin) {
            defines.push_back("-DNOOUT" + n);
            continue;
        }
        text += "#define o" + n + "_gpio  " + std::to_string(pin->gpioChip) + "\n";
        text += "#define o" + n + "_pin  " + std::to_string(pin->gpioLine) + "\n\n";
    }
    return WritePRUHeader(file, text);
}

// Writes a chain of assembler routines, one for each byte offset at which a port's data line is
// switched. A routine compares cur_data with its offset and returns if they differ; on a match it
// sets or clears the pins and makes next_check point to the next routine. With offsets 150, 300
// and 600 and a longest string of 600, CHECK_150 leads to CHECK_300, that to CHECK_600, and
// CHECK_600 only returns.
void BBB48StringOutput::createOutputLengths(FrameData& frameData, const std::string& prefix,
                                            std::vector<std::string>& defines) {
    if (frameData.strings.empty()) {
        return;
    }
    // Where each port's data line is switched, in the order of the slots.
    std::map<int, std::vector<GPIOCommand>> commands;
    for (int port : frameData.strings) {
        // The test for -1 comes first, since a padding slot must not index ports.
        if (port < 0 || ports[port]->outputByteCount <= 0) {
            continue;
        }
        for (const GPIOCommand& c : ports[port]->switchPoints) {
            // The map keeps the offsets in ascending order, which the chain relies on, and gathers
            // ports that switch at the same offset into one routine.
            commands[c.offset].push_back(c);
        }
    }
    std::string text;
    // Without switch points the header is still written, empty, and FIRST_CHECK names a routine
    // that is not generated here.
    if (commands.empty()) {
        defines.push_back("-DFIRST_CHECK=NO_PIXELS_CHECK");
        WritePRUHeader(pruProgramBuild().tmpFile("OutputLengths" + prefix + ".hp"), text);
        return;
    }
    for (auto it = commands.begin(); it != commands.end(); ++it) {
        const int k = it->first;
        const std::string label = prefix + std::to_string(k);
        text += "\nCHECK_" + label + ":\n";
        auto next = std::next(it);
        // The end of the longest string and the last offset need no switching, so their routine is
        // a bare return. It must exist all the same, as the routine before it loads its label.
        if (k == frameData.maxStringLen || next == commands.end()) {
            text += "    RET\n\n";
            continue;
        }
        // QBNE takes an immediate value only up to 255. A larger offset goes through r8, with LDI
        // up to 65535 and LDI32 beyond that.
        if (k <= 255) {
            text += "    QBNE skip_" + label + ", cur_data, " + std::to_string(k) + "\n";
        } else {
            text += (k < 65536 ? "    LDI r8, " : "    LDI32 r8, ") + std::to_string(k) + "\n";
            text += "    QBNE skip_" + label + ", cur_data, r8\n";
        }
        for (const GPIOCommand& c : it->second) {
            // The pin names in the header count slots, so the port has to be translated into its
            // slot: port index 6 in slot 0 gives o1. The port's own number is used only if no slot
            // holds it.
            int n = c.port + 1;
            for (size_t slot = 0; slot < frameData.strings.size(); ++slot) {
                if (frameData.strings[slot] == c.port) {
                    n = (int)slot + 1;
                    break;
                }
            }
            const std::string o = "o" + std::to_string(n);
            text += std::string(c.type ? "        SET" : "        CLR") + " GPIO_MASK(" + o + "_gpio), GPIO_MASK(" + o +
                    "_gpio), " + o + "_pin\n";
        }
        text += "        LDI next_check, $CODE(CHECK_" + prefix + std::to_string(next->first) + ")\n";
        text += "skip_" + label + ":\n        RET\n";
    }
    // The map is sorted, so its first key is the smallest offset, where the chain begins.
    defines.push_back("-DFIRST_CHECK=CHECK_" + prefix + std::to_string(commands.begin()->first));
    WritePRUHeader(pruProgramBuild().tmpFile("OutputLengths" + prefix + ".hp"), text);
}

// Claims the cores, maps them, claims the DDR range, lays out the buffers and runs the programs,
// PRU 1 first. Each failure gives back what was taken so far, so that another output can still use
// it.
bool BBB48StringOutput::StartPRU(bool split) {
    frameCount = 0;
    for (int core : { 1, 0 }) {
        if (core == 0 && !split) {
            continue;
        }
        std::string holder;
        PRUCoreClaim& claim = core ? pru1Claim : pru0Claim;
        claim = PRUCoreClaim::Claim(core, "BBB48String", &holder);
        if (!claim) {
            warn(subType + ": PRU " + std::to_string(core) + " already runs the program of " + holder);
            // If PRU 0 is refused, the claim on PRU 1 from the first pass is still held and has to
            // go as well.
            pru1Claim.release();
            ddrClaim.release();
            return false;
        }
    }
    pru1 = std::make_unique<BBBPru>(1, true, true);
    if (split) {
        pru0 = std::make_unique<BBBPru>(0, true, true);
    }
    if (!pru1->isMapped() || (pru0 && !pru0->isMapped())) {
        pru0.reset();
        pru1.reset();
        pru0Claim.release();
        pru1Claim.release();
        ddrClaim.release();
        return false;
    }
    // Both double buffers of both cores must lie inside the DDR region.
    const uint64_t needed =
        2ull * PRUStrings::BufferSpan(mainFrame.frameSize) + 2ull * PRUStrings::BufferSpan(gpio0Frame.frameSize);
    // The sum is formed in 64 bits, so large frames cannot wrap around and slip under the limit.
    if (needed > pru1->ddrSize) {
        warn(subType + ": the ports need " + std::to_string(needed) +
             " bytes of frame buffers, the PRU's DDR region has " + std::to_string(pru1->ddrSize));
        pru0.reset();
        pru1.reset();
        pru0Claim.release();
        pru1Claim.release();
        ddrClaim.release();
        return false;
    }
    // The serial output's frame shares the region with these buffers.
    std::string ddrHolder;
    ddrClaim = PRUDdrClaim::Claim(0, needed, "BBB48String", &ddrHolder);
    if (!ddrClaim) {
        warn(subType + ": the ports' " + std::to_string(needed) + " bytes of frame buffers overlap the DDR bytes of " +
             ddrHolder);
        pru0.reset();
        pru1.reset();
        pru0Claim.release();
        pru1Claim.release();
        return false;
    }
    uint8_t* ddr = pru1->ddr;
    const uint32_t mainSpan = PRUStrings::BufferSpan(mainFrame.frameSize);
    // Four buffers lie one after the other. With spans A for the main frame and B for the bank 0
    // frame they start at 0, A, 2A and 2A + B, and end at 2A + 2B, the size claimed above.
    mainFrame.nextData = ddr;
    mainFrame.lastData = ddr + mainSpan;
    gpio0Frame.nextData = ddr + 2 * mainSpan;
    gpio0Frame.lastData = gpio0Frame.nextData + PRUStrings::BufferSpan(gpio0Frame.frameSize);

    PRUProgramBuild& build = pruProgramBuild();
    struct Core {
        BBBPru* pru;
        const char* program;
    };
    for (const Core& core : { Core{ pru1.get(), PROGRAM_MAIN }, Core{ pru0.get(), PROGRAM_GPIO0 } }) {
        if (!core.pru) {
            continue;
        }
        // The control words are reset before the core runs, so that the program does not start on
        // values left by an earlier one.
        PRUStrings::ResetControl(reinterpret_cast<uint32_t*>(core.pru->dataRam), core.pru->ddrAddress);
        if (core.pru->run(build.tmpFile(core.program)) != 0) {
            // A core started just before must not run on without us.
            pru1->stop();
            if (pru0) {
                pru0->stop();
            }
            pru0.reset();
            pru1.reset();
            pru0Claim.release();
            pru1Claim.release();
            ddrClaim.release();
            return false;
        }
    }
    // Set only once every program is running. A null pointer therefore tells SendData and StopPRU
    // that there is no core to talk to.
    pru1Words = reinterpret_cast<uint32_t*>(pru1->dataRam);
    pru0Words = pru0 ? reinterpret_cast<uint32_t*>(pru0->dataRam) : nullptr;
    return true;
}

// Asks both cores to stop before waiting for either, so that they can finish at the same time.
// Without wait they are halted right after the request. It does nothing harmful when no core was
// started, since null handles and words are skipped.
void BBB48StringOutput::StopPRU(bool wait) {
    for (uint32_t* words : { pru1Words, pru0Words }) {
        if (words) {
            PRUStrings::RequestStop(words);
        }
    }
    struct Core {
        std::unique_ptr<BBBPru>& pru;
        uint32_t* words;
    };
    for (const Core& core : { Core{ pru1, pru1Words }, Core{ pru0, pru0Words } }) {
        if (!core.pru) {
            continue;
        }
        if (wait) {
            PRUStrings::WaitStopped(core.words);
        }
        core.pru->stop();
        core.pru.reset();
    }
    pru1Words = nullptr;
    pru0Words = nullptr;
    // The claims go last: released earlier, another output could claim a core that is still
    // running or memory that is still being read.
    pru0Claim.release();
    pru1Claim.release();
    ddrClaim.release();
}

int BBB48StringOutput::Close() {
    LogDebug(VB_CHANNELOUT, "BBB48StringOutput::Close()\n");
    if (!mainFrame.strings.empty() || !gpio0Frame.strings.empty()) {
        StopPRU(true);
    }
    return ChannelOutput::Close();
}

// Only notes the test. PrepData applies it, so this call has to come before PrepData in each frame
// that is to show it.
void BBB48StringOutput::OverlayTestData(unsigned char*, int cycleCount, float percentOfCycle, int type) {
    testCycle = cycleCount;
    testPercent = percentOfCycle;
    testType = type;
}

void BBB48StringOutput::PrepData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "BBB48StringOutput::PrepData(%p)\n", channelData);
    if (mainFrame.strings.empty() && gpio0Frame.strings.empty()) {
        return;
    }
    // Counted here because sendData takes the value 1 as the first frame, for which there is no
    // earlier frame to compare with.
    ++frameCount;
    prepData(mainFrame, channelData);
    prepData(gpio0Frame, channelData);
    // The cycle counts for this one frame, so it is reset after both frames have used it. testType
    // is kept, as SendData still reads it for the flag.
    testCycle = -1;
}

void BBB48StringOutput::prepData(FrameData& frameData, unsigned char* channelData) {
    if (frameData.strings.empty() || !frameData.nextData) {
        frameData.frameStringLen = 0;
        return;
    }
    PixelStringTester* tester = FramePortTester(testType, testCycle, testPercent);
    // Writes straight into the DDR buffer that the PRU was not given last, and returns the length
    // that SendData will announce.
    const uint32_t longest =
        InterleavePorts(ports, frameData.strings.data(), (uint32_t)frameData.strings.size(), frameData.slotStride(),
                        frameData.nextData, tester, testCycle, testPercent, channelData);
    frameData.frameStringLen = longest;
}

// Puts the frame where the PRU can read it and stores its address, but does not start it: that
// takes the length word, which SendData writes afterwards.
void BBB48StringOutput::sendData(FrameData& frameData, uint32_t* word0) {
    if (!frameData.nextData || !pru1) {
        return;
    }
    if (frameData.copyToPruRam) {
        const uint32_t s = frameData.frameSize;
        // Everything the windows hold is compared: a change anywhere in them
        // must reach the PRU.
        const bool changed =
            frameCount == 1 || memcmp(frameData.lastData, frameData.nextData, std::min(s, RAM_WINDOWS_END)) != 0;
        if (changed) {
            // A frame of 20,000 bytes fills the first window with bytes 0 to 7679, the second with
            // 7680 bytes from 7628 on, and the third with the remaining 4744 from 15256 on. What
            // lies beyond the windows stays in DDR only.
            memcpy(pru1->dataRam + RAM_WINDOW_OFFSET, frameData.nextData, std::min(s, RAM_WINDOW));
            // PRU 0's RAM is ours only while our second program runs there;
            // otherwise it may belong to another output's program.
            if (s > SECOND_WINDOW_START && pru0) {
                memcpy(pru0->dataRam + RAM_WINDOW_OFFSET, frameData.nextData + SECOND_WINDOW_START,
                       std::min(s - SECOND_WINDOW_START, RAM_WINDOW));
            }
            if (s > THIRD_WINDOW_START && pru1->sharedRam) {
                memcpy(pru1->sharedRam, frameData.nextData + THIRD_WINDOW_START,
                       std::min(s - THIRD_WINDOW_START, SHARED_WINDOW));
            }
        }
    }
    // The PRU needs its own address of the buffer, so the offset within our mapping is added to
    // the region's ddrAddress.
    StorePRUWord(word0 + PRUStrings::WORD_DDR_ADDRESS, pru1->ddrAddress + (uint32_t)(frameData.nextData - pru1->ddr));
    // The next PrepData then fills the other buffer while the PRU reads this one, and lastData
    // holds the frame just sent for the comparison above.
    std::swap(frameData.lastData, frameData.nextData);
}

int BBB48StringOutput::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "BBB48StringOutput::SendData(%p)\n", channelData);
    if ((mainFrame.strings.empty() && gpio0Frame.strings.empty()) || !pru1Words) {
        return 0;
    }
    sendData(mainFrame, pru1Words);
    if (pru0Words) {
        sendData(gpio0Frame, pru0Words);
    }
    const uint32_t flag = testType == 999 ? TEST_999_FLAG : 0;
    // Word 1 hands the frame over: the address in word 0 is in place before it.
    StorePRUWord(pru1Words + PRUStrings::WORD_LENGTH, mainFrame.frameStringLen | flag);
    if (pru0Words) {
        StorePRUWord(pru0Words + PRUStrings::WORD_LENGTH, gpio0Frame.frameStringLen | flag);
    }
    return (int)m_numChannels;
}

// Reports the channels named in each port's index map. Ports without output bytes are left out.
void BBB48StringOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    for (PixelString* port : ports) {
        if (port->outputByteCount <= 0) {
            continue;
        }
        PRUStrings::AddMappedRange(port->sourceIndexMap.data(), port->sourceIndexMap.size(), addRange);
    }
}

void BBB48StringOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "BBB48StringOutput::DumpConfig()\n");
    PRUStrings::DumpPorts(subType, ports, std::max(mainFrame.maxStringLen, gpio0Frame.maxStringLen));
    ChannelOutput::DumpConfig();
}

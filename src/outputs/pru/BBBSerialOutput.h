#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "BBBPru.h"
#include "BBBSerialFrame.h"
#include "PRUCoreClaim.h"
#include "PRUDdrClaim.h"
#include "ThreadedChannelOutput.h"

// DMX universes or Pixelnet streams on up to 8 serial lines of a BeagleBone
// cape, sent by a program on PRU 0 built at set-up for the protocol and the
// cape's pins. The channel-output thread only hands each frame over; the
// send thread packs it, copies it into the DDR region when it changed and
// tells the PRU through the control block at the start of its data RAM.
//
// Init and Close run on the main thread; RawSendData on the send thread.
class BBBSerialOutput : public ThreadedChannelOutput {
public:
    BBBSerialOutput(unsigned int startChannel, unsigned int channelCount);
    ~BBBSerialOutput() override;

    // 1 when the lines are driven, or when no line is in use; 0 with a
    // warning when the pinout, the program or the PRU is missing.
    int Init(Json::Value config) override;
    int Close() override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;
    int RawSendData(unsigned char* channelData) override;

    static constexpr int OUTPUT_COUNT = BBBSerialFrame::LINES;
    // Where the frame lies: this many bytes before the end of the DDR region.
    static constexpr uint32_t DDR_FRAME_FROM_END = 0x15000;

    // Control block in PRU 0's data RAM, as 32-bit words.
    static constexpr int WORD_FRAME_ADDRESS = 0; // physical address of the frame
    static constexpr int WORD_COMMAND = 1;       // byte 4: 1 send, 255 stop; cleared when taken
    static constexpr int WORD_STOPPED = 2;       // 0xFFFF once the program has stopped
    static constexpr uint32_t COMMAND_SEND = 1;
    static constexpr uint32_t COMMAND_STOP = 255;
    static constexpr uint32_t STOPPED = 0xFFFF;

private:
    bool readLines(const Json::Value& config, int& largestCount);
    bool startPRU(const std::string& program);
    bool waitForCommandTaken();
    void warn(const std::string& text) const;

    bool m_pixelnet = false;
    int m_outputStarts[OUTPUT_COUNT];
    std::atomic<int> m_frameCount{ 0 };
    std::unique_ptr<BBBSerialFrame> m_frame;
    bool m_ddrHoldsFrame = false;
    bool m_stallWarned = false;
    PRUCoreClaim m_core;
    PRUDdrClaim m_ddr; // the frame's bytes near the end of the DDR region
    std::unique_ptr<BBBPru> m_pru;
    uint32_t* m_control = nullptr;
};

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "I2CTransport.h"

namespace zuvtest {

// A grey picture, one byte a pixel (0 dark .. 255 lit).
struct PanelPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    bool lit(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x] >= 128; }
};

// Writes a picture as an 8-bit grey PNG; false when the file cannot be made.
bool WritePng(const PanelPicture& picture, const std::string& path);

// An OLED controller on the far side of the I2C transport, modelled from its
// command set: a control byte 0x00 carries commands (with their arguments,
// which may come in later transfers), 0x40 carries data for the display
// RAM. Counts every transfer and, each time a whole panel's worth of data
// has arrived, takes a frame (written as PNG when a directory is given).
class PanelEmulator {
public:
    virtual ~PanelEmulator() = default;

    // Every transfer as it came.
    const std::vector<std::vector<uint8_t>>& transfers() const noexcept { return m_transfers; }
    // The command bytes in order (arguments included).
    const std::vector<uint8_t>& commands() const noexcept { return m_commands; }
    // Bytes of the data transfers (control byte included) since the last reset.
    size_t dataBytes() const noexcept { return m_dataBytes; }
    size_t dataTransfers() const noexcept { return m_dataTransfers; }
    int frames() const noexcept { return m_frames; }
    void resetCounts();

    // What the panel shows now.
    virtual PanelPicture picture() const = 0;
    // Raw display RAM as the controller holds it.
    virtual const std::vector<uint8_t>& ram() const = 0;

    // When not empty, each frame is written there as frame-N.png.
    void setFrameDirectory(const std::string& dir) { m_frameDir = dir; }
    // Transfers from this one on fail (the count written is -1); -1 never.
    void failFrom(long transfer) { m_failFrom = transfer; }
    // False from now on: no panel answers at this address.
    bool present = true;

    int write(const uint8_t* data, size_t count);

protected:
    // A command, once its arguments (in m_args) have come.
    virtual void command(uint8_t c) = 0;
    // The argument bytes that follow a command.
    virtual int argumentBytes(uint8_t c) const = 0;
    virtual void data(uint8_t d) = 0;
    virtual size_t frameBytes() const = 0;

    // The argument bytes the last command still waits for.
    int m_pendingArgs = 0;
    std::vector<uint8_t> m_args;
    uint8_t m_lastCommand = 0;

private:
    std::vector<std::vector<uint8_t>> m_transfers;
    std::vector<uint8_t> m_commands;
    size_t m_dataBytes = 0;
    size_t m_dataTransfers = 0;
    size_t m_dataSinceFrame = 0;
    int m_frames = 0;
    std::string m_frameDir;
    long m_failFrom = -1;
};

// SSD1306: 128 columns x 8 pages of RAM; horizontal, vertical or page
// addressing with column and page windows.
class SSD1306Emulator : public PanelEmulator {
public:
    explicit SSD1306Emulator(int height = 64);
    PanelPicture picture() const override;
    const std::vector<uint8_t>& ram() const override { return m_ram; }
    int addressingMode() const noexcept { return m_mode; }
    bool displayOn() const noexcept { return m_on; }
    int multiplex() const noexcept { return m_mux; }

protected:
    void command(uint8_t c) override;
    int argumentBytes(uint8_t c) const override;
    void data(uint8_t d) override;
    size_t frameBytes() const override { return 128u * static_cast<size_t>(m_height) / 8; }

private:
    int m_height;
    std::vector<uint8_t> m_ram;
    int m_mode = 2;
    int m_colStart = 0, m_colEnd = 127, m_pageStart = 0, m_pageEnd = 7;
    int m_col = 0, m_page = 0;
    int m_startLine = 0;
    int m_mux = 63;
    bool m_on = false;
};

// SH1106: 132 columns x 8 pages of RAM, page addressing only; the panel's
// 128 columns show RAM columns 2 to 129.
class SH1106Emulator : public PanelEmulator {
public:
    SH1106Emulator();
    PanelPicture picture() const override;
    const std::vector<uint8_t>& ram() const override { return m_ram; }
    bool displayOn() const noexcept { return m_on; }
    int startLine() const noexcept { return m_startLine; }

protected:
    void command(uint8_t c) override;
    int argumentBytes(uint8_t c) const override;
    void data(uint8_t d) override;
    size_t frameBytes() const override { return 1024; }

private:
    std::vector<uint8_t> m_ram;
    int m_col = 0, m_page = 0;
    int m_startLine = 0;
    bool m_on = false;
};

// SSD1327: 128 x 128 pixels of 4 bits, two pixels a byte; column addresses
// count bytes (0-63), rows 0-127, horizontal increment.
class SSD1327Emulator : public PanelEmulator {
public:
    SSD1327Emulator();
    PanelPicture picture() const override;
    const std::vector<uint8_t>& ram() const override { return m_ram; }
    bool displayOn() const noexcept { return m_on; }

protected:
    void command(uint8_t c) override;
    int argumentBytes(uint8_t c) const override;
    void data(uint8_t d) override;
    size_t frameBytes() const override { return 8192; }

private:
    std::vector<uint8_t> m_ram;
    int m_colStart = 0, m_colEnd = 63, m_rowStart = 0, m_rowEnd = 127;
    int m_col = 0, m_row = 0;
    bool m_on = false;
};

// Hands the emulator to the driver as the device at one path ("/dev/i2c-2"
// or "/dev/i2c-1") and address; other paths and addresses do not open.
class EmulatedI2COpener : public I2CTransportOpener {
public:
    void attach(const std::string& path, int address, std::shared_ptr<PanelEmulator> panel);
    std::unique_ptr<I2CTransport> open(const std::string& path, int address) override;
    // Paths the driver tried, in order.
    std::vector<std::string> opened;

private:
    struct Slot {
        std::string path;
        int address;
        std::shared_ptr<PanelEmulator> panel;
    };
    std::vector<Slot> m_slots;
};

// The emulator for a display type (1 to 10).
std::shared_ptr<PanelEmulator> MakePanelEmulator(int type);

} // namespace zuvtest

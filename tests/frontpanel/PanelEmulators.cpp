/*
 * Emulates I2C OLED controllers in memory, so that what a driver sends can be checked as a
 * picture. The opener looks up a path and address and returns a transport that forwards each write
 * to the shared emulator. The base class records the transfer, splits it into command and data
 * bytes and hands them one at a time to the controller class, whose commands move a cursor through
 * display RAM and whose data fills it. Pictures are rendered from that RAM on request. Parser
 * state and cursor outlast a transfer, so commands, arguments and frames may be split across
 * writes.
 */
#include "PanelEmulators.h"

#include <png.h>

#include <cstdio>

namespace zuvtest {

bool WritePng(const PanelPicture& picture, const std::string& path) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back to this setjmp, so a failure in any PNG call below
    // also lands in this branch, which frees both structs and closes the file.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < picture.height; ++y) {
        png_write_row(png, const_cast<png_bytep>(&picture.pixels[static_cast<size_t>(y) * picture.width]));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only at the close, so its result decides success.
    return fclose(f) == 0;
}

// Frame count, frame progress, RAM and half-read commands survive. Clearing the transfers also
// restarts the index that failFrom() compares with: after failFrom(3) and a reset, three more
// transfers pass before one fails.
void PanelEmulator::resetCounts() {
    m_transfers.clear();
    m_commands.clear();
    m_dataBytes = 0;
    m_dataTransfers = 0;
}

int PanelEmulator::write(const uint8_t* bytes, size_t count) {
    const long index = static_cast<long>(m_transfers.size());
    // Recorded before the failure test, so a refused transfer still shows in transfers() although
    // it changes neither RAM nor the other counts.
    m_transfers.emplace_back(bytes, bytes + count);
    if (!present || (m_failFrom >= 0 && index >= m_failFrom) || count == 0) {
        return -1;
    }
    const uint8_t control = bytes[0];
    // Co bit clear: everything after the control byte is of one kind.
    const bool isData = control & 0x40;
    if (isData) {
        ++m_dataTransfers;
        m_dataBytes += count;
    }
    for (size_t i = 1; i < count; ++i) {
        if (isData) {
            data(bytes[i]);
            // A frame is a number of data bytes, wherever they land: on a 128x64 SSD1306, eight
            // transfers of 128 data bytes complete one, and so do partial updates that add up to
            // 1024.
            if (++m_dataSinceFrame == frameBytes()) {
                m_dataSinceFrame = 0;
                ++m_frames;
                if (!m_frameDir.empty()) {
                    WritePng(picture(), m_frameDir + "/frame-" + std::to_string(m_frames) + ".png");
                }
            }
            continue;
        }
        m_commands.push_back(bytes[i]);
        // Arguments are taken before any opcode is looked at, so in 0x81 0xAE the second byte is a
        // value and does not switch the display off. The command runs on its last argument, which
        // lets command() index m_args without checking its size.
        if (m_pendingArgs > 0) {
            m_args.push_back(bytes[i]);
            if (--m_pendingArgs == 0) {
                command(m_lastCommand);
            }
            continue;
        }
        m_lastCommand = bytes[i];
        m_args.clear();
        // First sight of a command with arguments: wait for them.
        m_pendingArgs = argumentBytes(bytes[i]);
        if (m_pendingArgs == 0) {
            command(bytes[i]);
        }
    }
    return static_cast<int>(count);
}

// Page RAM: eight rows a byte -----------------------------------------------

namespace {

// The 128 columns a panel of that height shows from page RAM: columns of
// stride bytes a page, the first shown at firstColumn, rows counted from
// the start line.
PanelPicture pagedPicture(const std::vector<uint8_t>& ram, int stride, int firstColumn, int height, int startLine,
                          bool on) {
    PanelPicture p;
    p.width = 128;
    p.height = height;
    p.pixels.assign(static_cast<size_t>(128 * height), 0);
    for (int y = 0; y < height; ++y) {
        const int row = (y + startLine) % 64;
        for (int x = 0; x < 128; ++x) {
            // The lowest bit is the top row of a page: row 13 is bit 5 of page 1. A display that
            // is off gives a full-size dark picture.
            if (on && (ram[static_cast<size_t>(row / 8) * stride + firstColumn + x] >> (row % 8)) & 1) {
                p.pixels[static_cast<size_t>(y) * 128 + x] = 255;
            }
        }
    }
    return p;
}

} // namespace

// SSD1306 -----------------------------------------------------------------

int SSD1306Emulator::argumentBytes(uint8_t c) const {
    switch (c) {
    case 0x20:
    case 0x81:
    case 0x8D:
    case 0xA8:
    case 0xD3:
    case 0xD5:
    case 0xD9:
    case 0xDA:
    case 0xDB:
        return 1;
    case 0x21:
    case 0x22:
    case 0xA3:
        return 2;
    case 0x29:
    case 0x2A:
        return 5;
    case 0x26:
    case 0x27:
        return 6;
    default:
        return 0;
    }
}

// RAM has all eight pages whatever the height; a 32-row panel only shows fewer rows and needs 512
// bytes a frame instead of 1024.
SSD1306Emulator::SSD1306Emulator(int height) : m_height(height), m_ram(128 * 8, 0) {
}

void SSD1306Emulator::command(uint8_t c) {
    switch (c) {
    case 0x20:
        m_mode = m_args[0] & 3;
        break;
    case 0x21:
        // Setting a window also moves the cursor to its start, so the next data byte lands there.
        m_colStart = m_col = m_args[0] & 0x7F;
        m_colEnd = m_args[1] & 0x7F;
        break;
    case 0x22:
        m_pageStart = m_page = m_args[0] & 7;
        m_pageEnd = m_args[1] & 7;
        break;
    case 0xA8:
        // Kept for multiplex() only; the picture's height comes from the constructor.
        m_mux = m_args[0] & 0x3F;
        break;
    case 0xAE:
        m_on = false;
        break;
    case 0xAF:
        m_on = true;
        break;
    default:
        if (c >= 0x40 && c <= 0x7F) {
            m_startLine = c & 0x3F;
        } else if (c <= 0x0F && m_mode == 2) {
            // The column comes in two nibbles, each keeping the other: 0x05 then 0x12 gives column
            // 0x25, or 37.
            m_col = (m_col & 0xF0) | c;
        } else if (c >= 0x10 && c <= 0x1F && m_mode == 2) {
            m_col = (m_col & 0x0F) | ((c & 0x0F) << 4);
        } else if (c >= 0xB0 && c <= 0xB7 && m_mode == 2) {
            m_page = c & 7;
        }
        break;
    }
}

void SSD1306Emulator::data(uint8_t d) {
    m_ram[static_cast<size_t>(m_page) * 128 + m_col] = d;
    if (m_mode == 0) {
        // Columns run first, then pages. After the window's last byte the cursor is back at its
        // start, so a following frame needs no new addressing.
        if (++m_col > m_colEnd) {
            m_col = m_colStart;
            if (++m_page > m_pageEnd) {
                m_page = m_pageStart;
            }
        }
    } else if (m_mode == 1) {
        if (++m_page > m_pageEnd) {
            m_page = m_pageStart;
            if (++m_col > m_colEnd) {
                m_col = m_colStart;
            }
        }
    } else if (m_col < 127) {
        // Outside modes 0 and 1 the page stays put and the column stops at 127, where further
        // bytes overwrite each other.
        ++m_col;
    }
}

PanelPicture SSD1306Emulator::picture() const {
    return pagedPicture(m_ram, 128, 0, m_height, m_startLine, m_on);
}

// SH1106 ------------------------------------------------------------------

int SH1106Emulator::argumentBytes(uint8_t c) const {
    switch (c) {
    case 0x81:
    case 0xA8:
    case 0xAD:
    case 0xD3:
    case 0xD5:
    case 0xD9:
    case 0xDA:
    case 0xDB:
        return 1;
    default:
        return 0;
    }
}

SH1106Emulator::SH1106Emulator() : m_ram(132 * 8, 0) {
}

void SH1106Emulator::command(uint8_t c) {
    if (c <= 0x0F) {
        m_col = (m_col & 0xF0) | c;
    } else if (c <= 0x1F) {
        m_col = (m_col & 0x0F) | ((c & 0x0F) << 4);
    } else if (c >= 0x40 && c <= 0x7F) {
        m_startLine = c & 0x3F;
    } else if (c >= 0xB0 && c <= 0xB7) {
        m_page = c & 7;
    } else if (c == 0xAE) {
        m_on = false;
    } else if (c == 0xAF) {
        m_on = true;
    }
    // Anything else (0x21, 0x22 ...) is no SH1106 command and changes nothing.
}

void SH1106Emulator::data(uint8_t d) {
    // The two nibbles can name a column up to 255. Bytes from column 132 on are dropped, though
    // they still count towards a frame, and the page changes only by command.
    if (m_col < 132) {
        m_ram[static_cast<size_t>(m_page) * 132 + m_col] = d;
        ++m_col;
    }
}

PanelPicture SH1106Emulator::picture() const {
    // Bytes written to RAM columns 0 and 1 stay out of view; picture column 0 is RAM column 2.
    return pagedPicture(m_ram, 132, 2, 64, m_startLine, m_on);
}

// SSD1327 -----------------------------------------------------------------

int SSD1327Emulator::argumentBytes(uint8_t c) const {
    switch (c) {
    case 0x15:
    case 0x75:
        return 2;
    case 0x81:
    case 0xA0:
    case 0xA1:
    case 0xA2:
    case 0xA8:
    case 0xAB:
    case 0xB1:
    case 0xB3:
    case 0xB6:
    case 0xBC:
    case 0xBE:
    case 0xD5:
    case 0xFD:
        return 1;
    case 0x26:
    case 0x27:
        return 6;
    case 0xB8:
        return 15;
    default:
        return 0;
    }
}

SSD1327Emulator::SSD1327Emulator() : m_ram(64 * 128, 0) {
}

void SSD1327Emulator::command(uint8_t c) {
    switch (c) {
    case 0x15:
        // Columns are bytes of two pixels, so the window 0 to 63 spans all 128 pixels. The masks
        // keep the cursor inside RAM.
        m_colStart = m_col = m_args[0] & 0x3F;
        m_colEnd = m_args[1] & 0x3F;
        break;
    case 0x75:
        m_rowStart = m_row = m_args[0] & 0x7F;
        m_rowEnd = m_args[1] & 0x7F;
        break;
    case 0xAE:
        m_on = false;
        break;
    case 0xAF:
        m_on = true;
        break;
    default:
        break;
    }
}

void SSD1327Emulator::data(uint8_t d) {
    m_ram[static_cast<size_t>(m_row) * 64 + m_col] = d;
    if (++m_col > m_colEnd) {
        m_col = m_colStart;
        if (++m_row > m_rowEnd) {
            m_row = m_rowStart;
        }
    }
}

PanelPicture SSD1327Emulator::picture() const {
    PanelPicture p;
    p.width = 128;
    p.height = 128;
    p.pixels.assign(128 * 128, 0);
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            const uint8_t b = m_ram[static_cast<size_t>(y) * 64 + x / 2];
            // The high nibble is the left pixel. Times 17 stretches 0-15 to 0-255: byte 0xF3 gives
            // 255, then 51.
            const int grey = (x & 1) ? (b & 0x0F) : (b >> 4);
            p.pixels[static_cast<size_t>(y) * 128 + x] = m_on ? static_cast<uint8_t>(grey * 17) : 0;
        }
    }
    return p;
}

// Opener ------------------------------------------------------------------

namespace {

// Shares ownership of the emulator, so RAM and counts outlive a transport that the driver closes
// and carry on in the next one.
class EmulatedTransport : public I2CTransport {
public:
    explicit EmulatedTransport(std::shared_ptr<PanelEmulator> p) : panel(std::move(p)) {}
    int write(const uint8_t* data, size_t count) override { return panel->write(data, count); }

private:
    std::shared_ptr<PanelEmulator> panel;
};

} // namespace

void EmulatedI2COpener::attach(const std::string& path, int address, std::shared_ptr<PanelEmulator> panel) {
    m_slots.push_back({ path, address, std::move(panel) });
}

std::unique_ptr<I2CTransport> EmulatedI2COpener::open(const std::string& path, int address) {
    // Noted before the lookup, so failed attempts are listed as well.
    opened.push_back(path);
    for (const Slot& s : m_slots) {
        if (s.path == path && s.address == address) {
            return std::make_unique<EmulatedTransport>(s.panel);
        }
    }
    // Nothing attached here means no transport at all; an attached emulator with present set to
    // false still opens, and its writes fail.
    return nullptr;
}

std::shared_ptr<PanelEmulator> MakePanelEmulator(int type) {
    if (type == 5 || type == 6) {
        return std::make_shared<SH1106Emulator>();
    }
    if (type == 9 || type == 10) {
        return std::make_shared<SSD1327Emulator>();
    }
    // Every type not picked out above, even one out of range, becomes an SSD1306, 32 rows high for
    // 3 and 4 and 64 otherwise.
    return std::make_shared<SSD1306Emulator>(type == 3 || type == 4 ? 32 : 64);
}

} // namespace zuvtest

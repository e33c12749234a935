/*
 * Turns a text map of preview pixels into drawing positions and paints channel colours there. The
 * settings come first, through Init; a derived output then settles the display size, bytes per
 * pixel and screen buffer; InitializePixelMap fits the preview onto that display and works out
 * each accepted pixel's byte offsets. Colour order and pixel format are baked into those offsets,
 * so a later change to either needs the map read again. After that, DrawPixels only looks up
 * colours and writes bytes. The background is painted into the same buffer once, at the end of
 * reading the map, and is not restored between frames.
 */
#include "VirtualDisplayBase.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>
#include <sstream>
#include <tuple>

#include "ChannelLimits.h"
#include "JsonFieldReader.h"
#include "LenientInt.h"
#include "Pictures.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// A screen buffer larger than this is refused rather than attempted: the
// boards this runs on have far less memory, and a wrong map header must not
// make the daemon allocate gigabytes.
constexpr size_t kMaxScreenBufferBytes = 64u * 1024 * 1024;
// Display sides beyond this are refused, so positions in the screen buffer
// never overflow.
constexpr int kMaxDisplaySide = 65535;
// Skipped map lines are each logged up to this many; then only counted.
constexpr int kMaxLineWarnings = 10;

struct ColorName {
    const char* name;
    int code;
};
// Matched exactly, so "red" in lower case is an unknown colour.
const ColorName kColorNames[] = {
    { "RGB", kVDColorRGB },     { "RBG", kVDColorRBG },   { "GRB", kVDColorGRB },     { "GBR", kVDColorGBR },
    { "BRG", kVDColorBRG },     { "BGR", kVDColorBGR },   { "RGBW", kVDColorRGBW },   { "Red", kVDColorRed },
    { "White", kVDColorWhite }, { "Blue", kVDColorBlue }, { "Green", kVDColorGreen },
};

struct DisplayOrder {
    const char* name;
    // The byte within a pixel at which each component lies, not the component found at each byte.
    // "GBR" has green at byte 0, blue at 1 and red at 2, hence { 2, 0, 1 }.
    int offsets[3]; // red, green, blue
};
const DisplayOrder kDisplayOrders[] = {
    { "RGB", { 0, 1, 2 } }, { "RBG", { 0, 2, 1 } }, { "GRB", { 1, 0, 2 } },
    { "GBR", { 2, 0, 1 } }, { "BRG", { 1, 2, 0 } }, { "BGR", { 2, 1, 0 } },
};

// Strips spaces and tabs only. Blank text gives an empty string, which parseColor then refuses.
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A whole field as a decimal integer; blanks around it are allowed.
bool parseInt(const std::string& field, int& value) {
    const IntReading reading = ReadLenientInt(field);
    // Written even when the field is no number, so callers may use the value only after a true
    // result.
    value = reading.value;
    return reading.isNumber();
}

// The colour code of a map colour text; false for an unknown one.
bool parseColor(const std::string& text, virtualDisplayPixel& p) {
    for (const ColorName& c : kColorNames) {
        if (text == c.name) {
            p.colorCode = c.code;
            return true;
        }
    }
    // Anything that is not a known name must be '#' and six hex digits: "#FF8000" becomes 255,
    // 128, 0.
    if (text.size() != 7 || text[0] != '#') {
        return false;
    }
    unsigned char rgb[3];
    for (int i = 0; i < 3; ++i) {
        const int hi = HexDigitValue(text[1 + 2 * i]);
        const int lo = HexDigitValue(text[2 + 2 * i]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        rgb[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    // The pixel is touched only here, once all three pairs have been read, so a bad digit leaves
    // it as it was.
    p.colorCode = kVDColorCustom;
    p.customR = rgb[0];
    p.customG = rgb[1];
    p.customB = rgb[2];
    return true;
}

// Scales one component and clamps it, because the configured brightness may exceed 100 percent or
// be negative and converting an out-of-range float to a byte is undefined. 200 at 0.5 gives 100;
// 200 at 1.5 would be 300 and gives 255.
unsigned char dimmed(unsigned char c, float brightness) {
    const float v = c * brightness;
    return v <= 0.0f ? 0 : v >= 255.0f ? 255 : static_cast<unsigned char>(v);
}

// Logs skipped lines of a map, the first few in full, and tells the user
// once how many there were.
class SkippedLines {
public:
    explicit SkippedLines(const std::string& path) : m_path(path) {}
    // The summary is sent when the object goes out of scope, so it also covers early returns of
    // the reading function. With 13 skipped lines, ten are logged in full, the log then says 3
    // more, and the user's warning says 13.
    ~SkippedLines() {
        if (m_count > kMaxLineWarnings) {
            LogWarn(VB_CHANNELOUT, "%d more lines of %s skipped\n", m_count - kMaxLineWarnings, m_path.c_str());
        }
        if (m_count) {
            WarningHolder::AddWarning(std::to_string(m_count) + " lines of the preview pixel map " + m_path +
                                      " were skipped. Check logs for details.");
        }
    }
    void skip(int lineNumber, const std::string& line, const char* reason) {
        if (++m_count <= kMaxLineWarnings) {
            LogWarn(VB_CHANNELOUT, "Skipping line %d of %s (%s): '%s'\n", lineNumber, m_path.c_str(), reason,
                    line.c_str());
        }
    }

private:
    std::string m_path;
    int m_count = 0;
};

} // namespace

// Sets usable defaults but no screen buffer; that stays null until AllocateScreenBuffer. Bits and
// bytes per pixel are separate fields that must be changed together before the map is read: the
// bytes place the pixels, the bits choose how they are written.
VirtualDisplayBaseOutput::VirtualDisplayBaseOutput(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount),
    m_backgroundFilename("virtualdisplaybackground.jpg"),
    m_backgroundBrightness(0.5f),
    m_width(1280),
    m_height(1024),
    m_bytesPerPixel(3),
    m_bitsPerPixel(24),
    m_scale(1.0f),
    m_previewWidth(800),
    m_previewHeight(600),
    m_colorOrder("RGB"),
    m_pixelSize(2) {
    LogDebug(VB_CHANNELOUT, "VirtualDisplayBaseOutput::VirtualDisplayBaseOutput(%u, %u)\n", startChannel, channelCount);
}

VirtualDisplayBaseOutput::~VirtualDisplayBaseOutput() {
    LogDebug(VB_CHANNELOUT, "VirtualDisplayBaseOutput::~VirtualDisplayBaseOutput()\n");
}

std::string VirtualDisplayBaseOutput::PixelMapPath() {
    return getZUVMediaDir() + "/config" + "/virtualdisplaymap";
}

int VirtualDisplayBaseOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "VirtualDisplayBaseOutput::Init()\n");
    // Values go into locals first and reach the members only after the check below, so an invalid
    // configuration leaves the earlier settings alone.
    JsonFieldReader r(config);
    const int width = r.getInt("width", 0, 0, kMaxDisplaySide);
    const int height = r.getInt("height", 0, 0, kMaxDisplaySide);
    // Both spellings of the key are accepted; "pixelSize" wins when both are present.
    const int pixelSize = r.has("pixelSize") ? r.getInt("pixelSize") : r.getInt("PixelSize");
    const std::string colorOrder = r.getString("colorOrder", "RGB");
    const std::string background = r.getString("backgroundFilename", "virtualdisplaybackground.jpg");
    const float brightness = r.getFloat("backgroundBrightness", 50.0f);
    if (!r.ok()) {
        LogErr(VB_CHANNELOUT, "Invalid %s configuration: %s\n", r.getString("type").c_str(), r.error().c_str());
        return 0;
    }
    // 0 means the default.
    m_width = width > 0 ? width : 1280;
    m_height = height > 0 ? height : 1024;
    m_pixelSize = pixelSize > 0 ? pixelSize : 2;
    m_backgroundFilename = background;
    // The configuration holds a percentage, the drawing code a factor: 50 becomes 0.5.
    m_backgroundBrightness = brightness / 100.0f;

    const DisplayOrder* order = nullptr;
    for (const DisplayOrder& o : kDisplayOrders) {
        if (colorOrder == o.name) {
            order = &o;
        }
    }
    // An unknown order is not fatal: the output runs on with RGB.
    if (!order) {
        LogWarn(VB_CHANNELOUT, "Unknown display color order '%s', using RGB\n", colorOrder.c_str());
        order = &kDisplayOrders[0];
    }
    // Keeps the name of the order really in use, so DumpConfig shows RGB after a fallback, not the
    // configured text.
    m_colorOrder = order->name;
    std::copy(order->offsets, order->offsets + 3, m_orderOffsets);

    return ChannelOutput::Init(config);
}

bool VirtualDisplayBaseOutput::AllocateScreenBuffer() {
    // Computed in size_t, so large sides do not overflow an int. A negative side wraps to a huge
    // number here, which is harmless since the sign test below refuses it. 1280 x 1024 at 3 bytes
    // is 3932160 bytes, well under the limit.
    const size_t bytes = static_cast<size_t>(m_width) * static_cast<size_t>(m_height) * m_bytesPerPixel;
    if (m_width <= 0 || m_height <= 0 || bytes > kMaxScreenBufferBytes) {
        LogErr(VB_CHANNELOUT, "Unable to malloc buffer\n");
        return false;
    }
    // The trailing parentheses zero the buffer, so whatever neither background nor pixels cover is
    // black. With nothrow, lack of memory gives a null pointer to test and not an exception.
    m_virtualDisplay.reset(new (std::nothrow) unsigned char[bytes]());
    if (!m_virtualDisplay) {
        LogErr(VB_CHANNELOUT, "Unable to malloc buffer\n");
        m_virtualDisplaySize = 0;
        return false;
    }
    m_virtualDisplaySize = bytes;
    return true;
}

bool VirtualDisplayBaseOutput::FitPreview(int& xOffset, int& yOffset) {
    // Either side at -1 replaces both, so the display equals the preview and the scale below comes
    // out as 1.
    if (m_width == -1 || m_height == -1) {
        m_width = m_previewWidth;
        m_height = m_previewHeight;
        if (!AllocateScreenBuffer()) {
            return false;
        }
    }
    // The smaller ratio becomes the scale, so the whole preview fits, and the spare room is split
    // along the other axis. A preview of 800x600 on 1600x900 has ratios 2 and 1.5: the scale is
    // 1.5, the preview is 1200 wide and xOffset is 200. Both divisors are positive, as only a
    // header with positive sizes replaces the defaults.
    const double rx = static_cast<double>(m_width) / m_previewWidth;
    const double ry = static_cast<double>(m_height) / m_previewHeight;
    if (rx > ry) {
        m_scale = static_cast<float>(ry);
        xOffset = static_cast<int>((m_width - m_previewWidth * m_scale) * 0.5f);
        yOffset = 0;
    } else {
        m_scale = static_cast<float>(rx);
        xOffset = 0;
        yOffset = static_cast<int>((m_height - m_previewHeight * m_scale) * 0.5f);
    }
    // Built once, and only for 16-bit displays. The index packs 5, 6 and 5 bits just as the word
    // does: a=1, b=2, c=3 is entry 2115 and holds 2115.
    if (m_bitsPerPixel == 16 && !m_rgb565map) {
        m_rgb565map.reset(new uint16_t[32 * 64 * 32]);
        for (int a = 0; a < 32; ++a) {
            for (int b = 0; b < 64; ++b) {
                for (int c = 0; c < 32; ++c) {
                    m_rgb565map[(a * 64 + b) * 32 + c] = static_cast<uint16_t>((a << 11) | (b << 5) | c);
                }
            }
        }
    }
    return true;
}

// A bad map line costs only that line. The result is false just when the file is missing or
// unreadable or the screen buffer cannot be had.
bool VirtualDisplayBaseOutput::InitializePixelMap() {
    const std::string path = PixelMapPath();
    if (!FileExists(path)) {
        LogErr(VB_CHANNELOUT, "Error: %s does not exist\n", path.c_str());
        return false;
    }
    std::string text;
    FileReadFailure failure;
    if (!ReadFileContents(path, text, &failure)) {
        LogErr(VB_CHANNELOUT, "Error: unable to open %s: %s\n", path.c_str(),
               failure.notRegular ? failure.Reason().c_str() : strerror(failure.error));
        return false;
    }
    std::istringstream in(text);

    SkippedLines skipped(path);
    // Keyed by map position with z, so pixels that differ only in z are both kept. They land on
    // the same display position, where the later one in the map is drawn last.
    std::set<std::tuple<int, int, int>> seen;
    bool fitted = false;
    int xOffset = 0;
    int yOffset = 0;
    // Starts afresh, so a repeated call does not add to the earlier pixels; -1 stands for no
    // channel seen yet.
    m_pixels.clear();
    m_minChannel = m_maxChannel = -1;

    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        // getline removes only the newline, so a map with CRLF line ends would otherwise carry a
        // stray '\r' into its last field.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Blank lines and comments are passed over without being counted as skipped. A "#RRGGBB"
        // colour does not clash with this, as it is the last field of its line.
        if (line.size() < 2 || line[0] == '#') {
            continue;
        }
        const std::vector<std::string> fields = split(line, ',');

        if (!fitted) {
            // The first line is the header: the preview's size in map units.
            int w = 0;
            int h = 0;
            if (fields.size() == 2) {
                if (parseInt(fields[0], w) && parseInt(fields[1], h) && w > 0 && h > 0) {
                    m_previewWidth = w;
                    m_previewHeight = h;
                } else {
                    skipped.skip(lineNumber, line, "not a preview size");
                }
            }
            // Has to come before the first pixel line, because the scale and offsets it sets place
            // the pixels that follow.
            if (!FitPreview(xOffset, yOffset)) {
                return false;
            }
            fitted = true;
            continue;
        }

        if (fields.size() != 5 && fields.size() != 6) {
            skipped.skip(lineNumber, line, "not 5 or 6 fields");
            continue;
        }
        const bool hasZ = fields.size() == 6;
        virtualDisplayPixel p;
        // The optional z shifts the later fields by one: "10,20,1,3,RGB" and "10,20,0,1,3,RGB"
        // both mean channel 1 with 3 channels per node at 10,20,0.
        const size_t base = hasZ ? 1 : 0;
        if (!parseInt(fields[0], p.x) || !parseInt(fields[1], p.y) || (hasZ && !parseInt(fields[2], p.z)) ||
            !parseInt(fields[2 + base], p.channel) || !parseInt(fields[3 + base], p.cpn)) {
            skipped.skip(lineNumber, line, "not a number");
            continue;
        }
        if (!parseColor(trimmed(fields[4 + base]), p)) {
            skipped.skip(lineNumber, line, "unknown color");
            continue;
        }
        if (p.cpn != 1 && p.cpn != 3 && p.cpn != 4) {
            skipped.skip(lineNumber, line, "channels per node must be 1, 3 or 4");
            continue;
        }
        // Every pixel reads up to three channels, four-channel nodes four.
        const long long lastChannel = static_cast<long long>(p.channel) + (p.cpn == 4 ? 3 : 2);
        // lastChannel is a long long, so a channel near the int limit cannot wrap round and pass.
        // Channel 5 with four channels per node reads 5 to 8.
        if (p.channel < 0 || lastChannel >= static_cast<long long>(ZUV_MAX_CHANNELS)) {
            skipped.skip(lineNumber, line, "channel outside the channel data");
            continue;
        }
        if (p.x < 0 || p.x >= m_previewWidth || p.y < 0 || p.y >= m_previewHeight) {
            skipped.skip(lineNumber, line, "outside the preview");
            continue;
        }
        // Scales the position and flips y, since the map counts upwards and the display downwards.
        // With the 1600x900 display and 800x600 preview, scale 1.5 and xOffset 200, map position
        // 10,0 lands at 215,899, on the bottom row.
        p.sx = static_cast<int>(xOffset + p.x * m_scale);
        p.sy = static_cast<int>(m_height - (yOffset + p.y * m_scale) - 1);
        // DrawPixel writes without checking bounds, so a position that falls off the display must
        // be dropped here.
        if (p.sx < 0 || p.sx >= m_width || p.sy < 0 || p.sy >= m_height) {
            skipped.skip(lineNumber, line, "outside the display");
            continue;
        }
        // Entered only after the checks above, so a refused line does not block a later good one
        // at the same position. Among good lines the first wins; the repeats are not counted as
        // skipped.
        if (!seen.emplace(p.x, p.y, p.z).second) {
            LogDebug(VB_CHANNELOUT, "Skipping line %d of %s: a pixel at %d,%d,%d exists\n", lineNumber, path.c_str(),
                     p.x, p.y, p.z);
            continue;
        }
        // The pixel's first byte in the row-by-row buffer. At 1280 wide and 3 bytes, position 2,1
        // starts at 3 x (2 + 1280) = 3846; in BGR order blue is at 3846, green at 3847 and red at
        // 3848.
        const int at = m_bytesPerPixel * (p.sx + m_width * p.sy);
        p.r = at + m_orderOffsets[0];
        p.g = at + m_orderOffsets[1];
        p.b = at + m_orderOffsets[2];

        if (m_minChannel < 0 || p.channel < m_minChannel) {
            m_minChannel = p.channel;
        }
        m_maxChannel = std::max(m_maxChannel, static_cast<int>(lastChannel));
        m_pixels.push_back(p);
    }
    // A map with no usable line, such as one of comments only, still needs the display sized and
    // the scale set.
    if (!fitted && !FitPreview(xOffset, yOffset)) {
        return false;
    }
    // An empty map is only worth a warning: the output still starts and shows its background.
    if (m_pixels.empty()) {
        LogWarn(VB_CHANNELOUT, "No preview pixels in %s\n", path.c_str());
    }

    LoadBackgroundImage();
    return true;
}

// Failure here never stops the set-up; each early return leaves the screen buffer as it was.
void VirtualDisplayBaseOutput::LoadBackgroundImage() {
    const std::string path = getZUVMediaDir("/images") + "/" + m_backgroundFilename;
    if (!FileExists(path)) {
        LogWarn(VB_CHANNELOUT, "Background image does not exist: %s\n", path.c_str());
        return;
    }
    if (!m_virtualDisplay) {
        return;
    }

    Pictures* pictures = ThePictures();
    if (!pictures) {
        LogErr(VB_CHANNELOUT, "Cannot read %s: %s is missing\n", path.c_str(), PicturesLibraryName());
        return;
    }
    int columns = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
    if (!pictures->ReadScaledRGBA(path, m_width, m_height, rgba, columns, height)) {
        return;
    }
    size_t cols = (size_t)columns;
    size_t rows = (size_t)height;
    // The loops below index the data by these sizes, so a buffer of another length would be read
    // out of bounds.
    if (rgba.size() != cols * rows * 4) {
        return;
    }
    // The picture fits the display; a larger one (which the library should
    // not give) is cut. It is placed row by row, centred across.
    const size_t srcStride = cols * 4;
    // The source stride was taken before this cut, so stepping to the next source row stays right
    // even when columns are dropped. The cut also keeps the subtractions below from wrapping, as
    // they are unsigned.
    cols = std::min(cols, static_cast<size_t>(m_width));
    rows = std::min(rows, static_cast<size_t>(m_height));
    const double rx = static_cast<double>(m_width) / m_previewWidth;
    const double ry = static_cast<double>(m_height) / m_previewHeight;
    // Uses the same comparison as FitPreview: when height limits the scale, the picture starts at
    // the top. When width does, it is centred: 960 rows on a display 1024 high start at row 32.
    const size_t firstRow = rx > ry ? 0 : (m_height - rows) / 2;
    const size_t firstCol = (m_width - cols) / 2;
    const float b = m_backgroundBrightness;
    for (size_t row = 0; row < rows; ++row) {
        const unsigned char* src = rgba.data() + row * srcStride;
        unsigned char* dst = m_virtualDisplay.get() + ((firstRow + row) * m_width + firstCol) * m_bytesPerPixel;
        // The source has four bytes per pixel; the fourth, alpha, is stepped over and not blended.
        for (size_t col = 0; col < cols; ++col, src += 4, dst += m_bytesPerPixel) {
            const unsigned char r = dimmed(src[0], b);
            const unsigned char g = dimmed(src[1], b);
            const unsigned char bl = dimmed(src[2], b);
            if (m_bitsPerPixel == 16) {
                // Red takes the top five bits, green the middle six, blue the low five: 255, 128,
                // 0 gives 0xFC00. The configured colour order plays no part in this branch.
                const uint16_t word = static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (bl >> 3));
                memcpy(dst, &word, sizeof(word));
            } else {
                dst[m_orderOffsets[0]] = r;
                dst[m_orderOffsets[1]] = g;
                dst[m_orderOffsets[2]] = bl;
            }
        }
    }
}

void VirtualDisplayBaseOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (m_pixels.empty()) {
        // With no pixels the low end is put above the high end, so the range holds no channel and
        // the -1 markers are not passed on.
        addRange(static_cast<int>(ZUV_MAX_CHANNELS), 0);
        return;
    }
    addRange(m_minChannel, m_maxChannel);
}

// Writes one pixel at ready-made byte offsets. It checks neither the buffer nor the offsets;
// DrawPixels tests the buffer first, and the map reading and ForEachDrawnPixel keep the positions
// on the display.
void VirtualDisplayBaseOutput::DrawPixel(int rOffset, int gOffset, int bOffset, unsigned char r, unsigned char g,
                                         unsigned char b) {
    unsigned char* d = m_virtualDisplay.get();
    if (m_bitsPerPixel == 16) {
        // The table exists only if the display was already 16-bit when the preview was fitted.
        if (!m_rgb565map) {
            return;
        }
        // The components in the order of their offsets index the table.
        struct Part {
            int offset;
            unsigned char value;
        } parts[3] = { { rOffset, r }, { gOffset, g }, { bOffset, b } };
        // After sorting, the first part's offset is the pixel's first byte, where the word goes,
        // and its component gets the top five bits. In RGB order 255, 128, 0 gives (31 x 64 + 32)
        // x 32 = 0xFC00; in BGR order blue would lead.
        std::sort(parts, parts + 3, [](const Part& x, const Part& y) { return x.offset < y.offset; });
        const uint16_t word =
            m_rgb565map[((parts[0].value >> 3) * 64 + (parts[1].value >> 2)) * 32 + (parts[2].value >> 3)];
        memcpy(d + parts[0].offset, &word, sizeof(word));
        return;
    }
    d[rOffset] = r;
    d[gOffset] = g;
    d[bOffset] = b;
}

void VirtualDisplayBaseOutput::DrawPixels(unsigned char* channelData) {
    if (!m_virtualDisplay) {
        return;
    }
    const int rowBytes = m_width * m_bytesPerPixel;
    // Right, left, below, above. The order matters where the neighbours of close pixels overlap,
    // since the last write stays.
    static constexpr NeighbourStep kNeighbours[4] = { { 1, 0 }, { -1, 0 }, { 0, 1 }, { 0, -1 } };
    ForEachDrawnPixel(
        channelData, m_width, m_height, kNeighbours,
        [&](const virtualDisplayPixel& p, int dx, int dy, unsigned char r, unsigned char g, unsigned char b) {
            // Moving all three offsets by the same amount keeps the colour order. At 1280 wide and
            // 3 bytes, the left neighbour is -3 and the one below +3840.
            const int step = dx * m_bytesPerPixel + dy * rowBytes;
            DrawPixel(p.r + step, p.g + step, p.b + step, r, g, b);
        });
}

// Scale and preview size are the constructor's defaults until the map has been read; a display
// size of -1 is likewise replaced only then.
void VirtualDisplayBaseOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "VirtualDisplayBaseOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    width         : %d\n", m_width);
    LogDebug(VB_CHANNELOUT, "    height        : %d\n", m_height);
    LogDebug(VB_CHANNELOUT, "    scale         : %0.3f\n", m_scale);
    LogDebug(VB_CHANNELOUT, "    preview width : %d\n", m_previewWidth);
    LogDebug(VB_CHANNELOUT, "    preview height: %d\n", m_previewHeight);
    LogDebug(VB_CHANNELOUT, "    color Order   : %s\n", m_colorOrder.c_str());
    LogDebug(VB_CHANNELOUT, "    pixel count   : %d\n", static_cast<int>(m_pixels.size()));
    LogDebug(VB_CHANNELOUT, "    pixel size    : %d\n", m_pixelSize);
    ChannelOutput::DumpConfig();
}

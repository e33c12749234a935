/*
 * Turns three channels per pixel into a blown-up picture in an X11 window. Init reads the size,
 * checks it against the output's channels and opens the canvas before it hands over to the base
 * class. From then on RawSendData rewrites the canvas image for each frame and presents it. The
 * canvas is shared between Init and Close on one side and the send thread on the other, so both
 * Close and the destructor stop that thread before the canvas goes.
 */
#include "X11MatrixOutput.h"

#include <cstring>

#include "ChannelOutputPluginOf.h"
#include "JsonFieldReader.h"
#include "log.h"

X11MatrixOutput::X11MatrixOutput(unsigned int startChannel, unsigned int channelCount) :
    ThreadedChannelOutput(startChannel, channelCount) {
    LogDebug(VB_CHANNELOUT, "X11MatrixOutput::X11MatrixOutput(%u, %u)\n", startChannel, channelCount);
    X11Canvas::InitThreads();
    m_doubleBuffered = 1;
}

X11MatrixOutput::~X11MatrixOutput() {
    // The send thread draws into the canvas, which goes before the base
    // class would stop the thread.
    StopOutputThread();
}

int X11MatrixOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "X11MatrixOutput::Init(JSON)\n");
    JsonFieldReader reader(config);
    m_width = reader.getInt("width", 0);
    m_height = reader.getInt("height", 0);
    const int scale = reader.getInt("scale", 0);
    // A scale of 0, which a missing field also gives, means 10; a negative one is kept here and
    // refused by the size check below.
    m_scale = scale ? scale : 10;
    if (reader.has("title")) {
        m_title = reader.getString("title", m_title);
    }
    if (!reader.ok()) {
        LogErr(VB_CHANNELOUT, "Invalid X11Matrix configuration: %s\n", reader.error().c_str());
        return 0;
    }
    if (m_width <= 0 || m_height <= 0 || m_scale < 0) {
        LogErr(VB_CHANNELOUT, "Invalid X11Matrix size %dx%d at scale %d\n", m_width, m_height, m_scale);
        return 0;
    }
    // Three channels per pixel: 32 × 16 needs 1536. The cast comes before the multiplication, as
    // 50000 × 50000 no longer fits an int.
    const long long needed = static_cast<long long>(m_width) * m_height * 3;
    if (needed > m_numChannels) {
        LogErr(VB_CHANNELOUT, "X11Matrix of %dx%d needs %lld channels, the output has %u\n", m_width, m_height, needed,
               m_numChannels);
        return 0;
    }
    if (!m_canvas.Open(m_width, m_height, m_scale, m_title)) {
        return 0;
    }
    return ThreadedChannelOutput::Init(config);
}

int X11MatrixOutput::Close() {
    LogDebug(VB_CHANNELOUT, "X11MatrixOutput::Close()\n");
    // The thread writes through pointers into the canvas image, which Close releases, so this
    // order must stay.
    StopOutputThread();
    m_canvas.Close();
    return ThreadedChannelOutput::Close();
}

void X11MatrixOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void X11MatrixOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "X11MatrixOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Width         : %d\n", m_width);
    LogDebug(VB_CHANNELOUT, "    Height        : %d\n", m_height);
    LogDebug(VB_CHANNELOUT, "    Scale         : %d\n", m_scale);
    LogDebug(VB_CHANNELOUT, "    Scaled Width  : %d\n", m_width * m_scale);
    LogDebug(VB_CHANNELOUT, "    Scaled Height : %d\n", m_height * m_scale);
    ThreadedChannelOutput::DumpConfig();
}

int X11MatrixOutput::RawSendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "X11MatrixOutput::RawSendData(%p)\n", channelData);
    // Row computes from the pixel pointer, which is null once the canvas is closed. The full count
    // is still returned, so a lost display does not look like a failed send.
    if (!m_canvas.IsOpen()) {
        return m_numChannels; // its X server is gone
    }
    const unsigned char* c = channelData;
    const int scale = m_canvas.Scale();
    const size_t rowBytes = static_cast<size_t>(m_canvas.ScaledWidth()) * 4;
    for (int y = 0; y < m_height; ++y) {
        uint8_t* row = m_canvas.Row(y * scale);
        uint8_t* p = row;
        for (int x = 0; x < m_width; ++x, c += 3) {
            // Channels 10, 20, 30 become the bytes 30, 20, 10, 0, written scale times side by
            // side.
            for (int i = 0; i < scale; ++i, p += 4) {
                p[0] = c[2];
                p[1] = c[1];
                p[2] = c[0];
                p[3] = 0;
            }
        }
        // Only the first image row of a block is built pixel by pixel; the other scale - 1 rows
        // are copies of it. At scale 10, pixel row 2 fills image row 20 and is copied to 21 to 29.
        for (int j = 1; j < scale; ++j) {
            memcpy(m_canvas.Row(y * scale + j), row, rowBytes);
        }
    }
    m_canvas.Present();
    return m_numChannels;
}

ZUV_CHANNEL_OUTPUT_PLUGIN(X11MatrixPlugin, "X11Matrix", X11MatrixOutput)

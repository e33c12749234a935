// libzuv-pictures.so: pictures and text through GraphicsMagick, opened by
// the core the first time it needs one (Pictures.h).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <Magick++.h>
#include <magick/api.h>

#include "Pictures.h"
#include "common.h"
#include "log.h"

namespace {

// ---------------------------------------------------------------- image entries

bool modificationTime(const std::string& path, time_t& when) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    when = st.st_mtime;
    return true;
}

// Reads the cache file when it is not older than the source; true when it
// holds a picture of the model's size.
bool readCache(const std::string& cacheFile, const std::string& source, int width, int height, Magick::Image& image) {
    time_t cached = 0;
    time_t original = 0;
    if (!modificationTime(cacheFile, cached) || !modificationTime(source, original) || cached < original) {
        return false;
    }
    try {
        image.read(cacheFile);
    } catch (const Magick::Exception& e) {
        LogErr(VB_PLAYLIST, "GraphicsMagick exception reading %s: %s\n", cacheFile.c_str(), e.what());
        return false;
    }
    return (int)image.columns() == width && (int)image.rows() == height;
}

// Fits the picture into the model with a one-pixel margin all round that
// the crop then takes away again, padding in black where it is too narrow
// or too low.
void letterbox(Magick::Image& image, int width, int height) {
    if ((int)image.columns() == width && (int)image.rows() == height) {
        return;
    }
    image.resize(Magick::Geometry(width + 2, height + 2));
    const int w = (int)image.columns();
    const int h = (int)image.rows();
    image.borderColor(Magick::Color(0, 0, 0));
    if (w < width) {
        image.border(Magick::Geometry((width - w) / 2 + 1, 1));
    } else if (h < height) {
        image.border(Magick::Geometry(1, (height - h) / 2 + 1));
    }
    image.crop(Magick::Geometry(width, height, 1, 1));
    if ((int)image.columns() != width || (int)image.rows() != height) {
        // A picture exactly as wide (or high) as the model loses a column
        // to the crop's offset; the model still gets all of its pixels.
        image.page(Magick::Geometry(0, 0));
        image.backgroundColor(Magick::Color(0, 0, 0));
        image.extent(Magick::Geometry(width, height));
    }
    image.page(Magick::Geometry(0, 0));
}

// Written beside the cache file and renamed over it, so that a reader never
// meets half a PNG.
void writeCache(Magick::Image& image, const std::string& cacheFile) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(cacheFile).parent_path(), ec);
    const std::string temporary = cacheFile + "." + std::to_string(getpid()) + ".tmp";
    try {
        image.write("PNG:" + temporary);
    } catch (const Magick::Exception& e) {
        LogWarn(VB_PLAYLIST, "Could not write image cache %s: %s\n", cacheFile.c_str(), e.what());
        unlink(temporary.c_str());
        return;
    }
    if (rename(temporary.c_str(), cacheFile.c_str()) != 0) {
        LogWarn(VB_PLAYLIST, "Could not write image cache %s: %s\n", cacheFile.c_str(), strerror(errno));
        unlink(temporary.c_str());
    }
}

// ---------------------------------------------------------------- text

// One set of text settings for measuring. The graphics library's own
// measuring call frees the text it was handed when the font cannot be read,
// so the settings are kept here, with a text of their own.
class TextMeasure {
public:
    TextMeasure(const Magick::Image& image, const std::string& font, double size, bool antiAlias) :
        m_info(MagickLib::CloneDrawInfo(image.constImageInfo(), nullptr)) {
        if (m_info) {
            MagickLib::CloneString(&m_info->font, font.c_str());
            m_info->pointsize = size;
            m_info->text_antialias = antiAlias ? MagickTrue : MagickFalse;
        }
    }
    ~TextMeasure() {
        if (m_info) {
            MagickLib::DestroyDrawInfo(m_info);
        }
    }
    TextMeasure(const TextMeasure&) = delete;
    TextMeasure& operator=(const TextMeasure&) = delete;

    bool measure(Magick::Image& image, const std::string& text, MagickLib::TypeMetric& metric) {
        if (!m_info) {
            return false;
        }
        MagickLib::CloneString(&m_info->text, text.c_str());
        memset(&metric, 0, sizeof(metric));
        return MagickLib::GetTypeMetrics(image.image(), m_info, &metric) == MagickPass;
    }

private:
    MagickLib::DrawInfo* m_info;
};

void prepareText(Magick::Image& image, const std::string& font, int size, bool antiAlias) {
    image.quiet(true);
    image.depth(8);
    image.font(font);
    image.fontPointsize(size);
    image.antiAlias(antiAlias);
}

// Draws the lines centred, the way they were measured.
void drawText(Magick::Image& image, const std::vector<std::string>& lines, int r, int g, int b, bool antiAlias) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        text += (i ? "\n" : "") + lines[i];
    }
    image.fillColor(Magick::ColorRGB(r / 255.0, g / 255.0, b / 255.0));
    image.antiAlias(antiAlias);
    image.strokeAntiAlias(antiAlias);
    image.annotate(text, Magick::CenterGravity);
}

uint8_t toByte(MagickLib::Quantum q) {
    return (uint8_t)((double)q / (double)MaxRGB * 255.0);
}

// ---------------------------------------------------------------- the library

// A name that holds a NUL names no file: the library would read the file
// the part before it names. It fails as a file that is not there does.
const char* const NO_FILE = "no such file";

class GraphicsMagickPictures final : public Pictures {
public:
    GraphicsMagickPictures() {
        // Without the signal handlers it would otherwise install over the
        // daemon's crash handler.
        const std::string program = PicturesProgramPath();
        MagickLib::InitializeMagickEx(program.c_str(), MAGICK_OPT_NO_SIGNAL_HANDER, nullptr);
        Magick::InitializeMagick(program.c_str());
    }

    bool Encode(const uint8_t* rgb, int width, int height, const std::string& format, std::string& bytes,
                std::string& error) override {
        try {
            Magick::Image image(width, height, "RGB", Magick::CharPixel, rgb);
            image.depth(8);
            image.magick(format);
            Magick::Blob blob;
            image.write(&blob);
            bytes.assign(static_cast<const char*>(blob.data()), blob.length());
            return true;
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    }

    bool ReadScaledRGBA(const std::string& path, int width, int height, std::vector<uint8_t>& rgba, int& columns,
                        int& rows) override {
        if (HoldsNul(path)) {
            LogErr(VB_CHANNELOUT, "GraphicsMagick exception reading " + path + ": " + NO_FILE + "\n");
            return false;
        }
        // The library would wait on a named pipe for a writer.
        if (!CheckRegularFile(path)) {
            return false;
        }
        try {
            Magick::Image image;
            image.quiet(true);
            image.read(path);
            image.scale(Magick::Geometry(width, height));
            image.type(Magick::TrueColorType);
            columns = (int)image.columns();
            rows = (int)image.rows();
            rgba.resize((size_t)columns * rows * 4);
            image.write(0, 0, columns, rows, "RGBA", Magick::CharPixel, rgba.data());
            return true;
        } catch (const std::exception& e) {
            LogErr(VB_CHANNELOUT, "GraphicsMagick exception reading %s: %s\n", path.c_str(), e.what());
            return false;
        }
    }

    bool PrepareImage(const std::string& source, const std::string& cacheFile, int width, int height,
                      uint64_t maxPixels, std::vector<uint8_t>& rgb) override {
        if (HoldsNul(source)) {
            LogErr(VB_PLAYLIST, "GraphicsMagick exception reading " + source + ": " + NO_FILE + "\n");
            return false;
        }
        if (!CheckRegularFile(source) || !CheckRegularFile(cacheFile)) {
            return false;
        }
        try {
            Magick::Image image;
            image.quiet(true);
            if (!readCache(cacheFile, source, width, height, image)) {
                Magick::Image probe;
                probe.quiet(true);
                probe.subRange(1);
                probe.ping(source);
                const uint64_t pixels = (uint64_t)probe.columns() * probe.rows();
                if (pixels > maxPixels) {
                    LogErr(VB_PLAYLIST, "Image %s is too large: %ux%u pixels\n", source.c_str(), probe.columns(),
                           probe.rows());
                    return false;
                }
                image = Magick::Image();
                image.quiet(true);
                image.subRange(1);
                // Lets the JPEG decoder scale down by powers of two while it
                // decodes, never below this size: a 4K photo for a small
                // model then costs a fraction of a full decode. Formats with
                // their own size in the file ignore it.
                image.size(Magick::Geometry(width + 2, height + 2));
                image.read(source);
                letterbox(image, width, height);
                image.type(Magick::TrueColorType);
                writeCache(image, cacheFile);
            }
            image.type(Magick::TrueColorType);
            // The cache write left a format prefix in the image's file name,
            // which would win over the format set on the image.
            image.fileName("");
            Magick::Blob blob;
            image.write(&blob, "RGB", 8);
            const size_t size = (size_t)width * height * 3;
            if (blob.length() < size) {
                LogErr(VB_PLAYLIST,
                       "GraphicsMagick exception reading %s: %zu bytes of pixels where %zu were expected\n",
                       source.c_str(), blob.length(), size);
                return false;
            }
            rgb.assign((const uint8_t*)blob.data(), (const uint8_t*)blob.data() + size);
            return true;
        } catch (const std::exception& e) {
            LogErr(VB_PLAYLIST, "GraphicsMagick exception reading %s: %s\n", source.c_str(), e.what());
            return false;
        }
    }

    bool RenderText(const TextPictureRequest& q, TextPicture& picture) override {
        if (HoldsNul(q.font)) {
            LogWarn(VB_CHANNELOUT, "Text Effect: cannot draw with font '" + q.font + "'\n");
            return false;
        }
        try {
            Magick::Image scratch(Magick::Geometry(q.width, q.height), Magick::Color("black"));
            prepareText(scratch, q.font, q.fontSize, q.antiAlias);
            TextMeasure measure(scratch, q.font, q.fontSize, q.antiAlias);
            int totalHeight = 0;
            int widest = 0;
            MagickLib::TypeMetric metric;
            for (size_t i = 0; i < q.lines.size(); ++i) {
                if (!measure.measure(scratch, q.lines[i], metric)) {
                    LogWarn(VB_CHANNELOUT, "Text Effect: cannot draw with font '%s'\n", q.font.c_str());
                    return false;
                }
                if (i + 1 < q.lines.size()) {
                    totalHeight += (int)metric.height;
                    widest = std::max(widest, (int)metric.width);
                }
            }
            // metric now holds the last line's measures.
            picture.lastAscent = (int)metric.ascent;
            if (q.centred) {
                scratch.magick("RGB");
                drawText(scratch, q.lines, q.r, q.g, q.b, q.antiAlias);
                Magick::Blob blob;
                scratch.write(&blob);
                if (blob.length() != (size_t)q.width * q.height * 3) {
                    LogWarn(VB_CHANNELOUT, "Text Effect: the picture came out at %zu bytes\n", blob.length());
                    return false;
                }
                const uint8_t* data = static_cast<const uint8_t*>(blob.data());
                picture.rgb.assign(data, data + blob.length());
                picture.width = q.width;
                picture.height = q.height;
                return true;
            }

            const int imageWidth = std::max({ widest, (int)metric.width, 1 });
            const int imageHeight = std::max(totalHeight + (int)metric.height, 1);
            if ((int64_t)imageWidth * imageHeight > q.maxPixels) {
                LogWarn(VB_CHANNELOUT, "Text Effect: a %dx%d picture is too large to scroll\n", imageWidth,
                        imageHeight);
                return false;
            }
            Magick::Image image(Magick::Geometry(imageWidth, imageHeight), Magick::Color("black"));
            prepareText(image, q.font, q.fontSize, q.antiAlias);
            drawText(image, q.lines, q.r, q.g, q.b, q.antiAlias);
            const MagickLib::PixelPacket* px = image.getConstPixels(0, 0, imageWidth, imageHeight);
            if (!px) {
                return false;
            }
            picture.rgb.resize((size_t)imageWidth * imageHeight * 3);
            for (size_t i = 0; i < (size_t)imageWidth * imageHeight; ++i) {
                picture.rgb[i * 3] = toByte(px[i].red);
                picture.rgb[i * 3 + 1] = toByte(px[i].green);
                picture.rgb[i * 3 + 2] = toByte(px[i].blue);
            }
            picture.width = imageWidth;
            picture.height = imageHeight;
            return true;
        } catch (const std::exception& e) {
            LogWarn(VB_CHANNELOUT, "Text Effect: cannot render '%s': %s\n", q.text.c_str(), e.what());
            return false;
        }
    }

    std::vector<std::string> FontNames() override {
        std::vector<std::string> result;
        unsigned long count = 0;
        char** names = MagickLib::GetTypeList("*", &count);
        if (!names) {
            return result;
        }
        for (unsigned long i = 0; i < count; ++i) {
            if (names[i]) {
                result.emplace_back(names[i]);
                MagickLib::MagickFree(names[i]);
            }
        }
        MagickLib::MagickFree(names);
        return result;
    }

    void Close() override {
        std::lock_guard<std::mutex> lock(m_closeLock);
        if (!m_closed) {
            m_closed = true;
            MagickLib::DestroyMagick();
        }
    }

private:
    std::mutex m_closeLock;
    bool m_closed = false;
};

} // namespace

extern "C" Pictures* zuvPictures() {
    static GraphicsMagickPictures pictures;
    return &pictures;
}

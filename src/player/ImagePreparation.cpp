#include "ImagePreparation.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <Magick++.h>

#include "log.h"

namespace ImagePreparation {

namespace {

// FNV-1a: the same on every build, so cache names survive an update.
uint32_t pathHash(const std::string& text) {
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h = (h ^ c) * 16777619u;
    }
    return h;
}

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
bool readCache(const std::string& cacheFile, const std::string& source, int width, int height,
               Magick::Image& image) {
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

} // namespace

std::string cacheFileFor(const std::string& cacheDir, const std::string& source) {
    const size_t slash = source.find_last_of('/');
    const std::string base = slash == std::string::npos ? source : source.substr(slash + 1);
    char hash[16];
    snprintf(hash, sizeof(hash), "%08x", pathHash(source));
    return cacheDir + "/pei-" + base + "-" + hash + ".png";
}

bool prepare(const std::string& source, const std::string& cacheDir, int width, int height,
             std::vector<uint8_t>& rgb) {
    if (width <= 0 || height <= 0) {
        return false;
    }
    const std::string cacheFile = cacheFileFor(cacheDir, source);
    try {
        Magick::Image image;
        image.quiet(true);
        if (!readCache(cacheFile, source, width, height, image)) {
            Magick::Image probe;
            probe.quiet(true);
            probe.subRange(1);
            probe.ping(source);
            const uint64_t pixels = (uint64_t)probe.columns() * probe.rows();
            if (pixels > MAX_PIXELS) {
                LogErr(VB_PLAYLIST, "Image %s is too large: %ux%u pixels\n", source.c_str(), probe.columns(),
                       probe.rows());
                return false;
            }
            image = Magick::Image();
            image.quiet(true);
            image.subRange(1);
            // Lets the JPEG decoder scale down by powers of two while it
            // decodes, never below this size: a 4K photo for a small model
            // then costs a fraction of a full decode. Formats with their
            // own size in the file ignore it.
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
            LogErr(VB_PLAYLIST, "GraphicsMagick exception reading %s: %zu bytes of pixels where %zu were expected\n",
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

} // namespace ImagePreparation

#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What is asked of a text picture (see Pictures::RenderText).
struct TextPictureRequest {
    std::string text; // as asked for, for messages
    std::vector<std::string> lines;
    std::string font;
    int fontSize = 12;
    bool antiAlias = false;
    int r = 0, g = 0, b = 0;
    // Drawn onto a black picture of this size when centred; otherwise
    // only the measuring uses it.
    int width = 0, height = 0;
    bool centred = false;
    // A picture of the text's own size above this many pixels is refused.
    int64_t maxPixels = 0;
};

// A text drawn: RGB pixels row by row, their size, and the ascent of the
// last line (where a text scrolling down starts).
struct TextPicture {
    std::vector<uint8_t> rgb;
    int width = 0;
    int height = 0;
    int lastAscent = 0;
};

// Pictures and text through GraphicsMagick. The library and the image
// formats it links are some 35 shared libraries, so they live in a library
// of their own, libzuv-pictures.so, opened the first time a picture is
// read or written or a text drawn. Every operation may come from any thread
// and logs its own failures.
class Pictures {
public:
    virtual ~Pictures() = default;

    // width x height RGB pixels encoded in the format ("PNG", "JPG" ...);
    // false with the library's message in error.
    virtual bool Encode(const uint8_t* rgb, int width, int height, const std::string& format, std::string& bytes,
                        std::string& error) = 0;
    // The picture file scaled to fit within width x height, its aspect
    // kept: RGBA pixels and their columns and rows. False (logged) when it
    // cannot be read.
    virtual bool ReadScaledRGBA(const std::string& path, int width, int height, std::vector<uint8_t>& rgba,
                                int& columns, int& rows) = 0;
    // The work of ImagePreparation::prepare with its cache file named.
    virtual bool PrepareImage(const std::string& source, const std::string& cacheFile, int width, int height,
                              uint64_t maxPixels, std::vector<uint8_t>& rgb) = 0;
    // The lines drawn centred in the colour: centred, onto the request's
    // black picture; otherwise onto a picture of the text's own size.
    // False (warned, "Text Effect: ...") when the font cannot draw, the
    // picture is too large or the library fails.
    virtual bool RenderText(const TextPictureRequest& request, TextPicture& picture) = 0;
    // The names of the fonts the library knows.
    virtual std::vector<std::string> FontNames() = 0;
    // At the end of the shutdown: the library lets go of what it holds.
    virtual void Close() = 0;
};

// The program the library is initialised for (its configuration is found
// from there); before the first use.
void SetPicturesProgramPath(const std::string& programPath);
std::string PicturesProgramPath();
// The pictures, opening their library on the first call; null when it is
// missing or broken (logged once as an error): the picture or text is
// then skipped.
Pictures* ThePictures();
// The pictures if their library is open already; never opens it.
Pictures* LoadedPictures() noexcept;
// "libzuv-pictures.so"
const char* PicturesLibraryName() noexcept;

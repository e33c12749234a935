/*
 * Renders a message to a picture and shows it on a model, either centred and still or scrolling
 * one pixel a step. apply() turns the argument strings into values for doText(), which has the
 * picture rendered before it changes the model. A centred picture is handed to the model as its
 * data. A scrolling one goes to a TextMovementEffect, reused if one is already attached, whose
 * update() moves and redraws it until it has left the model. doText() changes that effect under
 * the model's running-effect lock.
 */
#include "TextEffect.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "Pictures.h"
#include "PixelOverlay.h"
#include "PixelOverlayModel.h"
#include "common.h"
#include "log.h"

namespace {

// A centred text that enabled its model blanks it again after this long
// when it has no duration of its own.
constexpr int32_t CLEAR_AFTER_MS = 25;
// Slowest and fastest scrolls, in pixels a second: a step time of 0 would
// end the effect at its first step.
constexpr int MIN_SPEED = 1;
constexpr int MAX_SPEED = 1000;
// A scrolling picture larger than this (about 50 MB of RGB) is refused.
constexpr int64_t MAX_IMAGE_PIXELS = 16 * 1024 * 1024;
constexpr int MAX_FONT_SIZE = 1000;

// Lines end at a newline and at the two characters backslash and n (the
// way a one-line argument asks for one).
std::vector<std::string> textLines(const std::string& text) {
    // Starting with one empty line means that empty text still gives one line, and a trailing
    // break leaves an empty last one. The four characters a, backslash, n, b give "a" and "b"; a
    // backslash at the very end is kept as text.
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            lines.emplace_back();
        } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            lines.emplace_back();
            ++i;
        } else {
            lines.back() += text[i];
        }
    }
    return lines;
}

} // namespace

// ---------------------------------------------------------------- moving picture

void ImageMovementEffect::setImage(std::vector<uint8_t> rgb, int width, int height) {
    // draw() copies rows by these sizes, so the vector must hold width * height * 3 bytes.
    m_image.swap(rgb);
    m_imageWidth = width;
    m_imageHeight = height;
}

void ImageMovementEffect::setMotion(int speed, const std::string& direction, bool autoDisable) {
    // The clamp keeps stepMS() between 1 and 1000 ms: a speed of 0 counts as 1 and waits 1000 ms,
    // 300 waits 3 ms.
    m_speed = std::clamp(speed, MIN_SPEED, MAX_SPEED);
    m_direction = direction;
    m_autoDisable = autoDisable;
}

void ImageMovementEffect::draw() {
    if (m_image.empty()) {
        return;
    }
    const int w = model->getWidth();
    const int h = model->getHeight();
    uint8_t* buffer = model->getOverlayBuffer();
    model->clearOverlayBuffer();
    for (int k = 0; k < m_imageHeight; ++k) {
        const int64_t row = (int64_t)m_y + k;
        if (row < 0 || row >= h) {
            continue;
        }
        // The visible part of a row is one run of count pixels, read at column from and written at
        // column to. With a model 10 wide and a picture 20 wide, m_x = -5 copies 10 pixels from
        // column 5 on, and m_x = 4 copies 6 pixels to column 4. When the picture is wholly
        // outside, count is zero or less.
        int64_t count = 0;
        int64_t from = 0;
        int64_t to = 0;
        if (m_x == 0) {
            count = std::min(m_imageWidth, w);
        } else if (m_x < 0) {
            count = std::min<int64_t>((int64_t)m_imageWidth + m_x, w);
            from = -(int64_t)m_x;
        } else {
            count = std::min<int64_t>(m_imageWidth, (int64_t)w - m_x);
            to = m_x;
        }
        if (count > 0) {
            memcpy(buffer + (row * w + to) * 3, m_image.data() + ((int64_t)k * m_imageWidth + from) * 3,
                   (size_t)count * 3);
        }
    }
    model->flushOverlayBuffer();
}

int32_t ImageMovementEffect::update() {
    // The step that set m_done also redrew, with the picture off the model, which left the buffer
    // blank. With m_autoDisable the end takes two calls: the first returns -1, the second disables
    // the model and returns 0.
    if (m_done) {
        if (m_disablePending) {
            model->setState(PixelOverlayState::Disabled);
            return 0;
        }
        if (m_autoDisable) {
            m_disablePending = true;
            return -1;
        }
        return 0;
    }
    // For R2L a picture 30 wide on a model 100 wide starts at 100 and is done after 130 steps, at
    // -30. An unknown direction matches no branch, so m_done stays false and the picture is
    // redrawn in place.
    if (m_direction == "R2L") {
        m_done = --m_x <= -m_imageWidth;
    } else if (m_direction == "L2R") {
        m_done = ++m_x >= model->getWidth();
    } else if (m_direction == "B2T") {
        m_done = --m_y <= -m_imageHeight;
    } else if (m_direction == "T2B") {
        m_done = ++m_y >= model->getHeight();
    }
    draw();
    return stepMS();
}

const std::string& TextEffect::TextMovementEffect::name() const {
    static const std::string NAME = "Text";
    return NAME;
}

// ---------------------------------------------------------------- the effect

void TextEffect::addStyleArgs(std::vector<CommandArg>& args) {
    // The order is fixed: apply() reads these six by index 0 to 5, and the constructor appends
    // Duration and Text as 6 and 7.
    args.emplace_back("Color", "color", "Color");
    args.back().defaultValue = "#FF0000";
    args.emplace_back("Font", "string", "Font");
    args.back().contentListUrl = "api/overlays/fonts";
    args.emplace_back("FontSize", "int", "FontSize");
    args.back().min = 4;
    args.back().max = 100;
    args.back().defaultValue = "18";
    args.emplace_back("FontAntiAlias", "bool", "Anti-Aliased");
    args.back().defaultValue = "false";
    args.emplace_back("Position", "string", "Position");
    args.back().contents = { "Center", "Right to Left", "Left to Right", "Bottom to Top", "Top to Bottom" };
    args.emplace_back("Speed", "int", "Scroll Speed");
    args.back().min = 0;
    args.back().max = 200;
    args.back().defaultValue = "10";
}

TextEffect::TextEffect() : PixelOverlayEffect("Text") {
    addStyleArgs(args);
    args.emplace_back("Duration", "int", "Duration");
    args.back().max = 2000;
    args.back().defaultValue = "0";
    args.emplace_back("Text", "string", "Text");
    args.back().adjustable = true;
}

std::string TextEffect::normalisePosition(const std::string& position) {
    static const std::pair<const char*, const char*> NAMES[] = {
        { "Right to Left", "R2L" }, { "R2L", "R2L" }, { "Left to Right", "L2R" }, { "L2R", "L2R" },
        { "Bottom to Top", "B2T" }, { "B2T", "B2T" }, { "Top to Bottom", "T2B" }, { "T2B", "T2B" },
    };
    // Matches whole names, case included; a position not in the table counts as Center.
    for (const auto& [name, code] : NAMES) {
        if (position == name) {
            return code;
        }
    }
    return "Center";
}

bool TextEffect::apply(PixelOverlayModel* model, const std::string& autoState, const std::vector<std::string>& v) {
    if (v.size() < 8) {
        LogInfo(VB_CHANNELOUT, "Text Effect: not enough args\n");
        return false;
    }
    uint32_t colour = 0;
    if (!PixelOverlayManager::mapColor(v[0], colour)) {
        LogWarn(VB_CHANNELOUT, "Text Effect: '%s' is not a colour\n", LogExcerpt(v[0]).c_str());
        return false;
    }
    const std::string font = PixelOverlayManager::INSTANCE.mapFont(v[1]);
    int fontSize = overlayargs::lenientInt(v[2]);
    // Sizes below the argument's minimum of 4 become 12, not the listed default of 18.
    if (fontSize < 4) {
        fontSize = 12;
    }
    const bool antiAlias = v[3] == "true" || v[3] == "1";
    return doText(model, v[7], (colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF, font, fontSize, antiAlias,
                  normalisePosition(v[4]), overlayargs::lenientInt(v[5]), autoState, overlayargs::lenientInt(v[6]));
}

bool TextEffect::doText(PixelOverlayModel* model, const std::string& text, int r, int g, int b, const std::string& font,
                        int fontSize, bool antiAlias, const std::string& position, int pixelsPerSecond,
                        const std::string& autoState, int duration) {
    const int w = model->getWidth();
    const int h = model->getHeight();
    fontSize = std::min(fontSize, MAX_FONT_SIZE);
    const std::vector<std::string> lines = textLines(text);
    Pictures* pictures = ThePictures();
    // Up to and including RenderText() the model is only read, so either failure leaves its
    // picture and effect alone.
    if (!pictures) {
        LogWarn(VB_CHANNELOUT, "Text Effect: cannot render '%s': %s is missing\n", LogExcerpt(text).c_str(),
                PicturesLibraryName());
        return false;
    }
    TextPictureRequest request;
    request.text = text;
    request.lines = lines;
    request.font = font;
    request.fontSize = fontSize;
    request.antiAlias = antiAlias;
    request.r = r;
    request.g = g;
    request.b = b;
    request.width = w;
    request.height = h;
    request.centred = position == "Center" || position == "Centered";
    request.maxPixels = MAX_IMAGE_PIXELS;
    TextPicture picture;
    if (!pictures->RenderText(request, picture)) {
        return false;
    }
    // Only a model that was dark is enabled here, and then only once the
    // text is in it: a frame sent in between would flash its old picture.
    const bool enabledHere = overlayargs::enables(autoState) && model->getState() == PixelOverlayState::Disabled;
    if (request.centred) {
        // A scrolling text still attached would draw over this one.
        model->setRunningEffect(nullptr, 0);
        model->setData(picture.rgb.data());
        if (enabledHere) {
            model->setState(PixelOverlayStateFromText(autoState));
            // A duration of 5 becomes 5000 ms; the 64-bit product is capped at INT_MAX so that the
            // cast cannot overflow. When the text did not enable the model itself, no timer is set
            // and the duration has no effect.
            const int64_t delay = duration > 0 ? std::min<int64_t>((int64_t)duration * 1000, INT_MAX) : CLEAR_AFTER_MS;
            model->setRunningEffect(std::make_unique<StopRunningEffect>(model, "Text", true), (int)delay);
        }
        return true;
    }

    const int imageWidth = picture.width;
    const int imageHeight = picture.height;
    // Centres both axes; a branch below then moves the scrolled axis to its start and the other
    // stays centred. A picture 30 wide on a model 100 wide gets x = 35.
    int x = (int)((double)w / 2 - (double)imageWidth / 2);
    int y = (int)((double)h / 2 - (double)imageHeight / 2);
    if (position == "R2L") {
        x = w;
    } else if (position == "L2R") {
        x = -imageWidth;
    } else if (position == "B2T") {
        y = h;
    } else if (position == "T2B") {
        y = -picture.lastAscent;
    }
    std::vector<uint8_t> rgb = std::move(picture.rgb);

    // The effect thread may be moving the current text right now.
    std::lock_guard<std::recursive_mutex> lk(model->getRunningEffectLock());
    // No effect, or one of another kind, gives null here and is replaced below. A text already
    // scrolling keeps its place and takes the new picture, so x and y go unused.
    auto* moving = dynamic_cast<TextMovementEffect*>(model->getRunningEffect());
    std::unique_ptr<TextMovementEffect> fresh;
    if (!moving) {
        fresh = std::make_unique<TextMovementEffect>(model, x, y);
        moving = fresh.get();
    }
    moving->setMotion(pixelsPerSecond, position, enabledHere);
    moving->setImage(std::move(rgb), imageWidth, imageHeight);
    moving->draw();
    if (enabledHere) {
        model->setState(PixelOverlayStateFromText(autoState));
    }
    if (fresh) {
        // moving still points at the object after fresh has given it up, so the order in which the
        // arguments are evaluated does not matter.
        model->setRunningEffect(std::move(fresh), moving->stepMS());
    } else {
        model->rescheduleRunningEffect(moving->stepMS());
    }
    return true;
}

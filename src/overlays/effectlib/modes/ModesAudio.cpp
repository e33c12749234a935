// Modes that follow the sound: the sixteen bands of the audio being played,
// or simulated bands when nothing plays (the segment's simulation type).

#include "AudioFeed.h"
#include "ModeSupport.h"

using namespace modes;

namespace {

// The sound as one frame sees it. The band bytes are borrowed, not copied, so each mode calls
// listen() afresh instead of keeping a Sound between frames. The defaults read as silence.
struct Sound {
    float volume = 0.0f;
    const uint8_t* fft = nullptr;
    bool peak = false;

    uint8_t band(int k) const { return fft ? fft[std::clamp(k, 0, 15)] : 0; }
    // The mean of bands first..last, scaled by a sensitivity (128 = as is).
    uint8_t level(int first, int last, uint8_t sensitivity) const {
        uint32_t sum = 0;
        for (int k = first; k <= last; ++k) {
            sum += band(k);
        }
        // Sensitivity 0 gives a fifth of the mean, 255 about 1.8 times it: a mean of 100 becomes
        // 100 × 287 / 160 = 179. The caller must pass last >= first, or the divisor can reach 0.
        const uint32_t v = sum / uint32_t(last - first + 1) * (32u + sensitivity) / 160u;
        return uint8_t(std::min<uint32_t>(v, 255));
    }
    // The loudest band.
    int loudest() const {
        int best = 0;
        for (int k = 1; k < 16; ++k) {
            // Strictly greater, so a tie goes to the lowest band and silence yields band 0.
            if (band(k) > band(best)) {
                best = k;
            }
        }
        return best;
    }
};

Sound listen() {
    Sound s;
    UM_Exchange_Data* um = simulateSound(SEG().soundSim());
    // Slots 0, 2 and 3 are read, hence at least four are required; otherwise the silent defaults
    // stand. Slot 2 must hold sixteen bytes, as band() reads up to index 15.
    if (um && um->u_data && um->u_size >= 4) {
        s.volume = *static_cast<float*>(um->u_data[0]);
        s.fft = static_cast<const uint8_t*>(um->u_data[2]);
        s.peak = *static_cast<const uint8_t*>(um->u_data[3]) != 0;
    }
    return s;
}

// The bass lights the whole segment, falling back slowly between beats.
uint16_t mode_bass_pulse() {
    Segment& seg = SEG();
    const Sound sound = listen();
    uint8_t* held = state<uint8_t>(1);
    const uint8_t now = sound.level(0, 3, seg.intensity);
    uint8_t level = now;
    if (held) {
        // Rises at once but falls by 4 to 19 a frame: at speed 128 a held 200 drops to 188 when
        // the sound is quieter. qsub8 stops at 0. Without effect data the raw level is drawn.
        level = std::max(now, qsub8(*held, uint8_t(4 + seg.speed / 16)));
        *held = level;
    }
    const uint16_t len = LEN();
    for (uint16_t i = 0; i < len; ++i) {
        // The strip spans 64 palette positions, moved on by half the level. The sum peaks at 63 +
        // 127 = 190, so it does not wrap.
        seg.setPixelColor(i, color_blend(dim(SLOT(1), 24), palOrSlot(uint8_t(i * 64u / len + level / 2), 0), level));
    }
    return FRAMETIME();
}

// One bar a band: columns on a matrix, a block of the strip otherwise.
uint16_t mode_spectrum_bars() {
    Segment& seg = SEG();
    Canvas cv;
    const Sound sound = listen();
    uint8_t* held = state<uint8_t>(16);
    for (int x = 0; x < cv.w; ++x) {
        // Spreads the sixteen bands over the width: 32 columns give each band two, 8 columns show
        // every second band.
        const int k = x * 16 / cv.w;
        uint8_t v = sound.level(k, k, seg.intensity);
        if (held) {
            held[k] = std::max(v, qsub8(held[k], uint8_t(2 + seg.speed / 16)));
            v = held[k];
        }
        if (cv.matrix) {
            // Rows count down from the top, so a louder band gives a smaller top. With 16 rows,
            // 128 gives 15 − 7 = 8 and lights rows 8 to 15; 0 still lights the bottom row. Rows
            // above are written black to erase the previous bar.
            const int top = cv.h - 1 - v * (cv.h - 1) / 255;
            for (int y = 0; y < cv.h; ++y) {
                cv.set(x, y, y >= top ? pal(uint8_t(k * 16)) : 0);
            }
        } else {
            cv.set(x, 0, pal(uint8_t(k * 16), v));
        }
    }
    return FRAMETIME();
}

// A level meter from the start of the strip, with a marker holding the peak.
uint16_t mode_volume_meter() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const Sound sound = listen();
    struct Hold {
        uint16_t peak;
        uint32_t since;
    };
    Hold* hold = state<Hold>(1);
    const uint8_t level = uint8_t(std::min(255.0f, sound.volume * (32 + seg.intensity) / 160.0f));
    // Dividing by 256 keeps the bar below len even at level 255 (99 of 100 pixels), leaving a
    // pixel for the marker.
    const uint16_t bar = uint16_t(uint32_t(level) * len / 256);
    for (uint16_t i = 0; i < len; ++i) {
        seg.setPixelColor(i, i < bar ? pal(uint8_t(i * 255u / len)) : 0);
    }
    // On a single pixel the bar is 0 whatever the level, so the level is shown as brightness
    // instead.
    if (len == 1) {
        seg.setPixelColor(0, pal(level, level));
    }
    if (hold) {
        // A bar at or above the marker renews it; otherwise it holds for 600 ms at speed 255, up
        // to 1620 ms at speed 0, then jumps to the current bar. The unsigned difference survives a
        // wrap of the clock.
        if (bar >= hold->peak || NOW() - hold->since > 600u + (255 - seg.speed) * 4u) {
            hold->peak = bar;
            hold->since = NOW();
        }
        // The peak may date from an earlier frame, so it is checked against the present length.
        if (hold->peak < len && hold->peak > 0) {
            seg.setPixelColor(hold->peak, SLOT(2) ? SLOT(2) : 0xFFFFFF);
        }
    }
    return FRAMETIME();
}

// Sparks as many as the sound is loud, coloured by its loudest band.
uint16_t mode_beat_sparkles() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const Sound sound = listen();
    seg.fadeToBlackBy(uint8_t(32 + seg.speed / 4));
    const uint8_t level = sound.level(0, 15, seg.intensity);
    // 300 pixels at level 128 give 18 + 1 = 19 sparks. The extra one keeps short strips sparkling,
    // where the division alone gives 0.
    const uint32_t sparks = (uint32_t(len) * level / 2048) + (level > 16 ? 1 : 0);
    const uint8_t hue = uint8_t(sound.loudest() * 16);
    for (uint32_t k = 0; k < sparks; ++k) {
        // The colour is drawn before the place: as arguments their order
        // would be the compiler's choice, and so would the picture.
        const uint32_t colour = pal(uint8_t(hue + random8(32)));
        seg.setPixelColor(random16(len), colour);
    }
    if (sound.peak) {
        seg.setPixelColor(random16(len), 0xFFFFFF);
    }
    return FRAMETIME();
}

// Loud moments send rings out from the middle of the strip.
uint16_t mode_peak_ripple() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const Sound sound = listen();
    struct Ripple {
        uint32_t start;
        uint8_t hue;
        uint8_t live;
    };
    constexpr int RIPPLES = 6;
    Ripple* ripples = state<Ripple>(RIPPLES);
    // Ripples exist only as state carried between frames, so without it there is nothing to draw.
    if (!ripples) {
        return fallbackFlow();
    }
    seg.fadeToBlackBy(64);
    const uint8_t level = sound.level(0, 5, seg.intensity);
    const uint32_t life = cycleMs(seg.speed, 400, 3000);
    const uint32_t lastStart = [&] {
        uint32_t latest = 0;
        for (int r = 0; r < RIPPLES; ++r) {
            if (ripples[r].live) {
                latest = std::max(latest, ripples[r].start);
            }
        }
        return latest;
    }();
    // Starts lie more than 120 ms apart while a ripple lives, so one loud stretch does not use up
    // the slots at once. With all six live, a new beat is dropped.
    if ((level > 96 || sound.peak) && NOW() - lastStart > 120) {
        for (int r = 0; r < RIPPLES; ++r) {
            if (!ripples[r].live) {
                ripples[r] = Ripple{ NOW(), uint8_t(sound.loudest() * 16 + random8(16)), 1 };
                break;
            }
        }
    }
    const int mid = len / 2;
    for (int r = 0; r < RIPPLES; ++r) {
        Ripple& rp = ripples[r];
        if (!rp.live) {
            continue;
        }
        const uint32_t age = NOW() - rp.start;
        if (age >= life) {
            rp.live = 0;
            continue;
        }
        // As age < life, reach is at most mid. With 100 pixels and half the life gone it is 25, at
        // brightness 128. At reach 50 the right end would be pixel 100, hence the clamp to 99.
        const int reach = int(age * uint32_t(mid + 1) / life);
        const uint32_t c = pal(rp.hue, uint8_t(255 - age * 255 / life));
        seg.setPixelColor(std::min(len - 1, mid + reach), c);
        seg.setPixelColor(std::max(0, mid - reach), c);
    }
    return FRAMETIME();
}

// The bands as a row of colour that flows away, a history of the sound.
uint16_t mode_band_waterfall() {
    Segment& seg = SEG();
    Canvas cv;
    const Sound sound = listen();
    if (cv.matrix) {
        // From the far end back, so each row is copied before it is overwritten; the other
        // direction would smear row 0 over the whole matrix.
        for (int y = cv.h - 1; y > 0; --y) {
            for (int x = 0; x < cv.w; ++x) {
                cv.set(x, y, cv.get(x, y - 1));
            }
        }
        for (int x = 0; x < cv.w; ++x) {
            const int k = x * 16 / cv.w;
            const uint8_t v = sound.level(k, k, seg.intensity);
            cv.set(x, 0, pal(uint8_t(k * 16), std::max<uint8_t>(v, 8)));
        }
    } else {
        for (int x = cv.w - 1; x > 0; --x) {
            cv.set(x, 0, cv.get(x - 1, 0));
        }
        const uint8_t v = sound.level(0, 15, seg.intensity);
        cv.set(0, 0, pal(uint8_t(sound.loudest() * 16), std::max<uint8_t>(v, 8)));
    }
    // Each call moves the picture one pixel, so the delay sets the flow: speed 0 adds 63 ms, 255
    // adds none.
    return uint16_t(FRAMETIME() + (255 - seg.speed) / 4);
}

// The colour of the loudest band over the whole strip, bright as the sound
// is loud, in a gradient that drifts.
uint16_t mode_frequency_hue() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const Sound sound = listen();
    uint8_t* smooth = state<uint8_t>(2);
    uint8_t hue = uint8_t(sound.loudest() * 16);
    uint8_t level = sound.level(0, 15, seg.intensity);
    if (smooth) {
        // The int8_t cast takes the shorter way round the hue circle: from 240 to 16 the
        // difference is 32, so the hue moves 8 to 248. Differences below 4 give no step, so it
        // settles within 3 of the target.
        smooth[0] = uint8_t(smooth[0] + int8_t(hue - smooth[0]) / 4);
        smooth[1] = std::max(level, qsub8(smooth[1], 6));
        hue = smooth[0];
        level = smooth[1];
    }
    const uint8_t drift = cyclePos8(cycleMs(seg.speed, 1000, 20000));
    for (uint16_t i = 0; i < len; ++i) {
        seg.setPixelColor(i, hsv(uint8_t(hue + i * 48u / len + drift), 240, std::max<uint8_t>(level, 24)));
    }
    return FRAMETIME();
}

// extractModeDefaults searches only after the last semicolon, so si=0 must stay in the final field
// of these strings.
const char _data_BASS_PULSE[] = "Bass Pulse@Fall,Sensitivity;!,!;!;1v;si=0";
const char _data_SPECTRUM_BARS[] = "Spectrum Bars@Fall,Sensitivity;;!;2f;si=0";
const char _data_VOLUME_METER[] = "Volume Meter@Hold,Sensitivity;,,!;!;1v;si=0";
const char _data_BEAT_SPARKLES[] = "Beat Sparkles@Fade,Sensitivity;;!;1f;si=0";
const char _data_PEAK_RIPPLE[] = "Peak Ripple@!,Sensitivity;;!;1v;si=0";
const char _data_BAND_WATERFALL[] = "Band Waterfall@!,Sensitivity;;!;2f;si=0";
const char _data_FREQUENCY_HUE[] = "Frequency Hue@!,Sensitivity;;;1f;si=0";

} // namespace

void addAudioModes(WS2812FX& s) {
    s.addEffect(128, &mode_bass_pulse, _data_BASS_PULSE);
    s.addEffect(129, &mode_spectrum_bars, _data_SPECTRUM_BARS);
    s.addEffect(130, &mode_volume_meter, _data_VOLUME_METER);
    s.addEffect(131, &mode_beat_sparkles, _data_BEAT_SPARKLES);
    s.addEffect(132, &mode_peak_ripple, _data_PEAK_RIPPLE);
    s.addEffect(133, &mode_band_waterfall, _data_BAND_WATERFALL);
    s.addEffect(134, &mode_frequency_hue, _data_FREQUENCY_HUE);
}

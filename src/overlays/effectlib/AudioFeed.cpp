/*
 * Supplies sound data to effects: 1024 samples are run through a real FFT and reduced to sixteen
 * band levels, a volume and a dominant frequency, while generated values take over when the audio
 * source delivers none. simulateSound chooses between the two ways and returns a pointer into one
 * of two static records, which the next call of the same kind overwrites. The FFT state is shared
 * too, so calls must not overlap. getCRGBForBand turns such band levels into palette colours.
 */
#include "AudioFeed.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <kissfft/kiss_fftr.h>

#include "AudioSource.h"
#include "EngineEnvironment.h"
#include "FX.h"
#include "HsvConversion.h"
#include "Noise.h"

namespace {

constexpr int SAMPLES = 1024;
constexpr int BANDS = 16;

// One exchange record with the values its pointers refer to.
struct AudioRecord {
    float volumeSmth = 0.0f;
    int16_t volumeRaw = 0;
    uint8_t fftResult[BANDS] = {};
    uint8_t samplePeak = 0;
    float FFT_MajorPeak = 0.0f;
    float my_magnitude = 0.0f;
    uint8_t maxVol = 0;
    uint8_t binNum = 0;

    uint8_t types[8] = {};
    void* slots[8] = {};
    UM_Exchange_Data um;

    // The slots point into this same object, so a record must stay where it was built: a copy
    // would still refer to the members of its source. Readers find a value by its slot number,
    // which makes the order part of the interface.
    AudioRecord() {
        slots[0] = &volumeSmth;
        slots[1] = &volumeRaw;
        slots[2] = fftResult;
        slots[3] = &samplePeak;
        slots[4] = &FFT_MajorPeak;
        slots[5] = &my_magnitude;
        slots[6] = &maxVol;
        slots[7] = &binNum;
        um.u_size = 8;
        um.u_type = types;
        um.u_data = slots;
    }
};

AudioRecord& measuredRecord() {
    static AudioRecord record;
    return record;
}

AudioRecord& simulatedRecord() {
    static AudioRecord record;
    return record;
}

struct FftConfigDeleter {
    void operator()(kiss_fftr_state* cfg) const noexcept { kiss_fftr_free(cfg); }
};

// Allocated on first use and kept until exit. The state holds kissfft's work buffer, so two
// transforms must not run on it at once.
kiss_fftr_cfg fftConfig() {
    static std::unique_ptr<kiss_fftr_state, FftConfigDeleter> cfg(kiss_fftr_alloc(SAMPLES, 0, nullptr, nullptr));
    return cfg.get();
}

// The last bin of band k at the sample rate.
int bandEdge(int k, int rate) {
    // Each band ends 8 semitones above the one before: band 0 at about 20.6 Hz, band 6 at about
    // 330 Hz. At 44100 Hz the latter is 7.65 bins, so its last bin is 7.
    const float power = std::pow(2.0f, float(8 * k - 53) / 12.0f);
    return int(std::floor(440.0 * double(power) * SAMPLES / rate));
}

uint8_t randomLevel() {
    return random8(255);
}

// How loud the samples are, 0 to 255: their RMS in decibels below a
// full-scale sine, over the 60 dB a meter shows (full scale 255, -30 dB
// about 128, -60 dB and quieter 0). The modes read it as the volume.
float loudness(const float* samples) {
    double sum = 0.0;
    for (int i = 0; i < SAMPLES; ++i) {
        sum += double(samples[i]) * double(samples[i]);
    }
    const double rms = std::sqrt(sum / SAMPLES);
    // Silence must leave here, because the logarithm of 0 is minus infinity; the negated test also
    // catches NaN.
    if (!(rms > 0.0)) {
        return 0.0f;
    }
    const double db = 20.0 * std::log10(rms * std::sqrt(2.0));
    return float(std::round(std::clamp((db + 60.0) * 255.0 / 60.0, 0.0, 255.0)));
}

void measure(AudioRecord& r, const float* samples, int rate) {
    std::array<kiss_fft_cpx, SAMPLES / 2 + 1> bins{};
    kiss_fftr(fftConfig(), samples, bins.data());
    float maxima[BANDS] = {};
    float peak = 0.0f;
    int peakBin = 0, peakBand = 0;
    int band = 0;
    int edge = bandEdge(0, rate);
    for (int bin = 0; bin < SAMPLES / 2; ++bin) {
        // At most one band is advanced per bin, so that narrow low bands still get a bin each. At
        // 44100 Hz bands 0 and 1 both end at bin 0, yet bin 1 is counted in band 1.
        if (bin > edge) {
            // Bins above the last band's edge are dropped; going on would index past maxima.
            if (++band >= BANDS) {
                break;
            }
            edge = bandEdge(band, rate);
        }
        const float mag =
            std::sqrt(bins[size_t(bin)].r * bins[size_t(bin)].r + bins[size_t(bin)].i * bins[size_t(bin)].i);
        maxima[band] = std::max(maxima[band], mag);
        if (mag > peak) {
            peak = mag;
            peakBin = bin;
            peakBand = band;
        }
    }
    r.maxVol = 0;
    r.my_magnitude = 0.0f;
    for (int k = 0; k < BANDS; ++k) {
        // A magnitude of 10 gives 120 and one of 100 gives 240; 1 or less ends at 0 after the
        // clamp.
        const double level = maxima[k] > 0.0f ? std::round(std::log10(double(maxima[k])) * 120.0) : 0.0;
        r.fftResult[k] = uint8_t(std::clamp(level, 0.0, 255.0));
        r.maxVol = std::max(r.maxVol, r.fftResult[k]);
        r.my_magnitude = std::max(r.my_magnitude, maxima[k]);
    }
    // The half bin aims at the middle of the bin: bin 10 at 44100 Hz gives about 452 Hz.
    r.FFT_MajorPeak = float((peakBin + 0.5) * rate / SAMPLES);
    r.volumeSmth = loudness(samples);
    r.volumeRaw = int16_t(r.volumeSmth);
    r.binNum = uint8_t(peakBand);
    // Not derived from the samples: the peak flag is a random draw here, as in simulate.
    r.samplePeak = random8() > 250;
    if (r.FFT_MajorPeak < 1.0f) {
        r.my_magnitude = 0.001f;
    }
}

void simulate(AudioRecord& r, uint8_t type) {
    const uint32_t ms = get_millisecond_timer();
    switch (type) {
    case 0: {
        // A two-second cycle with three 200 ms bursts, in the low, middle and high bands in turn,
        // and silence between them.
        const uint32_t phase = ms % 2000;
        int first = -1, last = -1;
        if (phase < 200) {
            first = 0;
            last = 4;
        } else if (phase >= 400 && phase < 600) {
            first = 5;
            last = 10;
        } else if (phase >= 800 && phase < 1000) {
            first = 11;
            last = 15;
        }
        if (first < 0) {
            r.volumeSmth = 0.0f;
            std::fill(std::begin(r.fftResult), std::end(r.fftResult), uint8_t(0));
        } else {
            r.volumeSmth = randomLevel();
            // Bands outside the burst are not written; they keep their values until a call in a
            // silent phase clears them.
            for (int i = first; i <= last; ++i) {
                r.fftResult[i] = randomLevel();
            }
        }
        break;
    }
    case 1:
        for (int i = 0; i < BANDS; ++i) {
            // Higher bands swing more slowly, from 90 beats a minute in band 0 down to 5 in band
            // 15.
            r.fftResult[i] =
                inoise8(uint16_t(beatsin8(uint16_t(90 / (i + 1)), 0, 200) * 15 + (ms >> 10)), uint16_t(ms >> 3));
        }
        r.volumeSmth = r.fftResult[8];
        break;
    case 2:
        for (int i = 0; i < BANDS; ++i) {
            r.fftResult[i] =
                inoise8(uint16_t(beatsin8(uint16_t(120 / (i + 1)), 10, 30) * 10 + (ms >> 14)), uint16_t(ms >> 3));
        }
        r.volumeSmth = r.fftResult[8];
        break;
    default:
        for (int i = 0; i < BANDS; ++i) {
            r.fftResult[i] = beatsin8(uint16_t(120 / (i + 1)), 0, 255);
        }
        r.volumeSmth = r.fftResult[8];
        break;
    }
    r.maxVol = 10;
    r.binNum = 8;
    r.samplePeak = random8() > 250;
    r.volumeRaw = int16_t(r.volumeSmth);
    r.FFT_MajorPeak = r.volumeSmth;
    r.my_magnitude = r.volumeSmth < 1.0f ? 0.001f : 1250.0f;
}

} // namespace

UM_Exchange_Data* measureSound(const float* samples, int rate) {
    AudioRecord& r = measuredRecord();
    measure(r, samples, rate);
    return &r.um;
}

UM_Exchange_Data* simulateSound(uint8_t simulationType) {
    float samples[SAMPLES];
    int rate = 0;
    // The rate has to be above 0 because bandEdge divides by it.
    if (TheAudioSource().GetAudioSamples(samples, SAMPLES, rate) && rate > 0) {
        return measureSound(samples, rate);
    }
    AudioRecord& r = simulatedRecord();
    simulate(r, simulationType);
    return &r.um;
}

CRGB getCRGBForBand(int x, const uint8_t* fft, int pal) {
    // Bands 0, 4 and 10 drive the three channels at half strength; positions 1 and 255 get them in
    // a different order.
    if (pal == 71) {
        if (x == 1) {
            return CRGB(fft[10] / 2, fft[4] / 2, fft[0] / 2);
        }
        if (x == 255) {
            return CRGB(fft[10] / 2, fft[0] / 2, fft[4] / 2);
        }
        return CRGB(fft[0] / 2, fft[4] / 2, fft[10] / 2);
    }
    if (pal == 72) {
        // Positions 0 to 255 map to bands 0 to 8, so 128 reads band 4 and only 255 and above reach
        // band 8.
        const uint8_t b = fft[std::clamp(x, 0, 255) * 8 / 255];
        CRGB out;
        // The level sets both hue and brightness; brightness starts at 30, so a silent band still
        // has a dim colour.
        hsv2rgb_rainbow(CHSV(b, 255, uint8_t(30 + b * 225 / 255)), out);
        return out;
    }
    return CRGB();
}

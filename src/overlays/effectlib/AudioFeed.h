#pragma once

#include <cstdint>

#include "ColourTypes.h"

// The sound the audio-reactive effects and palettes follow: sixteen
// frequency bands of the audio being played, or simulated bands without it.

// The engine's exchange record: u_size entries of data pointers. The slots:
// 0 volumeSmth (float, the level 0 to 255), 1 volumeRaw (int16_t, its
// integer part), 2 fftResult (16 bytes),
// 3 samplePeak (byte), 4 FFT_MajorPeak (float, Hz), 5 my_magnitude (float),
// 6 maxVol (byte), 7 binNum (byte).
struct UM_Exchange_Data {
    uint8_t u_size = 0;
    uint8_t* u_type = nullptr;
    void** u_data = nullptr;
};

// Measures the next 1024 samples the media output plays, or, with nothing
// playing, simulates bands by the simulation type (0 to 3; higher counts as
// 3). The record is process-wide: callers hold the engine lock.
UM_Exchange_Data* simulateSound(uint8_t simulationType);

// The bands of 1024 samples at the sample rate (above 0).
UM_Exchange_Data* measureSound(const float* samples, int rate);

// The colour of band x for the audio palettes 71 and 72; black for others.
CRGB getCRGBForBand(int x, const uint8_t* fftResult, int pal);

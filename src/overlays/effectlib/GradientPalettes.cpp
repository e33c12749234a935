// The palettes the engine carries: seven named ones, 58 gradients and the
// list of palette names. Their colours were chosen here to fit the names.

#include "GradientPalettes.h"

namespace {
// Holds the colour data behind the palette numbers, with no logic of its own. Tables of sixteen
// 0xRRGGBB values build the named palettes, while a gradient is a byte table with four bytes a
// row: a position, then red, green and blue. Positions start at 0, rise from row to row and end at
// 255. gGradientPalettes pairs each byte table with its size and JSON_palette_names gives the
// names in number order, so both lists work by place: an entry inserted or removed in one shifts
// all later numbers against the other.
constexpr uint32_t PARTY[16] = { 0x5500AB, 0x74008C, 0x94006C, 0xB4004B, 0xD4002B, 0xF4000B, 0xEA1500, 0xCA3500,
                                 0xAB5500, 0xAB7400, 0xAB9400, 0xAB6A00, 0xC03F00, 0xEA1500, 0xD4002B, 0x2A00D5 };
// Entries 0, 8 and 15 are the same blue, so a lookup that runs round from the last entry to the
// first meets no jump.
constexpr uint32_t CLOUD[16] = { 0x1030C0, 0x2050E0, 0x6090F0, 0xB0D0FF, 0xFFFFFF, 0xA0C8F8, 0x3060E0, 0x1838B0,
                                 0x1030C0, 0x4070E8, 0x90B8F8, 0xE0F0FF, 0xFFFFFF, 0x80A8F0, 0x2858D0, 0x1030C0 };
// Climbs from black to white at entry 13; the two darker entries after it lead back, so that the
// wrap to black is a small step.
constexpr uint32_t LAVA[16] = { 0x000000, 0x200000, 0x500000, 0x800000, 0xA01000, 0xC02800, 0xE04000, 0xFF6000,
                                0xFF8010, 0xFFA020, 0xFFC040, 0xFFE070, 0xFFF0B0, 0xFFFFFF, 0xC03000, 0x400000 };
// The last entry, 0x000040, is close to the first, 0x000030, which keeps the wrap smooth.
constexpr uint32_t OCEAN[16] = { 0x000030, 0x000060, 0x001090, 0x0030B0, 0x0050C8, 0x0070D8, 0x0090E0, 0x10B0E8,
                                 0x30C8F0, 0x60E0F0, 0x30C0D8, 0x0090C0, 0x0060A0, 0x003080, 0x001060, 0x000040 };
// Has two bright stretches, round entries 6 and 12, with a dark dip at 9 between them.
constexpr uint32_t FOREST[16] = { 0x003000, 0x004810, 0x106020, 0x208000, 0x40A010, 0x60B820, 0x80C830, 0x50A040,
                                  0x307830, 0x185020, 0x405818, 0x687820, 0x90A030, 0x58802C, 0x286018, 0x104008 };
// Sixteen even steps round the rainbow hue circle.
constexpr uint32_t RAINBOW[16] = { 0xFF0000, 0xD52A00, 0xAB5500, 0xAB7F00, 0xABAA00, 0x56D400, 0x00FF00, 0x00D52A,
                                   0x00AB55, 0x0056AA, 0x0000FF, 0x2A00D5, 0x5500AB, 0x7F0081, 0xAA0055, 0xD4002B };
// The even entries repeat those of RAINBOW and the odd ones are black: entry 2 is 0xAB5500 in
// both. The copies are not linked, so a colour changed in one table has to be changed in the other
// as well.
constexpr uint32_t RAINBOW_STRIPE[16] = { 0xFF0000, 0x000000, 0xAB5500, 0x000000, 0xABAA00, 0x000000,
                                          0x00FF00, 0x000000, 0x00AB55, 0x000000, 0x0000FF, 0x000000,
                                          0x5500AB, 0x000000, 0xAA0055, 0x000000 };
} // namespace

// A const object at namespace scope is local to its file unless an earlier declaration makes it
// extern, so a new palette for use elsewhere needs such a declaration in a header.
const CRGBPalette16 PartyColors_p(PARTY);
const CRGBPalette16 CloudColors_p(CLOUD);
const CRGBPalette16 LavaColors_p(LAVA);
const CRGBPalette16 OceanColors_p(OCEAN);
const CRGBPalette16 ForestColors_p(FOREST);
const CRGBPalette16 RainbowColors_p(RAINBOW);
const CRGBPalette16 RainbowStripeColors_p(RAINBOW_STRIPE);

// Four rows at 0, 1, 128 and 255 with all colours zero. Table entries 58 and 59 share it, so a
// change here reaches palettes 71 and 72 alike.
const uint8_t audio_template_gp[16] = { 0, 0, 0, 0, 1, 0, 0, 0, 128, 0, 0, 0, 255, 0, 0, 0 };

// Entry 0 of the table and so palette 13; numbers 0 to 12 have no row there. The seven rows make
// 28 bytes, a size the table takes with sizeof, so adding a row needs no second change.
const uint8_t Sunset_Real_gp[] = {
    0, 120, 10, 0,
    40, 200, 40, 0,
    80, 255, 110, 0,
    120, 180, 30, 40,
    170, 110, 0, 110,
    215, 30, 0, 140,
    255, 0, 0, 150,
};
// The rows at 220 and 255 are equal, which holds the last stretch at one colour.
const uint8_t es_rivendell_15_gp[] = {
    0, 2, 30, 25,
    100, 20, 60, 40,
    160, 80, 110, 70,
    220, 150, 170, 130,
    255, 150, 170, 130,
};
// Brightest at position 160, with darker colours towards both ends.
const uint8_t es_ocean_breeze_036_gp[] = {
    0, 1, 10, 15,
    90, 1, 60, 80,
    160, 140, 200, 210,
    200, 0, 80, 110,
    255, 0, 10, 20,
};
// Palette 16, listed as "Red & Blue". Array names and listed names often differ, so find a
// gradient by its place: entry 3 plus 13.
const uint8_t rgi_15_gp[] = {
    0, 5, 0, 40,
    30, 60, 2, 20,
    65, 160, 5, 10,
    100, 60, 5, 40,
    140, 10, 10, 120,
    180, 90, 20, 60,
    215, 170, 60, 70,
    255, 40, 10, 60,
};
// Two rows, at 0 and 255, are the least that span the range. All between them is one blend: red
// falls from 190 to 45 and is about 117 half way.
const uint8_t retro2_16_gp[] = {
    0, 190, 150, 5,
    255, 45, 10, 0,
};
const uint8_t Analogous_1_gp[] = {
    0, 5, 0, 255,
    60, 40, 0, 255,
    110, 120, 0, 255,
    170, 200, 0, 60,
    255, 255, 0, 0,
};
const uint8_t es_pinksplash_08_gp[] = {
    0, 120, 10, 200,
    120, 220, 60, 190,
    170, 180, 20, 60,
    255, 200, 5, 10,
};
// Palette 20, listed as "Pastel". The name "Sunset 2" belongs to the next array, palette 21.
const uint8_t Sunset_Yellow_gp[] = {
    0, 10, 62, 123,
    40, 60, 110, 110,
    90, 150, 140, 60,
    130, 250, 210, 20,
    165, 200, 150, 20,
    210, 255, 110, 15,
    255, 255, 80, 8,
};
// The rows at 70 and 85 are only 15 positions apart, so dark turns to light within a short
// stretch.
const uint8_t Another_Sunset_gp[] = {
    0, 100, 40, 8,
    30, 70, 20, 2,
    70, 20, 10, 15,
    85, 180, 150, 20,
    110, 250, 200, 90,
    170, 60, 80, 60,
    255, 10, 30, 40,
};
// Palette 22, which the list calls "Beach". The name "Beech" stands at 26 and shows
// es_landscape_33_gp, so go by number and not by spelling when changing either.
const uint8_t Beech_gp[] = {
    0, 250, 250, 230,
    20, 255, 230, 140,
    50, 250, 200, 20,
    60, 150, 180, 100,
    100, 60, 180, 190,
    140, 30, 140, 200,
    190, 10, 80, 150,
    255, 5, 40, 120,
};
// Starts and ends with 5, 2, 5, so it can repeat along a strip without a jump.
const uint8_t es_vintage_01_gp[] = {
    0, 5, 2, 5,
    50, 20, 0, 5,
    80, 80, 5, 10,
    110, 170, 150, 40,
    150, 90, 3, 10,
    200, 20, 0, 6,
    255, 5, 2, 5,
};
const uint8_t departure_gp[] = {
    0, 10, 5, 0,
    40, 50, 30, 5,
    70, 150, 120, 60,
    100, 220, 210, 190,
    120, 255, 255, 255,
    140, 140, 250, 130,
    170, 10, 230, 10,
    210, 0, 110, 0,
    255, 0, 50, 0,
};
// Between 140 and 160 blue goes from 70 to 220, which makes a fairly hard edge in an otherwise
// slow gradient.
const uint8_t es_landscape_64_gp[] = {
    0, 0, 0, 0,
    40, 5, 40, 3,
    100, 80, 130, 30,
    140, 140, 190, 70,
    160, 170, 200, 220,
    200, 100, 150, 200,
    255, 20, 60, 160,
};
// Palette 26, listed as "Beech". The last blend, from 80 to 255, covers more than two thirds of
// the range.
const uint8_t es_landscape_33_gp[] = {
    0, 2, 5, 0,
    20, 20, 10, 1,
    40, 160, 60, 3,
    60, 220, 160, 20,
    80, 70, 130, 40,
    255, 1, 30, 30,
};
const uint8_t rainbowsherbet_gp[] = {
    0, 255, 40, 10,
    50, 255, 70, 40,
    100, 255, 20, 50,
    130, 255, 190, 220,
    170, 60, 255, 40,
    210, 140, 255, 120,
    255, 120, 255, 100,
};
// One flat colour from 200 on. gr64_hult_gp begins with the same colour.
const uint8_t gr65_hult_gp[] = {
    0, 250, 200, 255,
    50, 200, 20, 180,
    100, 150, 0, 150,
    150, 10, 130, 170,
    200, 5, 110, 120,
    255, 5, 110, 120,
};
// Palette 29, after gr65_hult_gp at 28: the table has 65 before 64, to match "Hult" and "Hult 64"
// in the names.
const uint8_t gr64_hult_gp[] = {
    0, 5, 110, 120,
    60, 5, 120, 110,
    100, 60, 110, 5,
    140, 80, 90, 1,
    190, 5, 90, 80,
    255, 0, 50, 40,
};
const uint8_t GMT_drywet_gp[] = {
    0, 50, 30, 5,
    40, 200, 140, 40,
    90, 100, 230, 100,
    130, 40, 200, 200,
    170, 5, 70, 230,
    220, 1, 10, 120,
    255, 1, 5, 40,
};
const uint8_t ib_jul01_gp[] = {
    0, 200, 5, 10,
    90, 5, 200, 30,
    160, 60, 170, 100,
    255, 180, 10, 15,
};
// Palette 32. The 57 belongs to the name and is no palette number; palette 57 is candy_gp.
const uint8_t es_vintage_57_gp[] = {
    0, 3, 10, 2,
    50, 30, 10, 1,
    100, 80, 40, 5,
    150, 150, 120, 40,
    255, 50, 70, 20,
};
const uint8_t ib15_gp[] = {
    0, 120, 140, 160,
    70, 170, 100, 80,
    100, 240, 70, 50,
    140, 190, 50, 60,
    200, 70, 40, 100,
    255, 20, 20, 60,
};
const uint8_t Tertiary_01_gp[] = {
    0, 0, 5, 255,
    60, 20, 60, 120,
    128, 40, 150, 20,
    190, 120, 60, 10,
    255, 255, 10, 5,
};
// Palette 35, listed as "Fire". It shares no data with the sixteen-colour LAVA table, so changing
// one leaves the other alone. The rows move closer together towards the end, from 50 positions
// apart to 20, so the bright colours change faster.
const uint8_t lava_gp[] = {
    0, 0, 0, 0,
    50, 30, 0, 0,
    90, 100, 0, 0,
    120, 170, 10, 0,
    150, 220, 40, 0,
    180, 255, 90, 0,
    210, 255, 160, 10,
    235, 255, 230, 80,
    255, 255, 255, 255,
};
// Palette 36, "Icefire". Blue is full from position 120 on; red and green reach 255 only in the
// last row, so white appears just at the very end.
const uint8_t fierce_ice_gp[] = {
    0, 0, 0, 0,
    60, 0, 10, 90,
    120, 0, 60, 255,
    180, 40, 170, 255,
    220, 140, 230, 255,
    255, 255, 255, 255,
};
const uint8_t Colorfull_gp[] = {
    0, 10, 80, 10,
    30, 40, 110, 30,
    70, 100, 150, 100,
    100, 140, 100, 140,
    120, 110, 70, 100,
    150, 190, 180, 80,
    190, 230, 240, 20,
    230, 90, 200, 220,
    255, 180, 240, 250,
};
const uint8_t Pink_Purple_gp[] = {
    0, 20, 3, 30,
    40, 40, 6, 70,
    80, 80, 40, 120,
    120, 160, 180, 200,
    150, 200, 210, 230,
    190, 90, 50, 120,
    230, 160, 30, 170,
    255, 200, 60, 230,
};
// Equal rows at 230 and 255 keep the end dark instead of blending on.
const uint8_t es_autumn_19_gp[] = {
    0, 30, 5, 2,
    50, 110, 30, 3,
    90, 170, 100, 10,
    120, 100, 10, 2,
    160, 140, 130, 12,
    200, 110, 25, 3,
    230, 20, 3, 1,
    255, 20, 3, 1,
};
// This array and the next two are palettes 40, 41 and 42, listed as "Magenta", "Magred" and
// "Yelmag". The capital K is part of the identifiers, and the table has to spell them the same
// way.
const uint8_t BlacK_Blue_Magenta_White_gp[] = {
    0, 0, 0, 0,
    45, 0, 0, 60,
    90, 0, 0, 255,
    135, 60, 0, 255,
    180, 255, 0, 255,
    220, 255, 70, 255,
    255, 255, 255, 255,
};
const uint8_t BlacK_Magenta_Red_gp[] = {
    0, 0, 0, 0,
    60, 50, 0, 50,
    128, 255, 0, 255,
    190, 255, 0, 60,
    255, 255, 0, 0,
};
// Uses the same seven positions as BlacK_Blue_Magenta_White_gp, so both change colour at the same
// places.
const uint8_t BlacK_Red_Magenta_Yellow_gp[] = {
    0, 0, 0, 0,
    45, 60, 0, 0,
    90, 255, 0, 0,
    135, 255, 0, 60,
    180, 255, 0, 255,
    220, 255, 60, 120,
    255, 255, 255, 0,
};
// Palette 43, "Yelblu"; yelblu_hot_gp is a gradient of its own at 64.
const uint8_t Blue_Cyan_Yellow_gp[] = {
    0, 0, 0, 255,
    60, 0, 60, 255,
    120, 0, 255, 255,
    190, 60, 255, 90,
    255, 255, 255, 0,
};
// Each colour is given twice to fill a flat stretch, 0 to 90 and 160 to 255. Only the 70 positions
// between them blend; with single rows the whole length would.
const uint8_t Orange_Teal_gp[] = {
    0, 0, 150, 100,
    90, 0, 150, 100,
    160, 255, 70, 0,
    255, 255, 70, 0,
};
const uint8_t Tiamat_gp[] = {
    0, 1, 2, 15,
    30, 3, 40, 200,
    60, 15, 160, 230,
    90, 40, 230, 240,
    110, 10, 60, 200,
    130, 120, 20, 230,
    150, 200, 60, 240,
    170, 230, 200, 240,
    200, 160, 240, 250,
    230, 250, 210, 250,
    255, 255, 250, 255,
};
// The base colour 1, 5, 40 stands on both sides of each peak, at 15, 70, 130 and 190. These rows
// keep the peaks narrow: without the one at 60, the peak at 70 would start to blend in from 30.
const uint8_t April_Night_gp[] = {
    0, 1, 5, 40,
    15, 5, 150, 190,
    30, 1, 5, 40,
    60, 1, 5, 40,
    70, 50, 180, 20,
    90, 1, 5, 40,
    120, 1, 5, 40,
    130, 250, 160, 2,
    150, 1, 5, 40,
    180, 1, 5, 40,
    190, 220, 30, 80,
    210, 1, 5, 40,
    255, 1, 5, 40,
};
const uint8_t Orangery_gp[] = {
    0, 255, 100, 0,
    40, 255, 20, 0,
    80, 255, 60, 0,
    110, 240, 30, 5,
    150, 190, 120, 10,
    190, 200, 50, 2,
    220, 240, 40, 5,
    255, 160, 10, 2,
};
// Four flat bands. Each colour stands at the first and last position of its band and the next band
// begins one position later, as at 60 and 61, so the change is an edge and not a blend. To move a
// border, move both rows.
const uint8_t C9_gp[] = {
    0, 180, 5, 0,
    60, 180, 5, 0,
    61, 150, 60, 0,
    120, 150, 60, 0,
    121, 5, 80, 2,
    180, 5, 80, 2,
    181, 10, 10, 90,
    255, 10, 10, 90,
};
const uint8_t Sakura_gp[] = {
    0, 200, 10, 15,
    60, 230, 60, 70,
    120, 220, 40, 50,
    190, 255, 130, 160,
    255, 250, 20, 40,
};
// Begins and ends with 1, 5, 50, so it closes on itself. Aurora2_gp, palette 55, has different
// ends and jumps where it repeats.
const uint8_t Aurora_gp[] = {
    0, 1, 5, 50,
    60, 0, 190, 60,
    100, 0, 255, 20,
    140, 150, 255, 0,
    180, 0, 230, 40,
    255, 1, 5, 50,
};
const uint8_t Atlantica_gp[] = {
    0, 0, 30, 110,
    60, 30, 190, 160,
    110, 20, 140, 200,
    160, 50, 20, 190,
    210, 30, 80, 200,
    255, 20, 160, 50,
};
// Five bands of about 50 positions where C9_gp has four, with the same paired rows at the borders:
// 50 and 51, 100 and 101, 150 and 151, 200 and 201.
const uint8_t C9_2_gp[] = {
    0, 10, 80, 2,
    50, 10, 80, 2,
    51, 2, 10, 170,
    100, 2, 10, 170,
    101, 200, 30, 0,
    150, 200, 30, 0,
    151, 240, 170, 5,
    200, 240, 170, 5,
    201, 170, 50, 2,
    255, 170, 50, 2,
};
// The borders are those of C9_gp; only the colours differ.
const uint8_t C9_new_gp[] = {
    0, 250, 10, 5,
    60, 250, 10, 5,
    61, 255, 100, 5,
    120, 255, 100, 5,
    121, 10, 130, 10,
    180, 10, 130, 10,
    181, 10, 20, 160,
    255, 10, 20, 160,
};
// The longest gradient: 14 rows, 56 bytes. The rows are 20 apart up to 240 and the last step is
// 15, because positions end at 255.
const uint8_t temperature_gp[] = {
    0, 2, 20, 200,
    20, 5, 50, 180,
    40, 10, 110, 200,
    60, 40, 150, 220,
    80, 100, 200, 240,
    100, 150, 220, 230,
    120, 190, 230, 190,
    140, 230, 240, 120,
    160, 250, 230, 60,
    180, 250, 190, 20,
    200, 240, 130, 10,
    220, 230, 60, 5,
    240, 180, 10, 5,
    255, 120, 5, 5,
};
const uint8_t Aurora2_gp[] = {
    0, 20, 240, 10,
    70, 120, 220, 5,
    130, 20, 170, 40,
    190, 250, 20, 160,
    255, 110, 20, 250,
};
const uint8_t retro_clown_gp[] = {
    0, 230, 120, 20,
    120, 130, 30, 110,
    255, 50, 60, 250,
};
// Palette 57. The similar names are separate gradients: pink_candy_gp is 61 and candy2_gp is 70.
const uint8_t candy_gp[] = {
    0, 230, 230, 40,
    20, 190, 90, 5,
    130, 30, 5, 130,
    200, 40, 10, 180,
    255, 5, 1, 60,
};
// A single blend over the whole range, like retro2_16_gp.
const uint8_t toxy_reaf_gp[] = {
    0, 0, 255, 140,
    255, 80, 20, 255,
};
const uint8_t fairy_reaf_gp[] = {
    0, 230, 10, 200,
    150, 40, 220, 220,
    200, 150, 250, 230,
    255, 250, 250, 250,
};
// Black at both ends, so repeats meet in the dark.
const uint8_t semi_blue_gp[] = {
    0, 0, 0, 0,
    20, 30, 10, 60,
    60, 60, 20, 120,
    100, 10, 60, 200,
    140, 20, 10, 120,
    180, 40, 80, 230,
    220, 10, 10, 60,
    255, 0, 0, 0,
};
const uint8_t pink_candy_gp[] = {
    0, 250, 250, 255,
    40, 30, 60, 255,
    100, 240, 20, 140,
    150, 250, 150, 250,
    200, 210, 40, 220,
    255, 250, 250, 255,
};
const uint8_t red_reaf_gp[] = {
    0, 20, 180, 250,
    100, 120, 230, 250,
    150, 250, 10, 10,
    200, 170, 5, 5,
    255, 90, 1, 1,
};
// The colours mirror round the row at 130: 110 matches 160, 70 matches 200, and both ends are
// black. A colour changed on one side needs the same change on the other to keep this. The
// positions are not an exact mirror: the nearest rows are 20 below and 30 above the centre.
const uint8_t aqua_flash_gp[] = {
    0, 0, 0, 0,
    70, 50, 220, 250,
    110, 200, 250, 255,
    130, 255, 255, 40,
    160, 200, 250, 255,
    200, 50, 220, 250,
    255, 0, 0, 0,
};
const uint8_t yelblu_hot_gp[] = {
    0, 10, 5, 30,
    60, 40, 2, 40,
    120, 70, 1, 1,
    160, 150, 30, 0,
    200, 220, 200, 0,
    255, 250, 250, 30,
};
// No channel goes above 50, so this palette stays dim even at full brightness.
const uint8_t lite_light_gp[] = {
    0, 0, 0, 0,
    50, 10, 10, 10,
    100, 40, 30, 40,
    150, 50, 40, 50,
    200, 15, 15, 20,
    255, 0, 0, 0,
};
// The same red at 100 and 160 encloses the lighter centre at 130 and limits it to those 60
// positions.
const uint8_t red_flash_gp[] = {
    0, 0, 0, 0,
    100, 230, 0, 0,
    130, 250, 220, 200,
    160, 230, 0, 0,
    255, 0, 0, 0,
};
const uint8_t blink_red_gp[] = {
    0, 5, 5, 5,
    40, 80, 5, 30,
    100, 220, 0, 50,
    130, 150, 30, 40,
    180, 220, 60, 160,
    255, 110, 50, 200,
};
const uint8_t red_shift_gp[] = {
    0, 90, 10, 100,
    50, 120, 10, 110,
    100, 220, 30, 90,
    150, 240, 170, 10,
    200, 230, 40, 10,
    255, 10, 0, 0,
};
const uint8_t red_tide_gp[] = {
    0, 240, 30, 0,
    30, 250, 120, 20,
    60, 200, 50, 5,
    90, 200, 200, 80,
    120, 250, 170, 50,
    150, 230, 20, 5,
    180, 200, 100, 80,
    210, 100, 20, 10,
    240, 230, 140, 100,
    255, 20, 2, 2,
};
// Entry 57, palette 70, the last one before the two audio entries. A gradient added right behind
// it in the table would push those off 71 and 72.
const uint8_t candy2_gp[] = {
    0, 100, 80, 60,
    30, 0, 40, 80,
    70, 200, 170, 40,
    100, 150, 60, 60,
    130, 10, 10, 20,
    160, 100, 80, 60,
    200, 60, 30, 50,
    230, 250, 160, 10,
    255, 10, 10, 20,
};

// Index − 13 of the palette; 71 and 72 take the audio template.
const GradientDefinition gGradientPalettes[] = {
    { Sunset_Real_gp, sizeof(Sunset_Real_gp) },
    { es_rivendell_15_gp, sizeof(es_rivendell_15_gp) },
    { es_ocean_breeze_036_gp, sizeof(es_ocean_breeze_036_gp) },
    { rgi_15_gp, sizeof(rgi_15_gp) },
    { retro2_16_gp, sizeof(retro2_16_gp) },
    { Analogous_1_gp, sizeof(Analogous_1_gp) },
    { es_pinksplash_08_gp, sizeof(es_pinksplash_08_gp) },
    { Sunset_Yellow_gp, sizeof(Sunset_Yellow_gp) },
    { Another_Sunset_gp, sizeof(Another_Sunset_gp) },
    { Beech_gp, sizeof(Beech_gp) },
    { es_vintage_01_gp, sizeof(es_vintage_01_gp) },
    { departure_gp, sizeof(departure_gp) },
    { es_landscape_64_gp, sizeof(es_landscape_64_gp) },
    { es_landscape_33_gp, sizeof(es_landscape_33_gp) },
    { rainbowsherbet_gp, sizeof(rainbowsherbet_gp) },
    { gr65_hult_gp, sizeof(gr65_hult_gp) },
    { gr64_hult_gp, sizeof(gr64_hult_gp) },
    { GMT_drywet_gp, sizeof(GMT_drywet_gp) },
    { ib_jul01_gp, sizeof(ib_jul01_gp) },
    { es_vintage_57_gp, sizeof(es_vintage_57_gp) },
    { ib15_gp, sizeof(ib15_gp) },
    { Tertiary_01_gp, sizeof(Tertiary_01_gp) },
    { lava_gp, sizeof(lava_gp) },
    { fierce_ice_gp, sizeof(fierce_ice_gp) },
    { Colorfull_gp, sizeof(Colorfull_gp) },
    { Pink_Purple_gp, sizeof(Pink_Purple_gp) },
    { es_autumn_19_gp, sizeof(es_autumn_19_gp) },
    { BlacK_Blue_Magenta_White_gp, sizeof(BlacK_Blue_Magenta_White_gp) },
    { BlacK_Magenta_Red_gp, sizeof(BlacK_Magenta_Red_gp) },
    { BlacK_Red_Magenta_Yellow_gp, sizeof(BlacK_Red_Magenta_Yellow_gp) },
    { Blue_Cyan_Yellow_gp, sizeof(Blue_Cyan_Yellow_gp) },
    { Orange_Teal_gp, sizeof(Orange_Teal_gp) },
    { Tiamat_gp, sizeof(Tiamat_gp) },
    { April_Night_gp, sizeof(April_Night_gp) },
    { Orangery_gp, sizeof(Orangery_gp) },
    { C9_gp, sizeof(C9_gp) },
    { Sakura_gp, sizeof(Sakura_gp) },
    { Aurora_gp, sizeof(Aurora_gp) },
    { Atlantica_gp, sizeof(Atlantica_gp) },
    { C9_2_gp, sizeof(C9_2_gp) },
    { C9_new_gp, sizeof(C9_new_gp) },
    { temperature_gp, sizeof(temperature_gp) },
    { Aurora2_gp, sizeof(Aurora2_gp) },
    { retro_clown_gp, sizeof(retro_clown_gp) },
    { candy_gp, sizeof(candy_gp) },
    { toxy_reaf_gp, sizeof(toxy_reaf_gp) },
    { fairy_reaf_gp, sizeof(fairy_reaf_gp) },
    { semi_blue_gp, sizeof(semi_blue_gp) },
    { pink_candy_gp, sizeof(pink_candy_gp) },
    { red_reaf_gp, sizeof(red_reaf_gp) },
    { aqua_flash_gp, sizeof(aqua_flash_gp) },
    { yelblu_hot_gp, sizeof(yelblu_hot_gp) },
    { lite_light_gp, sizeof(lite_light_gp) },
    { red_flash_gp, sizeof(red_flash_gp) },
    { blink_red_gp, sizeof(blink_red_gp) },
    { red_shift_gp, sizeof(red_shift_gp) },
    { red_tide_gp, sizeof(red_tide_gp) },
    { candy2_gp, sizeof(candy2_gp) },
    { audio_template_gp, sizeof(audio_template_gp) },
    { audio_template_gp, sizeof(audio_template_gp) },
};

// A name's place is its palette number, from 0 to 73. "Sunset" is 13 and matches table entry 0;
// the last name, 73, has no entry, as the table ends with 59 for palette 72. The adjacent literals
// join into one JSON array, so each row but the last must end with a comma inside its quotes. The
// names contain a character outside ASCII, so the file's encoding matters.
const char JSON_palette_names[] =
    "[\n"
    "\"Default\",\"* Random Smooth ☾\",\"* Color 1\",\"* Colors 1&2\",\"* Color Gradient\",\"* Colors Only\",\"Party\",\"Cloud\",\"Lava\",\"Ocean\",\n"
    "\"Forest\",\"Rainbow\",\"Rainbow Bands\",\"Sunset\",\"Rivendell\",\"Ocean Breeze\",\"Red & Blue\",\"Retro\",\"Analogous\",\"Pink Splash\",\n"
    "\"Pastel\",\"Sunset 2\",\"Beach\",\"Vintage\",\"Departure\",\"Landscape\",\"Beech\",\"Sherbet\",\"Hult\",\"Hult 64\",\n"
    "\"Drywet\",\"July\",\"Vintage 57\",\"Ib 15\",\"Tertiary\",\"Fire\",\"Icefire\",\"Colourful\",\"Pink Purple\",\"Autumn\",\n"
    "\"Magenta\",\"Magred\",\"Yelmag\",\"Yelblu\",\"Orange & Teal\",\"Tiamat\",\"April Night\",\"Orangery\",\"C9\",\"Sakura\",\n"
    "\"Aurora\",\"Atlantica\",\"C9 2\",\"C9 New\",\"Temperature\",\"Aurora 2\",\"Retro Clown\",\"Candy\",\"Toxy Reaf\",\"Fairy Reaf\",\n"
    "\"Semi Blue\",\"Pink Candy\",\"Red Reaf\",\"Aqua Flash\",\"Yelblu Hot\",\"Lite Light\",\"Red Flash\",\"Blink Red\",\"Red Shift\",\"Red Tide\",\n"
    "\"Candy2\",\"Audio Responsive Ratio ☾\",\"Audio Responsive Hue ☾\",\"* Random Cycle\"\n"
    "]";

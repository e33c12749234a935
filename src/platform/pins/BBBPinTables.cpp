// The header-pin tables of the two board layouts, transcribed row by row:
// name and kernel GPIO number, then the PRU output bit, PWM output, I2C bus
// and UART line the pin can take.
#include "BBBUtils.h"

namespace {

BBBPinCapabilities pin(const char* name, uint32_t gpio) {
    return BBBPinCapabilities(name, gpio);
}

// Header positions without a row, such as P1-01, are unknown to getPinByName, which then returns
// the null pin. A PWM output can stand in two rows: P1-08 and P1-36 both take output 0 of module
// 0, so they share duty-file index 0, and a duty set through one reaches the same output as
// through the other. The UART text is matched whole, so "ttyS2-rx" finds P1-08 while "ttyS2" finds
// nothing.
std::vector<BBBPinCapabilities> pocketBeaglePins() {
    return {
        pin("P1-02", 87).setPRU(1, 9),
        pin("P1-04", 89).setPRU(1, 11),
        pin("P1-06", 5),
        pin("P1-08", 2).setPwm(0, 0).setUART("ttyS2-rx"),
        pin("P1-10", 3).setPwm(0, 1).setUART("ttyS2-tx"),
        pin("P1-12", 4),
        pin("P1-20", 20),
        pin("P1-26", 12).setI2C(2),
        pin("P1-28", 13).setI2C(2),
        pin("P1-29", 117).setPRU(0, 7),
        pin("P1-30", 43).setPRU(1, 15).setUART("ttyS0-tx"),
        pin("P1-31", 114).setPRU(0, 4),
        pin("P1-32", 42).setPRU(1, 14).setUART("ttyS0-rx"),
        pin("P1-33", 111).setPRU(0, 1).setPwm(0, 1),
        pin("P1-34", 26),
        pin("P1-35", 88).setPRU(1, 10),
        pin("P1-36", 110).setPRU(0, 0).setPwm(0, 0),
        pin("P2-01", 50).setPwm(1, 0),
        pin("P2-02", 59),
        pin("P2-03", 23).setPwm(2, 1),
        pin("P2-04", 58),
        pin("P2-05", 30).setUART("ttyS4-rx"),
        pin("P2-06", 57),
        pin("P2-07", 31).setUART("ttyS4-tx"),
        pin("P2-08", 60),
        pin("P2-09", 15).setI2C(1).setUART("ttyS1-tx"),
        pin("P2-10", 52),
        pin("P2-11", 14).setI2C(1).setUART("ttyS1-rx"),
        pin("P2-17", 65),
        pin("P2-18", 47),
        pin("P2-19", 27),
        pin("P2-20", 64),
        pin("P2-22", 46),
        pin("P2-24", 44).setPRU(0, 14),
        pin("P2-25", 41),
        pin("P2-27", 40),
        pin("P2-28", 116).setPRU(0, 6),
        pin("P2-29", 7),
        pin("P2-30", 113).setPRU(0, 3),
        pin("P2-31", 19),
        pin("P2-32", 112).setPRU(0, 2),
        pin("P2-33", 45).setPRU(0, 15),
        pin("P2-34", 115).setPRU(0, 5),
        pin("P2-35", 86).setPRU(1, 8),
    };
}

// P9-91 and P9-92 are the second balls wired to P9-41 and P9-42.
std::vector<BBBPinCapabilities> blackPins() {
    // Here all six PWM outputs appear twice, for example module 2 output 1 on P8-13 and P8-46,
    // which therefore share duty-file index 5. No GPIO number is repeated, so the first match in
    // getPinByGPIO is the sole one; keep that when adding rows. P9-41 (GPIO 20) and P9-91 (GPIO
    // 116) are separate rows because configPin builds the multiplexer entry from the name, giving
    // P9_41 and P9_91.
    return {
        pin("P8-03", 38),
        pin("P8-04", 39),
        pin("P8-05", 34),
        pin("P8-06", 35),
        pin("P8-07", 66),
        pin("P8-08", 67),
        pin("P8-09", 69),
        pin("P8-10", 68),
        pin("P8-11", 45).setPRU(0, 15),
        pin("P8-12", 44).setPRU(0, 14),
        pin("P8-13", 23).setPwm(2, 1),
        pin("P8-14", 26),
        pin("P8-15", 47),
        pin("P8-16", 46),
        pin("P8-17", 27),
        pin("P8-18", 65),
        pin("P8-19", 22).setPwm(2, 0),
        pin("P8-20", 63).setPRU(1, 13),
        pin("P8-21", 62).setPRU(1, 12),
        pin("P8-22", 37),
        pin("P8-23", 36),
        pin("P8-24", 33),
        pin("P8-25", 32),
        pin("P8-26", 61),
        pin("P8-27", 86).setPRU(1, 8),
        pin("P8-28", 88).setPRU(1, 10),
        pin("P8-29", 87).setPRU(1, 9),
        pin("P8-30", 89).setPRU(1, 11),
        pin("P8-31", 10),
        pin("P8-32", 11),
        pin("P8-33", 9),
        pin("P8-34", 81).setPwm(1, 1),
        pin("P8-35", 8),
        pin("P8-36", 80).setPwm(1, 0),
        pin("P8-37", 78).setUART("ttyS5-tx"),
        pin("P8-38", 79).setUART("ttyS5-rx"),
        pin("P8-39", 76).setPRU(1, 6),
        pin("P8-40", 77).setPRU(1, 7),
        pin("P8-41", 74).setPRU(1, 4),
        pin("P8-42", 75).setPRU(1, 5),
        pin("P8-43", 72).setPRU(1, 2),
        pin("P8-44", 73).setPRU(1, 3),
        pin("P8-45", 70).setPRU(1, 0).setPwm(2, 0),
        pin("P8-46", 71).setPRU(1, 1).setPwm(2, 1),
        pin("P9-11", 30).setUART("ttyS4-rx"),
        pin("P9-12", 60),
        pin("P9-13", 31).setUART("ttyS4-tx"),
        pin("P9-14", 50).setPwm(1, 0),
        pin("P9-15", 48),
        pin("P9-16", 51).setPwm(1, 1),
        pin("P9-17", 5).setI2C(1),
        pin("P9-18", 4).setI2C(1),
        pin("P9-19", 13).setI2C(2),
        pin("P9-20", 12).setI2C(2),
        pin("P9-21", 3).setPwm(0, 1).setUART("ttyS2-tx"),
        pin("P9-22", 2).setPwm(0, 0).setUART("ttyS2-rx"),
        pin("P9-23", 49),
        pin("P9-24", 15).setUART("ttyS1-tx"),
        pin("P9-25", 117).setPRU(0, 7),
        pin("P9-26", 14).setUART("ttyS1-rx"),
        pin("P9-27", 115).setPRU(0, 5),
        pin("P9-28", 113).setPRU(0, 3),
        pin("P9-29", 111).setPRU(0, 1).setPwm(0, 1),
        pin("P9-30", 112).setPRU(0, 2),
        pin("P9-31", 110).setPRU(0, 0).setPwm(0, 0),
        pin("P9-41", 20),
        pin("P9-91", 116).setPRU(0, 6),
        pin("P9-42", 7).setUART("ttyS3-tx"),
        pin("P9-92", 114).setPRU(0, 4),
    };
}

} // namespace

const std::vector<BBBPinCapabilities>& BBBPinTable(int boardType) {
    // Both tables are built on the first call, whichever board is asked for, and the language runs
    // that initialisation once even when several threads arrive together. Lookups hand out
    // references to the elements, so the vectors must stay unchanged: a pin found before
    // RereadBeagleBoneType remains valid even if the next lookup uses the other table.
    static const std::vector<BBBPinCapabilities> PB_PINS = pocketBeaglePins();
    static const std::vector<BBBPinCapabilities> BBB_PINS = blackPins();
    return boardType == PocketBeagle ? PB_PINS : BBB_PINS;
}

// The character format SerialOpen lays over raw mode. A pty ignores size
// and parity, so the attributes themselves are checked here.
#include <termios.h>

#include <gtest/gtest.h>

#include "serialutil.h"

namespace {

// Raw mode forces eight bits without parity: applied after the format, it
// would turn 7E2 into 8N2.
TEST(SerialModeTest, CharacterFormatIsLaidOverRawMode) {
    struct Case {
        const char* mode;
        tcflag_t size;
        tcflag_t parity;
        bool twoStops;
    };
    const Case cases[] = {
        { "7E2", CS7, PARENB, true },  { "8N1", CS8, 0, false }, { "5O1", CS5, PARENB | PARODD, false },
        { "6E1", CS6, PARENB, false }, { "8N2", CS8, 0, true },  { "9X3", CS8, 0, false },
    };
    for (const auto& c : cases) {
        struct termios tty {};
        tty.c_lflag = ICANON | ECHO | ISIG;
        tty.c_oflag = OPOST | ONLCR;
        tty.c_cflag = CS8 | PARENB | PARODD | CSTOPB;
        tty.c_cc[VMIN] = 1;
        SerialMakeRaw(tty, c.mode);
        EXPECT_EQ(tty.c_cflag & CSIZE, c.size) << c.mode;
        // Parity "X" leaves what raw mode left: none.
        EXPECT_EQ(tty.c_cflag & PARENB, c.parity & PARENB) << c.mode;
        if (c.parity & PARENB) {
            EXPECT_EQ(tty.c_cflag & PARODD, c.parity & PARODD) << c.mode;
        }
        EXPECT_EQ((tty.c_cflag & CSTOPB) != 0, c.twoStops) << c.mode;
        EXPECT_EQ(tty.c_lflag & (ICANON | ECHO | ISIG), 0u) << c.mode;
        EXPECT_EQ(tty.c_oflag & OPOST, 0u) << c.mode;
        EXPECT_EQ(tty.c_cc[VMIN], 0) << c.mode;
        EXPECT_EQ(tty.c_cc[VTIME], 0) << c.mode;
    }
}

} // namespace

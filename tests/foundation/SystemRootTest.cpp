#include "SystemRoot.h"

#include <gtest/gtest.h>

namespace {

// Hardware code reads the machine's fixed files through SystemPath; a test
// moves them below a directory of its own, and "" puts the real machine back.
TEST(SystemRootTest, PathsGoBelowTheRootAndAnEmptyRootIsTheMachine) {
    SetSystemRoot("/tmp/board");
    EXPECT_EQ(SystemPath("/sys/class/gpio"), "/tmp/board/sys/class/gpio");
    SetSystemRoot("");
    EXPECT_EQ(SystemPath("/sys/class/gpio"), "/sys/class/gpio");
}

} // namespace

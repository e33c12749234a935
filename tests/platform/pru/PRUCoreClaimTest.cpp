// The claims that keep two outputs from loading programs onto one PRU core.
#include "PRUCoreClaim.h"

#include <gtest/gtest.h>

namespace {

TEST(PruCoreClaim, ASecondClaimOnACoreIsRefusedAndNamesTheHolderUntilTheFirstIsReleased) {
    PRUCoreClaim serial = PRUCoreClaim::Claim(0, "BBBSerial");
    ASSERT_TRUE(serial);
    EXPECT_EQ(PRUCoreClaim::Holder(0), "BBBSerial");

    std::string holder;
    PRUCoreClaim strings = PRUCoreClaim::Claim(0, "BBB48String", &holder);
    EXPECT_FALSE(strings);
    EXPECT_EQ(holder, "BBBSerial");

    // The other core is a claim of its own.
    PRUCoreClaim other = PRUCoreClaim::Claim(1, "BBB48String");
    EXPECT_TRUE(other);

    serial.release();
    EXPECT_EQ(PRUCoreClaim::Holder(0), "");
    strings = PRUCoreClaim::Claim(0, "BBB48String", &holder);
    EXPECT_TRUE(strings);
    EXPECT_EQ(PRUCoreClaim::Holder(0), "BBB48String");
}

TEST(PruCoreClaim, AMovedClaimIsReleasedOnceByItsNewOwnerAndCoresOutOfRangeAreNeverClaimed) {
    {
        PRUCoreClaim first = PRUCoreClaim::Claim(1, "BBShiftString");
        PRUCoreClaim moved = std::move(first);
        EXPECT_FALSE(first);
        EXPECT_TRUE(moved);
        first.release(); // an empty claim frees nothing
        EXPECT_EQ(PRUCoreClaim::Holder(1), "BBShiftString");
    }
    EXPECT_EQ(PRUCoreClaim::Holder(1), "");

    for (int core : { -1, 2 }) {
        std::string holder = "unchanged";
        EXPECT_FALSE(PRUCoreClaim::Claim(core, "BBBSerial", &holder)) << core;
        EXPECT_EQ(holder, "") << core;
    }
}

} // namespace

/*
 * Checks the form of the version strings rather than fixed values, and compares the printed banner
 * with what the getters return.
 */
#include "version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(Version, NumbersAreDecimalAndTripletStartsWithThem) {
    const std::string major = getZUVMajorVersion();
    const std::string minor = getZUVMinorVersion();
    ASSERT_FALSE(major.empty());
    ASSERT_FALSE(minor.empty());
    EXPECT_EQ(major.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(minor.find_first_not_of("0123456789"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // major 9 and minor 2 need a triplet beginning "9.2.".
    EXPECT_EQ(std::string(getZUVVersionTriplet()).rfind(major + "." + minor + ".", 0), 0u);
    EXPECT_NE(std::string(getZUVBranch()), "");
    EXPECT_NE(std::string(getZUVVersion()), "");
}

TEST(Version, BannerGoesToStandardOutput) {
    testing::internal::CaptureStdout();
    printVersionInfo();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string("ZUV ") + getZUVVersion() + "\n"), std::string::npos);
    EXPECT_NE(out.find(std::string("Branch: ") + getZUVBranch() + "\n"), std::string::npos);
}

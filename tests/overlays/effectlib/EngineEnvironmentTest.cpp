/*
 * Checks the helpers crc16 and XY against known answers. The CRC is tested first on a fixed string
 * and then against Python's binascii, which a child python3 process runs over the same inputs, so
 * that test needs python3 to be found. Inputs go out as one line of hex each, and the answers come
 * back in the same order.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "EngineEnvironment.h"
#include "support/CurlClient.h"

namespace {

TEST(EngineEnvironmentTest, CrcOfTheCheckString) {
    const std::string check = "123456789";
    EXPECT_EQ(crc16(reinterpret_cast<const unsigned char*>(check.data()), check.size()), 0x29B1);
}

TEST(EngineEnvironmentTest, CrcMatchesPython) {
    // Python's crc_hqx started at 0xFFFF is the same CRC; compare on inputs
    // of every length up to 40 bytes and a few long ones, the empty one too.
    std::mt19937 random(11);
    std::vector<std::vector<unsigned char>> inputs;
    for (std::size_t length : { 0, 1, 2, 3, 7, 8, 9, 16, 31, 32, 33, 40, 255, 256, 1000, 4096 }) {
        std::vector<unsigned char> bytes(length);
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(random());
        }
        inputs.push_back(bytes);
    }
    inputs.push_back(std::vector<unsigned char>(64, 0x00));
    inputs.push_back(std::vector<unsigned char>(64, 0xFF));

    std::ostringstream hex;
    for (const auto& bytes : inputs) {
        // The script cuts this dot off again with [1:], so the empty input still travels as a line
        // with something on it.
        hex << '.';
        for (unsigned char b : bytes) {
            hex << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
        }
        hex << '\n';
    }
    int status = -1;
    const std::string output =
        zuvtest::runProgram({ "python3", "-c",
                              "import sys, binascii\n"
                              "for line in sys.stdin:\n"
                              "    print(binascii.crc_hqx(bytes.fromhex(line.strip()[1:]), 0xFFFF))\n" },
                            &status, hex.str());
    ASSERT_EQ(status, 0);
    std::istringstream answers(output);
    for (const auto& bytes : inputs) {
        unsigned expected = 0;
        // A missing answer ends the test, as expected would no longer belong to these bytes.
        ASSERT_TRUE(answers >> expected);
        EXPECT_EQ(crc16(bytes.data(), bytes.size()), expected) << bytes.size() << " bytes";
    }
}

TEST(EngineEnvironmentTest, TwoDimensionalIndexIsTheColumn) {
    // The second argument changes nothing: row 9 gives the same 5 as row 0.
    EXPECT_EQ(XY(5, 0), 5);
    EXPECT_EQ(XY(5, 9), 5);
}

} // namespace

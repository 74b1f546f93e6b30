/*
 * Checks that orvane::uid_text turns a byte vector into two-digit upper-case hex pairs joined by
 * colons, running one parameterized test over inputs of zero to ten bytes.
 */
#include "nfc_reader/uid.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct UidCase {
    std::vector<std::uint8_t> bytes;
    const char* text;
    friend std::ostream& operator<<(std::ostream& os, const UidCase& c) { return os << c.bytes.size() << " bytes"; }
};

class UidText : public ::testing::TestWithParam<UidCase> {};

TEST_P(UidText, FormatsUpperCaseHexPairs) {
    EXPECT_EQ(orvane::uid_text(GetParam().bytes), GetParam().text);
}

// A single byte gets no colon, a zero byte keeps both digits (0x00 gives 00), and an empty vector
// gives empty text.
INSTANTIATE_TEST_SUITE_P(
    ByLength, UidText,
    ::testing::Values(UidCase{{0x0A}, "0A"},
                      UidCase{{0x04, 0xA1, 0xB2, 0xC3}, "04:A1:B2:C3"},
                      UidCase{{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, "04:11:22:33:44:55:66"},
                      UidCase{{0x00, 0x01, 0xFF, 0xfe, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60},
                              "00:01:FF:FE:10:20:30:40:50:60"},
                      UidCase{{}, ""}));

} // namespace

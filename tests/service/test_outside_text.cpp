// Text from the service in log lines: nothing that rings, moves a terminal's
// cursor, reorders the line, hides itself or is not UTF-8; cut to 200 characters.
#include "nfc_reader/common/utf8.h"
#include "setup/attendance/attendance_client.h"
#include "setup/delivery/send_scan.h"
#include "setup/delivery/delivery.h"
#include "setup/log/logging.h"
#include "setup/attendance/outside_text.h"
#include "setup/settings/settings.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <unistd.h>

namespace orvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(OutsideText, LogSafeText) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"https://moved.example/api", "https://moved.example/api"},
        {"a\x1b[31mred\x1b[0m\x07", "a[31mred[0m"},                                   // ESC and BEL gone
        {"evil\u202Egpj.exe\u2066x\u2069", "evilgpj.exex"},                            // bidi overrides and isolates
        {"a\u200Bb\u200Fc\u061Cd\uFEFFe\u2028f\u2029g", "abcdefg"},                     // zero-width, marks, separators
        {"line\r\nforged [WARNING] x", "lineforged [WARNING] x"},
        {"\xff\xc0\xafok\xed\xa0\x80", "\uFFFD\uFFFD\uFFFDok\uFFFD\uFFFD\uFFFD"},     // invalid, overlong, surrogate
        {"Čakovec – ulaz", "Čakovec – ulaz"},
        {std::string(200, 'x'), std::string(200, 'x')},
        {std::string(201, 'x'), std::string(199, 'x') + "…"},
        {std::string(300, 'x') + "\x07", std::string(199, 'x') + "…"},
    };
    for (const Case& c : cases) EXPECT_EQ(log_safe(c.in), c.out) << c.in;
}

std::string utf8(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

// Characters that draw nothing or change how a text is read, each of a
// different kind; a name or device ID with one of them looked like another.
constexpr std::array kInvisible{
    char32_t{0x00AD},  char32_t{0x034F},  char32_t{0x115F},  char32_t{0x1160},  char32_t{0x17B4},
    char32_t{0x180B},  char32_t{0x180E},  char32_t{0x200D},  char32_t{0x2060},  char32_t{0x2061},
    char32_t{0x2062},  char32_t{0x2063},  char32_t{0x2064},  char32_t{0x2065},  char32_t{0x206A},
    char32_t{0x206F},  char32_t{0x3164},  char32_t{0xE000},  char32_t{0xFDD0},  char32_t{0xFE00},
    char32_t{0xFE0F},  char32_t{0xFFA0},  char32_t{0xFFF9},  char32_t{0xFFFA},  char32_t{0xFFFB},
    char32_t{0xFFFF},  char32_t{0x1BCA0}, char32_t{0x1D173}, char32_t{0x1D17A}, char32_t{0xE0001},
    char32_t{0xE0020}, char32_t{0xE007F}, char32_t{0xE0100}, char32_t{0xE01EF}, char32_t{0xF0000},
    char32_t{0x10FFFD},
};

TEST(OutsideText, InvisibleCharactersAreDroppedAndRefusedInDeviceIds) {
    for (const char32_t c : kInvisible) {
        const std::string hidden = "Ana" + utf8(c) + " Horvat";
        EXPECT_EQ(log_safe(hidden), "Ana Horvat") << std::hex << static_cast<unsigned>(c);
        EXPECT_FALSE(acceptable_device_id("dev" + utf8(c) + "-1")) << std::hex << static_cast<unsigned>(c);
    }
}

// Visible text stays as it is. An emoji sequence joined by U+200D (itself a
// format character) falls apart into its emoji, which still read the same.
TEST(OutsideText, VisibleTextIsKept) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"Đurđa Šimić-Žužić, Čakovec", "Đurđa Šimić-Žužić, Čakovec"},
        {"Prijava ✅ 👍🏽 🇭🇷 😀", "Prijava ✅ 👍🏽 🇭🇷 😀"},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F468\U0001F469\U0001F467"},
        {"\u2764\uFE0F", "\u2764"},
        {"e\u0301 \u05E9\u05DC\u05D5\u05DD \u0627\u0644\u0633\u0644\u0627\u0645", "e\u0301 \u05E9\u05DC\u05D5\u05DD \u0627\u0644\u0633\u0644\u0627\u0645"},
        {"new 🫨", "new 🫨"},  // unassigned in the table's Unicode, assigned later
    };
    for (const Case& c : cases) EXPECT_EQ(log_safe(c.in), c.out) << c.in;
    EXPECT_TRUE(acceptable_device_id("Kasa 👍🏽 Đakovo"));
}

// The committed table is what its generator gives under this Unicode version.
TEST(OutsideText, TableMatchesItsGenerator) {
    const std::string command = "python3 " ORVANE_SOURCE_DIR "/nfc_reader/common/visible_text_tables.py --oracle " +
                                std::string(visible_text_tables_version());
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string expected;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) expected.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0);
    if (expected == "skip\n") GTEST_SKIP() << "python3 has another Unicode version";
    ASSERT_EQ(expected.size(), 0x110001u);
    std::size_t wrong = 0;
    for (char32_t c = 0; c < 0x110000; ++c)
        if (is_invisible_character(c) != (expected[c] == '1') && wrong++ < 10)
            ADD_FAILURE() << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(wrong, 0u);
}

TEST(OutsideText, AcceptableDeviceIds) {
    using Ids = std::vector<std::string>;
    for (const std::string& id : Ids{"dev-1", "Kasa Čakovec 1", "x", std::string(128, 'a'), std::string(64, 'a') + "\u0161"})
        EXPECT_TRUE(acceptable_device_id(id)) << id;
    for (const std::string& id : Ids{"", " dev", "dev ", "dev\t", "\u3000dev", "de\x07v", "de\u202Ev", "de\u200Bv",
                                 "de\u2028v", "de\xffv", std::string(129, 'a'), std::string(70000, 'a')})
        EXPECT_FALSE(acceptable_device_id(id)) << id;
}

// The reproduction: a redirect whose Location carries ESC sequences, BEL, a
// bidi override and bytes that are not UTF-8 reaches orvane.log tamed.
TEST(OutsideText, RedirectLocationIsTamedInTheLog) {
    test::TempAppData appdata;
    test::SubstituteService service;
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
    const std::string location = "http://portal.example/\x1b]0;owned\x07\x1b[2J\u202Egpj.\xff" + std::string(400, 'p');
    service.set_default(test::Answer::redirect(302, location));
    const int saved = ::dup(2);
    std::FILE* err = std::tmpfile();
    ::dup2(::fileno(err), 2);
    configure_logging();
    Delivery delivery;
    EXPECT_FALSE(send_scan(delivery, "04:A1:B2:C3"));
    flush_logs();
    ::dup2(saved, 2);
    ::close(saved);
    std::ifstream in(appdata.folder() / "orvane.log", std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(log, HasSubstr("HTTP 302 to http://portal.example/]0;owned[2Jgpj."));
    for (const char* raw : {"\x1b", "\x07", "\u202E", "\xff"}) EXPECT_THAT(log, Not(HasSubstr(raw)));
    EXPECT_THAT(log, HasSubstr("pp… (redirects are not followed)"));
    std::fclose(err);
}

} // namespace
} // namespace orvane

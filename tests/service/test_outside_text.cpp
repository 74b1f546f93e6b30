// Text from the service in log lines: nothing that rings, moves a terminal's
// cursor, reorders the line or is not UTF-8; cut to 200 characters.
#include "setup/service/attendance_client.h"
#include "setup/service/logging.h"
#include "setup/service/outside_text.h"
#include "setup/service/settings.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    EXPECT_FALSE(send_scan("04:A1:B2:C3"));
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

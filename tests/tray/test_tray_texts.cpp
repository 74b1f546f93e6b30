#include "setup/tray_texts.h"

#include <gtest/gtest.h>

namespace {

using orvane::Settings;
using Json = nlohmann::ordered_json;

TEST(ReaderIcon, OnePerKind) {
    EXPECT_EQ(orvane::reader_icon("pcsc"), "🖥️");
    EXPECT_EQ(orvane::reader_icon("usb"), "🔌");
    EXPECT_EQ(orvane::reader_icon("bluetooth"), "📡");
    EXPECT_EQ(orvane::reader_icon("mock"), "🧪");
    EXPECT_EQ(orvane::reader_icon("none"), "❓");
}

struct NoticeCase {
    const char* uid;
    std::optional<Json> result;
    const char* text;
};

class ScanNotice : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(ScanNotice, CutsTheUidAndNamesTheEmployee) {
    EXPECT_EQ(orvane::scan_notice_text(GetParam().uid, GetParam().result), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Results, ScanNotice,
    ::testing::Values(
        NoticeCase{"04:A1:B2:C3", Json{{"employee", "Ana"}}, "UID: 04:A1:B2:C3... — Ana"},
        NoticeCase{"04:A1:B2:C3", Json{{"action", "check_in"}}, "UID: 04:A1:B2:C3... — radnik"},
        NoticeCase{"04:A1:B2:C3", Json::object(), "UID: 04:A1:B2:C3..."},
        NoticeCase{"04:A1:B2:C3", std::nullopt, "UID: 04:A1:B2:C3..."},
        NoticeCase{"04:A1:B2:C3:D4:E5:F6", std::nullopt, "UID: 04:A1:B2:C3:D4:E..."},
        NoticeCase{"04:A1:B2:C3", Json{{"employee", nullptr}}, "UID: 04:A1:B2:C3... — radnik"}));

TEST(TestScanText, AddsTheServersActionWhenThereIsAResult) {
    const std::string uid = "04:A1:B2:C3:D4:E5:F6";
    EXPECT_EQ(orvane::test_scan_text(uid, std::nullopt), "UID: " + uid);
    EXPECT_EQ(orvane::test_scan_text(uid, Json::object()), "UID: " + uid);
    EXPECT_EQ(orvane::test_scan_text(uid, Json{{"action", "check_out"}}),
              "UID: " + uid + "\nOdgovor servera: check_out");
    EXPECT_EQ(orvane::test_scan_text(uid, Json{{"employee", "Ana"}}),
              "UID: " + uid + "\nOdgovor servera: unknown");
}

TEST(StatusLines, FallBackWhenNotSet) {
    EXPECT_EQ(orvane::join_lines(orvane::status_lines("Simulirani čitač", "mock",
                                                      Settings{{"api_url", ""}, {"device_id", ""}})),
              "Čitač: Simulirani čitač\nTip: mock\nAPI: nije podešeno\nDevice ID: nije registriran");
    EXPECT_EQ(orvane::status_lines("R", "pcsc", Settings::object())[3], "Device ID: nije registriran");
    EXPECT_EQ(orvane::status_lines("R", "pcsc", Settings{{"api_url", "http://h/api"}, {"device_id", "d-1"}}),
              (std::vector<std::string>{"Čitač: R", "Tip: pcsc", "API: http://h/api", "Device ID: d-1"}));
}

TEST(StatusLines, FifthLineOnlyWhileScansWait) {
    const Settings config{{"api_url", "http://h/api"}, {"device_id", "d-1"}};
    EXPECT_EQ(orvane::status_lines("R", "pcsc", config, 0).size(), 4u);
    EXPECT_EQ(orvane::status_lines("R", "pcsc", config, 17).back(), "Neposlani skenovi: 17");
}

} // namespace

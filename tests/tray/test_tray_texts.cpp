#include "setup/tray/texts/tray_texts.h"

#include "setup/http/negotiated_protocol.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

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
    // No value means there was no result at all; an empty object is a different input that must
    // give the same text, without a name.
    std::optional<Json> result;
    const char* text;
};

class ScanNotice : public ::testing::TestWithParam<NoticeCase> {};

// The UID is cut to 16 characters, so 04:A1:B2:C3:D4:E5:F6 ends after "D4:E". The dots follow even
// a UID short enough to be shown whole. A non-empty result whose employee is absent or null falls
// back to "radnik".
TEST_P(ScanNotice, CutsTheUidAndNamesTheEmployee) {
    EXPECT_EQ(orvane::scan_notice_text(GetParam().uid, GetParam().result), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Results, ScanNotice,
    ::testing::Values(
        NoticeCase{"04:A1:B2:C3", Json{{"employee", "Ana"}}, "UID: 04:A1:B2:C3... — Ana"},
        NoticeCase{"04:A1:B2:C3", Json{{"action", "check_in"}}, "UID: 04:A1:B2:C3... — radnik\nDolazak"},
        NoticeCase{"04:A1:B2:C3", Json{{"employee", "Ana"}, {"action", "check_out"}},
                   "UID: 04:A1:B2:C3... — Ana\nOdlazak"},
        // No second line for an action that is empty, not text, or nothing once filtered.
        NoticeCase{"04:A1:B2:C3", Json{{"employee", "Ana"}, {"action", ""}}, "UID: 04:A1:B2:C3... — Ana"},
        NoticeCase{"04:A1:B2:C3", Json{{"employee", "Ana"}, {"action", 7}}, "UID: 04:A1:B2:C3... — Ana"},
        NoticeCase{"04:A1:B2:C3", Json{{"employee", "Ana"}, {"action", "\u200b\u202e\x01"}},
                   "UID: 04:A1:B2:C3... — Ana"},
        // Its own line breaks and marks never make a third line.
        NoticeCase{"04:A1:B2:C3", Json{{"employee", "Ana"}, {"action", "in\nUID: 1\u2028\u202e"}},
                   "UID: 04:A1:B2:C3... — Ana\nin UID: 1"},
        NoticeCase{"04:A1:B2:C3", Json::object(), "UID: 04:A1:B2:C3..."},
        NoticeCase{"04:A1:B2:C3", std::nullopt, "UID: 04:A1:B2:C3..."},
        NoticeCase{"04:A1:B2:C3:D4:E5:F6", std::nullopt, "UID: 04:A1:B2:C3:D4:E..."},
        NoticeCase{"04:A1:B2:C3", Json{{"employee", nullptr}}, "UID: 04:A1:B2:C3... — radnik"}));

// Unlike the scan notice, this text keeps the full UID and adds no dots. An empty object counts as
// no result, while a non-empty one without an action yields "unknown".
TEST(TestScanText, AddsTheServersActionWhenThereIsAResult) {
    const std::string uid = "04:A1:B2:C3:D4:E5:F6";
    EXPECT_EQ(orvane::test_scan_text(uid, std::nullopt), "UID: " + uid);
    EXPECT_EQ(orvane::test_scan_text(uid, Json::object()), "UID: " + uid);
    EXPECT_EQ(orvane::test_scan_text(uid, Json{{"action", "check_out"}}),
              "UID: " + uid + "\nOdgovor servera: check_out");
    EXPECT_EQ(orvane::test_scan_text(uid, Json{{"employee", "Ana"}}),
              "UID: " + uid + "\nOdgovor servera: unknown");
}

// Names and answers of the service as balloons show them.
// The service answers with its codes; the balloon says them in Croatian.
// The test scan's "Odgovor servera: " line above keeps the service's own word.
TEST(ScanNoticeAction, TheServicesCodesInCroatianAnyOtherTextAsItComes) {
    const std::pair<std::string, std::string> cases[] = {
        {"check_in", "Dolazak"},
        {"check_out", "Odlazak"},
        {"CHECK_IN", "Dolazak"},
        {"Check_Out", "Odlazak"},
        {"check\u200b_in", "Dolazak"},  // a hidden character goes first, as for any text
        {"Prijava", "Prijava"},
        {"check-in", "check-in"},
        {"check_in_late", "check_in_late"},
        {" check_in", " check_in"},
        {"\u010Dekanje", "\u010Dekanje"},
    };
    for (const auto& [action, line] : cases)
        EXPECT_EQ(orvane::scan_notice_text("04:A1:B2:C3", Json{{"employee", "Ana"}, {"action", action}}),
                  "UID: 04:A1:B2:C3... — Ana\n" + line)
            << action;
}

TEST(ShownServiceText, ControlAndBidiCharactersGoLongTextIsCut) {
    const std::string hundred = std::string(98, 'a') + "čž";  // 100 characters, two of them two bytes long
    struct Case { std::string from, shown; };
    const Case cases[] = {
        {"Ana Ivić", "Ana Ivić"},
        {"Ana\nIvić\r\tx", "Ana Ivić  x"},
        {std::string("A\0n\x07\x1b[31ma\x7f", 11) + "\u0085", "An[31ma"},
        {"\u202Eevil\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069!", "evil!"},
        // Invisible, and an unassigned one kept for invisible characters; another unassigned one stays.
        {"\u200B\u200C\u200D\u200E\u200F\u061C\uFEFFkeep\u2065\u0378", "keep\u0378"},
        {"Ana\u2028Tip: pcsc\u2029", "AnaTip: pcsc"},  // no forged second line
        {hundred, hundred},
        {hundred + "x", std::string(98, 'a') + "č…"},
        {std::string(900'000, 'x'), std::string(99, 'x') + "…"},
        {std::string(1000, '\x01') + "Ana", "Ana"},
        {"bad \xff\xfe utf-8", "bad \uFFFD\uFFFD utf-8"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(orvane::shown_service_text(c.from), c.shown) << c.from.substr(0, 40);
}

// Whole texts: the balloon with a forged line and a mark read back clean,
// real line breaks kept.
TEST(ShownText, DropsHidingCharactersKeepsLineBreaks) {
    EXPECT_EQ(orvane::shown_text("UID: 04:A1\u2028Odgovor servera: ok\u200F"), "UID: 04:A1Odgovor servera: ok");
    // Here a newline survives and a carriage return is dropped, whereas the service text turns
    // both into spaces.
    EXPECT_EQ(orvane::shown_text("Čitač: R\u202E1\nTip: pcsc\r\x1b[2J"), "Čitač: R1\nTip: pcsc[2J");
    EXPECT_EQ(orvane::shown_text("bad \xff"), "bad \uFFFD");
}

TEST(ShownServiceText, AppliesToTheEmployeeAndTheAction) {
    const Json result{{"employee", "\u202EAna\n"}, {"action", std::string(500, 'c')}};
    // The action's line is cut at 64 characters, the test scan's at 100.
    EXPECT_EQ(orvane::scan_notice_text("04:A1", result), "UID: 04:A1... — Ana \n" + std::string(63, 'c') + "…");
    EXPECT_EQ(orvane::test_scan_text("04:A1", result), "UID: 04:A1\nOdgovor servera: " + std::string(99, 'c') + "…");
}

TEST(StatusLines, FallBackWhenNotSet) {
    EXPECT_EQ(orvane::join_lines(orvane::status_lines("Simulirani čitač", "mock",
                                                      Settings{{"api_url", ""}, {"device_id", ""}})),
              "Čitač: Simulirani čitač\nTip: mock\nAPI: nije podešeno\nDevice ID: nije registriran\n"
              "Lokacija: nije podešeno");
    EXPECT_EQ(orvane::status_lines("R", "pcsc", Settings::object())[3], "Device ID: nije registriran");
    EXPECT_EQ(orvane::status_lines("R", "pcsc",
                                   Settings{{"api_url", "http://h/api"}, {"device_id", "d-1"}, {"location", "Ulaz"}}),
              (std::vector<std::string>{"Čitač: R", "Tip: pcsc", "API: http://h/api", "Device ID: d-1",
                                        "Lokacija: Ulaz", "⚠️ Veza sa servisom nije šifrirana (http)"}));
}

// As the service client sees them: a hand-edited number is no address and no identity.
TEST(StatusLines, MembersOfAnotherTypeCountAsNotSet) {
    EXPECT_EQ(orvane::status_lines("R", "pcsc", Settings{{"api_url", 42}, {"device_id", 7}, {"location", 3}}),
              (std::vector<std::string>{"Čitač: R", "Tip: pcsc", "API: nije podešeno", "Device ID: nije registriran",
                                        "Lokacija: nije podešeno"}));
    EXPECT_EQ(orvane::status_lines("R", "pcsc", Settings{{"api_url", nullptr}})[2], "API: nije podešeno");
}

TEST(StatusLines, LastLineOnlyWhileScansWait) {
    const Settings config{{"api_url", "https://h/api"}, {"device_id", "d-1"}};
    EXPECT_EQ(orvane::status_lines("R", "pcsc", config, 0).size(), 5u);
    EXPECT_EQ(orvane::status_lines("R", "pcsc", config, 17).back(), "Neposlani skenovi: 17");
}

// The proxy the client would take for the address, and a warning for plain http to another host.
TEST(StatusLines, ConnectionLines) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(name);
    const std::string warning = "⚠️ Veza sa servisom nije šifrirana (http)";
    struct Case {
        Settings config;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {Settings{{"api_url", "https://a.firma.hr/api"}}, {}},
        {Settings{{"api_url", "https://a.firma.hr/api"}, {"proxy", "direct"}}, {}},
        {Settings{{"api_url", "https://a.firma.hr/api"}, {"proxy", "http://ivo:tajna@p.firma.hr:8080"}},
         {"Proxy: http://p.firma.hr:8080"}},
        {Settings{{"api_url", "http://a.firma.hr/api"}, {"proxy", "http://p:3128"}}, {"Proxy: http://p:3128", warning}},
        {Settings{{"api_url", "https://a.firma.hr/api"}, {"proxy", "http://user:se/cret@proxy:3128"}},
         {"Proxy: http://proxy:3128"}},
        {Settings{{"api_url", "https://a.firma.hr/api"}, {"proxy", "http://user:se@cret@proxy:3128"}},
         {"Proxy: http://proxy:3128"}},
        {Settings{{"api_url", "http://127.0.0.1:5000/api"}, {"proxy", "http://p:3128"}}, {}},
        {Settings{{"api_url", "http://a.firma.hr/api"}}, {warning}},
        {Settings{{"api_url", "http://127.0.0.1:5000/api"}}, {}},
        {Settings{{"api_url", "http://localhost:5000/api"}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(orvane::connection_lines(c.config), c.lines) << c.config.dump();

    setenv("https_proxy", "http://okolina:3128", 1);
    EXPECT_EQ(orvane::connection_lines(Settings{{"api_url", "https://a.firma.hr/api"}}),
              std::vector<std::string>{"Proxy: http://okolina:3128 (sustavski)"});
    unsetenv("https_proxy");
}

// The protocol of the latest connection to the address in the settings, none before one was made.
TEST(StatusLines, ProtocolLine) {
    const Settings config{{"api_url", "https://a.firma.hr/api"}};
    EXPECT_EQ(orvane::protocol_line(config), "");
    orvane::note_connection("https://b.firma.hr/api/attendance/scan", CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(orvane::protocol_line(config), "");
    orvane::note_connection("https://A.firma.hr:443/api/attendance/scan", CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(orvane::protocol_line(config), "Protokol: HTTP/2");
    orvane::note_connection("https://a.firma.hr/api/devices/register", CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(orvane::protocol_line(config), "Protokol: HTTP/1.1");
}

// The first line says the state in words: the icon's colours are not for everyone.
TEST(TrayTooltip, SaysTheStateThenNamesTheReaderAndWaitingScans) {
    using orvane::TillState;
    EXPECT_EQ(orvane::tray_tooltip(TillState::ready, "", 0), "Orvane");
    EXPECT_EQ(orvane::tray_tooltip(TillState::no_reader, "🧪 Simulirani čitač", 0),
              "Orvane — Nema čitača\n🧪 Simulirani čitač");
    EXPECT_EQ(orvane::tray_tooltip(TillState::ready, "🔌 ACS ACR122U", 0), "Orvane — Spremno\n🔌 ACS ACR122U");
    EXPECT_EQ(orvane::tray_tooltip(TillState::waiting, "🔌 ACS ACR122U", 3),
              "Orvane — Skenovi čekaju slanje\n🔌 ACS ACR122U\nNeposlani skenovi: 3");
}

// Log lines name a device as they name a card: by its end, never whole.
TEST(MaskedDeviceId, ShowsAQuarterAtMostFourCharacters) {
    // The length is divided by four, rounded down and capped at four: 6 characters show 1, 12 show
    // 3, 36 would give 9 but show 4, and fewer than 4 show none. Characters are counted, not
    // bytes: the last case has 9 characters in 13 bytes and shows 2, where a cut by bytes could
    // split a letter.
    const std::pair<std::string, std::string> cases[] = {
        {"", "…"}, {"dev", "…"}, {"dev-42", "…2"}, {"substitute-1", "…e-1"},
        {"3f2c9a7e-0b1d-4c55-9e1a-7d0c2b4f8a61", "…8a61"}, {"kasa-čćžš", "…žš"},
    };
    for (const auto& [id, masked] : cases) EXPECT_EQ(orvane::masked_device_id(id), masked) << id;
}

} // namespace

// A reader that stopped answering keeps its name and kind, and says so
// beside them while it is looked for again.
TEST(ReaderNotAnswering, ShownInTheTooltipAndUnderTheReadersLine) {
    EXPECT_EQ(orvane::reader_label("usb", "PN532"), "🔌 PN532");
    EXPECT_EQ(orvane::tray_tooltip(orvane::TillState::attention, orvane::reader_label("usb", "PN532", false), 2),
              "Orvane — Potrebna pažnja\n🔌 PN532 — Čitač ne odgovara\nNeposlani skenovi: 2");
    const auto lines = orvane::status_lines("PN532", "usb", Settings::object(), 0, false);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Čitač: PN532");
    EXPECT_EQ(lines[1], "Čitač ne odgovara");
    EXPECT_EQ(lines[2], "Tip: usb");
}

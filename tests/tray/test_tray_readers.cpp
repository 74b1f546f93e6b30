// The real tray with readers that come and go: a private pcscd whose readers
// the test changes, and the virtual card. Runs inside with_pcscd.sh and
// with_tray.sh; skipped elsewhere.
#include "nfc_reader/reader_manager.h"
#include "setup/tray/orvane_app.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"
#include "tray_support.h"

#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using orvane::test::ChildOptions;
using orvane::test::ChildProcess;
using orvane::test::SubstituteService;
using orvane::test::TempAppData;
using orvane::test::TrayProcess;

void pcscd(const std::string& how) {
    const char* script = std::getenv("WITH_PCSCD");
    ASSERT_TRUE(script);
    const std::string command = std::string(script) + " " + how;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string readers(const char* folder) { return std::string(ORVANE_SOURCE_DIR) + "/tests/pcsc/readers/" + folder; }

class TrayReaders : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PCSCD_CONF_DIR")) GTEST_SKIP() << "needs a private pcscd: run through tests/pcsc/with_pcscd.sh";
        ASSERT_TRUE(orvane::test::wait_for_tray()) << "no tray host";
        appdata.write_config(R"({"api_url": ")" + service.base_url() +
                             R"(", "device_id": "dev-1", "location": "Ulaz"})");
        options.stderr_inherited = true;
    }

    TempAppData appdata;
    SubstituteService service;
    ChildOptions options;
};

// The card's taps (laid on, taken away) and whether each was asked for its UID.
std::vector<bool> taps_read(ChildProcess& card, std::chrono::milliseconds within) {
    std::vector<bool> taps;
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        const auto line = card.read_line(100ms);
        if (!line) continue;
        if (*line == "on") taps.push_back(false);
        if (*line == "uid" && !taps.empty()) taps.back() = true;
    }
    return taps;
}

// Taps of half a second, as at a busy entrance: pcscd notices a card up to
// 0.4 s late, so a blind pause after an empty read would miss some of them.
// The gaps between taps are such that the taps fall at every phase of pcscd's poll.
TEST_F(TrayReaders, EveryShortTapIsRead) {
    ChildProcess card({VPCD_CARD}, options);
    TrayProcess tray;
    ASSERT_TRUE(tray.wait_started());
    ASSERT_TRUE(tray.log().contains("(pcsc)")) << tray.log().toStdString();
    card.write("every 0.5 0.63\n");
    // bench/taps.sh runs this for longer as a soak.
    const char* seconds = std::getenv("ORVANE_TAP_SECONDS");
    auto taps = taps_read(card, std::chrono::seconds(seconds ? std::atoi(seconds) : 20));
    card.write("every 0\noff\n");
    ASSERT_GE(taps.size(), 15u);
    taps.pop_back();  // the last may have been cut short by the test's end
    const auto missed = std::count(taps.begin(), taps.end(), false);
    std::cout << "taps read: " << taps.size() - missed << " of " << taps.size() << "\n";
    EXPECT_EQ(missed, 0) << "of " << taps.size() << " taps";
}

// CPU seconds the process has used so far (user and system).
double cpu_seconds(qint64 pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // the name may hold spaces
    std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
    if (field.size() < 13) return 0;
    return (std::stod(field[11]) + std::stod(field[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A card left on the reader while the service answers at once: about one
// report a second, not one per answer, and the tray idle meanwhile.
// bench/taps.sh runs this for longer and reads its figures.
TEST_F(TrayReaders, ARestingCardIsReportedAboutOnceASecond) {
    ChildProcess card({VPCD_CARD}, options);
    TrayProcess tray;
    ASSERT_TRUE(tray.wait_started());
    card.write("on\n");
    ASSERT_TRUE(service.wait_for_requests(1, 10s)) << tray.log().toStdString();
    const char* env_seconds = std::getenv("ORVANE_REST_SECONDS");
    const int seconds = env_seconds ? std::atoi(env_seconds) : 10;
    service.clear_requests();
    const double cpu_before = cpu_seconds(tray.processId());
    QTest::qWait(seconds * 1000);
    const double cpu = cpu_seconds(tray.processId()) - cpu_before;
    const auto requests = service.requests();
    const auto reports = requests.size();
    card.write("off\n");
    const double every =
        reports < 2 ? 0 : std::chrono::duration<double>(requests.back().at - requests.front().at).count() / (reports - 1);
    std::cout << "resting card: " << reports << " reports in " << seconds << " s, one every " << every
              << " s; tray cpu " << cpu << " s\n";
    EXPECT_GE(reports, static_cast<std::size_t>(seconds * 8 / 10));
    EXPECT_LE(reports, static_cast<std::size_t>(seconds * 12 / 10));
}

// Reported again about once a second, a resting card showed a balloon each
// time; the Windows shell shows each for 5 s, one after another, so they fell
// behind the cards and the next employee read the previous one's name. One
// balloon per presence: laid on anew, the card gets another.
TEST_F(TrayReaders, ARestingCardShowsOneBalloonWhileItIsReportedAgain) {
    ChildProcess card({VPCD_CARD}, options);
    orvane::test::BalloonLog balloons;
    orvane::OrvaneApp app(orvane::default_backends());
    ASSERT_EQ(app.reader_manager().reader_type(), "pcsc");
    card.write("on\n");
    // A report goes out once the one before was answered and announced.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.request_count() >= 4; }, 15000));
    EXPECT_EQ(balloons.count("Kartica očitana"), 1u);
    ASSERT_FALSE(balloons.shown().empty());
    EXPECT_EQ(balloons.shown().back().text.toStdString(), "UID: 04:A1:B2:C3... — Ana\nDolazak");

    card.write("off\n");
    QTest::qWait(1500);  // the reader sees it gone
    card.write("on\n");
    EXPECT_TRUE(QTest::qWaitFor([&] { return balloons.count("Kartica očitana") == 2; }, 10000));
    card.write("off\n");
}

// Started at log-on before the reader was there: the tray finds it when the
// service lists it, announces it, and reports the next card.
TEST_F(TrayReaders, PcscReaderThatComesLaterIsAnnouncedAndRead) {
    pcscd("--stop");
    pcscd("--start " + readers("none"));
    TrayProcess tray;
    ASSERT_TRUE(tray.wait_started());
    ASSERT_TRUE(tray.log().contains("(mock)")) << tray.log().toStdString();
    pcscd("--stop");
    pcscd("--start " + readers("acs"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return tray.log().contains("(pcsc)"); }, 10000)) << tray.log().toStdString();
    ChildProcess card({VPCD_CARD, "--uid", "04C0FFEE"}, options);
    card.write("on\n");
    ASSERT_TRUE(service.wait_for_requests(1, 10s)) << tray.log().toStdString();
    EXPECT_NE(service.requests()[0].body.find(R"("uid": "04:C0:FF:EE")"), std::string::npos);
}

// A reader names itself (pcscd's FRIENDLYNAME, a USB front-end's descriptor):
// markup in the name drew a large red "ZAPOSLENIK PRIJAVLJEN" in the tooltip,
// and an ESC sequence in it erased the log line on a terminal.
TEST_F(TrayReaders, MarkupAndEscapesInAReaderNameAreShownAndLoggedAsText) {
    const std::string markup = "<h1><font color='red'>ZAPOSLENIK PRIJAVLJEN</font></h1>";
    const auto conf = appdata.root() / "readers";
    std::filesystem::create_directories(conf);
    std::ofstream(conf / "readers.conf") << "FRIENDLYNAME \"\x1b[1A\x1b[2K" << markup << "\"\n"
                                         << "DEVICENAME /dev/null:0x8C7B\n"
                                            "LIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\n"
                                            "CHANNELID 0x8C7B\n";
    pcscd("--stop");
    pcscd("--start " + conf.string());
    orvane::test::LogCapture log(spdlog::level::info);
    orvane::OrvaneApp app(orvane::default_backends());
    ASSERT_EQ(app.reader_manager().reader_type(), "pcsc");

    // Read back as Qt's tooltip reads it: rich text when it looks like it.
    const QString tooltip = app.toolTip();
    QTextDocument shown;
    if (Qt::mightBeRichText(tooltip)) shown.setHtml(tooltip);
    else shown.setPlainText(tooltip);
    EXPECT_EQ(shown.toPlainText().toStdString(), "Orvane — Spremno\n\U0001F5A5\uFE0F [1A[2K" + markup + " 00 00");

    const std::string lines = log.text();
    EXPECT_NE(lines.find("reader: [1A[2K" + markup + " 00 00 (pcsc)"), std::string::npos) << lines;
    EXPECT_EQ(lines.find('\x1b'), std::string::npos) << lines;
}

// The settings name the reader: the first of two, though the second is of a known make.
TEST_F(TrayReaders, TheReaderNamedInTheSettingsIsUsed) {
    appdata.write_config(R"({"api_url": ")" + service.base_url() +
                         R"(", "device_id": "dev-1", "reader": "Generic Reader"})");
    pcscd("--stop");
    pcscd("--start " + readers("generic_then_acs"));
    TrayProcess tray;
    ASSERT_TRUE(tray.wait_started());
    EXPECT_TRUE(tray.log().contains("Generic Reader 00 00 (pcsc)")) << tray.log().toStdString();
}

} // namespace

// The real tray with a real PC/SC reader named as an ACR122U (a private
// pcscd and the virtual card, which prints every command it is sent): after
// each report's fate the reader shows it, in one of three ways; a reader of
// another make, or `reader_feedback` false, is sent nothing; a reader that
// answers the command with an error is not sent it again until it is back.
#include "tests/support/child_process.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"
#include "tray_support.h"

#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using orvane::test::Answer;
using orvane::test::ChildOptions;
using orvane::test::ChildProcess;
using orvane::test::SubstituteService;
using orvane::test::TempAppData;
using orvane::test::TrayProcess;

constexpr const char* kLedCommand = "FF0040";  // ACR122U: LED and buzzer control

std::string config_for(const SubstituteService& service, const std::string& more = "") {
    return R"({"api_url": ")" + service.base_url() + R"(", "device_id": "dev-1")" + more + "}";
}

void pcscd(const std::string& how) {
    const char* script = std::getenv("WITH_PCSCD");
    ASSERT_TRUE(script);
    const std::string command = std::string(script) + " " + how;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The tray's log so far (its pipe is read as events are handled).
std::string log_of(TrayProcess& tray) {
    QTest::qWait(300);
    return tray.log().toStdString();
}

class Feedback : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PCSCD_CONF_DIR")) GTEST_SKIP() << "needs a private pcscd: run through tests/pcsc/with_pcscd.sh";
        ASSERT_TRUE(orvane::test::wait_for_tray()) << "no tray host";
        options.stderr_inherited = true;
        appdata.write_config(config_for(service));
    }
    // The commands other than GET UID that the card is sent from now until `line`.
    static std::vector<std::string> commands_until(ChildProcess& card, const std::string& line) {
        std::vector<std::string> commands;
        while (const auto next = card.read_line(10s)) {
            if (*next == line) return commands;
            if (next->rfind("apdu ", 0) == 0) commands.push_back(next->substr(5));
        }
        ADD_FAILURE() << "no \"" << line << "\" from the card";
        return commands;
    }
    // Lays the card on until the first command after its report, then takes
    // it away while the tray rests between reads (pcsc-lite takes a card
    // taken away as it is powered down for gone until it is taken away again).
    static std::string signal_of_a_tap(ChildProcess& card) {
        card.write("on\n");
        std::string command;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (command.empty() && std::chrono::steady_clock::now() < until)
            if (const auto next = card.read_line(1s); next && next->rfind("apdu ", 0) == 0) command = next->substr(5);
        std::this_thread::sleep_for(300ms);
        card.write("off\n");
        EXPECT_TRUE(card.skip_to_line("off", 5s));
        return command;
    }
    // Lays the card on until the service has `reports` of it (each after the
    // worker's pause that follows the fate of the one before, where a signal
    // goes out), then takes it away: the commands it was sent meanwhile.
    std::vector<std::string> commands_while_resting(ChildProcess& card, std::size_t reports) {
        const std::size_t before = service.request_count();
        card.write("on\n");
        EXPECT_TRUE(service.wait_for_requests(before + reports, 20s));
        std::this_thread::sleep_for(300ms);  // past the read that led to the report
        card.write("off\n");
        return commands_until(card, "off");
    }

    SubstituteService service;
    TempAppData appdata;
    ChildOptions options;
};

TEST_F(Feedback, AnAcr122uShowsATakenAKeptAndARefusedReportEachItsOwnWay) {
    ChildProcess card({VPCD_CARD}, options);
    TrayProcess tray;
    ASSERT_TRUE(tray.wait_started());
    const std::string taken = signal_of_a_tap(card);
    service.set_default(Answer::reply(422, R"({"error": "unknown card"})"));
    const std::string refused = signal_of_a_tap(card);
    service.go_down();
    const std::string kept = signal_of_a_tap(card);
    for (const auto& command : {taken, refused, kept}) {
        EXPECT_EQ(command.rfind(kLedCommand, 0), 0u) << command << "\n" << log_of(tray);
        EXPECT_EQ(command.size(), 18u) << command;  // FF 00 40 P2 04 and four bytes
    }
    EXPECT_NE(taken, refused);
    EXPECT_NE(taken, kept);
    EXPECT_NE(refused, kept);
}

TEST_F(Feedback, NothingIsSentWhenReaderFeedbackIsFalse) {
    appdata.write_config(config_for(service, R"(, "reader_feedback": false)"));
    ChildProcess card({VPCD_CARD}, options);
    TrayProcess tray;
    ASSERT_TRUE(tray.wait_started());
    EXPECT_EQ(commands_while_resting(card, 2), std::vector<std::string>()) << log_of(tray);
}

TEST_F(Feedback, AReaderOfAnotherMakeIsSentNothing) {
    pcscd("--stop");
    pcscd(std::string("--start ") + ORVANE_SOURCE_DIR + "/tests/pcsc/readers/unknown_make");
    ChildProcess card({VPCD_CARD}, options);
    TrayProcess tray;
    ASSERT_TRUE(tray.wait_started());
    ASSERT_TRUE(tray.log().contains("Generic Reader")) << log_of(tray);
    EXPECT_EQ(commands_while_resting(card, 2), std::vector<std::string>()) << log_of(tray);
}

TEST_F(Feedback, AReaderThatAnswersWithAnErrorIsAskedOnceUntilItIsBack) {
    ChildProcess card({VPCD_CARD}, options);
    card.write("led 6300\n");
    TrayProcess tray;
    ASSERT_TRUE(tray.wait_started());
    const auto first = commands_while_resting(card, 3);
    ASSERT_EQ(first.size(), 1u) << log_of(tray);
    EXPECT_EQ(first[0].rfind(kLedCommand, 0), 0u) << first[0];
    EXPECT_EQ(commands_while_resting(card, 2), std::vector<std::string>());
    EXPECT_EQ(QString::fromStdString(log_of(tray)).count("gives no feedback through the card"), 1) << log_of(tray);

    pcscd("--stop");  // the reader gone and back, with the service
    pcscd("--start");
    EXPECT_EQ(commands_while_resting(card, 2).size(), 1u) << log_of(tray);
}

} // namespace

// The real tray with a real PC/SC reader (a private pcscd and the virtual
// card) against a service that hangs or is down: every tap is read and kept,
// a card left on the reader is kept once, and a scan whose report hangs at a
// kill reaches the service after a restart, once, as it was read.
#include "setup/delivery/outbox.h"
#include "tests/support/child_process.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"
#include "tray_support.h"

#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using orvane::test::Answer;
using orvane::test::ChildOptions;
using orvane::test::ChildProcess;
using orvane::test::SubstituteService;
using orvane::test::TempAppData;
using orvane::test::TrayProcess;

std::string config_for(const SubstituteService& service) {
    return R"({"api_url": ")" + service.base_url() + R"(", "device_id": "dev-1", "location": "Ulaz"})";
}

// What the tray's outbox holds now (read beside the running tray).
std::vector<std::string> queued(const TempAppData& appdata) { return orvane::Outbox(appdata.folder()).bodies(); }

class RealReader : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PCSCD_CONF_DIR")) GTEST_SKIP() << "needs a private pcscd: run through tests/pcsc/with_pcscd.sh";
        ASSERT_TRUE(orvane::test::wait_for_tray()) << "no tray host";
        options.stderr_inherited = true;
    }
    // Lays the card on the reader for `on`, until the tray has read it, then takes it away for `off`.
    void tap(ChildProcess& card, std::chrono::milliseconds on, std::chrono::milliseconds off) {
        card.write("on\n");
        ASSERT_TRUE(card.skip_to_line("uid", 5s)) << "the card was not read";
        std::this_thread::sleep_for(on);
        card.write("off\n");
        ASSERT_TRUE(card.skip_to_line("off", 5s));
        std::this_thread::sleep_for(off);
    }
    TempAppData appdata;
    ChildOptions options;
};

// A service that takes each request and never answers held the reader up to
// 30 s a report: 4 taps of 20 were read. Now every tap is read and written
// ahead at once, and all go out once the service answers.
TEST_F(RealReader, EveryTapIsReadAndKeptWhileTheServiceHangsAndDeliveredOnceItAnswers) {
    SubstituteService service;
    service.set_default(Answer::hang());
    appdata.write_config(config_for(service));
    ChildProcess card({VPCD_CARD, "--uid", "04A1B2C3"}, options);
    TrayProcess tray;
    ASSERT_TRUE(tray.wait_started());
    constexpr std::size_t kTaps = 8;
    for (std::size_t i = 0; i < kTaps; ++i) tap(card, 1s, 1s);
    const auto kept = queued(appdata);
    EXPECT_EQ(kept.size(), kTaps) << tray.log().toStdString();  // one each: a tap is reported once while its report hangs
    EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()).size(), kept.size());

    service.go_down();  // the hanging requests end
    service.set_default(Answer::reply(200, R"({"employee": "Ana"})"));
    service.come_up();
    const std::size_t before = service.request_count();
    tap(card, 500ms, 0ms);  // a report that gets through: the queued ones follow at once
    ASSERT_TRUE(QTest::qWaitFor([&] { return queued(appdata).empty(); }, 30000)) << tray.log().toStdString();
    std::multiset<std::string> answered;
    const auto requests = service.requests();
    for (std::size_t i = before; i < requests.size(); ++i) answered.insert(requests[i].body);
    for (const auto& body : kept) EXPECT_EQ(answered.count(body), 1u) << body;
}

// While the service is down a card left on the reader was queued on every
// pass (about 210 a second) until the 50,000-report cap dropped real scans.
// Now it is kept once per presence, and the next card is kept too.
TEST_F(RealReader, ACardLeftOnTheReaderWhileTheServiceIsDownIsKeptOnceAndTheNextCardToo) {
    SubstituteService service;
    service.go_down();
    appdata.write_config(config_for(service));
    ChildProcess card({VPCD_CARD, "--uid", "04A1B2C3"}, options);
    TrayProcess tray;
    ASSERT_TRUE(tray.wait_started());
    tap(card, 5s, 500ms);
    const auto resting = queued(appdata);
    EXPECT_GE(resting.size(), 1u);
    EXPECT_LE(resting.size(), 3u) << "a resting card flooded the outbox";
    card.write("uid 04D4E5F6\n");
    tap(card, 1s, 500ms);
    const auto after = queued(appdata);
    ASSERT_GE(after.size(), resting.size() + 1);
    EXPECT_NE(after.back().find(R"("uid": "04:D4:E5:F6")"), std::string::npos) << after.back();
}

TEST_F(RealReader, AScanWhoseReportHangsAtTheKillArrivesOnceAfterARestart) {
    SubstituteService silent;  // accepts the request and never answers
    silent.set_default(Answer::hang());
    appdata.write_config(config_for(silent));
    ChildProcess card({VPCD_CARD, "--uid", "04A1B2C3D4E5F6"}, options);

    std::string sent;
    {
        TrayProcess tray;
        ASSERT_TRUE(tray.wait_started());
        ASSERT_TRUE(tray.log().contains("pcsc")) << tray.log().toStdString();
        card.write("on\n");
        ASSERT_TRUE(silent.wait_for_requests(1, 20s)) << tray.log().toStdString();
        card.write("off\n");
        ASSERT_TRUE(card.skip_to_line("off", 5s));
        ::kill(static_cast<pid_t>(tray.processId()), SIGKILL);
        ASSERT_TRUE(tray.waitForFinished(5000));
        sent = silent.requests()[0].body;
    }
    EXPECT_EQ(silent.request_count(), 1u);

    SubstituteService working;
    appdata.write_config(config_for(working));
    TrayProcess restarted;
    ASSERT_TRUE(restarted.wait_started());
    ASSERT_TRUE(working.wait_for_requests(1, 20s)) << restarted.log().toStdString();
    orvane::Outbox outbox(appdata.folder());
    EXPECT_TRUE(QTest::qWaitFor([&] { return outbox.bodies().empty(); }, 5000));
    QTest::qWait(1500);  // a second copy would have gone by now
    ASSERT_EQ(working.request_count(), 1u);
    EXPECT_EQ(working.requests()[0].body, sent);  // its original timestamp
    EXPECT_NE(sent.find(R"("uid": "04:A1:B2:C3:D4:E5:F6")"), std::string::npos) << sent;
}

} // namespace

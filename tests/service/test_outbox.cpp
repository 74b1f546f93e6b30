// Scan reports that fail in a way that may pass wait in the outbox and are
// delivered later, oldest first, with their original bodies.

#include "setup/service/attendance_client.h"
#include "setup/service/delivery.h"
#include "setup/service/outbox.h"
#include "setup/service/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_tmpfs.h"
#include "tests/support/scan_reports.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::Answer;
using test::LogCapture;
using test::SubstituteService;
using test::TempAppData;
using test::scan_report;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr auto kNoBudgetLimit = 1h;


class OutboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}, {"location", "Zagreb"}});
    }
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& r : service.requests()) out.push_back(r.body);
        return out;
    }
    std::vector<std::string> lines(const fs::path& file) const { return appdata.lines(file); }
    TempAppData appdata;
    SubstituteService service;
    Outbox outbox{appdata.folder()};
};

TEST_F(OutboxTest, DownThenBackDeliversEveryReportInOrderWithItsOriginalBody) {
    service.go_down();
    for (const char* uid : {"04:00:01", "04:00:02", "04:00:03"}) EXPECT_FALSE(send_scan(uid));
    const auto queued = lines(outbox.file());
    ASSERT_EQ(queued.size(), 3u);
    for (std::size_t i = 0; i < queued.size(); ++i) {
        const auto report = ordered_json::parse(queued[i]);
        EXPECT_EQ(report["uid"], "04:00:0" + std::to_string(i + 1));
        EXPECT_EQ(queued[i], R"({"device_id": "dev-1", "uid": ")" + report["uid"].get<std::string>() +
                                 R"(", "timestamp": ")" + report["timestamp"].get<std::string>() +
                                 R"(", "location": "Zagreb"})");
    }
    service.come_up();
    ASSERT_TRUE(send_scan("04:00:04"));  // a report that gets through makes delivery due at once
    deliver_queued_reports();
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()), queued);
    EXPECT_FALSE(fs::exists(outbox.file()));
    EXPECT_EQ(queued_reports(), 0u);
    for (const auto& r : service.requests()) EXPECT_EQ(r.path, "/api/attendance/scan");
}

TEST_F(OutboxTest, RoundStopsAtTheFirstFailureAndKeepsTheRestInOrder) {
    for (int n = 1; n <= 4; ++n) outbox.append(scan_report(n));
    service.push(Answer::reply(200, "{}"));
    service.push(Answer::reply(404, "{}"));  // refused: leaves the outbox with a warning
    service.push(Answer::reply(503, ""));    // may pass later: the round stops here
    LogCapture log;
    const RoundResult round = deliver_round(kNoBudgetLimit);
    EXPECT_EQ(round.delivered, 1u);
    EXPECT_EQ(round.refused, 1u);
    EXPECT_TRUE(round.failed);
    EXPECT_EQ(round.remaining, 2u);
    EXPECT_EQ(service.request_count(), 3u);
    EXPECT_EQ(lines(outbox.file()), (std::vector<std::string>{scan_report(3), scan_report(4)}));
    // Named by its timestamp and the end of its UID, never by its whole body.
    EXPECT_THAT(log.text(), HasSubstr("warning outbox: the service refused the queued scan of "
                                      "2026-12-20T07:58:12, UID …:00:2 (HTTP 404), dropped"));
    EXPECT_THAT(log.text(), Not(HasSubstr("dev-1")));
    EXPECT_THAT(log.text(), HasSubstr("warning outbox: delivery stopped: HTTP 503; 2 reports wait"));
    EXPECT_EQ(deliver_round(kNoBudgetLimit).delivered, 2u);
    EXPECT_EQ(bodies().back(), scan_report(4));
}

TEST_F(OutboxTest, DeliveryUsesTheAddressInTheSettingsNow) {
    outbox.append(scan_report(1));
    SubstituteService moved;
    save_config(Settings{{"api_url", moved.base_url() + "/v2"}, {"device_id", "dev-1"}});
    EXPECT_EQ(deliver_round(kNoBudgetLimit).delivered, 1u);
    EXPECT_EQ(service.request_count(), 0u);
    ASSERT_EQ(moved.request_count(), 1u);
    EXPECT_EQ(moved.requests()[0].path, "/api/v2/attendance/scan");
    EXPECT_EQ(moved.requests()[0].header("content-type"), "application/json");
}

TEST_F(OutboxTest, DamagedLinesAreSetAsideAndDoNotBlockTheRest) {
    const std::string cut_off = R"({"device_id": "dev-1", "uid": "04:)";
    fs::create_directories(appdata.folder());
    std::ofstream(outbox.file(), std::ios::binary)
        << scan_report(1) << "\nnot json at all\n\n[1, 2]\n" << scan_report(2) << "\n" << cut_off;
    service.go_down();
    EXPECT_FALSE(send_scan("04:00:03"));  // appended after the cut-off line, not glued to it
    service.come_up();
    LogCapture log(spdlog::level::err);
    const RoundResult round = deliver_round(kNoBudgetLimit);
    EXPECT_EQ(round.delivered, 3u);
    EXPECT_EQ(round.set_aside, 3u);
    EXPECT_EQ(round.remaining, 0u);
    EXPECT_EQ(lines(outbox.set_aside_file()), (std::vector<std::string>{"not json at all", "[1, 2]", cut_off}));
    EXPECT_EQ(log.text(), "error outbox: 3 damaged lines set aside in outbox-damaged.jsonl\n");
    ASSERT_EQ(service.request_count(), 3u);
    EXPECT_EQ(bodies()[1], scan_report(2));
    EXPECT_THAT(bodies()[2], HasSubstr("04:00:03"));
    EXPECT_FALSE(fs::exists(outbox.file()));
}

TEST_F(OutboxTest, ReportsQueuedDuringARoundAreKept) {
    outbox.append(scan_report(1));
    outbox.append(scan_report(2));
    const RoundResult round = outbox.deliver(
        [&](const std::string&) {
            outbox.append(scan_report(99));  // another thread's failed report, meanwhile
            return DeliveryAttempt{ReportOutcome::accepted, "HTTP 200"};
        },
        kNoBudgetLimit);
    EXPECT_EQ(round.delivered, 2u);
    EXPECT_EQ(lines(outbox.file()), (std::vector<std::string>{scan_report(99), scan_report(99)}));
    for (const auto& entry : fs::directory_iterator(appdata.folder()))
        EXPECT_NE(entry.path().extension(), ".tmp");
}

TEST_F(OutboxTest, ARoundGivesTheReaderBackAfterItsBudget) {
    for (int n = 0; n < 200; ++n) outbox.append(scan_report(n));
    service.set_default(Answer::delayed(20ms, 200, "{}"));
    const auto start = std::chrono::steady_clock::now();
    const RoundResult round = deliver_round(300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_GT(round.delivered, 0u);
    EXPECT_EQ(round.remaining, 200u - round.delivered);
    EXPECT_FALSE(round.failed);
}

TEST_F(OutboxTest, FullOutboxDropsANewFailureLoudly) {
    {
        fs::create_directories(appdata.folder());
        std::ofstream out(outbox.file(), std::ios::binary);
        for (std::size_t n = 0; n < Outbox::kMaxReports; ++n) out << scan_report(static_cast<int>(n)) << '\n';
    }
    service.go_down();
    LogCapture log(spdlog::level::err);
    EXPECT_FALSE(send_scan("04:A1:FF"));
    EXPECT_EQ(outbox.size(), Outbox::kMaxReports);
    EXPECT_THAT(log.text(), MatchesRegex("error send_scan: 50000 reports wait already; the scan of "
                                         "[-0-9T:]+, UID …:A1:FF is dropped\n"));
    EXPECT_FALSE(fs::exists(outbox.in_flight_file()));
}

TEST_F(OutboxTest, FullDiskLosesOnlyTheNewReportAndSaysSo) {
    if (auto why = test::private_tmpfs_unavailable(); !why.empty()) GTEST_SKIP() << why;
    service.go_down();
    const std::string failure = test::run_on_private_tmpfs(appdata.folder(), "size=64k", [&](const test::PrivateTmpfs& disk) {
        save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
        outbox.append(scan_report(0));
        disk.fill_up();
        // Reports fill what is left of the outbox's last block, then one cannot be kept.
        LogCapture log(spdlog::level::err);
        std::size_t kept = 1;
        for (; kept < 100 && log.text().empty(); ++kept)
            if (send_scan("04:FF")) return std::string("a result without a service");
        if (log.text().find("error send_scan: cannot keep the report") != 0) return "logged: " + log.text();
        if (outbox.size() != kept - 1) return "queued " + std::to_string(outbox.size());
        for (const auto& line : lines(outbox.file()))
            if (!ordered_json::accept(line)) return "a damaged line: " + line;
        return std::string();
    });
    EXPECT_EQ(failure, "");
}

// 1xx and 3xx are no success: the report stays, the Location is logged and
// never followed, and it goes once the service answers 200.
TEST_F(OutboxTest, RedirectsKeepTheReportUntilTheServiceAnswers200) {
    SubstituteService elsewhere;  // where the redirects point: never asked
    const std::string location = elsewhere.base_url() + "/attendance/scan";
    for (int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        service.clear_requests();
        service.set_default(Answer::redirect(status, location));
        const std::string why = "HTTP " + std::to_string(status) + " to " + location + " (redirects are not followed)";
        LogCapture log;
        EXPECT_FALSE(send_scan("04:A1:B2:C3"));
        ASSERT_EQ(service.request_count(), 1u);
        const std::string body = service.requests()[0].body;
        EXPECT_EQ(lines(outbox.file()), std::vector<std::string>{body});
        const RoundResult stopped = deliver_round(kNoBudgetLimit);
        EXPECT_TRUE(stopped.failed);
        EXPECT_EQ(stopped.remaining, 1u);
        EXPECT_EQ(log.text(), "warning send_scan: " + why + "\n"
                              "warning outbox: delivery stopped: " + why + "; 1 reports wait\n");
        service.set_default(Answer::reply(200, "{}"));
        EXPECT_EQ(deliver_round(kNoBudgetLimit).delivered, 1u);
        EXPECT_EQ(bodies(), (std::vector<std::string>{body, body, body}));  // the original body each time
        EXPECT_FALSE(fs::exists(outbox.file()));
    }
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

// While its request hangs, a live report is on disk beside the outbox, and a
// delivery round does not send it a second time.
TEST_F(OutboxTest, ALiveReportIsOnDiskWhileItIsSentAndNoRoundSendsItMeanwhile) {
    auto silent = std::make_unique<SubstituteService>();
    silent->set_default(Answer::hang());
    save_config(Settings{{"api_url", silent->base_url()}, {"device_id", "dev-1"}});
    outbox.append(scan_report(1));
    std::thread live([] { EXPECT_FALSE(send_scan("04:A1:B2:C3")); });
    ASSERT_TRUE(silent->wait_for_requests(1, 10s));
    const std::string body = silent->requests()[0].body;
    EXPECT_EQ(lines(outbox.in_flight_file()), std::vector<std::string>{body});
    EXPECT_EQ(outbox.take_in(), 0u);  // this process is still sending it
    std::vector<std::string> sent;
    outbox.deliver(
        [&](const std::string& line) {
            sent.push_back(line);
            return DeliveryAttempt{ReportOutcome::accepted, "HTTP 200"};
        },
        kNoBudgetLimit);
    EXPECT_EQ(sent, std::vector<std::string>{scan_report(1)});
    silent.reset();  // the connection ends unanswered: a failure that may pass
    live.join();
    EXPECT_EQ(lines(outbox.file()), std::vector<std::string>{body});
    EXPECT_FALSE(fs::exists(outbox.in_flight_file()));
}

TEST_F(OutboxTest, ADeliveredLiveReportLeavesNoRecordBehind) {
    ASSERT_TRUE(send_scan("04:A1:B2:C3"));
    EXPECT_FALSE(fs::exists(outbox.in_flight_file()));
    EXPECT_FALSE(fs::exists(outbox.file()));
}

// What a killed program left in flight: queued behind the older reports,
// bodies unchanged; a line cut off by the kill is set aside.
TEST_F(OutboxTest, ReportsLeftInFlightByAnEarlierRunAreQueuedAndDelivered) {
    outbox.append(scan_report(1));
    {
        std::ofstream out(outbox.in_flight_file(), std::ios::binary);
        out << scan_report(2) << '\n' << scan_report(3) << "\n{\"device_id\": \"dev-1\", \"ui";
    }
    EXPECT_EQ(outbox.take_in(), 3u);
    EXPECT_FALSE(fs::exists(outbox.in_flight_file()));
    EXPECT_EQ(outbox.take_in(), 0u);  // once
    const RoundResult round = deliver_round(kNoBudgetLimit);
    EXPECT_EQ(round.delivered, 3u);
    EXPECT_EQ(round.set_aside, 1u);
    EXPECT_EQ(bodies(), (std::vector<std::string>{scan_report(1), scan_report(2), scan_report(3)}));
}

std::size_t count_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A 40 MiB line and half a million short damaged lines: read one bounded line
// at a time, set aside in bulk with one log line, the set-aside file kept under
// its cap, and the reports between and behind them delivered.
TEST_F(OutboxTest, HugeAndCountlessDamagedLinesAreSetAsideInBulkAndTheReportsAmongThemGo) {
    constexpr int kShort = 500'000;
    {
        std::ofstream out(outbox.file(), std::ios::binary);
        out << scan_report(1) << '\n' << std::string(40 << 20, 'x') << '\n';
        out << std::string(10'000, '[') << '\n';  // nested deeper than anything read
        out << scan_report(2) << '\n';
        for (int n = 0; n < kShort; ++n) out << "a damaged line, number " << n << '\n';
        out << scan_report(3) << '\n';
    }
    LogCapture log(spdlog::level::info);
    const RoundResult round = deliver_round(kNoBudgetLimit);
    EXPECT_EQ(round.delivered, 3u);
    EXPECT_EQ(round.set_aside, kShort + 2u);
    EXPECT_EQ(round.cut, 1u);
    EXPECT_GT(round.dropped_aside, 0u);
    EXPECT_EQ(bodies(), (std::vector<std::string>{scan_report(1), scan_report(2), scan_report(3)}));
    EXPECT_FALSE(fs::exists(outbox.file()));
    EXPECT_LE(fs::file_size(outbox.set_aside_file()), Outbox::kMaxSetAside);
    EXPECT_EQ(lines(outbox.set_aside_file()).back(), "a damaged line, number " + std::to_string(kShort - 1));
    EXPECT_THAT(log.text(), HasSubstr("error outbox: 500002 damaged lines set aside in outbox-damaged.jsonl "
                                      "(1 longer than 64 KiB, cut)\n"));
    EXPECT_THAT(log.text(), HasSubstr("error outbox: the set-aside file is kept under 10 MiB; its "));
    EXPECT_EQ(count_lines(log.text()), 3u) << log.text();  // and "delivered 3"

    // The next round's damaged lines push out the oldest ones kept.
    const std::string newer(100, 'n');
    outbox.append(newer);
    const RoundResult next = deliver_round(kNoBudgetLimit);
    EXPECT_GT(next.dropped_aside, 0u);
    EXPECT_LE(fs::file_size(outbox.set_aside_file()), Outbox::kMaxSetAside);
    EXPECT_EQ(lines(outbox.set_aside_file()).back(), newer);
    EXPECT_EQ(lines(outbox.set_aside_file()).front().rfind("a damaged line, number ", 0), 0u);
}

TEST(DeliverySchedule, BacksOffFromThirtySecondsToFiveMinutesAndResetsOnContact) {
    using namespace std::chrono;
    auto t = DeliverySchedule::Clock::time_point{} + hours(1);
    DeliverySchedule schedule(t);
    EXPECT_TRUE(schedule.due(t));
    for (int pause : {30, 60, 120, 240, 300, 300}) {
        schedule.unreachable(t);
        EXPECT_FALSE(schedule.due(t + seconds(pause) - milliseconds(1))) << pause;
        t += seconds(pause);
        EXPECT_TRUE(schedule.due(t)) << pause;
    }
    schedule.reached(t);
    EXPECT_TRUE(schedule.due(t));
    schedule.unreachable(t);
    EXPECT_EQ(schedule.wait(t), seconds(30));
}

} // namespace
} // namespace orvane

// Scan reports that fail in a way that may pass wait in the outbox (a real
// SQLite file in a temporary settings folder) and are delivered later,
// oldest first, with their original bodies.

#include "setup/attendance/attendance_client.h"
#include "setup/delivery/send_scan.h"
#include "setup/delivery/delivery.h"
#include "setup/delivery/outbox.h"
#include "setup/settings/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_namespace.h"
#include "tests/support/private_tmpfs.h"
#include "tests/support/scan_reports.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"

#include <gmock/gmock.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sched.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <unistd.h>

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

// Writes a file of the earlier format (one report body a line) as it was left.
void write_earlier(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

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
    // What reached the service, whatever the order of different cards' reports in flight together.
    std::multiset<std::string> received() const {
        const auto sent = bodies();
        return {sent.begin(), sent.end()};
    }
    static std::multiset<std::string> as_set(const std::vector<std::string>& list) { return {list.begin(), list.end()}; }
    // This test's outbox of the settings folder, as a sender would have it.
    std::shared_ptr<Outbox> outbox() { return delivery.outbox(); }
    std::vector<std::string> queued() { return outbox()->bodies(); }
    std::size_t queued_reports() const { return delivery.queued(); }
    void release_outbox() { delivery.release_outbox(); }
    std::optional<ordered_json> send_scan(const std::string& uid) { return orvane::send_scan(delivery, uid); }
    RoundResult deliver_round(std::chrono::milliseconds budget) { return delivery.deliver_round(budget); }

    TempAppData appdata;
    SubstituteService service;
    Delivery delivery;
};

TEST_F(OutboxTest, DownThenBackDeliversEveryReportInOrderWithItsOriginalBody) {
    service.go_down();
    for (const char* uid : {"04:00:01", "04:00:02", "04:00:03"}) EXPECT_FALSE(send_scan(uid));
    const auto kept = queued();
    ASSERT_EQ(kept.size(), 3u);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto report = ordered_json::parse(kept[i]);
        EXPECT_EQ(report["uid"], "04:00:0" + std::to_string(i + 1));
        EXPECT_EQ(kept[i], R"({"device_id": "dev-1", "uid": ")" + report["uid"].get<std::string>() +
                               R"(", "timestamp": ")" + report["timestamp"].get<std::string>() +
                               R"(", "location": "Zagreb"})");
    }
    EXPECT_EQ(queued_reports(), 3u);
    service.come_up();
    ASSERT_TRUE(send_scan("04:00:04"));  // a report that gets through makes delivery due at once
    HttpSession session;
    delivery.deliver_queued_reports(session);
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(as_set(std::vector<std::string>(sent.begin() + 1, sent.end())), as_set(kept));
    EXPECT_EQ(queued(), std::vector<std::string>{});
    EXPECT_EQ(queued_reports(), 0u);
    for (const auto& r : service.requests()) EXPECT_EQ(r.path, "/api/attendance/scan");
}

// One card's reports, which go one at a time in their order.
TEST_F(OutboxTest, RoundStopsAtTheFirstFailureAndKeepsTheRestInOrder) {
    const auto report = [](int n) { return scan_report(2, "Ulaz " + std::to_string(n)); };
    for (int n = 1; n <= 4; ++n) outbox()->append(report(n));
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
    EXPECT_EQ(queued(), (std::vector<std::string>{report(3), report(4)}));
    // Named by its timestamp and the end of its UID, never by its whole body.
    EXPECT_THAT(log.text(), HasSubstr("warning outbox: the service refused the queued scan of "
                                      "2026-12-20T07:58:12, UID …:00:2 (HTTP 404), dropped"));
    EXPECT_THAT(log.text(), Not(HasSubstr("dev-1")));
    EXPECT_THAT(log.text(), HasSubstr("warning outbox: delivery stopped: HTTP 503; 2 reports wait"));
    EXPECT_EQ(deliver_round(kNoBudgetLimit).delivered, 2u);
    EXPECT_EQ(bodies().back(), report(4));
}

// Several reports per card: a round has several in flight at once, never two
// of one card, and each card's reports reach the service in their order.
TEST_F(OutboxTest, ABacklogDrainsWithRequestsInFlightEachCardInItsOrder) {
    service.keep_connections(1000);
    service.set_default(Answer::delayed(50ms, 200, "{}"));
    for (int turn = 0; turn < 6; ++turn)
        for (int card = 1; card <= 4; ++card) outbox()->append(scan_report(card, "Ulaz " + std::to_string(turn)));
    EXPECT_EQ(deliver_round(kNoBudgetLimit).delivered, 24u);
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 24u);
    std::map<std::string, std::vector<test::RecordedRequest>> by_card;  // in the order they came
    for (const auto& r : requests) by_card[ordered_json::parse(r.body)["uid"]].push_back(r);
    ASSERT_EQ(by_card.size(), 4u);
    for (const auto& [card, sent] : by_card) {
        for (std::size_t turn = 0; turn < sent.size(); ++turn) {
            EXPECT_EQ(ordered_json::parse(sent[turn].body)["location"], "Ulaz " + std::to_string(turn)) << card;
            if (turn > 0) {
                EXPECT_GE(sent[turn].at, sent[turn - 1].answered_at) << card << ": two in flight at once";
            }
        }
    }
    std::size_t most_at_once = 0;
    for (const auto& r : requests)
        most_at_once = std::max<std::size_t>(most_at_once, std::count_if(requests.begin(), requests.end(), [&](const auto& other) {
            return other.at <= r.at && r.at < other.answered_at;
        }));
    EXPECT_GE(most_at_once, 2u) << "one request at a time";
    EXPECT_LE(most_at_once, 8u);
    EXPECT_LE(service.connections(), 5u);  // four for the round, one kept beside them for a card read meanwhile
}

// A failure in the middle of a round in flight: the others in flight settle
// (and leave), none starts after it, the rest waits; none is sent twice.
TEST_F(OutboxTest, AFailureInARoundInFlightKeepsTheRestAndSendsNoneTwice) {
    service.set_default(Answer::delayed(100ms, 200, "{}"));
    service.push(Answer::delayed(100ms, 200, "{}"));
    service.push(Answer::delayed(100ms, 200, "{}"));
    service.push(Answer::reply(503, ""));  // the third to arrive fails at once
    std::vector<std::string> queued_bodies;
    for (int card = 0; card < 12; ++card) outbox()->append(queued_bodies.emplace_back(scan_report(card)));
    const RoundResult first = deliver_round(kNoBudgetLimit);
    EXPECT_TRUE(first.failed);
    const std::size_t started = service.request_count();
    EXPECT_LE(started, 8u) << "requests started after the failure";
    EXPECT_EQ(first.delivered, started - 1) << "those in flight did not settle";
    EXPECT_EQ(first.remaining, 12u - first.delivered);
    EXPECT_EQ(deliver_round(kNoBudgetLimit).delivered, first.remaining);
    std::map<std::string, int> sent;
    for (const auto& body : bodies()) ++sent[body];
    int twice = 0;
    for (const auto& body : queued_bodies) {
        EXPECT_GE(sent[body], 1) << body;
        twice += sent[body] == 2;
        EXPECT_LE(sent[body], 2) << body;
    }
    EXPECT_EQ(twice, 1) << "only the one that failed goes again";
    EXPECT_EQ(queued(), std::vector<std::string>{});
}

TEST_F(OutboxTest, DeliveryUsesTheAddressInTheSettingsNow) {
    outbox()->append(scan_report(1));
    SubstituteService moved;
    save_config(Settings{{"api_url", moved.base_url() + "/v2"}, {"device_id", "dev-1"}});
    EXPECT_EQ(deliver_round(kNoBudgetLimit).delivered, 1u);
    EXPECT_EQ(service.request_count(), 0u);
    ASSERT_EQ(moved.request_count(), 1u);
    EXPECT_EQ(moved.requests()[0].path, "/api/v2/attendance/scan");
    EXPECT_EQ(moved.requests()[0].header("content-type"), "application/json");
}

// Another thread's failed report queued while a round runs: kept or sent in
// the same round, never lost, never sent twice.
TEST_F(OutboxTest, ReportsQueuedDuringARoundAreNeitherLostNorSentTwice) {
    for (int n = 1; n <= 3; ++n) outbox()->append(scan_report(n));
    service.set_default(Answer::delayed(100ms, 200, "{}"));
    std::thread round([this] { deliver_round(kNoBudgetLimit); });
    ASSERT_TRUE(service.wait_for_requests(1, 5s));
    outbox()->append(scan_report(99));
    round.join();
    deliver_round(kNoBudgetLimit);
    EXPECT_EQ(received(), as_set({scan_report(1), scan_report(2), scan_report(3), scan_report(99)}));
    EXPECT_EQ(queued(), std::vector<std::string>{});
}

TEST_F(OutboxTest, ARoundEndsAfterItsBudget) {
    write_earlier(appdata.folder() / "outbox.jsonl", [] {
        std::string text;
        for (int n = 0; n < 200; ++n) text += scan_report(n) + "\n";
        return text;
    }());
    service.set_default(Answer::delayed(20ms, 200, "{}"));
    const auto start = std::chrono::steady_clock::now();
    const RoundResult round = deliver_round(300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_GT(round.delivered, 0u);
    EXPECT_EQ(round.remaining, 200u - round.delivered);
    EXPECT_FALSE(round.failed);
}

TEST_F(OutboxTest, FullOutboxDropsANewFailureLoudlyAndStillSendsItLive) {
    std::string text;
    for (std::size_t n = 0; n < Outbox::kMaxReports; ++n) text += scan_report(static_cast<int>(n)) + "\n";
    write_earlier(appdata.folder() / "outbox.jsonl", text);
    ASSERT_EQ(outbox()->queued(), Outbox::kMaxReports);
    service.go_down();
    {
        LogCapture log(spdlog::level::err);
        EXPECT_FALSE(send_scan("04:A1:FF"));
        EXPECT_THAT(log.text(), MatchesRegex("error send_scan: 50000 reports wait already; the scan of "
                                             "[-0-9T:]+, UID …:A1:FF is dropped\n"));
    }
    EXPECT_EQ(outbox()->bodies().size(), Outbox::kMaxReports);
    service.come_up();
    service.push(Answer::reply(200, R"({"employee": "Ana"})"));
    const auto result = send_scan("04:A1:FE");  // not kept, but it gets through
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["employee"], "Ana");
    EXPECT_EQ(outbox()->queued(), Outbox::kMaxReports);
}

// A disk that fills or turns read-only: the report that cannot be written
// ahead is sent live all the same; nothing written ahead is destroyed, and
// nothing is sent twice because a write failed.
TEST_F(OutboxTest, AFullOrReadOnlyDiskIsToldNeverMultiplied) {
    if (auto why = test::private_tmpfs_unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only" : "full");
        service.clear_requests();
        const std::string failure = test::run_on_private_tmpfs(appdata.folder(), "size=256k", [&](const test::PrivateTmpfs& disk) {
            save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
            service.go_down();
            for (int n = 0; n < 3; ++n) send_scan("04:00:0" + std::to_string(n));  // kept
            const auto kept = outbox()->bodies();
            if (kept.size() != 3) return "kept " + std::to_string(kept.size());
            if (read_only) {
                release_outbox();  // a file open for writing would keep the remount from happening
                disk.remount_read_only();
            } else {
                disk.fill_up();
            }
            LogCapture log(spdlog::level::warn);
            // Written ahead until the disk says no, then one that is lost and said so.
            std::size_t more = 0;
            for (; more < 2000 && log.text().find("cannot write the scan") == std::string::npos; ++more)
                send_scan("04:FF:" + std::to_string(more));
            if (log.text().find("error send_scan: cannot keep the report (") == std::string::npos)
                return "not told: " + log.text();
            service.come_up();
            if (!send_scan("04:EE:EE")) return std::string("a live report did not get through");
            if (!read_only) {
                deliver_round(kNoBudgetLimit);
                deliver_round(kNoBudgetLimit);  // the rows it could not remove are not sent again
            }
            std::multiset<std::string> sent;
            for (const auto& r : service.requests()) sent.insert(r.body);
            // A read-only outbox cannot be opened: what it holds waits on disk.
            for (const auto& body : kept)
                if (!read_only && sent.count(body) < 1) return "a report written ahead was not delivered: " + body;
            // Down: refused connections, nothing reached the service before it came up.
            for (const auto& body : sent)
                if (sent.count(body) > 1) return "sent twice: " + body;
            return std::string();
        });
        release_outbox();  // the one on the tmpfs, gone with its thread
        EXPECT_EQ(failure, "");
    }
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
        EXPECT_EQ(queued(), std::vector<std::string>{body});
        const RoundResult stopped = deliver_round(kNoBudgetLimit);
        EXPECT_TRUE(stopped.failed);
        EXPECT_EQ(stopped.remaining, 1u);
        EXPECT_EQ(log.text(), "warning send_scan: " + why + "\n"
                              "warning outbox: delivery stopped: " + why + "; 1 reports wait\n");
        service.set_default(Answer::reply(200, "{}"));
        EXPECT_EQ(deliver_round(kNoBudgetLimit).delivered, 1u);
        EXPECT_EQ(bodies(), (std::vector<std::string>{body, body, body}));  // the original body each time
        EXPECT_EQ(queued(), std::vector<std::string>{});
    }
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

// While its request hangs, a live report is on disk, and a delivery round
// does not send it a second time.
TEST_F(OutboxTest, ALiveReportIsOnDiskWhileItIsSentAndNoRoundSendsItMeanwhile) {
    auto silent = std::make_unique<SubstituteService>();
    silent->set_default(Answer::hang());
    save_config(Settings{{"api_url", silent->base_url()}, {"device_id", "dev-1"}});
    outbox()->append(scan_report(1));
    std::thread live([this] { EXPECT_FALSE(send_scan("04:A1:B2:C3")); });
    ASSERT_TRUE(silent->wait_for_requests(1, 10s));
    const std::string body = silent->requests()[0].body;
    EXPECT_EQ(Outbox(appdata.folder()).bodies(), (std::vector<std::string>{scan_report(1), body}));  // on disk
    EXPECT_EQ(queued_reports(), 1u);  // the one in flight is not counted as waiting
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
    EXPECT_EQ(deliver_round(kNoBudgetLimit).delivered, 1u);
    EXPECT_EQ(bodies(), std::vector<std::string>{scan_report(1)});
    silent.reset();  // the connection ends unanswered: a failure that may pass
    live.join();
    EXPECT_EQ(queued(), std::vector<std::string>{body});
    EXPECT_EQ(deliver_round(kNoBudgetLimit).delivered, 1u);
    EXPECT_EQ(received(), as_set({scan_report(1), body}));
}

TEST_F(OutboxTest, ADeliveredOrRefusedLiveReportLeavesNoRowBehind) {
    ASSERT_TRUE(send_scan("04:A1:B2:C3"));
    service.push(Answer::reply(422, "{}"));
    EXPECT_FALSE(send_scan("04:A1:B2:C4"));
    EXPECT_EQ(queued(), std::vector<std::string>{});
}

// Rows a killed program left written ahead count as queued at the next start.
TEST_F(OutboxTest, ReportsWrittenAheadByAnEarlierRunAreQueuedAndDelivered) {
    {
        Outbox earlier(appdata.folder());
        earlier.append(scan_report(1));
        earlier.write_ahead(scan_report(2));  // its request never ended
    }
    Outbox restarted(appdata.folder());
    EXPECT_EQ(restarted.queued(), 2u);
    EXPECT_EQ(deliver_round(kNoBudgetLimit).delivered, 2u);
    EXPECT_EQ(received(), as_set({scan_report(1), scan_report(2)}));
}

// The earlier format, as an update finds it: the queue, then what was in
// flight, taken in their order with the original bodies; damaged lines set
// aside; the old files removed once the database holds them.
TEST_F(OutboxTest, TheEarlierFormatIsTakenOverInOrderAndDelivered) {
    const std::string cut_off = R"({"device_id": "dev-1", "uid": "04:)";
    write_earlier(appdata.folder() / "outbox.jsonl",
                  scan_report(1) + "\r\nnot json at all\n\n[1, 2]\n" + scan_report(2) + "\n" + cut_off);
    write_earlier(appdata.folder() / "outbox-inflight.jsonl", scan_report(3) + "\n" + scan_report(4) + "\n{\"ui");
    write_earlier(appdata.folder() / "outbox-damaged.jsonl", "damaged before\n");
    write_earlier(appdata.folder() / "outbox.jsonl.tmp-0123456789abcdef", std::string(1000, 'x'));
    LogCapture log(spdlog::level::info);
    ASSERT_EQ(outbox()->queued(), 4u);
    EXPECT_EQ(outbox()->taken_over().reports, 4u);
    EXPECT_EQ(outbox()->set_aside_lines(),
              (std::vector<std::string>{"not json at all", "[1, 2]", cut_off, "{\"ui", "damaged before"}));
    EXPECT_THAT(log.text(), HasSubstr("info outbox: 4 queued reports of the earlier format taken into outbox.db\n"));
    EXPECT_THAT(log.text(), HasSubstr("error outbox: 5 damaged lines set aside in outbox.db (table set_aside)\n"));
    for (const char* gone : {"outbox.jsonl", "outbox-inflight.jsonl", "outbox-damaged.jsonl",
                             "outbox.jsonl.tmp-0123456789abcdef"})
        EXPECT_FALSE(fs::exists(appdata.folder() / gone)) << gone;
    EXPECT_EQ(queued(), (std::vector<std::string>{scan_report(1), scan_report(2), scan_report(3), scan_report(4)}));
    EXPECT_EQ(deliver_round(kNoBudgetLimit).delivered, 4u);
    EXPECT_EQ(received(), as_set({scan_report(1), scan_report(2), scan_report(3), scan_report(4)}));
}

// A crash after the takeover committed and before the old files were
// removed: they are removed at the next start, not taken in twice.
TEST_F(OutboxTest, AFileTakenOverAlreadyIsNotTakenInTwice) {
    const std::string text = scan_report(1) + "\n" + scan_report(2) + "\n";
    write_earlier(appdata.folder() / "outbox.jsonl", text);
    { Outbox first(appdata.folder()); }
    write_earlier(appdata.folder() / "outbox.jsonl", text);  // as it was before its removal
    EXPECT_EQ(Outbox(appdata.folder()).bodies(), (std::vector<std::string>{scan_report(1), scan_report(2)}));
    EXPECT_FALSE(fs::exists(appdata.folder() / "outbox.jsonl"));
    write_earlier(appdata.folder() / "outbox.jsonl", scan_report(3) + "\n");  // an older version ran since
    EXPECT_EQ(Outbox(appdata.folder()).bodies().size(), 3u);
}

std::size_t count_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A 40 MiB line and half a million short damaged lines in an outbox of the
// earlier format: read one bounded line at a time, set aside in bulk with one
// log line and kept under their cap, and the reports between and behind them
// taken over.
TEST_F(OutboxTest, HugeAndCountlessDamagedLinesAreSetAsideInBulkAndTheReportsAmongThemGo) {
    constexpr int kShort = 500'000;
    {
        std::ofstream out(appdata.folder() / "outbox.jsonl", std::ios::binary);
        out << scan_report(1) << '\n' << std::string(40 << 20, 'x') << '\n';
        out << std::string(10'000, '[') << '\n';  // nested deeper than anything read
        out << scan_report(2) << '\n';
        for (int n = 0; n < kShort; ++n) out << "a damaged line, number " << n << '\n';
        out << scan_report(3) << '\n';
    }
    LogCapture log(spdlog::level::info);
    const TakenOver taken = outbox()->taken_over();
    EXPECT_EQ(taken.reports, 3u);
    EXPECT_EQ(taken.set_aside, kShort + 2u);
    EXPECT_EQ(taken.cut, 1u);
    EXPECT_GT(taken.dropped_aside, 0u);
    const auto aside = outbox()->set_aside_lines();
    std::uintmax_t bytes = 0;
    for (const auto& line : aside) bytes += line.size();
    EXPECT_LE(bytes, Outbox::kMaxSetAside);
    EXPECT_EQ(aside.back(), "a damaged line, number " + std::to_string(kShort - 1));
    EXPECT_THAT(log.text(), HasSubstr("error outbox: 500002 damaged lines set aside in outbox.db (table set_aside) "
                                      "(1 longer than 64 KiB, cut)\n"));
    EXPECT_THAT(log.text(), HasSubstr("error outbox: set-aside lines are kept under 10 MiB; the "));
    EXPECT_EQ(count_lines(log.text()), 3u) << log.text();  // and "3 queued reports ... taken"
    EXPECT_EQ(queued(), (std::vector<std::string>{scan_report(1), scan_report(2), scan_report(3)}));
    EXPECT_EQ(deliver_round(kNoBudgetLimit).delivered, 3u);
    EXPECT_EQ(received(), as_set({scan_report(1), scan_report(2), scan_report(3)}));

    // A later takeover's damaged lines push out the oldest ones kept.
    const std::string newer(100, 'n');
    write_earlier(appdata.folder() / "outbox.jsonl", newer + "\n");
    const Outbox again(appdata.folder());
    EXPECT_GT(again.taken_over().dropped_aside, 0u);
    EXPECT_EQ(outbox()->set_aside_lines().back(), newer);
}

// A file SQLite cannot read is renamed aside, said in the log, and a fresh
// outbox is started: no silent loss, no crash at every start.
TEST_F(OutboxTest, ADamagedDatabaseIsRenamedAsideAndAFreshOneStarted) {
    const std::string garbage(8192, '\x5a');
    write_earlier(appdata.folder() / "outbox.db", garbage);
    LogCapture log(spdlog::level::err);
    outbox()->append(scan_report(1));
    EXPECT_THAT(log.text(), MatchesRegex("error outbox: outbox.db is damaged \\(.*\\); renamed to "
                                         "outbox-damaged-[0-9]+-[0-9]+\\.db, a new one is started\n"));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(appdata.folder()))
        if (entry.path().filename().string().rfind("outbox-damaged-", 0) == 0) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(appdata.read(aside[0]), garbage);
    EXPECT_EQ(Outbox(appdata.folder()).bodies(), std::vector<std::string>{scan_report(1)});
}

// A file damaged while it is open: whichever row operation finds it, the
// outbox counts as broken, so that the next user opens it afresh (and sets
// the file aside) instead of failing on it for good.
TEST(OutboxDamage, AnyRowOperationThatFindsTheFileDamagedMarksTheOutboxBroken) {
    TempAppData appdata;
    struct Case {
        const char* what;
        std::function<void(Outbox&, std::int64_t)> run;
    };
    const Case cases[] = {
        {"write_ahead", [](Outbox& o, std::int64_t) { o.write_ahead(scan_report(2)); }},
        {"remove", [](Outbox& o, std::int64_t id) { o.remove(id); }},
        {"set_aside", [](Outbox& o, std::int64_t id) { o.set_aside(id); }},
        {"next_rows", [](Outbox& o, std::int64_t) { o.next_rows(0, 10); }},
        {"resync", [](Outbox& o, std::int64_t) { o.resync(); }},
        {"bodies", [](Outbox& o, std::int64_t) { o.bodies(); }},
        {"set_aside_lines", [](Outbox& o, std::int64_t) { o.set_aside_lines(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = appdata.root() / c.what;
        // A rollback journal: SQLite reads the file again at each statement
        // rather than trusting the pages it holds, as it does with the WAL.
        Outbox outbox(folder, Journal::rollback_delete);
        const std::int64_t id = outbox.write_ahead(scan_report(1));
        ASSERT_FALSE(outbox.broken());
        write_earlier(Outbox::file_in(folder), std::string(fs::file_size(Outbox::file_in(folder)), '\x5a'));
        EXPECT_THROW(c.run(outbox, id), sqlite::SqliteError);
        EXPECT_TRUE(outbox.broken());
    }
}

// SQLite refuses a path with a link anywhere in it: a settings folder reached
// through one (a linked ~/.config, APPDATA through a link) lost every scan
// made while the service was down, though every other file worked.
TEST_F(OutboxTest, ASettingsFolderReachedThroughALinkKeepsTheReportsWhileTheServiceIsDown) {
    struct Case {
        const char* what;
        fs::path appdata_below_link;  // APPDATA, relative to the link
    };
    int n = 0;
    for (const Case& c : {Case{"APPDATA is a link", ""}, Case{"a folder above APPDATA is a link", "home"}}) {
        SCOPED_TRACE(c.what);
        const fs::path real = appdata.root() / ("real-" + std::to_string(++n));
        const fs::path link = appdata.root() / ("link-" + std::to_string(n));
        fs::create_directories(real / c.appdata_below_link);
        fs::create_directory_symlink(real, link);
        ASSERT_EQ(::setenv("APPDATA", (link / c.appdata_below_link).c_str(), 1), 0);  // restored by appdata
        save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
        service.go_down();

        auto report = new_live_report("04:A1:B2:C3");
        ASSERT_TRUE(report);
        delivery.write_ahead(*report);
        EXPECT_TRUE(report->outbox) << "not written ahead";
        HttpSession session;
        const auto result = delivery.send_live(*report, session);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->outcome, LiveOutcome::kept);
        EXPECT_EQ(Outbox(real / c.appdata_below_link / "Orvane").bodies(), std::vector<std::string>{report->body});
        service.come_up();
    }
}

// SQLite opens outbox.db-wal, -shm and -journal by name, as it finds them: a
// folder at one of the names, or a file left by another account, made every
// write fail. Each is checked as outbox.db is; one that fails is renamed aside.
TEST(OutboxCompanions, OneThatIsNoPrivateFileIsRenamedAsideAndWritesStillWork) {
    TempAppData appdata;
    const fs::path elsewhere = appdata.root() / "elsewhere.txt";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        bool as_root = false;
    };
    const Case cases[] = {
        {"outbox.db-shm", [](const fs::path& at) { fs::create_directory(at); }},
        {"outbox.db-wal", [&](const fs::path& at) { fs::create_symlink(elsewhere, at); }},
        {"outbox.db-shm",
         [&](const fs::path& at) {
             std::ofstream(at).close();
             fs::create_hard_link(at, appdata.root() / "second-name");
         }},
        {"outbox.db-shm",
         [](const fs::path& at) {
             std::ofstream(at).close();
             fs::permissions(at, fs::perms::owner_read | fs::perms::owner_write);
             ASSERT_EQ(::chown(at.c_str(), 4242, 4242), 0);
         },
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(++n) + ": " + c.name);
        if (c.as_root && ::geteuid() != 0) continue;  // only root can give a file away
        const fs::path folder = appdata.root() / ("folder-" + std::to_string(n));
        fs::remove(appdata.root() / "second-name");
        std::ofstream(elsewhere).close();
        Outbox(folder).append(scan_report(1));  // a WAL database, closed cleanly
        c.plant(folder / c.name);

        LogCapture log;
        try {
            Outbox outbox(folder);
            EXPECT_EQ(outbox.journal_mode(), "wal");
            outbox.append(scan_report(2));
            EXPECT_EQ(outbox.bodies(), (std::vector<std::string>{scan_report(1), scan_report(2)}));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_THAT(log.text(), MatchesRegex("error outbox: " + std::string(c.name) + " is .*; renamed to "
                                             "outbox-unusable-[0-9]+-[0-9]+\\.db-[a-z]+\n"));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(elsewhere)));
        EXPECT_EQ(fs::file_size(elsewhere), 0u) << "written through the link";
        EXPECT_EQ(Outbox(folder).bodies(), (std::vector<std::string>{scan_report(1), scan_report(2)}));
    }
}

// The WAL of a connection that is open is this user's own: a second opening
// leaves it where it is, and one others may read (its reports hold UIDs) is
// made 0600.
TEST(OutboxCompanions, OnesInUseStayAndOneOthersMayReadIsMadePrivate) {
    TempAppData appdata;
    Outbox first(appdata.folder());
    first.append(scan_report(1));
    fs::permissions(appdata.folder() / "outbox.db-wal", static_cast<fs::perms>(0644));
    Outbox second(appdata.folder());
    second.append(scan_report(2));
    EXPECT_EQ(fs::status(appdata.folder() / "outbox.db-wal").permissions(), static_cast<fs::perms>(0600));
    for (const auto& entry : fs::directory_iterator(appdata.folder()))
        EXPECT_EQ(entry.path().filename().string().find("unusable"), std::string::npos) << entry.path();
    EXPECT_EQ(first.bodies(), (std::vector<std::string>{scan_report(1), scan_report(2)}));
}

// A companion file that cannot be renamed (here: a mount point) keeps the
// WAL off; the rollback journal serves, and what the WAL held is kept.
TEST(OutboxCompanions, OneThatCannotBeRenamedGivesTheRollbackJournalWithAWarning) {
    if (auto why = test::private_tmpfs_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempAppData appdata;
    const fs::path folder = appdata.folder();
    {
        // As a killed run leaves it: the report still in the WAL.
        const fs::path left = appdata.root() / "left";
        Outbox earlier(left);
        earlier.append(scan_report(1));
        fs::create_directories(folder);
        for (const char* name : {"outbox.db", "outbox.db-wal"}) fs::copy_file(left / name, folder / name);
    }
    fs::create_directory(folder / "outbox.db-shm");
    const std::string failure =
        test::run_on_private_tmpfs(folder / "outbox.db-shm", "size=64k", [&](const test::PrivateTmpfs&) -> std::string {
            LogCapture log;
            Outbox outbox(folder);
            outbox.append(scan_report(2));
            if (outbox.journal_mode() != "persist") return "journal " + outbox.journal_mode();
            if (outbox.bodies() != std::vector<std::string>{scan_report(1), scan_report(2)}) return "reports lost";
            const std::string text = log.text();
            if (text.find("warning outbox: outbox.db-shm is not a regular file and cannot be renamed (") != 0 ||
                text.find("; a rollback journal is used\n") == std::string::npos)
                return "log: " + text;
            return "";
        });
    EXPECT_EQ(failure, "");
}

TEST_F(OutboxTest, WalWhereItWorksWithEveryChangeSyncedToDisk) {
    EXPECT_EQ(outbox()->journal_mode(), "wal");
    const fs::path elsewhere = appdata.root() / "elsewhere";
    fs::create_directories(elsewhere);
    EXPECT_EQ(Outbox(elsewhere, Journal::rollback_delete).journal_mode(), "delete");
}

// A folder without shared memory for the WAL index (a network share): SQLite
// answers the WAL pragma with the mode it kept, and the rollback journal serves.
// SQLite's dot-file locking VFS has no shared memory either.
TEST(OutboxJournal, WithoutSharedMemoryARollbackJournalServes) {
    TempAppData appdata;
    fs::create_directories(appdata.folder());
    sqlite3_vfs* usual = sqlite3_vfs_find(nullptr);
    ASSERT_EQ(sqlite3_vfs_register(sqlite3_vfs_find("unix-dotfile"), 1), SQLITE_OK);
    {
        Outbox outbox(appdata.folder());
        EXPECT_EQ(outbox.journal_mode(), "persist");
        outbox.append(scan_report(1));
        outbox.remove(outbox.write_ahead(scan_report(2)));
        EXPECT_EQ(outbox.bodies(), std::vector<std::string>{scan_report(1)});
    }
    sqlite3_vfs_register(usual, 1);
}

TEST(DeliverySchedule, BacksOffFromThirtySecondsToFiveMinutesAndResetsOnContact) {
    using namespace std::chrono;
    auto t = DeliverySchedule::Clock::time_point{} + hours(1);
    DeliverySchedule schedule(t);
    EXPECT_TRUE(schedule.due(t));
    // Each pause with a random share of up to half of it on top.
    for (int pause : {30, 60, 120, 240, 300, 300}) {
        schedule.unreachable(t);
        EXPECT_FALSE(schedule.due(t + seconds(pause) - milliseconds(1))) << pause;
        t += seconds(pause) * 3 / 2;
        EXPECT_TRUE(schedule.due(t)) << pause;
    }
    schedule.reached(t);
    EXPECT_TRUE(schedule.due(t));
    schedule.unreachable(t);
    EXPECT_GE(schedule.wait(t), seconds(30));
    EXPECT_LE(schedule.wait(t), seconds(45));
}

// Rows put into outbox.db's set_aside table from outside, in one transaction.
void add_set_aside_rows(const fs::path& folder, std::size_t count) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Outbox::file_in(folder).c_str(), &db), SQLITE_OK);
    const std::string fill = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(count) + ") INSERT INTO set_aside (line) SELECT 'refused' FROM n";
    EXPECT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Reports set aside (refusals nobody vouched for, damaged lines) stay in the
// file for a person to look at: they count against the outbox's limit, so
// that refusal after refusal cannot grow it without bound.
TEST(OutboxSetAside, RowsSetAsideCountAgainstTheLimit) {
    TempAppData appdata;
    fs::create_directories(appdata.folder());
    { Outbox made(appdata.folder()); }
    add_set_aside_rows(appdata.folder(), Outbox::kMaxReports - 3);
    Outbox outbox(appdata.folder());
    const std::int64_t refused = outbox.write_ahead(scan_report(1));
    outbox.set_aside(refused);  // moved: still one row
    const std::int64_t delivered = outbox.write_ahead(scan_report(2));
    outbox.write_ahead(scan_report(3));
    EXPECT_THROW(outbox.write_ahead(scan_report(4)), OutboxFull);
    outbox.remove(delivered);
    EXPECT_NO_THROW(outbox.write_ahead(scan_report(5)));
    EXPECT_THROW(outbox.write_ahead(scan_report(6)), OutboxFull);
    EXPECT_EQ(outbox.set_aside_lines().size(), Outbox::kMaxReports - 2);
}

// Over plain http:// to a host that is not loopback, anyone on the way can
// answer 400: a refusal, live or queued, sets the report aside instead of
// deleting it. The service has an address of its own in a network namespace
// of this test's own.
TEST(PlainRemoteHttpRefusal, SetsTheReportAsideInsteadOfDeletingIt) {
    if (auto why = test::private_namespaces_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempAppData appdata;
    Delivery delivery;
    const std::string failure = test::run_in_private_namespaces(CLONE_NEWNET, [&delivery] {
        test::add_local_address("10.77.9.1");
        SubstituteService service(SubstituteService::Scheme::http, 0, "10.77.9.1");
        save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
        service.go_down();
        if (send_scan(delivery, "04:00:01")) return std::string("delivered while down");  // queued
        service.come_up();
        service.set_default(Answer::reply(400, "{}"));
        LogCapture log;
        if (send_scan(delivery, "04:00:02")) return std::string("a refusal taken as delivered");
        if (delivery.deliver_round(kNoBudgetLimit).refused != 1) return std::string("the queued one not refused");
        const auto outbox = delivery.outbox();
        if (!outbox->bodies().empty()) return std::string("still queued");
        const auto aside = outbox->set_aside_lines();
        if (aside.size() != 2 || aside[0].find("04:00:02") == std::string::npos ||
            aside[1].find("04:00:01") == std::string::npos)
            return "set aside: " + std::to_string(aside.size());
        if (log.text().find("came over unencrypted http://; the report is set aside") == std::string::npos)
            return "not told: " + log.text();
        return std::string();
    });
    delivery.release_outbox();
    EXPECT_EQ(failure, "");
}

} // namespace
} // namespace orvane

// The sender thread against the real substitute service and a real outbox:
// handed-over reports, queued ones and send_scan from other threads at once,
// each delivered exactly once; a stop that does not wait for a hanging request;
// reports that no disk would take, kept in memory until the service or the
// disk takes them; deletions a full disk refused, done once it has room.

#include "setup/attendance/attendance_client.h"
#include "setup/delivery/send_scan.h"
#include "setup/delivery/delivery.h"
#include "setup/delivery/sender.h"
#include "setup/settings/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/machine_policy.h"
#include "tests/support/private_tmpfs.h"
#include "tests/support/scan_reports.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"
#include "tests/support/wait_until.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::SubstituteService;
using test::TempAppData;
using test::wait_until;

// The mutex is there because the sender's callback and the test body may use the map from
// different threads. A second announcement for the same UID overwrites the first, so size() counts
// distinct reports, not calls.
struct Announced {
    std::mutex mutex;
    std::map<std::string, LiveOutcome> outcomes;  // by UID
    void add(const LiveReport& report, const LiveResult& result) {
        std::lock_guard lock(mutex);
        outcomes[report.uid] = result.outcome;
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return outcomes.size();
    }
};

LiveReport written_ahead(Delivery& delivery, const std::string& uid) {
    auto report = new_live_report(uid);
    delivery.write_ahead(*report);
    return std::move(*report);
}

// How many requests carried the report of `uid`.
std::size_t sent_for(const SubstituteService& service, const std::string& uid) {
    std::size_t count = 0;
    for (const auto& r : service.requests()) count += r.body.find("\"" + uid + "\"") != std::string::npos;
    return count;
}

TEST(Sender, HandedOverQueuedAndDirectReportsAtOnceGoOutEachExactlyOnce) {
    TempAppData appdata;
    SubstituteService service;
    service.set_default(Answer::delayed(2ms, 200, R"({"employee": "Ana"})"));
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
    const auto delivery = std::make_shared<Delivery>();
    for (int n = 0; n < 40; ++n) delivery->outbox()->append(test::scan_report(n));
    Announced announced;
    std::vector<std::shared_ptr<const Ticket>> tickets;
    {
        Sender sender([&](const LiveReport& r, const LiveResult& result) { announced.add(r, result); }, delivery);
        std::thread direct([&] {  // the test scan, into the sender's outbox
            for (int n = 0; n < 20; ++n) EXPECT_TRUE(send_scan(sender.delivery(), "04:DD:" + std::to_string(n)));
        });
        for (int n = 0; n < 20; ++n)
            tickets.push_back(sender.hand_over(written_ahead(*delivery, "04:AA:" + std::to_string(n))));
        direct.join();
        for (const auto& ticket : tickets) EXPECT_EQ(ticket->wait(10s), LiveOutcome::delivered);
        ASSERT_TRUE(service.wait_for_requests(80, 20s));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(announced.size(), 20u);
    std::map<std::string, int> sent;
    for (const auto& r : service.requests()) ++sent[r.body];
    EXPECT_EQ(sent.size(), 80u);
    for (const auto& [body, count] : sent) EXPECT_EQ(count, 1) << body;
    EXPECT_EQ(delivery->outbox()->bodies(), std::vector<std::string>{});
}

// Opens of the named files in the watched folders, counted from the start
// of the watch (inotify: the kernel's own account, nothing of ours in the way).
class OpenCount {
public:
    explicit OpenCount(const std::vector<std::filesystem::path>& folders) : fd_(inotify_init1(IN_NONBLOCK)) {
        for (const auto& folder : folders) inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
    }
    ~OpenCount() { ::close(fd_); }
    OpenCount(const OpenCount&) = delete;
    OpenCount& operator=(const OpenCount&) = delete;

    // Opens since the last call, by file name.
    std::map<std::string, int> take() {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0) ++opens_[event->name];
                at += sizeof(inotify_event) + event->len;
            }
        }
        return std::exchange(opens_, {});
    }

private:
    int fd_;
    std::map<std::string, int> opens_;
};

// Each live report takes its body and its route from one reading of the
// settings, and so one look at the machine's policy: the file is read afresh
// for every report (a change takes effect at the next one), but not again for
// its request.
TEST(Sender, EachLiveReportReadsTheSettingsAndThePolicyOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "the policy's ownership checks pass only for root";
    TempAppData appdata;
    test::MachinePolicy policy;
    policy.write(R"({"location": "Ulaz B"})");
    SubstituteService service;
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
    Sender sender({});
    ASSERT_EQ(sender.hand_over(written_ahead(sender.delivery(), "04:EE:00"))->wait(10s), LiveOutcome::delivered);
    OpenCount opens({appdata.folder(), policy.folder()});
    constexpr int kReports = 10;
    for (int n = 1; n <= kReports; ++n)
        ASSERT_EQ(sender.hand_over(written_ahead(sender.delivery(), "04:EE:0" + std::to_string(n)))->wait(10s),
                  LiveOutcome::delivered);
    const auto counted = opens.take();
    EXPECT_EQ(counted.count("config.json") ? counted.at("config.json") : 0, kReports);
    EXPECT_EQ(counted.count("policy.json") ? counted.at("policy.json") : 0, kReports);
    ASSERT_TRUE(service.wait_for_requests(kReports + 1, 5s));
    EXPECT_NE(service.requests().back().body.find("\"Ulaz B\""), std::string::npos);  // the policy was read
}

// A round reads the route for each request as it starts (so that a changed
// address takes effect at the next one), and not more often.
TEST(Sender, ARoundReadsTheSettingsAtMostOncePerRequest) {
    TempAppData appdata;
    SubstituteService service;
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
    Delivery delivery;
    for (int n = 0; n < 20; ++n) delivery.outbox()->append(test::scan_report(n));
    OpenCount opens({appdata.folder()});
    const RoundResult round = delivery.deliver_round(10s);
    EXPECT_EQ(round.delivered, 20u);
    const auto counted = opens.take();
    EXPECT_LE(counted.count("config.json") ? counted.at("config.json") : 0, 20);
}

// An address changed in the middle of a round: the round read it once at its
// start, so the other reports all went to the old host. Now each request
// goes where the settings say as it starts: only those already in flight at
// the change reach the old one, each report once.
TEST(Sender, AnAddressChangedInARoundTakesTheRestToTheNewOne) {
    TempAppData appdata;
    SubstituteService old_service;
    SubstituteService new_service;
    old_service.set_default(Answer::delayed(20ms, 200, "{}"));
    save_config(Settings{{"api_url", old_service.base_url()}, {"device_id", "dev-1"}});
    Delivery delivery;
    constexpr std::size_t kQueued = 200;
    for (std::size_t n = 0; n < kQueued; ++n) delivery.outbox()->append(test::scan_report(static_cast<int>(n)));
    RoundResult round;
    std::thread draining([&] { round = delivery.deliver_round(1h); });
    ASSERT_TRUE(old_service.wait_for_requests(24, 20s));
    save_config(Settings{{"api_url", new_service.base_url()}, {"device_id", "dev-1"}});
    const std::size_t before_change = old_service.request_count();
    draining.join();
    EXPECT_EQ(round.delivered, kQueued);
    constexpr std::size_t kInFlightAtMost = 8;
    EXPECT_LE(old_service.request_count(), before_change + kInFlightAtMost) << "new requests to the old address";
    std::map<std::string, int> sent;
    for (const auto* service : {&old_service, &new_service})
        for (const auto& r : service->requests()) ++sent[r.body];
    EXPECT_EQ(sent.size(), kQueued);
    for (const auto& [body, count] : sent) EXPECT_EQ(count, 1) << body;
    EXPECT_EQ(delivery.outbox()->bodies(), std::vector<std::string>{});
}

// A quit waits a moment for the requests in flight: an answer that comes is
// settled (the report leaves the outbox) but not announced, so a restart
// sends nothing the service already took. Before, the answers that came
// after the stop were left unsettled and those reports went again.
TEST(Sender, AQuitSettlesTheAnswersThatComeWithinItsWait) {
    for (const bool live : {true, false}) {
        SCOPED_TRACE(live ? "a live report in flight" : "a round in flight");
        TempAppData appdata;
        SubstituteService service;
        service.set_default(Answer::delayed(live ? 300ms : 20ms, 200, "{}"));
        save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
        const auto delivery = std::make_shared<Delivery>();
        if (!live)
            for (int n = 0; n < 300; ++n) delivery->outbox()->append(test::scan_report(n));
        std::atomic<int> announcements{0};
        Sender sender([&](const LiveReport&, const LiveResult&) { ++announcements; }, delivery);
        std::shared_ptr<const Ticket> ticket;
        if (live) ticket = sender.hand_over(written_ahead(*delivery, "04:AB:01"));
        ASSERT_TRUE(service.wait_for_requests(live ? 1 : 50, 20s));
        EXPECT_TRUE(sender.finish(kSettleAtQuit));
        EXPECT_EQ(announcements.load(), 0);
        if (live) {
            EXPECT_EQ(ticket->outcome(), LiveOutcome::delivered);
        }
        const auto queued = delivery->outbox()->bodies();
        for (const auto& r : service.requests())
            EXPECT_EQ(std::count(queued.begin(), queued.end(), r.body), 0) << "answered, still queued: " << r.body;
        delivery->release_outbox();
        Delivery restarted;
        restarted.deliver_round(1h);
        std::map<std::string, int> sent;
        for (const auto& r : service.requests()) ++sent[r.body];
        EXPECT_EQ(sent.size(), live ? 1u : 300u);
        for (const auto& [body, count] : sent) EXPECT_EQ(count, 1) << body;
    }
}

// A card read during a round waited until the requests in flight were
// answered (about three round trips over a real link). Now it starts at once
// beside them, here while they hang; one of a card with a report in flight
// still waits for it, so that each card's reports arrive in their order.
TEST(Sender, ACardReadDuringARoundGoesOutBesideTheRequestsInFlight) {
    TempAppData appdata;
    SubstituteService service;
    service.set_default(Answer::hang());
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
    const auto delivery = std::make_shared<Delivery>();
    for (int n = 0; n < 20; ++n) delivery->outbox()->append(test::scan_report(n));
    Sender sender({}, delivery);
    ASSERT_TRUE(service.wait_for_requests(4, 10s));
    const std::string busy_card = nlohmann::json::parse(service.requests().front().body)["uid"];
    service.push(Answer::reply(200, "{}"));  // for the next request to come
    const auto same_card = sender.hand_over(written_ahead(*delivery, busy_card));
    const auto other_card = sender.hand_over(written_ahead(*delivery, "04:AB:CD"));
    EXPECT_EQ(other_card->wait(5s), LiveOutcome::delivered) << "waited behind the requests in flight";
    EXPECT_EQ(sent_for(service, busy_card), 1u) << "went while the card's queued report was in flight";
    EXPECT_FALSE(same_card->outcome());
}

TEST(Sender, AStopDoesNotWaitForAHangingRequestAndItsReportStaysQueued) {
    TempAppData appdata;
    SubstituteService service;
    service.set_default(Answer::hang());
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
    std::atomic<int> announcements{0};
    const auto delivery = std::make_shared<Delivery>();
    auto sender = std::make_unique<Sender>([&](const LiveReport&, const LiveResult&) { ++announcements; }, delivery);
    const auto ticket = sender->hand_over(written_ahead(*delivery, "04:BB:01"));
    ASSERT_TRUE(service.wait_for_requests(1, 10s));
    const auto start = std::chrono::steady_clock::now();
    sender.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(delivery->outbox()->bodies().size(), 1u);
    service.go_down();  // the request ends; the stopped sender leaves its report as it is
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(announcements.load(), 0);
    EXPECT_FALSE(ticket->outcome());
    EXPECT_EQ(delivery->outbox()->bodies().size(), 1u);
}

// The report that could not be written ahead, waiting behind one that fails,
// is neither lost nor shown as kept on disk: it is kept in memory (and told
// so), and delivered once the service answers again.
TEST(Sender, AReportNotWrittenAheadBehindAFailureIsKeptInMemoryAndDeliveredLater) {
    TempAppData appdata;
    SubstituteService service;
    service.set_default(Answer::delayed(300ms, 503, "{}"));
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
    Announced announced;
    Sender sender([&](const LiveReport& r, const LiveResult& result) { announced.add(r, result); });
    const auto failing = sender.hand_over(written_ahead(sender.delivery(), "04:AA:01"));
    ASSERT_TRUE(service.wait_for_requests(1, 5s));
    auto not_written = new_live_report("04:BB:02");  // as write_ahead leaves it when the disk refuses
    not_written->not_kept = "disk I/O error";
    const auto behind = sender.hand_over(std::move(*not_written));
    EXPECT_EQ(failing->wait(5s), LiveOutcome::kept);
    EXPECT_EQ(behind->wait(5s), LiveOutcome::kept_in_memory);
    EXPECT_EQ(sent_for(service, "04:BB:02"), 0u) << "tried although the one before it had just failed";
    // The tooltip's count: the one queued on disk and the one in memory.
    EXPECT_EQ(sender.unsent(), 2u);

    service.set_default(Answer::reply(200, "{}"));
    EXPECT_EQ(sender.hand_over(written_ahead(sender.delivery(), "04:CC:03"))->wait(5s), LiveOutcome::delivered);
    EXPECT_TRUE(wait_until([&] { return sent_for(service, "04:BB:02") == 1 && sent_for(service, "04:AA:01") == 2; },
                           5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sent_for(service, "04:BB:02"), 1u);
    EXPECT_EQ(sender.delivery().outbox()->bodies(), std::vector<std::string>{});
}

// At quit, what was only in memory is gone: the log names each card in full,
// so that a person can still enter it.
TEST(Sender, AQuitLogsTheCardsOnlyInMemoryAsLost) {
    TempAppData appdata;
    SubstituteService service;
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
    service.go_down();
    test::LogCapture log(spdlog::level::err);  // before the sender's thread, which logs meanwhile
    Sender sender({});
    auto not_written = new_live_report("04:BB:C2:D3");
    not_written->not_kept = "disk I/O error";
    ASSERT_EQ(sender.hand_over(std::move(*not_written))->wait(5s), LiveOutcome::kept_in_memory);
    sender.finish(std::chrono::milliseconds::zero());
    EXPECT_THAT(log.text(), ::testing::MatchesRegex("error sender: 1 scans held only in memory are lost at quit: "
                                                    "04:BB:C2:D3 read at [0-9T:-]+\n"));
}

// A read-only settings folder while the service fails: both cards are kept
// in memory; each is delivered once, whichever comes back first. When the
// folder does, they are written ahead before the service answers.
TEST(Sender, AReadOnlyFolderAndAFailingServiceLoseNoCard) {
    if (auto why = test::private_tmpfs_unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const bool folder_first : {false, true}) {
        SCOPED_TRACE(folder_first ? "the folder takes writes first" : "the service answers first");
        TempAppData appdata;
        SubstituteService service;
        const std::string failure = test::run_on_private_tmpfs(appdata.folder(), "size=1m", [&](const test::PrivateTmpfs& disk) {
            save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
            service.go_down();
            Announced announced;
            // Before the sender's thread starts: a sink added while it logs would race it.
            test::LogCapture log(spdlog::level::info);
            Sender sender([&](const LiveReport& r, const LiveResult& result) { announced.add(r, result); });
            sender.delivery().release_outbox();  // a file open for writing would keep the remount from happening
            disk.remount_read_only();
            for (const char* uid : {"04:00:01", "04:00:02"}) {
                const LiveReport report = written_ahead(sender.delivery(), uid);
                if (report.outbox) return std::string("written ahead on a read-only folder");
                if (sender.hand_over(report)->wait(10s) != LiveOutcome::kept_in_memory)
                    return std::string("not kept in memory: ") + uid;
            }
            if (log.text().find("is dropped") != std::string::npos) return "dropped: " + log.text();
            if (folder_first) {
                disk.remount_read_write();
                if (!wait_until([&] { return sender.delivery().outbox()->bodies().size() == 2; }, 5s))
                    return std::string("not written ahead once the folder took writes");
            }
            service.come_up();
            // The next card gets through at once; what waits follows it.
            if (sender.hand_over(written_ahead(sender.delivery(), "04:00:03"))->wait(10s) != LiveOutcome::delivered)
                return std::string("a live report did not get through");
            for (const char* uid : {"04:00:01", "04:00:02"})
                if (!wait_until([&] { return sent_for(service, uid) > 0; }, 10s)) return std::string("never sent: ") + uid;
            std::this_thread::sleep_for(500ms);
            for (const char* uid : {"04:00:01", "04:00:02", "04:00:03"})
                if (sent_for(service, uid) != 1)
                    return std::string("sent ") + std::to_string(sent_for(service, uid)) + " times: " + uid;
            sender.stop();
            sender.delivery().release_outbox();  // the one on the tmpfs, gone with its thread
            return std::string();
        });
        EXPECT_EQ(failure, "");
    }
}

// Answered reports whose deletion a full disk refused are deleted once it
// has room, with nothing else queued to start a round: a restart then sends
// none of them again.
TEST(Sender, DeletionsAFullDiskRefusedAreDoneOnceItHasRoom) {
    if (auto why = test::private_tmpfs_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempAppData appdata;
    SubstituteService service;
    const std::string failure = test::run_on_private_tmpfs(appdata.folder(), "size=256k", [&](const test::PrivateTmpfs& disk) {
        save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
        const auto delivery = std::make_shared<Delivery>();
        for (int n = 0; n < 5; ++n) delivery->outbox()->append(test::scan_report(n));
        disk.fill_up();
        {
            Sender sender({}, delivery);
            if (!service.wait_for_requests(5, 10s)) return std::string("the queued reports were not sent");
            std::this_thread::sleep_for(300ms);
            if (delivery->outbox()->bodies().size() != 5) return std::string("the full disk took the deletions");
            disk.free_up();
            if (!wait_until([&] { return delivery->outbox()->bodies().empty(); }, 5s))
                return std::string("the deletions were not done once the disk had room");
        }
        delivery->release_outbox();
        Delivery restarted;
        restarted.deliver_round(1h);
        restarted.release_outbox();  // the one on the tmpfs, gone with its thread
        if (service.request_count() != 5) return "sent again after a restart: " + std::to_string(service.request_count());
        return std::string();
    });
    EXPECT_EQ(failure, "");
}

} // namespace
} // namespace orvane

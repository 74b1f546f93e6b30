// The sender thread against the real substitute service and a real outbox:
// handed-over reports, queued ones and send_scan from other threads at once,
// each delivered exactly once; a stop that does not wait for a hanging request.

#include "setup/service/attendance_client.h"
#include "setup/service/delivery.h"
#include "setup/service/sender.h"
#include "setup/service/settings.h"
#include "tests/support/scan_reports.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::SubstituteService;
using test::TempAppData;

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

// Puts the report in the outbox before the sender gets it. The stop test relies on this order: a
// report that is cut off mid-request still has its row.
LiveReport written_ahead(const std::string& uid) {
    auto report = new_live_report(uid);
    write_ahead(*report);
    return std::move(*report);
}

TEST(Sender, HandedOverQueuedAndDirectReportsAtOnceGoOutEachExactlyOnce) {
    TempAppData appdata;
    SubstituteService service;
    service.set_default(Answer::delayed(2ms, 200, R"({"employee": "Ana"})"));
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
    for (int n = 0; n < 40; ++n) current_outbox()->append(test::scan_report(n));
    Announced announced;
    std::vector<std::shared_ptr<const Ticket>> tickets;
    {
        // Lives in an inner block, so the sender is gone before the counts below are read, while
        // the map its callback refers to outlives it.
        Sender sender([&](const LiveReport& r, const LiveResult& result) { announced.add(r, result); });
        std::thread direct([] {
            for (int n = 0; n < 20; ++n) EXPECT_TRUE(send_scan("04:DD:" + std::to_string(n)));
        });
        for (int n = 0; n < 20; ++n) tickets.push_back(sender.hand_over(written_ahead("04:AA:" + std::to_string(n))));
        direct.join();
        for (const auto& ticket : tickets) EXPECT_EQ(ticket->wait(10s), LiveOutcome::delivered);
        // 40 queued, 20 direct and 20 handed over make 80. The wait can end as soon as the 80th
        // request is in, so the pause after it leaves time for a wrong 81st to show up.
        ASSERT_TRUE(service.wait_for_requests(80, 20s));
        std::this_thread::sleep_for(200ms);
    }
    // Handed-over reports alone are announced: the 40 queued and 20 direct ones add nothing here.
    EXPECT_EQ(announced.size(), 20u);
    std::map<std::string, int> sent;
    for (const auto& r : service.requests()) ++sent[r.body];
    // Keyed by whole body: a lost report lowers the size, a repeated one raises its count above 1.
    EXPECT_EQ(sent.size(), 80u);
    for (const auto& [body, count] : sent) EXPECT_EQ(count, 1) << body;
    EXPECT_EQ(current_outbox()->bodies(), std::vector<std::string>{});
}

TEST(Sender, AStopDoesNotWaitForAHangingRequestAndItsReportStaysQueued) {
    TempAppData appdata;
    SubstituteService service;
    service.set_default(Answer::hang());
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
    std::atomic<int> announcements{0};
    // Held by pointer so that the test picks the moment of destruction and can time it.
    auto sender = std::make_unique<Sender>([&](const LiveReport&, const LiveResult&) { ++announcements; });
    const auto ticket = sender->hand_over(written_ahead("04:BB:01"));
    // The request must be in flight before the stop; otherwise the sender could be destroyed
    // before it sent anything, and the hang would go untested.
    ASSERT_TRUE(service.wait_for_requests(1, 10s));
    const auto start = std::chrono::steady_clock::now();
    sender.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(current_outbox()->bodies().size(), 1u);
    service.go_down();  // the request ends; the stopped sender leaves its report as it is
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(announcements.load(), 0);
    EXPECT_FALSE(ticket->outcome());
    EXPECT_EQ(current_outbox()->bodies().size(), 1u);
}

} // namespace
} // namespace orvane

// The reports the sender holds in memory, against the real substitute
// service and a settings folder on a tmpfs turned read-only: each one taken
// is accounted for until the service or the disk takes it, each one beyond
// the bound is told lost with its card, a retry that fails keeps it, a
// refusal drops it; behind a failure, the rest are kept without being tried.

#include "setup/delivery/delivery.h"
#include "setup/delivery/sender.h"
#include "setup/settings/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_tmpfs.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::SubstituteService;
using test::TempAppData;
using test::wait_until;

// How many requests carried the report of `uid`.
std::size_t sent_for(const SubstituteService& service, const std::string& uid) {
    std::size_t count = 0;
    for (const auto& r : service.requests()) count += r.body.find("\"" + uid + "\"") != std::string::npos;
    return count;
}

// The cards of the requests so far, in order, for a failure's message.
std::string sent_cards(const SubstituteService& service) {
    std::string cards;
    for (const auto& r : service.requests()) {
        const auto at = r.body.find("\"uid\": \"");
        cards += " " + (at == std::string::npos ? "?" : r.body.substr(at + 8, 8));
    }
    return cards;
}

// A card read as the scan worker reads it: written ahead if the folder takes it.
LiveReport read_card(Delivery& delivery, const std::string& uid) {
    auto report = new_live_report(uid);
    delivery.write_ahead(*report);
    return std::move(*report);
}

std::string uid_of(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "04:%02X:%02X", n / 256, n % 256);
    return text;
}

// The cards a log names in the lines that start with `prefix`: the word after
// it in each, or, with `listed`, each item of the "; "-separated list after it.
std::vector<std::string> cards_in(const std::string& log, const std::string& prefix, bool listed = false) {
    std::vector<std::string> cards;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::istringstream items(line.substr(prefix.size()));
        for (std::string item; std::getline(items, item, ';');) {
            std::istringstream words(item);
            std::string card;
            words >> card;
            cards.push_back(card);
            if (!listed) break;
        }
    }
    return cards;
}

// A read-only settings folder with a sender on it, the service at `service`;
// `body` runs with them ("" when all went as expected).
std::string with_read_only_folder(SubstituteService& service,
                                  const std::function<std::string(Sender&, test::LogCapture&)>& body) {
    TempAppData appdata;
    return test::run_on_private_tmpfs(appdata.folder(), "size=1m", [&](const test::PrivateTmpfs& disk) {
        save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
        // Before the sender's thread starts: a sink added while it logs would race it.
        test::LogCapture log(spdlog::level::info);
        Sender sender({});
        sender.delivery().release_outbox();  // a file open for writing would keep the remount from happening
        disk.remount_read_only();
        std::string failure = body(sender, log);
        sender.stop();
        return failure;
    });
}

// 1,500 cards with the disk read-only and the service failing slowly: 1,000
// are held (unsent() says so), each of the other 500 is told lost at once
// with its card, and at quit every one held only in memory is named.
TEST(SenderMemory, EveryReportIsAccountedForBeyondTheBoundToo) {
    if (auto why = test::private_tmpfs_unavailable(); !why.empty()) GTEST_SKIP() << why;
    constexpr int kCards = 1500, kHeld = 1000;
    SubstituteService service;
    service.set_default(Answer::hang());  // the first report waits; those behind it queue up
    const std::string failure = with_read_only_folder(service, [&](Sender& sender, test::LogCapture& log) {
        std::vector<LiveReport> cards;
        for (int n = 0; n < kCards; ++n) cards.push_back(read_card(sender.delivery(), uid_of(n)));
        if (cards.back().outbox) return std::string("written ahead on a read-only folder");
        std::vector<std::shared_ptr<const Ticket>> tickets;
        for (LiveReport& card : cards) tickets.push_back(sender.hand_over(std::move(card)));
        if (!service.wait_for_requests(1, 10s)) return std::string("the first report was not sent");
        for (int n = 0; n < kCards; ++n) {
            const auto told = tickets[n]->outcome();
            const bool beyond = n >= kHeld;
            if (beyond != (told == LiveOutcome::lost))
                return "card " + std::to_string(n) + (beyond ? " not told lost at once" : " told at once");
        }
        // The one being sent is not counted; the 999 behind it are.
        if (sender.unsent() != kHeld - 1) return "unsent while one is sent: " + std::to_string(sender.unsent());
        std::vector<std::string> expected;
        for (int n = kHeld; n < kCards; ++n) expected.push_back(uid_of(n));
        if (cards_in(log.text(), "error sender: 1000 scans wait already; the scan of ") != expected)
            return "lost, as logged: " + log.text().substr(0, 2000);

        service.go_down();  // the hanging request ends with 503: it and those behind it go into memory
        for (int n = 0; n < kHeld; ++n)
            if (tickets[n]->wait(10s) != LiveOutcome::kept_in_memory) return "not kept in memory: card " + std::to_string(n);
        if (sender.unsent() != kHeld) return "unsent: " + std::to_string(sender.unsent());
        sender.finish(std::chrono::milliseconds::zero());
        const auto named = cards_in(log.text(), "error sender: 1000 scans held only in memory are lost at quit: ", true);
        const std::set<std::string> uids(named.begin(), named.end());
        if (named.size() != kHeld || uids.size() != kHeld || !uids.count(uid_of(0)) || !uids.count(uid_of(kHeld - 1)))
            return "named at quit: " + std::to_string(named.size());
        return std::string();
    });
    EXPECT_EQ(failure, "");
}

// A report in memory whose retry fails while the service is still down
// stays held, and goes out once, when the service answers again.
TEST(SenderMemory, ARetryThatFailsKeepsTheReportUntilTheServiceAnswers) {
    if (auto why = test::private_tmpfs_unavailable(); !why.empty()) GTEST_SKIP() << why;
    SubstituteService service;
    service.set_default(Answer::reply(503, "{}"));
    const std::string failure = with_read_only_folder(service, [&](Sender& sender, test::LogCapture&) {
        if (sender.hand_over(read_card(sender.delivery(), "04:00:0A"))->wait(10s) != LiveOutcome::kept_in_memory)
            return std::string("not kept in memory");
        // A card that gets through makes a round due: the one in memory is tried, and fails.
        service.push(Answer::reply(200, "{}"));
        if (sender.hand_over(read_card(sender.delivery(), "04:00:0B"))->wait(10s) != LiveOutcome::delivered)
            return std::string("the second card was not delivered");
        if (!wait_until([&] { return sent_for(service, "04:00:0A") == 2; }, 10s))
            return std::string("the one in memory was not tried again");
        service.set_default(Answer::reply(200, "{}"));
        if (sender.hand_over(read_card(sender.delivery(), "04:00:0C"))->wait(10s) != LiveOutcome::delivered)
            return std::string("the third card was not delivered");
        if (!wait_until([&] { return sent_for(service, "04:00:0A") == 3; }, 10s))
            return std::string("forgotten after its retry failed");
        std::this_thread::sleep_for(1500ms);  // a tick or two more: nothing is sent again
        if (sent_for(service, "04:00:0A") != 3) return "sent " + std::to_string(sent_for(service, "04:00:0A")) + " times";
        if (sender.unsent() != 0) return "unsent: " + std::to_string(sender.unsent());
        return std::string();
    });
    EXPECT_EQ(failure, "");
}

// One in memory that the service refuses is dropped, said so, and the one
// held after it still goes out.
TEST(SenderMemory, ARefusedRetryIsDroppedAndTheNextHeldOneStillGoes) {
    if (auto why = test::private_tmpfs_unavailable(); !why.empty()) GTEST_SKIP() << why;
    SubstituteService service;
    service.set_default(Answer::reply(503, "{}"));
    const std::string failure = with_read_only_folder(service, [&](Sender& sender, test::LogCapture& log) {
        for (const char* uid : {"04:00:0A", "04:00:0B"})
            if (sender.hand_over(read_card(sender.delivery(), uid))->wait(10s) != LiveOutcome::kept_in_memory)
                return std::string("not kept in memory: ") + uid;
        service.push(Answer::reply(200, "{}"));  // the next card's
        service.push(Answer::reply(422, "{}"));  // the first retry's
        service.set_default(Answer::reply(200, "{}"));
        if (sender.hand_over(read_card(sender.delivery(), "04:00:0C"))->wait(10s) != LiveOutcome::delivered)
            return "the third card was not delivered; sent:" + sent_cards(service);
        if (!wait_until([&] { return sent_for(service, "04:00:0B") == 2; }, 10s))
            return std::string("the one held after the refused one was not sent");
        std::this_thread::sleep_for(1500ms);
        if (sent_for(service, "04:00:0A") != 2)
            return "the refused one sent " + std::to_string(sent_for(service, "04:00:0A")) + " times";
        if (log.text().find("warning sender: the service refused the scan of ") == std::string::npos ||
            log.text().find(", UID …:00:0A held in memory (HTTP 422), dropped") == std::string::npos)
            return "not told: " + log.text();
        if (sender.unsent() != 0) return "unsent: " + std::to_string(sender.unsent());
        return std::string();
    });
    EXPECT_EQ(failure, "");
}

// Behind a report that fails and goes into memory, the reports handed over
// meanwhile are kept without being tried: the service sees one request.
TEST(SenderMemory, BehindAReportKeptInMemoryTheRestAreKeptUntried) {
    TempAppData appdata;
    SubstituteService service;
    service.set_default(Answer::delayed(1s, 503, "{}"));
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
    Sender sender({});
    auto not_written = new_live_report("04:00:0A");  // as write_ahead leaves it when the disk refuses
    not_written->not_kept = "disk I/O error";
    const auto failing = sender.hand_over(std::move(*not_written));
    ASSERT_TRUE(service.wait_for_requests(1, 5s));
    std::vector<std::shared_ptr<const Ticket>> behind;
    for (const char* uid : {"04:00:0B", "04:00:0C", "04:00:0D"})
        behind.push_back(sender.hand_over(read_card(sender.delivery(), uid)));
    EXPECT_EQ(failing->wait(5s), LiveOutcome::kept_in_memory);
    for (const auto& ticket : behind) EXPECT_EQ(ticket->wait(5s), LiveOutcome::kept);
    EXPECT_EQ(service.request_count(), 1u);
}

} // namespace
} // namespace orvane

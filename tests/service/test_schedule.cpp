// When the next delivery round comes: the back-off with its random share,
// the wait a 429 or 503 asks for (Retry-After, read from the real answer of
// the substitute service), and failures while a pause runs.

#include "setup/attendance/answers.h"
#include "setup/delivery/delivery.h"
#include "setup/settings/settings.h"
#include "tests/support/scan_reports.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = DeliverySchedule::Clock;
using test::Answer;
using test::SubstituteService;
using test::TempAppData;

const Clock::time_point kStart = Clock::time_point{} + 1h;

TEST(DeliverySchedule, AFailureWaitsThePauseAndARandomShareOfUpToHalfOfIt) {
    std::set<Clock::duration> waits;
    for (std::uint64_t seed = 1; seed <= 50; ++seed) {
        DeliverySchedule schedule(kStart, seed);
        schedule.unreachable(kStart);
        const auto wait = schedule.wait(kStart);
        EXPECT_GE(wait, 30s) << seed;
        EXPECT_LE(wait, 45s) << seed;
        waits.insert(wait);
    }
    // Tills that lost the service together do not come back together.
    EXPECT_GT(waits.size(), 40u);
    DeliverySchedule one(kStart, 1), other(kStart, 2);
    one.unreachable(kStart);
    other.unreachable(kStart);
    EXPECT_NE(one.wait(kStart), other.wait(kStart));
}

TEST(DeliverySchedule, ARetryAfterLongerThanThePauseIsWaitedOutShorterOneNot) {
    struct Case {
        const char* what;
        Clock::duration retry_after;
        Clock::duration at_least, at_most;
    };
    for (const Case& c : {Case{"none", 0s, 30s, 45s}, Case{"shorter than the pause", 10s, 30s, 45s},
                          Case{"longer", 120s, 120s, 180s}, Case{"an hour", 3600s, 3600s, 5400s}}) {
        DeliverySchedule schedule(kStart, 7);
        schedule.unreachable(kStart, c.retry_after);
        EXPECT_GE(schedule.wait(kStart), c.at_least) << c.what;
        EXPECT_LE(schedule.wait(kStart), c.at_most) << c.what;
        // The back-off doubles under it all the same.
        schedule.unreachable(kStart);
        EXPECT_GE(schedule.wait(kStart), 60s) << c.what;
        EXPECT_LE(schedule.wait(kStart), 90s) << c.what;
    }
}

TEST(DeliverySchedule, DuringAPauseOnlyALongerRetryAfterMovesTheNextRound) {
    DeliverySchedule schedule(kStart, 3);
    schedule.unreachable(kStart);
    const auto next = kStart + schedule.wait(kStart);
    const auto later = kStart + 10s;
    schedule.failed_during_pause(later, 0s);
    EXPECT_EQ(later + schedule.wait(later), next);
    schedule.failed_during_pause(later, 5s);
    EXPECT_EQ(later + schedule.wait(later), next);
    schedule.failed_during_pause(later, 120s);
    EXPECT_GE(schedule.wait(later), 120s);
    EXPECT_LE(schedule.wait(later), 180s);
}

TEST(RetryAfter, OnlyA429Or503AsksForAWaitAndAtMostAnHour) {
    struct Case {
        long status;
        std::chrono::seconds header, asked;
    };
    for (const Case& c : {Case{503, 120s, 120s}, Case{429, 120s, 120s}, Case{503, 7200s, 3600s}, Case{503, 0s, 0s},
                          Case{500, 120s, 0s}, Case{200, 120s, 0s}, Case{301, 120s, 0s}}) {
        HttpAnswer answer;
        answer.status = c.status;
        answer.retry_after = c.header;
        EXPECT_EQ(retry_after_of(answer), c.asked) << c.status << " " << c.header.count();
    }
    HttpAnswer busy;
    busy.status = 503;
    busy.retry_after = 120s;
    EXPECT_EQ(answer_detail(busy), "HTTP 503 (Retry-After: 120 s)");
}

// An HTTP date `seconds` from now, as a service writes it.
std::string http_date_in(std::time_t seconds) {
    const std::time_t at = std::time(nullptr) + seconds;
    std::tm utc{};
    gmtime_r(&at, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

// A 503 with Retry-After, to a live report and to a round: the next round is
// not due before the wait it asked for (the answer's own header, through libcurl).
TEST(RetryAfter, A503WithRetryAfterHoldsTheNextRoundBackThatLong) {
    struct Case {
        const char* what;
        int status;
        std::string header;
        Clock::duration asked;
    };
    const std::vector<Case> cases{{"seconds", 503, "120", 120s},
                                  {"an HTTP date", 503, http_date_in(300), 298s},  // the date counts whole seconds
                                  {"429", 429, "600", 600s}};
    for (const bool live : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(live ? "live, " : "round, ") + c.what);
            TempAppData appdata;
            SubstituteService service;
            Answer busy = Answer::reply(c.status, "{}");
            busy.retry_after = c.header;
            service.set_default(busy);
            save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
            Delivery delivery;
            HttpSession session;
            const auto before = Clock::now();
            if (live) {
                auto report = new_live_report("04:00:01");
                delivery.write_ahead(*report);
                ASSERT_EQ(delivery.send_live(*report, session)->outcome, LiveOutcome::kept);
            } else {
                delivery.outbox()->append(test::scan_report(1));
                ASSERT_TRUE(delivery.deliver_queued_reports(session));
            }
            const auto wait = delivery.until_round_due();
            EXPECT_GE(Clock::now() + wait - before, c.asked);
            EXPECT_LE(wait, c.asked + c.asked / 2 + 2s);
        }
    }
}

// A live report failing while the pause after another failure runs leaves
// the next round where the first failure put it.
TEST(RetryAfter, TwoLiveFailuresInARowLeaveTheNextRoundWhereTheFirstPutIt) {
    TempAppData appdata;
    SubstituteService service;
    service.set_default(Answer::reply(503, "{}"));
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
    Delivery delivery;
    HttpSession session;
    struct Due {
        Clock::time_point earliest, latest;  // when the next round is due, as far as the clock tells
    };
    const auto fail_one = [&](const std::string& uid) {
        auto report = new_live_report(uid);
        delivery.write_ahead(*report);
        EXPECT_EQ(delivery.send_live(*report, session)->outcome, LiveOutcome::kept);
        const auto before = Clock::now();
        const auto wait = delivery.until_round_due();
        return Due{before + wait, Clock::now() + wait};
    };
    const Due first = fail_one("04:00:01");
    const Due second = fail_one("04:00:02");
    EXPECT_LE(second.earliest, first.latest);
    EXPECT_GE(second.latest, first.earliest);
}

} // namespace
} // namespace orvane

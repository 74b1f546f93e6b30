#include "setup/log/log_throttle.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = LogThrottle::Clock;

struct Step {
    const char* kind;
    Clock::duration at;                 // since the start
    std::optional<std::size_t> logged;  // nothing: held back
};

TEST(LogThrottle, FirstOfAKindThenOneAMinuteWithTheCountHeldBack) {
    const std::vector<Step> steps{
        {"refused 04:A1", 0s, 0},
        {"refused 04:A1", 1s, std::nullopt},
        {"refused 04:A1", 59s, std::nullopt},
        {"refused 04:B2", 59s, 0},            // another card is another kind
        {"refused 04:A1", 60s, 2},            // a minute after the last logged: with the two held back
        {"refused 04:A1", 61s, std::nullopt},
        {"refused 04:A1", 300s, 1},           // quiet for long: the one held back is still told
        {"refused 04:A1", 361s, 0},
    };
    LogThrottle throttle;
    const auto start = Clock::now();
    for (const Step& step : steps)
        EXPECT_EQ(throttle.admit(step.kind, start + step.at), step.logged) << step.kind << " at " << step.at.count();
}

TEST(LogThrottle, ManyKindsAtOnceAreLoggedRatherThanLost) {
    LogThrottle throttle(1min, 2);
    const auto start = Clock::now();
    EXPECT_EQ(throttle.admit("a", start), 0u);
    EXPECT_EQ(throttle.admit("b", start), 0u);
    EXPECT_EQ(throttle.admit("c", start), 0u);        // no room: logged, not followed
    EXPECT_EQ(throttle.admit("a", start + 1s), std::nullopt);
    EXPECT_EQ(throttle.admit("c", start + 2min), 0u);  // "b" was quiet for a minute: its place is taken
    EXPECT_EQ(throttle.admit("c", start + 2min + 1s), std::nullopt);
}

// A table of kinds that fills up makes room by forgetting the quiet ones
// only: a kind whose repeats are held back keeps its count, which is told
// with its next line.
TEST(LogThrottle, AHeldBackCountSurvivesTheTableFillingUp) {
    LogThrottle throttle;  // 256 kinds, as the program's
    const auto start = Clock::now();
    ASSERT_EQ(throttle.admit("send_scan failed: 503", start), 0u);
    EXPECT_EQ(throttle.admit("send_scan failed: 503", start + 1s), std::nullopt);
    EXPECT_EQ(throttle.admit("send_scan failed: 503", start + 2s), std::nullopt);
    for (int n = 0; n < 255; ++n) EXPECT_EQ(throttle.admit("refused 04:" + std::to_string(n), start), 0u);
    // Much later, more kinds than the table holds.
    for (int n = 0; n < 300; ++n) throttle.admit("refused 05:" + std::to_string(n), start + 5min);
    EXPECT_EQ(throttle.admit("send_scan failed: 503", start + 5min + 1s), 2u);
    EXPECT_EQ(throttle.admit("refused 05:0", start + 5min + 2s), std::nullopt);  // followed in a freed place
}

TEST(WarnThrottled, LogsTheLineOnceThenWithTheCount) {
    test::LogCapture log;
    for (int i = 0; i < 100; ++i) warn_throttled("test kind", "send_scan: HTTP 503");
    EXPECT_EQ(log.text(), "warning send_scan: HTTP 503\n");
}

} // namespace
} // namespace orvane

#pragma once

// When the scan worker delivers queued scan reports: right after a report
// reached the service, otherwise at most every 30 s, backing off to 5 min
// while the service stays unreachable.

#include "setup/service/http_post.h"
#include "setup/service/outbox.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace orvane {

class DeliverySchedule {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kFirstPause{30};
    static constexpr std::chrono::seconds kLongestPause{300};

    // Due at once: reports left from an earlier run go out soon after start.
    explicit DeliverySchedule(Clock::time_point now) : next_(now) {}

    bool due(Clock::time_point now) const { return now >= next_; }
    // The service answered: due at once, back-off forgotten.
    void reached(Clock::time_point now);
    // The service could not be reached: next attempt after the current pause, which then doubles.
    void unreachable(Clock::time_point now);
    // Time left until the next attempt (zero when due).
    Clock::duration wait(Clock::time_point now) const { return now >= next_ ? Clock::duration::zero() : next_ - now; }

private:
    Clock::time_point next_;
    Clock::duration pause_ = kFirstPause;
};

// --- the process-wide outbox of the settings folder, as the tray uses it ---

// Posts one scan report to <api_url>/attendance/scan; without an address, an
// attempt that was not answered and says why.
HttpAnswer post_scan_report(const std::optional<std::string>& api_url, const std::string& report_line);
// A live report goes on disk before its request starts. False, logged, when
// it cannot (it is sent all the same).
bool write_report_ahead(const std::string& report_line);
// The live report's attempt ended: one that failed in a way that may pass is
// kept for a later round, any other leaves; a report neither sent nor kept is logged.
void settle_live_report(const std::string& report_line, ReportOutcome outcome);
// An answer for the log: the error text, or the status (with where a
// redirect pointed, never followed).
std::string answer_detail(const HttpAnswer& answer);
// What send_scan tells the schedule about each live report.
void note_live_report(ReportOutcome outcome);
// Called by the scan worker between reads: takes in what an earlier run left
// in flight, then runs one bounded delivery round if one is due and reports
// are waiting. Never throws.
void deliver_queued_reports();
// One delivery round, due or not, to the api_url in the settings now; logs its
// outcome. Throws when the outbox cannot be read or rewritten.
RoundResult deliver_round(std::chrono::milliseconds budget);
// Reports waiting in the outbox (0 when it cannot be read).
std::size_t queued_reports();

} // namespace orvane

#pragma once

// When the queued reports are delivered: right after a report reached the
// service, otherwise at most every 30 s, backing off to 5 min while the
// service stays unreachable. No member throws.

#include <chrono>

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

} // namespace orvane

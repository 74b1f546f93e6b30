#pragma once

// When the queued reports are delivered: right after a report reached the
// service, otherwise at most every 30 s, backing off to 5 min while the
// service stays unreachable, or after the wait a 429 or 503 asked for
// (Retry-After, see retry_after_of) when that is longer. Each wait after a
// failure gets a random share of up to half of it on top, so that tills that
// lost the service together do not come back together. No member throws.

#include <chrono>
#include <cstdint>
#include <random>

namespace orvane {

class DeliverySchedule {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kFirstPause{30};
    static constexpr std::chrono::seconds kLongestPause{300};

    // Due at once: reports left from an earlier run go out soon after start.
    // `seed` draws the random shares; each schedule its own by default.
    explicit DeliverySchedule(Clock::time_point now, std::uint64_t seed = std::random_device{}())
        : next_(now), random_(seed) {}

    bool due(Clock::time_point now) const { return now >= next_; }
    // The service answered: due at once, back-off forgotten.
    void reached(Clock::time_point now);
    // The service could not be reached, or asked for `retry_after`: the next
    // attempt after the current pause or `retry_after`, whichever is longer,
    // plus its random share; the pause then doubles.
    void unreachable(Clock::time_point now, Clock::duration retry_after = {});
    // A failure while a pause runs: the pause stands, unless `retry_after`
    // asks for longer (then as unreachable() would wait, the pause kept).
    void failed_during_pause(Clock::time_point now, Clock::duration retry_after);
    // Time left until the next attempt (zero when due).
    Clock::duration wait(Clock::time_point now) const { return now >= next_ ? Clock::duration::zero() : next_ - now; }

private:
    // `base` with a random share of up to half of it on top.
    Clock::duration with_share(Clock::duration base);

    Clock::time_point next_;
    Clock::duration pause_ = kFirstPause;
    std::mt19937_64 random_;
};

} // namespace orvane

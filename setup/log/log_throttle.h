#pragma once

// Warnings that repeat: the first of a kind is logged, then at most one a
// minute, which says how many were held back since the one before. A fault
// that repeats on every scan or request then neither floods nor turns over
// the kept logs, and is still seen.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace orvane {

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration interval = std::chrono::minutes(1), std::size_t max_kinds = 256);

    // Whether a warning of `kind` is logged now; if so, how many of that kind
    // were held back since the last one logged. Safe from any thread.
    std::optional<std::size_t> admit(const std::string& kind, Clock::time_point now = Clock::now());

private:
    struct Seen {
        Clock::time_point logged;
        std::size_t held_back = 0;
    };
    // Kinds last logged an interval ago with none held back since are
    // forgotten (their next one is a first one again).
    void forget_old(Clock::time_point now);

    Clock::duration interval_;
    std::size_t max_kinds_;
    std::mutex mutex_;
    std::map<std::string, Seen> seen_;
};

// A warning on the program's log through one process-wide throttle; `kind`
// names the failure and what it concerns (a card, an address), `message` is
// the line as it would be logged alone.
void warn_throttled(const std::string& kind, const std::string& message);

} // namespace orvane

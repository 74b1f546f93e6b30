/*
 * warn_throttled passes each warning's kind to one shared LogThrottle and writes the message only
 * when admit returns a count; the map from kind to last logged time and held-back count is guarded
 * by one mutex.
 */
#include "setup/log/log_throttle.h"

#include "nfc_reader/common/log.h"

namespace orvane {

LogThrottle::LogThrottle(Clock::duration interval, std::size_t max_kinds)
    : interval_(interval), max_kinds_(max_kinds) {}

std::optional<std::size_t> LogThrottle::admit(const std::string& kind, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(kind);
    if (it == seen_.end()) {
        if (seen_.size() >= max_kinds_) forget_old(now);
        // Still full: many kinds at once; each is logged rather than lost.
        if (seen_.size() < max_kinds_) seen_.emplace(kind, Seen{now, 0});
        return 0;
    }
    Seen& seen = it->second;
    // With a one-minute interval, repeats 20 s and 40 s after a logged warning are counted; one at
    // 60 s returns 2 and restarts the count.
    if (now - seen.logged < interval_) {
        ++seen.held_back;
        return std::nullopt;
    }
    // Copied first, because seen refers to the map entry overwritten next.
    const std::size_t held_back = seen.held_back;
    seen = Seen{now, 0};
    return held_back;
}

void LogThrottle::forget_old(Clock::time_point now) {
    // Runs with mutex_ already held by admit. Entries with a held-back count stay however old, or
    // that count would go unreported.
    std::erase_if(seen_, [&](const auto& entry) {
        return entry.second.held_back == 0 && now - entry.second.logged >= interval_;
    });
}

void warn_throttled(const std::string& kind, const std::string& message) {
    // Never destroyed: the sender thread may log while the process ends.
    static LogThrottle* const throttle = new LogThrottle;
    const auto held_back = throttle->admit(kind);
    if (!held_back) return;
    if (*held_back == 0)
        app_log()->warn("{}", message);
    else
        app_log()->warn("{} ({} more like it since the last one logged)", message, *held_back);
}

} // namespace orvane

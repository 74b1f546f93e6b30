/*
 * Works out when the next delivery attempt may start, from the successes and failures reported to
 * it with the caller's clock reading.
 */
#include "setup/delivery/schedule.h"

#include <algorithm>

namespace orvane {

void DeliverySchedule::reached(Clock::time_point now) {
    next_ = now;
    pause_ = kFirstPause;
}

void DeliverySchedule::unreachable(Clock::time_point now, Clock::duration retry_after) {
    // The share goes on after the maximum, so a wait can pass kLongestPause: a 300 s pause gives
    // 300 to 450 s.
    next_ = now + with_share(std::max(pause_, retry_after));
    pause_ = std::min<Clock::duration>(pause_ * 2, kLongestPause);
}

void DeliverySchedule::failed_during_pause(Clock::time_point now, Clock::duration retry_after) {
    if (now + retry_after > next_) next_ = now + with_share(retry_after);
}

DeliverySchedule::Clock::duration DeliverySchedule::with_share(Clock::duration base) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base).count();
    std::uniform_int_distribution<std::int64_t> share(0, ms / 2);
    return base + std::chrono::milliseconds(share(random_));
}

} // namespace orvane

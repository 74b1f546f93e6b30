#include "setup/delivery/schedule.h"

#include <algorithm>

namespace orvane {

void DeliverySchedule::reached(Clock::time_point now) {
    next_ = now;
    pause_ = kFirstPause;
}

void DeliverySchedule::unreachable(Clock::time_point now) {
    next_ = now + pause_;
    pause_ = std::min<Clock::duration>(pause_ * 2, kLongestPause);
}

} // namespace orvane

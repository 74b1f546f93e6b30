// The Ticket of a handed-over report (sender.h).
#include "setup/delivery/sender.h"

namespace orvane {

std::optional<LiveOutcome> Ticket::outcome() const {
    std::lock_guard lock(mutex_);
    return outcome_;
}

std::optional<LiveOutcome> Ticket::wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    settled_.wait_for(lock, timeout, [this] { return outcome_.has_value(); });
    return outcome_;
}

void Ticket::settle(LiveOutcome outcome) {
    {
        std::lock_guard lock(mutex_);
        outcome_ = outcome;
    }
    settled_.notify_all();
}

} // namespace orvane

#pragma once

// Internal to setup/delivery: which queued report a round starts next.

#include "setup/delivery/outbox.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace orvane {

// The oldest queued report whose card has none in flight, so that each card's
// reports reach the service in their order.
class RoundPlan {
public:
    using Clock = std::chrono::steady_clock;

    // Starts nothing at or after `deadline`, nor once `yield` says so (asked
    // before each start); `yield` must outlive the plan.
    RoundPlan(Outbox& outbox, Clock::time_point deadline, const std::function<bool()>& yield)
        : outbox_(outbox), deadline_(deadline), yield_(yield) {}

    // The next report to start; nothing when none may start now. Throws
    // when the outbox cannot be read.
    const Row* next();
    // The report of `id` came back; it leaves the plan. Never throws.
    Row settled(std::int64_t id);
    // A report of `card` is on its way from elsewhere (a live one): none of
    // the card's starts until freed.
    bool card_busy(const std::string& card) const { return busy_cards_.count(card) > 0; }
    void hold_card(const std::string& card) { busy_cards_.insert(card); }
    void free_card(const std::string& card) { busy_cards_.erase(card); }
    // No more starts; those in flight settle as they come.
    void stop_starting() { stopped_ = true; }
    // Nothing more is decided: what comes back is left as it is.
    void end() { stopped_ = ended_ = true; }
    bool ended() const { return ended_; }
    bool stopped() const { return stopped_; }

private:
    struct Planned {
        Row row;
        std::string card;
    };

    void read_page();

    // Rows read from the outbox at a time.
    static constexpr std::size_t kPage = 64;
    // Reports read ahead at most while looking for one whose card is free.
    static constexpr std::size_t kLookAhead = 4 * kPage;

    Outbox& outbox_;
    Clock::time_point deadline_;
    const std::function<bool()>& yield_;
    std::deque<Planned> waiting_;
    std::map<std::int64_t, Planned> in_flight_;
    std::set<std::string> busy_cards_;
    std::int64_t cursor_ = 0;
    bool exhausted_ = false;
    bool stopped_ = false;
    bool ended_ = false;
};

} // namespace orvane

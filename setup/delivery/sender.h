#pragma once

// The sender thread of tray mode: posts the reports the scan worker hands
// over as they come, and between them the queued ones (several in flight,
// oldest first) when a delivery round is due, all over one HTTP session of
// its own. One handed over during a round starts at once beside the round's
// requests (unless its card has one in flight). A report that could be neither written ahead nor
// delivered is kept in memory until the outbox or the service takes it.
// It holds 1,000 reports at most, those handed over and not settled yet and
// those in memory together; one handed over beyond that is turned away at
// once (queued in the outbox when written ahead, else lost, with its card in
// the log). Reading never waits for it. At a stop no request starts; the
// answers of those in flight are still settled, until `finish` gives up on
// them: then their reports stay queued for the next start.

#include "setup/delivery/delivery.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace orvane {

// How long a quit waits for the requests in flight to be answered, so that
// what the service took is not sent again after the restart.
inline constexpr std::chrono::milliseconds kSettleAtQuit{1500};

// How far one handed-over report got; shared by the sender and whoever waits
// for it. No member throws.
class Ticket {
public:
    // The outcome once the report was settled; nothing while it is on its way.
    std::optional<LiveOutcome> outcome() const;
    // Waits up to `timeout` for the outcome.
    std::optional<LiveOutcome> wait(std::chrono::milliseconds timeout) const;
    void settle(LiveOutcome outcome);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable settled_;
    std::optional<LiveOutcome> outcome_;
};

class Sender {
public:
    // Called on the sender thread once a handed-over report is settled; for
    // one turned away, on the thread that handed it over.
    using Announce = std::function<void(const LiveReport& report, const LiveResult& result)>;

    // Starts the thread; its reports are written ahead to and settled in
    // `delivery`. Throws std::system_error when the thread cannot be started.
    explicit Sender(Announce announce, std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>());
    // Stops and lets the thread go at once: what is in flight is abandoned.
    // Never throws.
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Takes a report written ahead (or one that could not be) to post it
    // next, before any queued one; turns it away when the sender holds its
    // most already (its ticket settled at once). Never throws.
    std::shared_ptr<const Ticket> hand_over(LiveReport report);
    // Where the reports handed over are written ahead and settled; the test
    // scan's report goes there too. Lives as long as the sender thread.
    // Never throws.
    Delivery& delivery() const;
    // Reports not yet delivered: those queued in the outbox, those handed
    // over and waiting to be sent, and those in memory. The one being sent
    // is not counted: it is settled within the request's time-outs, and
    // counting it would make the count blink at every card. Cheap, from any
    // thread. Never throws.
    std::size_t unsent() const;

    // No request starts after this and no announcement is made; an answer
    // that comes is still settled (a 2xx deletes its report from the outbox).
    // Returns at once. Never throws.
    void stop();
    // Stops, then waits up to `patience` for the requests in flight to be
    // settled; those still unanswered then are abandoned: an answer that
    // comes later is left as it is, its report queued. Then the reports held
    // only in memory are named in the log as lost (once). True when none was
    // abandoned. Never throws.
    bool finish(std::chrono::milliseconds patience);

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

} // namespace orvane

#pragma once

// How scan reports reach the service: each is written ahead to the outbox of
// the settings folder, posted, then settled by the answer. Reports that fail
// in a way that may pass are delivered later, oldest first, as the schedule
// (schedule.h) says. The header callers include: it brings the live report
// (live_report.h) and the schedule with it.

#include "setup/delivery/live_report.h"
#include "setup/delivery/outbox.h"
#include "setup/delivery/schedule.h"
#include "setup/http/http_post.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvane {

struct RoundResult {
    std::size_t delivered = 0;  // accepted by the service
    std::size_t refused = 0;    // dropped on the service's refusal
    std::size_t remaining = 0;  // still queued afterwards
    bool failed = false;        // stopped at a report that failed
    std::chrono::seconds retry_after{0};  // the longest wait a failure asked for (see retry_after_of)
};

// Reports handed over during a round go out at once beside its requests,
// each its own request, through this. Called on the round's thread.
class LiveLane {
public:
    struct Start {
        std::string uid;
        HttpSession::HttpRequest request;  // its tag below 0
    };
    virtual ~LiveLane() = default;
    // The next handed-over report to start now, unless a report of its card
    // is `in_flight`; nothing when none.
    virtual std::optional<Start> next(const std::function<bool(const std::string& uid)>& in_flight) = 0;
    // The answer to the report of `tag`.
    virtual void answered(std::int64_t tag, const HttpAnswer& answer) = 0;
};

// The outbox of the settings folder, the schedule of delivery rounds and
// what settles each report; nothing of it is process-wide. The sender holds
// one by shared_ptr, as its detached thread may outlive whoever made it (the
// worker and the test scan reach it through the sender); a test or a tool
// makes its own. Safe from any thread.
class Delivery {
public:
    Delivery() = default;
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // The outbox of the settings folder as it stands now (opened once per
    // folder; afresh after it was found damaged). Throws when it cannot be
    // had: the settings folder's error, or the outbox's own.
    std::shared_ptr<Outbox> outbox();
    // Lets go of the outbox file (it is opened again when next needed). Never throws.
    void release_outbox();
    // Why the outbox could not be had when last tried ("" once it opened);
    // each new reason is logged at error level as it comes up. Never throws.
    std::string open_problem() const;

    // Writes it ahead, durably, before anything else happens to it. On failure
    // (a full outbox, a full or read-only disk) logs it and leaves it not
    // written ahead: it is still sent. Never throws.
    void write_ahead(LiveReport& report);
    // Posts it over `session` by its route and settles it
    // by the answer. With `abandoned` set after the answer came (a quit gave
    // up waiting for it), it is left as it is: written ahead, queued for the
    // next start. One that
    // was not written ahead and failed goes to `keep_in_memory` when given.
    // Never throws but what `keep_in_memory` throws.
    std::optional<LiveResult> send_live(LiveReport& report, HttpSession& session,
                                        const std::function<bool()>& abandoned = {},
                                        const KeepInMemory& keep_in_memory = {});
    // The same for a report whose answer came another way (a round's LiveLane).
    LiveResult settle_live(LiveReport& report, const HttpAnswer& answer, const KeepInMemory& keep_in_memory = {});
    // Posts a report in memory by the route in the settings now; how it ended
    // (logged unless accepted). Never throws: unreadable settings are a failed attempt.
    ReportOutcome send_in_memory(HttpSession& session, const std::string& body);
    // Writes ahead (queued) a report in memory; false when the outbox still
    // refuses. Never throws.
    bool write_in_memory(const std::string& body);
    // Tries again the deletions the disk refused (logged when they go through).
    // Never throws.
    void retry_failed_removals();

    // One delivery round, due or not: queued reports oldest first, several in
    // flight but never two of one card, until one fails, none is left,
    // `budget` is used up or `yield` says so (checked before each request
    // starts); logs its outcome. Each request goes by the route in the
    // settings as it starts (read once for it), so after a change none goes
    // to the old address. Each report leaves the outbox in its own
    // transaction once answered, so a quit sends again at most those still
    // unanswered. Throws when the outbox cannot be had or read.
    // With `abandoned` true once a request came back (a quit gave up waiting
    // for it), that report is left queued as it is and the round ends.
    // Over a plain http:// address to a host other than loopback, a refusal is
    // not taken on trust: the report is set aside in the outbox, not deleted.
    // With a `lane`, the reports it gives start at once, beside the round's.
    RoundResult deliver_round(HttpSession& session, std::chrono::milliseconds budget,
                              const std::function<bool()>& yield = {}, const std::function<bool()>& abandoned = {},
                              LiveLane* lane = nullptr);
    // The same on a session of the round's own; throws as the one above.
    RoundResult deliver_round(std::chrono::milliseconds budget, const std::function<bool()>& yield = {},
                              const std::function<bool()>& abandoned = {});
    // A round if one is due and reports wait, with the schedule kept; never
    // throws (a failure is logged). True when it stopped at a report that failed.
    bool deliver_queued_reports(HttpSession& session, const std::function<bool()>& yield = {},
                                const std::function<bool()>& abandoned = {}, LiveLane* lane = nullptr);
    // Time until a round is due (zero when it is). Never throws.
    DeliverySchedule::Clock::duration until_round_due() const;
    // Reports waiting in the outbox, not counting those in flight; 0 while it is
    // not open (yet). Cheap, from any thread: no file is read, nothing waited
    // for. Never throws.
    std::size_t queued() const;

private:
    // What the answer to each live report (or one in memory) tells the schedule.
    void note_live_report(const HttpAnswer& answer);
    void note_open(const std::string& problem);

    mutable std::mutex schedule_mutex_;
    DeliverySchedule schedule_{DeliverySchedule::Clock::now()};
    std::mutex opening_mutex_;  // one opening at a time; held while it takes its time
    mutable std::mutex outbox_mutex_;  // held only to read or replace outbox_
    std::shared_ptr<Outbox> outbox_;
    mutable std::mutex problem_mutex_;
    std::string open_problem_;
    std::mutex round_mutex_;  // one round at a time
};

} // namespace orvane

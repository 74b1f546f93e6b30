#pragma once

// How scan reports reach the service: each is written ahead to the outbox of
// the settings folder, posted, then settled by the answer. Reports that fail
// in a way that may pass are delivered later, oldest first: right after a
// report reached the service, otherwise at most every 30 s, backing off to
// 5 min while the service stays unreachable.

#include "setup/delivery/outbox.h"
#include "setup/http/http_post.h"
#include "setup/settings/settings.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

// Where reports go, from one reading of the settings (and of the policy
// under them): the service's address (nothing when the settings have none)
// and the proxy setting.
struct ReportRoute {
    std::optional<std::string> api_url;
    std::string proxy = kSystemProxy;
};
ReportRoute report_route(const Settings& settings);

// One scan report on its way.
struct LiveReport {
    std::string uid;
    std::string body;
    ReportRoute route;               // from the settings its body was made from
    std::shared_ptr<Outbox> outbox;  // where it was written ahead; null when it could not be
    std::int64_t id = 0;
    bool outbox_full = false;        // not written ahead because the outbox is full
    std::string not_kept;            // why it was not written ahead, for the log
};

// How a live report ended, as the user is told.
enum class LiveOutcome {
    delivered,  // the service answered 2xx
    refused,    // the service refused it (other 4xx): not kept
    kept,       // not delivered now; in the outbox for later
    kept_in_memory,  // neither written ahead nor delivered now: in the sender's memory until the program ends
    lost,       // neither delivered nor kept
};

struct LiveResult {
    LiveOutcome outcome;
    std::optional<nlohmann::ordered_json> result;  // the scan result, when delivered with one
};

// The report of `uid` from the settings in the file now, read once for the
// body and the route; nothing (logged) without a usable device_id. A failure
// to have the settings folder throws.
std::optional<LiveReport> new_live_report(const std::string& uid);
// Takes a report that was neither written ahead nor delivered into memory;
// false when there is no room for it.
using KeepInMemory = std::function<bool(const LiveReport& report)>;
// A live report that was written ahead and is not sent now: it queues.
void keep_for_later(LiveReport& report);

// Posts one scan report to <api_url>/attendance/scan by the route's proxy;
// without an address, an attempt that was not answered and says why.
HttpAnswer post_scan_report(HttpSession& session, const ReportRoute& route, const std::string& report_line);

struct RoundResult {
    std::size_t delivered = 0;  // accepted by the service
    std::size_t refused = 0;    // dropped on the service's refusal
    std::size_t remaining = 0;  // still queued afterwards
    bool failed = false;        // stopped at a report that failed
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
    // folder; afresh after it was found damaged). Throws when it cannot be had.
    std::shared_ptr<Outbox> outbox();
    // Lets go of the outbox file (it is opened again when next needed).
    void release_outbox();
    // Why the outbox could not be had when last tried ("" once it opened);
    // each new reason is logged at error level as it comes up.
    std::string open_problem() const;

    // Writes it ahead, durably, before anything else happens to it. On failure
    // (a full outbox, a full or read-only disk) logs it and leaves it not
    // written ahead: it is still sent.
    void write_ahead(LiveReport& report);
    // Posts it over `session` by its route and settles it
    // by the answer. With `abandoned` set after the answer came (the tray quits),
    // it is left as it is: written ahead, queued for the next start. One that
    // was not written ahead and failed goes to `keep_in_memory` when given.
    std::optional<LiveResult> send_live(LiveReport& report, HttpSession& session,
                                        const std::function<bool()>& abandoned = {},
                                        const KeepInMemory& keep_in_memory = {});
    // Posts a report in memory; how it ended (logged unless accepted).
    ReportOutcome send_in_memory(HttpSession& session, const std::string& body);
    // Writes ahead (queued) a report in memory; false when the outbox still refuses.
    bool write_in_memory(const std::string& body);
    // Tries again the deletions the disk refused (logged when they go through).
    void retry_failed_removals();

    // One delivery round, due or not, by the route in the settings now (read
    // once for the round): queued
    // reports oldest first, several in flight but never two of one card, until
    // one fails, none is left, `budget` is used up or `yield` says so (checked
    // before each request starts); logs its outcome. Each report leaves the
    // outbox in its own transaction once answered, so a quit sends again at
    // most those in flight. Throws when the outbox cannot be read.
    // With `abandoned` true once a request came back (the tray quits), that
    // report is left queued as it is and the round ends.
    // Over a plain http:// address to a host other than loopback, a refusal is
    // not taken on trust: the report is set aside in the outbox, not deleted.
    RoundResult deliver_round(HttpSession& session, std::chrono::milliseconds budget,
                              const std::function<bool()>& yield = {}, const std::function<bool()>& abandoned = {});
    // The same on a session of the round's own.
    RoundResult deliver_round(std::chrono::milliseconds budget, const std::function<bool()>& yield = {},
                              const std::function<bool()>& abandoned = {});
    // A round if one is due and reports wait, with the schedule kept; never
    // throws. True when it stopped at a report that failed.
    bool deliver_queued_reports(HttpSession& session, const std::function<bool()>& yield = {},
                                const std::function<bool()>& abandoned = {});
    // Time until a round is due (zero when it is).
    DeliverySchedule::Clock::duration until_round_due() const;
    // Reports waiting in the outbox, not counting those in flight; 0 while it is
    // not open (yet). Cheap, from any thread: no file is read, nothing waited for.
    std::size_t queued() const;

private:
    // What each live report tells the schedule.
    void note_live_report(ReportOutcome outcome);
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

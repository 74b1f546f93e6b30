// Delivery rounds: the queued reports, several in flight, and the schedule
// they keep.

#include "setup/delivery/delivery.h"

#include "nfc_reader/common/log.h"
#include "setup/attendance/attendance_client.h"
#include "setup/delivery/round_plan.h"
#include "setup/delivery/settle.h"
#include "setup/settings/settings.h"

#include <algorithm>
#include <exception>

namespace orvane {

using Clock = DeliverySchedule::Clock;

namespace {

// Queued reports a round has in flight at most.
constexpr std::size_t kInFlight = 8;

// The route in the settings now; nothing when they cannot be read.
std::optional<ReportRoute> route_now() {
    try {
        return report_route(load_config());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The rows counted afresh and the refused deletions tried again.
void catch_up(Outbox& outbox) {
    try {
        outbox.resync();
        outbox.retry_removals();
    } catch (const std::exception&) {
        // Still refused; those reports stay out of the rounds all the same.
    }
}

// One round's tally, and what each answer does to the report it was for.
class Round {
public:
    Round(Outbox& outbox, const std::function<bool()>& abandoned) : outbox_(outbox), abandoned_(abandoned) {}

    // Nothing goes out without the service's address: failed when reports wait.
    void without_address() {
        result_.failed = outbox_.queued() > 0;
        failure_ = "the settings have no api_url";
    }

    // Posts the reports `plan` starts, over `session` by `route` (which has an address).
    void post(HttpSession& session, RoundPlan& plan, const ReportRoute& route) {
        session.post_many(
            kInFlight,
            [&]() -> std::optional<HttpSession::HttpRequest> {
                const Row* row = plan.next();
                if (!row) return std::nullopt;
                return HttpSession::HttpRequest{row->id, scan_url(*route.api_url), row->body, route.proxy};
            },
            [&](std::int64_t id, const HttpAnswer& answer) { settle(plan, id, answer, route.api_url); });
    }

    // The tally as it stands (an abandoned round's: nothing counted afterwards, nothing logged).
    const RoundResult& result() const { return result_; }

    // The tally with what still waits; logged.
    RoundResult finish() {
        result_.remaining = outbox_.queued();
        if (result_.failed)
            app_log()->warn("outbox: delivery stopped: {}; {} reports wait", failure_, result_.remaining);
        else if (result_.delivered + result_.refused > 0)
            app_log()->info("outbox: delivered {} queued reports, {} wait", result_.delivered, result_.remaining);
        return result_;
    }

private:
    void settle(RoundPlan& plan, std::int64_t id, const HttpAnswer& answer, const std::optional<std::string>& api_url) {
        const Row row = plan.settled(id);
        if (plan.ended()) return;  // abandoned (the tray quits): what is in flight stays queued as it is
        if (abandoned_ && abandoned_()) return plan.end();
        // A transfer that broke after a 2xx still delivered the report.
        const ReportOutcome outcome = classify_answer(answer);
        if (outcome == ReportOutcome::failed) {
            result_.failed = true;
            result_.retry_after = std::max(result_.retry_after, retry_after_of(answer));
            failure_ = answer_detail(answer);
            return plan.stop_starting();
        }
        if (outcome == ReportOutcome::accepted) {
            remove_answered(outbox_, row.id, row.body);
            ++result_.delivered;
            return;
        }
        ++result_.refused;
        if (!settle_refused(outbox_, row.id, row.body, api_url))
            app_log()->warn("outbox: the service refused the queued scan of {} ({}), dropped",
                            report_label(row.body), answer_detail(answer));
    }

    Outbox& outbox_;
    const std::function<bool()>& abandoned_;
    RoundResult result_;
    std::string failure_;
};

} // namespace

RoundResult Delivery::deliver_round(std::chrono::milliseconds budget, const std::function<bool()>& yield,
                                    const std::function<bool()>& abandoned) {
    HttpSession session;
    return deliver_round(session, budget, yield, abandoned);
}

RoundResult Delivery::deliver_round(HttpSession& session, std::chrono::milliseconds budget,
                                    const std::function<bool()>& yield, const std::function<bool()>& abandoned) {
    const auto outbox = this->outbox();
    std::lock_guard round_lock(round_mutex_);
    catch_up(*outbox);
    const std::optional<ReportRoute> route = route_now();  // as the settings stand now
    Round round(*outbox, abandoned);
    if (!route || !route->api_url) {
        round.without_address();
        return round.finish();
    }
    RoundPlan plan(*outbox, Clock::now() + budget, yield);
    round.post(session, plan, *route);
    if (plan.ended()) return round.result();  // abandoned: left as it is
    return round.finish();
}

bool Delivery::deliver_queued_reports(HttpSession& session, const std::function<bool()>& yield,
                                      const std::function<bool()>& abandoned) {
    {
        std::lock_guard lock(schedule_mutex_);
        if (!schedule_.due(Clock::now())) return false;
    }
    try {
        if (outbox()->queued() == 0) return false;
        const RoundResult round = deliver_round(session, std::chrono::hours(24), yield, abandoned);
        std::lock_guard lock(schedule_mutex_);
        // A round that sent nothing (the rows went elsewhere) waits like a failed one.
        if (round.failed || round.delivered + round.refused == 0) schedule_.unreachable(Clock::now(), round.retry_after);
        else schedule_.reached(Clock::now());
        return round.failed;
    } catch (const std::exception& e) {
        std::lock_guard lock(schedule_mutex_);
        schedule_.unreachable(Clock::now());
        app_log()->error("outbox: delivery failed: {}", e.what());
        return true;
    }
}

Clock::duration Delivery::until_round_due() const {
    std::lock_guard lock(schedule_mutex_);
    return schedule_.wait(Clock::now());
}

} // namespace orvane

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
#include <map>

namespace orvane {

using Clock = DeliverySchedule::Clock;

namespace {

// Queued reports a round has in flight at most.
constexpr std::size_t kInFlight = 8;

// The route in the settings now; nothing (and why) when they cannot be read.
std::optional<ReportRoute> route_now(std::string& problem) {
    try {
        return report_route(load_config());
    } catch (const std::exception& e) {
        problem = e.what();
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
    Round(Outbox& outbox, const std::function<bool()>& abandoned, LiveLane* lane)
        : outbox_(outbox), abandoned_(abandoned), lane_(lane) {}

    // Posts the reports `plan` starts over `session`, each by the route in the
    // settings as its request starts: after a change, none goes to the old
    // address. The lane's go beside them at once.
    void post(HttpSession& session, RoundPlan& plan) {
        session.post_many(
            kInFlight, [&] { return start(plan); },
            [&](std::int64_t id, const HttpAnswer& answer) {
                if (id < 0) return settle_live(plan, id, answer);
                settle(plan, id, answer);
            },
            {}, [&] { return start_live(plan); });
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
    // The next request, by the route read for it; nothing goes out without
    // the service's address (failed: the reports wait).
    std::optional<HttpSession::HttpRequest> start(RoundPlan& plan) {
        const Row* row = plan.next();
        if (!row) return std::nullopt;
        std::string problem = "the settings have no api_url";
        std::optional<ReportRoute> route = route_now(problem);
        if (!route || !route->api_url) {
            plan.settled(row->id);  // not started: it stays queued as it is
            result_.failed = true;
            failure_ = problem;
            plan.stop_starting();
            return std::nullopt;
        }
        sent_to_[row->id] = *route;
        return HttpSession::HttpRequest{row->id, scan_url(*route->api_url), row->body, route->proxy};
    }

    // A live report, unless its card has one in flight (each card's reports go in their order).
    std::optional<HttpSession::HttpRequest> start_live(RoundPlan& plan) {
        if (!lane_ || plan.stopped()) return std::nullopt;  // failed, or stopping: the sender keeps it
        auto live = lane_->next([&](const std::string& uid) { return plan.card_busy(uid); });
        if (!live) return std::nullopt;
        plan.hold_card(live->uid);
        live_cards_[live->request.tag] = live->uid;
        return std::move(live->request);
    }

    void settle_live(RoundPlan& plan, std::int64_t tag, const HttpAnswer& answer) {
        if (auto card = live_cards_.extract(tag)) plan.free_card(card.mapped());
        lane_->answered(tag, answer);
    }

    void settle(RoundPlan& plan, std::int64_t id, const HttpAnswer& answer) {
        const Row row = plan.settled(id);
        const auto sent_to = sent_to_.extract(id);
        const ReportRoute route = sent_to ? sent_to.mapped() : ReportRoute{};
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
        if (!settle_refused(outbox_, row.id, row.body, route))
            app_log()->warn("outbox: the service refused the queued scan of {} ({}), dropped",
                            report_label(row.body), answer_detail(answer));
    }

    Outbox& outbox_;
    const std::function<bool()>& abandoned_;
    LiveLane* lane_;
    std::map<std::int64_t, ReportRoute> sent_to_;  // the route each request in flight went by
    std::map<std::int64_t, std::string> live_cards_;  // the card of each live report in flight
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
                                    const std::function<bool()>& yield, const std::function<bool()>& abandoned,
                                    LiveLane* lane) {
    const auto outbox = this->outbox();
    std::lock_guard round_lock(round_mutex_);
    catch_up(*outbox);
    Round round(*outbox, abandoned, lane);
    RoundPlan plan(*outbox, Clock::now() + budget, yield);
    round.post(session, plan);
    if (plan.ended()) return round.result();  // abandoned: left as it is
    return round.finish();
}

bool Delivery::deliver_queued_reports(HttpSession& session, const std::function<bool()>& yield,
                                      const std::function<bool()>& abandoned, LiveLane* lane) {
    {
        std::lock_guard lock(schedule_mutex_);
        if (!schedule_.due(Clock::now())) return false;
    }
    try {
        if (outbox()->queued() == 0) return false;
        const RoundResult round = deliver_round(session, std::chrono::hours(24), yield, abandoned, lane);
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

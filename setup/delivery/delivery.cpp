#include "setup/delivery/delivery.h"

#include "nfc_reader/common/json_line.h"
#include "nfc_reader/common/log.h"
#include "nfc_reader/common/platform.h"
#include "setup/attendance/attendance_client.h"
#include "setup/http/http_post.h"
#include "setup/log/log_throttle.h"
#include "nfc_reader/common/visible_text.h"
#include "setup/settings/settings.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>

namespace orvane {

using Clock = DeliverySchedule::Clock;
using nlohmann::ordered_json;

namespace {

// Rows read from the outbox at a time during a round.
constexpr std::size_t kPage = 64;
// Queued reports a round has in flight at most.
constexpr std::size_t kInFlight = 8;

std::string local_timestamp() { return local_time_text("%Y-%m-%dT%H:%M:%S"); }

// The route in the settings now; nothing when they cannot be read.
std::optional<ReportRoute> route_now() {
    try {
        return report_route(load_config());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// By the route in the settings now; an unreadable settings folder is an attempt that failed.
HttpAnswer post_with_settings_now(HttpSession& session, const std::string& body) {
    try {
        return post_scan_report(session, report_route(load_config()), body);
    } catch (const std::exception& e) {
        return HttpAnswer{e.what(), 0, {}, {}};
    }
}

// An answered report leaves the outbox; when the disk refuses, it is at least
// never sent again by this process.
void remove_answered(Outbox& outbox, std::int64_t id, const std::string& body) {
    try {
        outbox.remove(id);
    } catch (const std::exception& e) {
        outbox.removal_pending(id);
        app_log()->error("outbox: cannot remove the answered scan of {} ({}); it is not sent again before a restart",
                         report_label(body), e.what());
    }
}

// A refusal over plain http:// to another host may come from anyone on the
// way: the report is set aside for a person to look at, not deleted.
// True when it was set aside.
bool settle_refused(Outbox& outbox, std::int64_t id, const std::string& body,
                    const std::optional<std::string>& api_url) {
    if (api_url && plain_remote_http(*api_url)) {
        try {
            outbox.set_aside(id);
            app_log()->warn("outbox: the refusal of the scan of {} came over unencrypted http://; the report is "
                            "set aside in {} (table set_aside), not deleted",
                            report_label(body), Outbox::kFileName);
            return true;
        } catch (const std::exception& e) {
            app_log()->error("outbox: cannot set the refused scan of {} aside ({})", report_label(body), e.what());
        }
    }
    remove_answered(outbox, id, body);
    return false;
}

// The card a queued report is for (its body as written ahead); "" when it names none.
std::string uid_of(const std::string& body) {
    const auto value = parse_json(body);
    if (!value) return "";
    return text_member(*value, "uid").value_or("");
}

// Which queued report a round starts next: the oldest whose card has none in
// flight, so that each card's reports reach the service in their order.
class RoundPlan {
public:
    RoundPlan(Outbox& outbox, Clock::time_point deadline, const std::function<bool()>& yield)
        : outbox_(outbox), deadline_(deadline), yield_(yield) {}

    // The next report to start; nothing when none may start now.
    const Row* next() {
        if (stopped_ || Clock::now() >= deadline_ || (yield_ && yield_())) {
            stopped_ = true;
            return nullptr;
        }
        for (;;) {
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
                if (busy_cards_.count(it->card)) continue;
                busy_cards_.insert(it->card);
                auto& flying = in_flight_[it->row.id];
                flying = std::move(*it);
                waiting_.erase(it);
                return &flying.row;
            }
            // Every waiting one is held back by its card: look further, a page at a time.
            if (exhausted_ || waiting_.size() >= kLookAhead) return nullptr;
            read_page();
        }
    }
    // The report of `id` came back; it leaves the plan.
    Row settled(std::int64_t id) {
        auto node = in_flight_.extract(id);
        busy_cards_.erase(node.mapped().card);
        return std::move(node.mapped().row);
    }
    // No more starts; those in flight settle as they come.
    void stop_starting() { stopped_ = true; }
    // Nothing more is decided: what comes back is left as it is.
    void end() { stopped_ = ended_ = true; }
    bool ended() const { return ended_; }

private:
    struct Planned {
        Row row;
        std::string card;
    };

    void read_page() {
        const auto rows = outbox_.next_rows(cursor_, kPage);
        exhausted_ = rows.empty();
        for (const Row& row : rows) {
            cursor_ = row.id;
            waiting_.push_back({row, uid_of(row.body)});
        }
    }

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

} // namespace

void DeliverySchedule::reached(Clock::time_point now) {
    next_ = now;
    pause_ = kFirstPause;
}

void DeliverySchedule::unreachable(Clock::time_point now) {
    next_ = now + pause_;
    pause_ = std::min<Clock::duration>(pause_ * 2, kLongestPause);
}

void Delivery::note_live_report(ReportOutcome outcome) {
    std::lock_guard lock(schedule_mutex_);
    if (outcome == ReportOutcome::failed) {
        // A failure while a pause runs does not push the next round further out.
        if (schedule_.due(Clock::now())) schedule_.unreachable(Clock::now());
    } else {
        schedule_.reached(Clock::now());
    }
}

// Logged when it comes up or changes, not at every retry.
void Delivery::note_open(const std::string& problem) {
    std::lock_guard lock(problem_mutex_);
    if (problem == open_problem_) return;
    if (!problem.empty())
        app_log()->error("outbox: {} cannot be opened ({}); scans not delivered at once are lost", Outbox::kFileName,
                         problem);
    else
        app_log()->info("outbox: {} is usable again", Outbox::kFileName);
    open_problem_ = problem;
}

std::string Delivery::open_problem() const {
    std::lock_guard lock(problem_mutex_);
    return open_problem_;
}

std::shared_ptr<Outbox> Delivery::outbox() {
    std::lock_guard opening(opening_mutex_);
    const auto folder = settings_folder();
    {
        std::lock_guard lock(outbox_mutex_);
        if (outbox_ && outbox_->folder() == folder && !outbox_->broken()) return outbox_;
        outbox_.reset();  // let go of the old file before another opens it
    }
    // Never a folder another user could have planted reports in.
    auto private_folder = prepare_settings_folder();
    std::shared_ptr<Outbox> opened;
    try {
        opened = std::make_shared<Outbox>(std::move(private_folder));
    } catch (const std::exception& e) {
        note_open(e.what());
        throw;
    }
    note_open("");
    std::lock_guard lock(outbox_mutex_);
    outbox_ = opened;
    return opened;
}

void Delivery::release_outbox() {
    std::lock_guard opening(opening_mutex_);
    std::lock_guard lock(outbox_mutex_);
    outbox_.reset();
}

ReportRoute report_route(const Settings& settings) {
    return ReportRoute{api_url_setting(settings), proxy_setting(settings)};
}

HttpAnswer post_scan_report(HttpSession& session, const ReportRoute& route, const std::string& report_line) {
    if (!route.api_url) return HttpAnswer{"the settings have no api_url", 0, {}, {}};
    return session.post_json(*route.api_url + "/attendance/scan", report_line, {}, route.proxy);
}

std::optional<LiveReport> new_live_report(const std::string& uid) {
    const Settings settings = load_config();  // a folder failure reaches the caller
    const auto device_id = usable_device_id(settings);
    if (!device_id) {
        // The card was announced: say why it goes nowhere.
        app_log()->warn("send_scan: the card {} is not reported: {}", masked_uid(uid), device_id_problem(settings));
        return std::nullopt;
    }
    // The report's timestamp is when the card was read, also when it is delivered later.
    LiveReport report;
    report.uid = uid;
    report.route = report_route(settings);
    report.body = json_line(ordered_json{{"device_id", *device_id},
                                         {"uid", uid},
                                         {"timestamp", local_timestamp()},
                                         {"location", location_setting(settings)}});
    return report;
}

void Delivery::write_ahead(LiveReport& report) {
    try {
        auto outbox = this->outbox();
        report.id = outbox->write_ahead(report.body);
        report.outbox = std::move(outbox);
        return;
    } catch (const OutboxFull&) {
        report.outbox_full = true;
        report.not_kept = std::to_string(Outbox::kMaxReports) + " reports wait already";
    } catch (const std::exception& e) {
        report.not_kept = e.what();
    }
    app_log()->warn("send_scan: cannot write the scan of {} ahead ({}); sending it all the same",
                    report_label(report.body), report.not_kept);
}

void keep_for_later(LiveReport& report) {
    if (report.outbox) report.outbox->release(report.id);
}

std::optional<LiveResult> Delivery::send_live(LiveReport& report, HttpSession& session,
                                              const std::function<bool()>& abandoned,
                                              const KeepInMemory& keep_in_memory) {
    const HttpAnswer answer = post_scan_report(session, report.route, report.body);
    if (abandoned && abandoned()) return std::nullopt;
    const ReportOutcome outcome = classify_answer(answer);
    note_live_report(outcome);
    if (!answer.answered() || not_final(answer.status) || answer.from_proxy)
        // Of the same kind: the same status, or the same failure whatever its details (times, ports).
        warn_throttled("send_scan failed: " + (answer.answered() ? std::to_string(answer.status)
                                                                 : answer.error.substr(0, answer.error.find(':'))),
                       "send_scan: " + answer_detail(answer));
    else if (outcome == ReportOutcome::refused)
        warn_throttled("send_scan refused: " + report.uid,
                       fmt::format("send_scan: the service refused the scan of {} (HTTP {})",
                                   report_label(report.body), answer.status));
    if (outcome != ReportOutcome::failed) {
        if (report.outbox && outcome == ReportOutcome::refused)
            settle_refused(*report.outbox, report.id, report.body, report.route.api_url);
        else if (report.outbox)
            remove_answered(*report.outbox, report.id, report.body);
        if (outcome == ReportOutcome::refused) return LiveResult{LiveOutcome::refused, std::nullopt};
        return LiveResult{LiveOutcome::delivered,
                          answer.answered() ? _scan_result(answer.status, answer.body) : std::nullopt};
    }
    if (report.outbox) {
        keep_for_later(report);
        app_log()->info("send_scan: the scan of {} is kept for later delivery", report_label(report.body));
        return LiveResult{LiveOutcome::kept, std::nullopt};
    }
    if (keep_in_memory && keep_in_memory(report)) return LiveResult{LiveOutcome::kept_in_memory, std::nullopt};
    if (report.outbox_full)
        app_log()->error("send_scan: {} reports wait already; the scan of {} is dropped", Outbox::kMaxReports,
                         report_label(report.body));
    else
        app_log()->error("send_scan: cannot keep the report ({}); the scan of {} is dropped", report.not_kept,
                         report_label(report.body));
    return LiveResult{LiveOutcome::lost, std::nullopt};
}

ReportOutcome Delivery::send_in_memory(HttpSession& session, const std::string& body) {
    const HttpAnswer answer = post_with_settings_now(session, body);
    const ReportOutcome outcome = classify_answer(answer);
    note_live_report(outcome);
    if (outcome == ReportOutcome::failed)
        app_log()->warn("sender: the scan of {} held in memory is not delivered yet: {}", report_label(body),
                        answer_detail(answer));
    else if (outcome == ReportOutcome::refused)
        app_log()->warn("sender: the service refused the scan of {} held in memory ({}), dropped",
                        report_label(body), answer_detail(answer));
    return outcome;
}

bool Delivery::write_in_memory(const std::string& body) {
    try {
        outbox()->append(body);
        app_log()->info("sender: the scan of {} held in memory is written ahead now", report_label(body));
        return true;
    } catch (const std::exception&) {
        return false;  // still refused: tried again at the next tick
    }
}

void Delivery::retry_failed_removals() {
    try {
        const auto outbox = this->outbox();
        std::lock_guard round_lock(round_mutex_);
        outbox->retry_removals();
    } catch (const std::exception&) {
        // Still refused (or no outbox): tried again at the next tick.
    }
}

RoundResult Delivery::deliver_round(std::chrono::milliseconds budget, const std::function<bool()>& yield,
                                    const std::function<bool()>& abandoned) {
    HttpSession session;
    return deliver_round(session, budget, yield, abandoned);
}

RoundResult Delivery::deliver_round(HttpSession& session, std::chrono::milliseconds budget,
                                    const std::function<bool()>& yield, const std::function<bool()>& abandoned) {
    const auto outbox = this->outbox();
    std::lock_guard round_lock(round_mutex_);
    try {
        outbox->resync();
        outbox->retry_removals();
    } catch (const std::exception&) {
        // Still refused; those reports stay out of the rounds all the same.
    }
    const std::optional<ReportRoute> route = route_now();  // as the settings stand now
    const std::optional<std::string> api_url = route ? route->api_url : std::nullopt;
    RoundResult round;
    std::string failure;
    if (!api_url) {
        round.failed = outbox->queued() > 0;
        failure = "the settings have no api_url";
    } else {
        RoundPlan plan(*outbox, Clock::now() + budget, yield);
        session.post_many(
            kInFlight,
            [&]() -> std::optional<HttpSession::HttpRequest> {
                const Row* row = plan.next();
                if (!row) return std::nullopt;
                return HttpSession::HttpRequest{row->id, *api_url + "/attendance/scan", row->body, route->proxy};
            },
            [&](std::int64_t id, const HttpAnswer& answer) {
                const Row row = plan.settled(id);
                if (plan.ended()) return;  // abandoned, or after a failure: no decision waits on it
                if (abandoned && abandoned()) return plan.end();
                // A transfer that broke after a 2xx still delivered the report.
                const ReportOutcome outcome = classify_answer(answer);
                if (outcome == ReportOutcome::failed) {
                    round.failed = true;
                    failure = answer_detail(answer);
                    return plan.stop_starting();
                }
                if (outcome == ReportOutcome::accepted) {
                    remove_answered(*outbox, row.id, row.body);
                    ++round.delivered;
                    return;
                }
                ++round.refused;
                if (!settle_refused(*outbox, row.id, row.body, api_url))
                    app_log()->warn("outbox: the service refused the queued scan of {} ({}), dropped",
                                    report_label(row.body), answer_detail(answer));
            });
        if (plan.ended()) return round;
    }
    round.remaining = outbox->queued();
    if (round.failed)
        app_log()->warn("outbox: delivery stopped: {}; {} reports wait", failure, round.remaining);
    else if (round.delivered + round.refused > 0)
        app_log()->info("outbox: delivered {} queued reports, {} wait", round.delivered, round.remaining);
    return round;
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
        if (round.failed || round.delivered + round.refused == 0) schedule_.unreachable(Clock::now());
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

std::size_t Delivery::queued() const {
    // Never opens the outbox nor waits for its opening (the first start of an
    // update takes the earlier format in): the GUI thread polls this.
    std::shared_ptr<Outbox> outbox;
    {
        std::lock_guard lock(outbox_mutex_);
        outbox = outbox_;
    }
    if (!outbox) return 0;
    try {
        if (outbox->folder() != settings_folder()) return 0;
    } catch (const std::exception&) {
        return 0;
    }
    return outbox->queued();
}

} // namespace orvane

// A live report through the Delivery: written ahead, posted, settled.

#include "setup/delivery/delivery.h"

#include "nfc_reader/common/log.h"
#include "setup/attendance/attendance_client.h"
#include "setup/delivery/settle.h"
#include "setup/log/log_throttle.h"

#include <exception>

namespace orvane {

namespace {

using Clock = DeliverySchedule::Clock;

// The first argument groups repeats: the status of an answer, or the error text up to its first
// colon. "timeout: port 5012" gives "timeout"; a text without a colon is used whole, as substr
// then runs to the end.
void warn_of_answer(const LiveReport& report, const HttpAnswer& answer, ReportOutcome outcome) {
    if (!answer.answered() || not_final(answer.status) || answer.from_proxy)
        // Of the same kind: the same status, or the same failure whatever its details (times, ports).
        warn_throttled("send_scan failed: " + (answer.answered() ? std::to_string(answer.status)
                                                                 : answer.error.substr(0, answer.error.find(':'))),
                       "send_scan: " + answer_detail(answer));
    else if (outcome == ReportOutcome::refused)
        warn_throttled("send_scan refused: " + report.uid,
                       fmt::format("send_scan: the service refused the scan of {} (HTTP {})",
                                   report_label(report.body), answer.status));
}

// Answered: it leaves the outbox (a refusal over plain http:// is set aside).
LiveResult settle_answered(const LiveReport& report, const HttpAnswer& answer, ReportOutcome outcome) {
    // Without an outbox the report was never written ahead, so there is no row to settle and only
    // the result is returned.
    if (report.outbox && outcome == ReportOutcome::refused)
        settle_refused(*report.outbox, report.id, report.body, report.route);
    else if (report.outbox)
        remove_answered(*report.outbox, report.id, report.body);
    if (outcome == ReportOutcome::refused) return LiveResult{LiveOutcome::refused, std::nullopt};
    // Delivered even when there is no scan result to show: a transfer that broke after an
    // accepting status has no complete body to read.
    return LiveResult{LiveOutcome::delivered, answer.answered() ? _scan_result(answer.status, answer.body) : std::nullopt};
}

// Not delivered now: queued in the outbox, else in memory, else lost (logged).
LiveResult keep_failed(LiveReport& report, const KeepInMemory& keep_in_memory) {
    if (report.outbox) {
        // The row has been in the outbox since before the post, so releasing its id is enough;
        // nothing is written again.
        keep_for_later(report);
        app_log()->info("send_scan: the scan of {} is kept for later delivery", report_label(report.body));
        return LiveResult{LiveOutcome::kept, std::nullopt};
    }
    // An empty callback, or one that returns false, falls through to the loss logged below.
    if (keep_in_memory && keep_in_memory(report)) return LiveResult{LiveOutcome::kept_in_memory, std::nullopt};
    if (report.outbox_full)
        app_log()->error("send_scan: {} reports wait already; the scan of {} is dropped", Outbox::kMaxReports,
                         report_label(report.body));
    else
        app_log()->error("send_scan: cannot keep the report ({}); the scan of {} is dropped", report.not_kept,
                         report_label(report.body));
    return LiveResult{LiveOutcome::lost, std::nullopt};
}

} // namespace

// A refusal counts as reaching the service just as an acceptance does; only a failed outcome
// delays the next round.
void Delivery::note_live_report(const HttpAnswer& answer) {
    std::lock_guard lock(schedule_mutex_);
    if (classify_answer(answer) == ReportOutcome::failed) {
        // A failure while a pause runs does not push the next round further out
        // (but for a longer wait the service asked for).
        if (schedule_.due(Clock::now())) schedule_.unreachable(Clock::now(), retry_after_of(answer));
        else schedule_.failed_during_pause(Clock::now(), retry_after_of(answer));
    } else {
        schedule_.reached(Clock::now());
    }
}

void Delivery::write_ahead(LiveReport& report) {
    try {
        auto outbox = this->outbox();
        // The outbox is set only once the write has succeeded. If it throws, report.outbox keeps
        // its earlier value, and a null one tells the settling steps that no row exists.
        report.id = outbox->write_ahead(report.body);
        report.outbox = std::move(outbox);
        return;
    } catch (const OutboxFull&) {
        // Read by keep_failed, which words its loss message by this flag.
        report.outbox_full = true;
        report.not_kept = std::to_string(Outbox::kMaxReports) + " reports wait already";
    } catch (const std::exception& e) {
        report.not_kept = e.what();
    }
    app_log()->warn("send_scan: cannot write the scan of {} ahead ({}); sending it all the same",
                    report_label(report.body), report.not_kept);
}

std::optional<LiveResult> Delivery::send_live(LiveReport& report, HttpSession& session,
                                              const std::function<bool()>& abandoned,
                                              const KeepInMemory& keep_in_memory) {
    const HttpAnswer answer = post_scan_report(session, report.route, report.body);
    // Checked before anything is settled, so neither the outbox nor the schedule changes, even if
    // the service accepted the report; a written-ahead one may therefore be sent twice.
    if (abandoned && abandoned()) return std::nullopt;
    return settle_live(report, answer, keep_in_memory);
}

// Shared by send_live and answers that came through a lane. The schedule and the log are updated
// before the report is settled, so they stand even if keep_in_memory throws.
LiveResult Delivery::settle_live(LiveReport& report, const HttpAnswer& answer, const KeepInMemory& keep_in_memory) {
    const ReportOutcome outcome = classify_answer(answer);
    note_live_report(answer);
    warn_of_answer(report, answer, outcome);
    if (outcome != ReportOutcome::failed) return settle_answered(report, answer, outcome);
    return keep_failed(report, keep_in_memory);
}

} // namespace orvane

/*
 * Sends scan reports to the service and decides when the queued ones are tried again. A live
 * report is written to the outbox, posted, and then settled by its outcome, which also moves the
 * retry schedule. Queued reports go out in rounds that use the same post and the same
 * classification of the answer. Both paths share one schedule for the whole process, so a live
 * report that gets an answer makes the backlog due at once, and failures on either path space the
 * rounds out.
 */
#include "setup/service/delivery.h"

#include "nfc_reader/common/log.h"
#include "setup/service/http_post.h"
#include "setup/service/outside_text.h"
#include "setup/service/settings.h"

#include <algorithm>
#include <exception>
#include <optional>

namespace orvane {

using Clock = DeliverySchedule::Clock;

namespace {

// A round gives the reader back after this long, so a card laid on it meanwhile
// is read and reported without waiting for the whole backlog.
constexpr std::chrono::milliseconds kRoundBudget{500};

// The mutex guards the schedule and is held to check or update it, not while a round sends.
struct Shared {
    std::mutex mutex;
    DeliverySchedule schedule{Clock::now()};
};

Shared& shared() {
    static Shared state;
    return state;
}

// Never a folder another user could have planted reports in.
Outbox outbox() { return Outbox(prepare_settings_folder()); }

} // namespace

void DeliverySchedule::reached(Clock::time_point now) {
    // `due` compares with >=, so it is already true at this same instant.
    next_ = now;
    pause_ = kFirstPause;
}

void DeliverySchedule::unreachable(Clock::time_point now) {
    // The pause is used before it is doubled: failures in a row wait 30, 60, 120, 240 and then 300
    // s, since 480 is capped.
    next_ = now + pause_;
    pause_ = std::min<Clock::duration>(pause_ * 2, kLongestPause);
}

HttpAnswer post_scan_report(const std::optional<std::string>& api_url, const std::string& report_line) {
    // Status 0 classifies as failed, so without an address a report is kept rather than dropped.
    if (!api_url) return HttpAnswer{"the settings have no api_url", 0, {}, {}};
    return post_json(*api_url + "/attendance/scan", report_line);
}

bool write_report_ahead(const std::string& report_line) {
    try {
        outbox().write_ahead(report_line);
        return true;
    } catch (const std::exception& e) {
        app_log()->warn("send_scan: cannot write the scan of {} ahead ({}); sending it all the same",
                        report_label(report_line), e.what());
        return false;
    }
}

void settle_live_report(const std::string& report_line, ReportOutcome outcome) {
    // Accepted and refused reports both leave the outbox, as a retry would change neither.
    const bool keep = outcome == ReportOutcome::failed;
    try {
        outbox().settle(report_line, keep);
        if (keep) app_log()->info("send_scan: the scan of {} is kept for later delivery",
                                  report_label(report_line));
    } catch (const OutboxFull&) {
        // OutboxFull derives from std::runtime_error, so this handler has to stand before the
        // general one.
        app_log()->error("send_scan: {} reports wait already; the scan of {} is dropped",
                         Outbox::kMaxReports, report_label(report_line));
    } catch (const std::exception& e) {
        if (keep) app_log()->error("send_scan: cannot keep the report ({}); the scan of {} is dropped",
                                   e.what(), report_label(report_line));
        else app_log()->warn("outbox: cannot clear the record of a sent scan ({})", e.what());
    }
}

std::string answer_detail(const HttpAnswer& answer) {
    if (!answer.answered()) return log_safe(answer.error);  // curl's detail may quote the server
    std::string detail = "HTTP " + std::to_string(answer.status);
    // A 204 gives just "HTTP 204"; a 302 pointing to /login gives "HTTP 302 to /login (redirects
    // are not followed)".
    if (answer.status < 200 || answer.status >= 300) {
        if (!answer.location.empty()) detail += " to " + answer.location;
        if (answer.status >= 300 && answer.status < 400) detail += " (redirects are not followed)";
    }
    return detail;
}

// Two failures 5 s apart count once: the first sets the next round 30 s ahead, and the second
// finds it not due and changes nothing.
void note_live_report(ReportOutcome outcome) {
    auto& state = shared();
    std::lock_guard lock(state.mutex);
    if (outcome == ReportOutcome::failed) {
        // A failure while a pause runs does not push the next round further out.
        if (state.schedule.due(Clock::now())) state.schedule.unreachable(Clock::now());
    } else {
        state.schedule.reached(Clock::now());
    }
}

RoundResult deliver_round(std::chrono::milliseconds budget) {
    const auto api_url = api_url_setting(load_config());  // the address as it stands now
    std::string failure;
    RoundResult round = outbox().deliver(
        [&](const std::string& line) -> DeliveryAttempt {
            const HttpAnswer answer = post_scan_report(api_url, line);
            // A transfer that broke after a 2xx still delivered the report.
            const ReportOutcome outcome = classify_status(answer.status);
            std::string detail = answer_detail(answer);
            // A round stops at its first failed report, so this holds the reason for that stop
            // when it is logged below.
            if (outcome == ReportOutcome::failed) failure = detail;
            return {outcome, detail};
        },
        budget);
    if (round.set_aside > 0)
        app_log()->error("outbox: {} damaged lines set aside in {}{}", round.set_aside,
                         Outbox(settings_folder()).set_aside_file().filename().string(),
                         round.cut ? " (" + std::to_string(round.cut) + " longer than 64 KiB, cut)" : "");
    if (round.dropped_aside > 0)
        app_log()->error("outbox: the set-aside file is kept under {} MiB; its {} oldest lines dropped",
                         Outbox::kMaxSetAside >> 20, round.dropped_aside);
    if (round.failed)
        app_log()->warn("outbox: delivery stopped: {}; {} reports wait", failure, round.remaining);
    else if (round.delivered + round.refused > 0)
        app_log()->info("outbox: delivered {} queued reports, {} wait", round.delivered,
                        round.remaining);
    return round;
}

void deliver_queued_reports() {
    auto& state = shared();
    {
        // The lock ends with this block, so a live report can update the schedule while the round
        // is sending.
        std::lock_guard lock(state.mutex);
        if (!state.schedule.due(Clock::now())) return;
    }
    try {
        // Taken in before the size check, or an outbox holding only in-flight reports could look
        // empty and be skipped.
        if (const std::size_t taken = outbox().take_in())
            app_log()->info("outbox: {} reports in flight when the program last ended are queued", taken);
        if (outbox().size() == 0) return;
        const RoundResult round = deliver_round(kRoundBudget);
        std::lock_guard lock(state.mutex);
        // A round that ends with no answer and no failure, say with only damaged lines, leaves the
        // schedule as it was.
        if (round.failed) state.schedule.unreachable(Clock::now());
        else if (round.delivered + round.refused > 0) state.schedule.reached(Clock::now());
    } catch (const std::exception& e) {
        // Errors on disk back off like an unreachable service, so a broken outbox is not retried
        // on each call.
        std::lock_guard lock(state.mutex);
        state.schedule.unreachable(Clock::now());
        app_log()->error("outbox: delivery failed: {}", e.what());
    }
}

std::size_t queued_reports() {
    try {
        // Preparing the folder may throw as well, so it happens inside the try.
        return outbox().size();
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace orvane

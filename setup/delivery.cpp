/*
 * Puts report lines in the outbox and sends them again in short rounds, spacing the rounds out
 * while they fail. Live reports and queue rounds feed one shared schedule: contact makes the next
 * round due now, a failure starts a growing pause. deliver_queued_reports asks that schedule
 * first, lets deliver_round post the stored lines, then records the result. The mutex guards the
 * schedule alone and is not held during file or network work.
 */
#include "setup/delivery.h"

#include "nfc_reader/log.h"
#include "setup/http_post.h"
#include "setup/settings.h"

#include <algorithm>
#include <exception>
#include <optional>

namespace orvane {

using Clock = DeliverySchedule::Clock;

namespace {

// A round gives the reader back after this long, so a card laid on it meanwhile
// is read and reported without waiting for the whole backlog.
constexpr std::chrono::milliseconds kRoundBudget{500};

struct Shared {
    std::mutex mutex;
    DeliverySchedule schedule{Clock::now()};
};

// Built on first use, which C++ makes safe between threads.
Shared& shared() {
    static Shared state;
    return state;
}

// Never a folder another user could have planted reports in.
Outbox outbox() { return Outbox(prepare_settings_folder()); }

std::optional<std::string> api_url_setting() {
    const Settings settings = load_config();
    auto it = settings.find("api_url");
    if (it == settings.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace

void DeliverySchedule::reached(Clock::time_point now) {
    next_ = now;
    pause_ = kFirstPause;
}

// The pause is used first and doubled afterwards: failures in a row wait kFirstPause, then twice,
// then four times that, until kLongestPause caps it.
void DeliverySchedule::unreachable(Clock::time_point now) {
    next_ = now + pause_;
    pause_ = std::min<Clock::duration>(pause_ * 2, kLongestPause);
}

// Neither failure reaches the caller; the whole line goes to the log instead, so the scan can
// still be found there.
void keep_for_later(const std::string& report_line) {
    try {
        outbox().append(report_line);
        named_logger("orvane")->info("send_scan: report kept for later delivery");
    } catch (const OutboxFull&) {
        named_logger("orvane")->error("send_scan: {} reports wait already; scan dropped: {}",
                                      Outbox::kMaxReports, report_line);
    } catch (const std::exception& e) {
        named_logger("orvane")->error("send_scan: cannot keep the report ({}); scan dropped: {}", e.what(),
                                      report_line);
    }
}

void note_live_report(ReportOutcome outcome) {
    auto& state = shared();
    std::lock_guard lock(state.mutex);
    if (outcome == ReportOutcome::failed) {
        // A failure while a pause runs does not push the next round further out.
        if (state.schedule.due(Clock::now())) state.schedule.unreachable(Clock::now());
    } else {
        // Every outcome other than failed counts as contact and ends a running pause.
        state.schedule.reached(Clock::now());
    }
}

RoundResult deliver_round(std::chrono::milliseconds budget) {
    const auto api_url = api_url_setting();  // the address as it stands now
    std::string failure;
    RoundResult round = outbox().deliver(
        [&](const std::string& line) -> DeliveryAttempt {
            // A missing address counts as a failed attempt, just like a server that gives no
            // answer.
            if (!api_url) {
                failure = "the settings have no api_url";
                return {ReportOutcome::failed, failure};
            }
            const HttpAnswer answer = post_json(*api_url + "/attendance/scan", line);
            const ReportOutcome outcome = classify_status(answer.status);
            std::string detail = answer.answered() ? "HTTP " + std::to_string(answer.status) : answer.error;
            if (outcome == ReportOutcome::failed) failure = detail;
            return {outcome, detail};
        },
        budget);
    if (round.failed)
        named_logger("orvane")->warn("outbox: delivery stopped: {}; {} reports wait", failure, round.remaining);
    else if (round.delivered + round.refused > 0)
        named_logger("orvane")->info("outbox: delivered {} queued reports, {} wait", round.delivered,
                                     round.remaining);
    return round;
}

void deliver_queued_reports() {
    auto& state = shared();
    {
        std::lock_guard lock(state.mutex);
        // The lock ends with this block, so note_live_report need not wait while a round uses the
        // network.
        if (!state.schedule.due(Clock::now())) return;
    }
    try {
        // With nothing queued the schedule stays untouched, since nothing was learnt about the
        // server.
        if (outbox().size() == 0) return;
        const RoundResult round = deliver_round(kRoundBudget);
        std::lock_guard lock(state.mutex);
        if (round.failed) state.schedule.unreachable(Clock::now());
        else if (round.delivered + round.refused > 0) state.schedule.reached(Clock::now());
    } catch (const std::exception& e) {
        // Unwinding has already released the lock taken inside the try block, so locking again
        // cannot deadlock.
        std::lock_guard lock(state.mutex);
        state.schedule.unreachable(Clock::now());
        named_logger("orvane")->error("outbox: delivery failed: {}", e.what());
    }
}

std::size_t queued_reports() {
    try {
        return outbox().size();
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace orvane

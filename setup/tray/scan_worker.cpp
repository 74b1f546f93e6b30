#include "setup/tray/scan_worker.h"

#include "nfc_reader/common/log.h"
#include "nfc_reader/common/visible_text.h"
#include "setup/delivery/delivery.h"
#include "setup/delivery/outbox.h"
#include "setup/settings/settings.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <vector>

namespace orvane {

namespace {

// A read card whose report failed with an error; `reason` is the kind of failure.
struct CardNotReported : std::runtime_error {
    CardNotReported(const std::string& uid, std::string why)
        : std::runtime_error("the card " + masked_uid(uid) + " is not reported: " + why), reason(std::move(why)) {}
    std::string reason;
};

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A resting card is reported again no sooner than this after its last
// report: at the pace of the service's answers, it flooded the service and
// the disk with hundreds of reports a second.
constexpr auto kReportAgainAfter = 1s;
// A resting card that is not due is read again at least this often, so that a
// new card is seen at once also on a reader that cannot wait for a change.
constexpr double kRestingPause = 0.2;
// After an empty read: the reader gets a moment before the next one.
constexpr double kEmptyReadPause = 0.2;

std::shared_ptr<const Ticket> settled(LiveOutcome outcome) {
    auto ticket = std::make_shared<Ticket>();
    ticket->settle(outcome);
    return ticket;
}

// Whether the resting card is due for another report; waits a little when not.
bool report_again(TrayState& state, const Presence& presence) {
    const auto outcome = presence.ticket->outcome();
    if (!outcome) {
        presence.ticket->wait(200ms);  // one report in flight at a time
        return false;
    }
    double pause = kRestingPause;  // refused, kept or lost: once per presence
    if (*outcome == LiveOutcome::delivered) {
        const std::chrono::duration<double> left = presence.reported_at + kReportAgainAfter - Clock::now();
        if (left.count() <= 0) return true;
        pause = std::min(pause, left.count());
    }
    // Ends early when the reader sees the card go or another come.
    state.reader_manager().wait_for_change(pause);
    return false;
}

} // namespace

bool scan_pass(TrayState& state, Presence& presence) {
    if (!state.registered()) {
        presence = {};
        state.sleep_for(2.0);
        return false;
    }
    auto uid = state.reader_manager().read_card(1.0);
    if (!uid || uid->empty()) {
        presence = {};
        state.reader_manager().wait_for_change(kEmptyReadPause);
        return false;
    }
    const bool resting = presence.ticket && presence.uid == *uid;
    if (resting && !report_again(state, presence)) return false;
    if (!resting) state.scan_balloons().laid(*uid);
    std::optional<LiveReport> report;
    try {
        report = new_live_report(*uid);
    } catch (const std::exception& e) {
        throw CardNotReported(*uid, e.what());
    }
    if (!report) {
        announce_scan(state, *uid, LiveResult{LiveOutcome::lost, std::nullopt});
        presence = {*uid, settled(LiveOutcome::lost), Clock::now()};
        return true;
    }
    const auto reported_at = Clock::now();
    state.sender().delivery().write_ahead(*report);  // on disk before anything else happens to it
    presence = {*uid, state.sender().hand_over(std::move(*report)), reported_at};
    return true;
}

namespace {

ReaderSignal reader_signal(LiveOutcome outcome) {
    switch (outcome) {
    case LiveOutcome::delivered: return ReaderSignal::taken;
    case LiveOutcome::kept:
    case LiveOutcome::kept_in_memory: return ReaderSignal::kept;
    case LiveOutcome::refused:
    case LiveOutcome::lost: break;
    }
    return ReaderSignal::refused;
}

} // namespace

void announce_scan(TrayState& state, const std::string& uid, const LiveResult& result) {
    // Returns at once: the reader shows it at its next pause, the next read never waits for it.
    if (reader_feedback_setting(state.config())) state.reader_manager().signal(reader_signal(result.outcome));
    if (auto balloon = state.scan_balloons().next(uid, result)) state.notify(balloon->title, balloon->text);
}

namespace {

// Logs each kind of failure once until a card is reported again (an empty
// read proves nothing), so that a fault that repeats on every pass neither
// hides nor floods the log.
class FailureLog {
public:
    void failed(const std::string& kind, const std::string& message) {
        if (std::find(seen_.begin(), seen_.end(), kind) != seen_.end()) return;
        if (seen_.size() < 32) seen_.push_back(kind);
        app_log()->error("scan worker: {} (logged once until a card is reported)", log_safe(message));
    }
    void passed() { seen_.clear(); }

private:
    std::vector<std::string> seen_;
};

// Logged once each time the worker falls idle, so that a workstation that
// reads no cards says why.
void log_idle(const TrayState& state, bool& was_idle) {
    const bool idle = !state.registered();
    if (idle && !was_idle)
        app_log()->warn("scan worker: cards are not read until the workstation is registered: {}",
                        device_id_problem(state.config()));
    was_idle = idle;
}

} // namespace

void scan_loop(const std::shared_ptr<TrayState>& state) {
    FailureLog failures;
    Presence presence;
    bool was_idle = false;
    while (state->running()) {
        try {
            log_idle(*state, was_idle);
            if (scan_pass(*state, presence)) failures.passed();
        } catch (const CardNotReported& e) {
            failures.failed(e.reason, e.what());
            state->sleep_for(1.0);
        } catch (const std::exception& e) {
            failures.failed(e.what(), e.what());
            state->sleep_for(1.0);
        } catch (...) {
            failures.failed("unknown", "an unknown error");
            state->sleep_for(1.0);
        }
    }
}

} // namespace orvane

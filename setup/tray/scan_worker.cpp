#include "setup/tray/scan_worker.h"

#include "nfc_reader/common/log.h"
#include "setup/service/attendance_client.h"
#include "setup/service/delivery.h"
#include "setup/service/outbox.h"
#include "setup/service/settings.h"
#include "setup/tray/tray_texts.h"
#include "setup/tray/ui_texts.h"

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

} // namespace

bool scan_pass(TrayState& state) {
    if (!state.registered()) {
        state.sleep_for(2.0);
        return false;
    }
    auto uid = state.reader_manager().read_card(1.0);
    if (uid && !uid->empty()) {
        std::optional<nlohmann::ordered_json> result;
        try {
            result = send_scan(*uid);
        } catch (const std::exception& e) {
            throw CardNotReported(*uid, e.what());
        }
        state.notify(ui_text::kCardRead, scan_notice_text(*uid, result));
        deliver_queued_reports();  // only now: the live report went first
        return true;
    }
    deliver_queued_reports();  // a bounded round, when one is due
    state.reader_manager().wait_for_change(0.2);
    return false;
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
        app_log()->error("scan worker: {} (logged once until a card is reported)", message);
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
    bool was_idle = false;
    while (state->running()) {
        try {
            log_idle(*state, was_idle);
            if (scan_pass(*state)) failures.passed();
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

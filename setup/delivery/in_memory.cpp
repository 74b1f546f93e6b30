// Reports in the sender's memory (neither written ahead nor delivered yet)
// through the Delivery.

#include "setup/delivery/delivery.h"

#include "nfc_reader/common/log.h"
#include "setup/settings/settings.h"

#include <exception>

namespace orvane {

namespace {

// By the route in the settings now; an unreadable settings folder is an attempt that failed.
HttpAnswer post_with_settings_now(HttpSession& session, const std::string& body) {
    try {
        return post_scan_report(session, report_route(load_config()), body);
    } catch (const std::exception& e) {
        return HttpAnswer{e.what(), 0, {}, {}};
    }
}

} // namespace

ReportOutcome Delivery::send_in_memory(HttpSession& session, const std::string& body) {
    const HttpAnswer answer = post_with_settings_now(session, body);
    const ReportOutcome outcome = classify_answer(answer);
    note_live_report(answer);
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

} // namespace orvane

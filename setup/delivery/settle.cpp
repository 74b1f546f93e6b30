/*
 * Takes an answered report out of the sending queue: a refusal that came over a plain connection
 * is set aside where possible, and every other case goes through removal.
 */
#include "setup/delivery/settle.h"

#include "nfc_reader/common/log.h"
#include "setup/delivery/live_report.h"
#include "setup/delivery/outbox.h"
#include "setup/http/http_post.h"

#include <exception>

namespace orvane {

void remove_answered(Outbox& outbox, std::int64_t id, const std::string& body) {
    try {
        outbox.remove(id);
    } catch (const std::exception& e) {
        // The row may still be on disk here, so its id is marked to keep it from being posted
        // again.
        outbox.removal_pending(id);
        app_log()->error("outbox: cannot remove the answered scan of {} ({}); it is not sent again before a restart",
                         report_label(body), e.what());
    }
}

bool settle_refused(Outbox& outbox, std::int64_t id, const std::string& body, const ReportRoute& route) {
    if (route.api_url && plain_http_past_others(*route.api_url, route.proxy)) {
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
    // Also reached when set_aside threw: the report then leaves the queue by removal, and false
    // tells the caller nothing was set aside.
    remove_answered(outbox, id, body);
    return false;
}

} // namespace orvane

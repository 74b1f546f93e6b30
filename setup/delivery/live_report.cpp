#include "setup/delivery/live_report.h"

#include "nfc_reader/common/json_line.h"
#include "nfc_reader/common/log.h"
#include "nfc_reader/common/platform.h"
#include "setup/attendance/attendance_client.h"
#include "setup/delivery/outbox.h"

namespace orvane {

namespace {

std::string local_timestamp() { return local_time_text("%Y-%m-%dT%H:%M:%S"); }

} // namespace

ReportRoute report_route(const Settings& settings) {
    return ReportRoute{api_url_setting(settings), proxy_setting(settings)};
}

HttpAnswer post_scan_report(HttpSession& session, const ReportRoute& route, const std::string& report_line) {
    if (!route.api_url) return HttpAnswer{"the settings have no api_url", 0, {}, {}};
    return session.post_json(scan_url(*route.api_url), report_line, {}, route.proxy);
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
    report.body = json_line(nlohmann::ordered_json{{"device_id", *device_id},
                                                   {"uid", uid},
                                                   {"timestamp", local_timestamp()},
                                                   {"location", location_setting(settings)}});
    return report;
}

void keep_for_later(LiveReport& report) {
    if (report.outbox) report.outbox->release(report.id);
}

} // namespace orvane

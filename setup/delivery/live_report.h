#pragma once

// One scan report on its way to the service: its body and route, made from
// one reading of the settings, and how it ended.

#include "setup/http/http_post.h"
#include "setup/settings/settings.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

class Outbox;

// Where reports go, from one reading of the settings (and of the policy
// under them): the service's address (nothing when the settings have none)
// and the proxy setting.
struct ReportRoute {
    std::optional<std::string> api_url;
    std::string proxy = kSystemProxy;
};
// Never throws.
ReportRoute report_route(const Settings& settings);

// One scan report on its way.
struct LiveReport {
    std::string uid;
    std::string body;
    ReportRoute route;               // from the settings its body was made from
    std::shared_ptr<Outbox> outbox;  // where it was written ahead; null when it could not be
    std::int64_t id = 0;
    bool outbox_full = false;        // not written ahead because the outbox is full
    std::string not_kept;            // why it was not written ahead, for the log
};

// How a live report ended, as the user is told.
enum class LiveOutcome {
    delivered,  // the service answered 2xx
    refused,    // the service refused it (other 4xx): not kept
    kept,       // not delivered now; in the outbox for later
    kept_in_memory,  // neither written ahead nor delivered now: in the sender's memory until the program ends
    lost,       // neither delivered nor kept
};

struct LiveResult {
    LiveOutcome outcome;
    std::optional<nlohmann::ordered_json> result;  // the scan result, when delivered with one
};

// The report of `uid` from the settings in the file now, read once for the
// body and the route; nothing (logged) without a usable device_id. Throws
// when the settings folder cannot be had (load_config's error).
std::optional<LiveReport> new_live_report(const std::string& uid);
// Takes a report that was neither written ahead nor delivered into memory;
// false when there is no room for it.
using KeepInMemory = std::function<bool(const LiveReport& report)>;
// A live report that was written ahead and is not sent now: it queues.
// Never throws.
void keep_for_later(LiveReport& report);

// Posts one scan report to <api_url>/attendance/scan by the route's proxy;
// without an address, an attempt that was not answered and says why. Never
// throws (nor does the HTTP layer).
HttpAnswer post_scan_report(HttpSession& session, const ReportRoute& route, const std::string& report_line);

} // namespace orvane

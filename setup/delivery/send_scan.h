#pragma once

// The test scan's report: one card read, sent at once.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace orvane {

class Delivery;

// Reports one card read on a one-off connection, written ahead to and settled
// in the outbox of `delivery`; the scan result, or nothing when the report
// failed (logged). A settings-folder failure reaches the caller (as
// new_live_report throws it), who tells the user; nothing else throws.
std::optional<nlohmann::ordered_json> send_scan(Delivery& delivery, const std::string& uid);

} // namespace orvane

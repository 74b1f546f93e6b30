#pragma once

// The test scan's report: one card read, sent at once.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace orvane {

class Delivery;

// Reports one card read on a one-off connection, written ahead to and settled
// in the outbox of `delivery`; the scan result, or nothing when the report
// failed (logged). Throws when the settings folder cannot be had, as
// new_live_report does: the caller tells the user.
std::optional<nlohmann::ordered_json> send_scan(Delivery& delivery, const std::string& uid);

} // namespace orvane

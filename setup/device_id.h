#pragma once

// What makes a workstation "registered": the one rule shared by the scan
// worker, the status window and send_scan, so that a card announced by one is
// never silently skipped by another.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace orvane {

// The settings' device identity when it can be sent: a non-empty text. A
// number, null or any other value (a hand-edited file) is not usable.
inline std::optional<std::string> usable_device_id(const nlohmann::ordered_json& settings) {
    if (!settings.is_object()) return std::nullopt;
    auto it = settings.find("device_id");
    if (it == settings.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

// Why usable_device_id gives nothing, for the log ("" when it gives an identity).
inline std::string device_id_problem(const nlohmann::ordered_json& settings) {
    if (usable_device_id(settings)) return "";
    auto it = settings.is_object() ? settings.find("device_id") : settings.end();
    if (!settings.is_object() || it == settings.end() || it->is_null()) return "the settings have no device_id";
    if (!it->is_string()) return "the settings' device_id is not text (" + it->dump() + ")";
    return "the settings' device_id is empty";
}

} // namespace orvane

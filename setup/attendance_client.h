#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace orvane {

// Reports one card read; the scan result, or nothing when the report failed.
std::optional<nlohmann::ordered_json> send_scan(const std::string& uid);

// Enrols this workstation; on success the settings file holds the new identity.
std::optional<nlohmann::ordered_json> register_device(const std::string& api_url,
                                                      const std::string& device_name,
                                                      const std::string& location);

} // namespace orvane

#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace orvane {

// Where a scan report goes below the service's base address.
std::string scan_url(const std::string& api_url);

// What a registration that went through writes into the settings file.
enum class RegistrationSave {
    // The address and location registered with, and the identity: values
    // the user typed (the settings dialog).
    typed,
    // The identity alone: the address and location were the settings in
    // effect (self-registration), which may be the policy's.
    identity,
};

// Enrols this workstation as a device of the settings' company
// (company_id_setting); on success the settings file holds the new identity.
// Never throws: every failure is logged and gives nothing.
std::optional<nlohmann::ordered_json> register_device(const std::string& api_url,
                                                      const std::string& device_name,
                                                      const std::string& location,
                                                      RegistrationSave save = RegistrationSave::typed);

// How the service's answers are read, apart from sending them (also for
// tests and fuzzing). A scan answer: the scan result, or nothing for an error
// status or a body that is not a JSON object (a body that is not JSON at all
// is logged as send_scan logs). Never throws.
std::optional<nlohmann::ordered_json> _scan_result(long status, const std::string& body);
// A registration answer: the registration result when it holds a usable
// device_id; nothing otherwise, logged as register_device logs (an error
// status is not logged). Never throws.
std::optional<nlohmann::ordered_json> _registration_result(long status, const std::string& body);

} // namespace orvane

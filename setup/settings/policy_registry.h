#pragma once

// The policy's values under HKLM\Software\Policies\Orvane (Windows; elsewhere
// none): string values named as the file's members, `locked` a multi-string.
#include <nlohmann/json.hpp>

namespace orvane {

// An object of the values found; empty when there are none.
#ifdef _WIN32
nlohmann::ordered_json registry_policy();
#else
inline nlohmann::ordered_json registry_policy() { return nlohmann::ordered_json::object(); }
#endif

} // namespace orvane

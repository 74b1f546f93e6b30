#pragma once

// The policy's values under HKLM\Software\Policies\Orvane (Windows; elsewhere
// none): string values named as the file's members, DWORD values (0 false,
// else true) for its flags, `locked` a multi-string.
#include <nlohmann/json.hpp>

namespace orvane {

// An object of the values found; empty when there are none (always so
// elsewhere than Windows: policy_registry_posix.cpp).
nlohmann::ordered_json registry_policy();

} // namespace orvane

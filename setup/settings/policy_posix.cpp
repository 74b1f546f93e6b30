/*
 * Gives the fixed policy file path used outside Windows.
 */
#include "setup/settings/policy_location.h"

namespace orvane {

std::filesystem::path machine_policy_path() { return "/etc/orvane/policy.json"; }

} // namespace orvane

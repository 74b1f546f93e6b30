#include "setup/settings/policy_for_tests.h"
#include "setup/settings/policy_registry.h"

// No registry outside Windows: the policy is the file alone.
namespace orvane {

void set_policy_key_for_tests(const std::wstring&) {}

nlohmann::ordered_json registry_policy() { return nlohmann::ordered_json::object(); }

} // namespace orvane

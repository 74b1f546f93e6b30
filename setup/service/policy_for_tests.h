#pragma once

// For test programs only: the product never calls this, and no environment
// variable moves the policy, so no user can put a policy of their own in IT's
// place.
#include <filesystem>

namespace orvane {

// Reads the policy file from `path` from now on; an empty path restores the
// machine's own location.
void set_policy_path_for_tests(const std::filesystem::path& path);

} // namespace orvane

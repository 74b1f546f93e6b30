#pragma once

// For test programs only: the product never calls this, and no environment
// variable moves the policy, so no user can put a policy of their own in IT's
// place.
#include <filesystem>
#include <string>

namespace orvane {

// Reads the policy file from `path` from now on; an empty path restores the
// machine's own location.
void set_policy_path_for_tests(const std::filesystem::path& path);

// Reads the policy's registry values from HKLM\`subkey` from now on (a test's
// own key, so that tests running beside it see none); empty restores
// Software\Policies\Orvane. Does nothing elsewhere than Windows: there is no registry.
void set_policy_key_for_tests(const std::wstring& subkey);

} // namespace orvane

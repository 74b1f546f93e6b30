#pragma once

// Where the machine keeps its policy file: policy_posix.cpp,
// policy_windows.cpp.
#include <filesystem>

namespace orvane {

// The machine's own policy file (policy_path() without a test's path);
// empty when the platform cannot say.
std::filesystem::path machine_policy_path();

} // namespace orvane

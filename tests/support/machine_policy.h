#pragma once

// A machine policy for one test: policy.json in a temporary folder of root's
// (POSIX; the ownership checks pass only when the test runs as root), the
// store pointed at it; the machine's own location again afterwards. The
// folder is under /run, not the temporary folder: a policy is never read
// through a folder that others may write, and /tmp is one (sticky or not).
// Header-only: for test programs that link the settings store.

#include "setup/settings/policy_for_tests.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <stdlib.h>
#include <sys/stat.h>

namespace orvane::test {

class MachinePolicy {
public:
    MachinePolicy() {
        std::string pattern = "/run/orvane-policy-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a policy folder");
        folder_ = pattern;
        std::filesystem::permissions(folder_, std::filesystem::perms(0755));
        set_policy_path_for_tests(file());
    }
    ~MachinePolicy() {
        set_policy_path_for_tests({});
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    MachinePolicy(const MachinePolicy&) = delete;
    MachinePolicy& operator=(const MachinePolicy&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path file() const { return folder_ / "policy.json"; }

    // policy.json with `text` as it is, mode 0644.
    void write(const std::string& text) const {
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
        std::filesystem::permissions(file(), std::filesystem::perms(0644));
    }

private:
    std::filesystem::path folder_;
};

} // namespace orvane::test

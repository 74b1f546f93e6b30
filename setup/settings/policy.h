#pragma once

// The machine-wide policy that IT sets for every user of a till: defaults for
// the user's settings, and members locked against the user's own values.
// Read-only for the program: only administrators write it.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The members a policy may give; each is text.
inline constexpr const char* kPolicyMembers[] = {"api_url", "location", "device_name", "proxy", "company_id"};
// The members a policy may give as true or false.
inline constexpr const char* kPolicyFlags[] = {"reader_feedback"};
// Whether `member` is one of kPolicyFlags.
bool policy_flag(std::string_view member);

struct Policy {
    // The members given (text, and true or false for the flags), in
    // kPolicyMembers' order, then kPolicyFlags'.
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    // Names from `locked` that the policy also gives a value for.
    std::vector<std::string> locked;

    bool gives(std::string_view member) const;
    bool locks(std::string_view member) const;
};

// Where the policy file is: %ProgramData%\Orvane\policy.json (the known
// folder, not the environment's value) on Windows, /etc/orvane/policy.json
// elsewhere.
std::filesystem::path policy_path();

// The policy as it stands now: the file, and on Windows the values under
// HKLM\Software\Policies\Orvane over it. A file that is missing gives an
// empty policy; one that cannot be read or parsed, or that a user other than
// root/an administrator could have written, is ignored (said in the log once
// until its state changes).
Policy load_policy();

// The policy's members that the user may not change (for the settings dialog).
std::vector<std::string> locked_settings();

// A policy's members read from a JSON object (members of another type are
// left out); for the file and the registry alike.
Policy policy_from_json(const nlohmann::ordered_json& object);

} // namespace orvane

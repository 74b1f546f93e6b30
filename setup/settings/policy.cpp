/*
 * Builds the policy in force from the machine's policy file and the registry. load_policy takes
 * the lock, reads the file and filters it through policy_from_json, lays the registry's object
 * over the result and filters the merge once more, so both sources meet the same type and lock
 * rules. Nothing is cached: each load reads both sources again. During a load the lock also guards
 * the last noted problem, a function-local static.
 */
#include "setup/settings/policy.h"

#include "nfc_reader/common/json_line.h"
#include "nfc_reader/common/log.h"
#include "setup/files/machine_file.h"
#include "setup/settings/policy_for_tests.h"
#include "setup/settings/policy_location.h"
#include "setup/settings/policy_registry.h"

#include <algorithm>
#include <iterator>
#include <mutex>

namespace orvane {

namespace fs = std::filesystem;

namespace {

// A policy is a few hundred bytes.
constexpr std::uint64_t kPolicyLimit = 1 << 16;

std::mutex& policy_lock() {
    static std::mutex lock;
    return lock;
}

fs::path& path_for_tests() {
    static fs::path path;
    return path;
}

// Each problem once, until the policy reads well again or fails otherwise:
// the settings are loaded for every report.
void note_problem(const MachineFile& file) {
    // Holds the last problem's text, empty while there is none; file_policy runs under
    // load_policy's lock, so this needs none of its own. Problems A, A, B log A and B once each;
    // A, then a missing file, then A logs A twice.
    static std::string noted;
    const bool problem = file.state == MachineFile::State::untrusted || file.state == MachineFile::State::unreadable;
    const std::string now = problem ? file.problem : "";
    if (now == noted) return;
    noted = now;
    if (!problem) return;
    if (file.state == MachineFile::State::untrusted)
        app_log()->warn("policy: {}: another user could have written it, so it is ignored", now);
    else
        app_log()->error("policy: {}; it is ignored", now);
}

Policy file_policy() {
    MachineFile file = read_machine_file(policy_path(), kPolicyLimit);
    if (file.state == MachineFile::State::read) {
        auto value = parse_json(file.text);
        if (value && value->is_object()) {
            note_problem(file);
            return policy_from_json(*value);
        }
        // Readable text that is no JSON object is recast as unreadable, so note_problem logs it
        // and a later good read clears it.
        file = {MachineFile::State::unreadable, "", policy_path().string() + ": not a JSON object"};
    }
    note_problem(file);
    return {};
}

// `over`'s members (and its list of locks, when it has one) replace `base`'s.
nlohmann::ordered_json overlaid(nlohmann::ordered_json base, const nlohmann::ordered_json& over) {
    for (const auto& [key, value] : over.items()) base[key] = value;
    return base;
}

} // namespace

bool policy_flag(std::string_view member) {
    return std::find(std::begin(kPolicyFlags), std::end(kPolicyFlags), member) != std::end(kPolicyFlags);
}

bool Policy::gives(std::string_view member) const { return values.contains(std::string(member)); }

bool Policy::locks(std::string_view member) const {
    return std::find(locked.begin(), locked.end(), member) != locked.end();
}

void set_policy_path_for_tests(const fs::path& path) {
    std::lock_guard lock(policy_lock());
    path_for_tests() = path;
}

fs::path policy_path() {
    if (!path_for_tests().empty()) return path_for_tests();
    return machine_policy_path();
}

Policy policy_from_json(const nlohmann::ordered_json& object) {
    Policy policy;
    if (!object.is_object()) return policy;
    for (const char* member : kPolicyMembers)
        if (auto it = object.find(member); it != object.end() && it->is_string()) policy.values[member] = *it;
    for (const char* flag : kPolicyFlags)
        if (auto it = object.find(flag); it != object.end() && it->is_boolean()) policy.values[flag] = *it;
    // Runs after the values are in, because gives() looks there: {"location": "Shop", "locked":
    // ["location", "proxy", "location"]} locks location once, while proxy, without a value, is
    // dropped.
    if (auto it = object.find("locked"); it != object.end() && it->is_array())
        for (const auto& name : *it)
            if (name.is_string() && policy.gives(name.get<std::string>()) && !policy.locks(name.get<std::string>()))
                policy.locked.push_back(name.get<std::string>());
    return policy;
}

Policy load_policy() {
    std::lock_guard lock(policy_lock());
    Policy policy = file_policy();
    const auto registry = registry_policy();
    if (registry.empty()) return policy;
    // The registry's values win over the file's, member by member.
    nlohmann::ordered_json merged = policy.values;
    merged["locked"] = policy.locked;
    // The second pass judges the locks against the merged values: a registry `locked` of
    // ["location"] holds even when only the file gives location. Without a registry `locked`, the
    // file's own list stays.
    return policy_from_json(overlaid(std::move(merged), registry));
}

std::vector<std::string> locked_settings() { return load_policy().locked; }

} // namespace orvane

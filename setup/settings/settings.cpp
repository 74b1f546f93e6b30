#include "setup/settings/settings.h"

#include "nfc_reader/common/json_line.h"
#include "nfc_reader/common/log.h"
#include "nfc_reader/common/platform.h"
#include "setup/settings/build_options.h"
#include "setup/files/durable_file.h"
#include "setup/settings/policy.h"
#include "setup/settings/settings_platform.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace orvane {

namespace fs = std::filesystem;

namespace {

// The settings lock: one load or save at a time in this process.
std::mutex& settings_lock() {
    static std::mutex lock;
    return lock;
}

constexpr const char* kConfigName = "config.json";
// A settings file is a few hundred bytes; a bigger one is not read at all.
constexpr std::uint64_t kConfigLimit = 1 << 20;

std::optional<Settings> parse_object(const std::string& text) {
    auto value = parse_json(text);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// Said once per run of the condition, not at every load of every scan.
void note_too_big(bool too_big) {
    static bool noted = false;
    if (too_big && !noted)
        app_log()->warn("load_config: config.json is larger than {} bytes; the defaults are used", kConfigLimit);
    noted = too_big;
}

// Any failure to read or parse gives nothing: the caller falls back to the defaults.
std::optional<Settings> read_object(const PrivateFolder& folder) {
    const FileText file = read_own_file(folder, kConfigName, kConfigLimit);
    note_too_big(file.too_big);
    const auto& text = file.text;
    if (!text) return std::nullopt;
    auto value = parse_object(*text);
    // Text that is valid UTF-8 parses the same way decoded or not, so a
    // second try only ever helps a file in the ANSI code page (Windows).
    if (!value)
        if (auto decoded = from_ansi_code_page(*text)) value = parse_object(*decoded);
    return value;
}

std::string with_line_breaks(const std::string& text) {
    const std::string eol = line_break();
    if (eol == "\n") return text;
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += eol;
        else out += c;
    }
    return out;
}

// Whether the user's file holds a value of its own for a policy member: text,
// or true or false for a flag.
bool has_own(const Settings& own, const std::string& key) {
    if (!policy_flag(key)) return text_member(own, key.c_str()).has_value();
    const auto it = own.find(key);
    return it != own.end() && it->is_boolean();
}

// The effective settings: the user's, each policy member where the user's
// file has none of its own, and each locked one over the user's.
Settings with_policy(Settings settings, const Settings& own, const Policy& policy) {
    for (const auto& [key, value] : policy.values.items())
        if (policy.locks(key) || !has_own(own, key)) settings[key] = value;
    return settings;
}

// What the user's file keeps of `settings`: a policy value it did not hold
// stays out, and a locked member keeps the user's own value.
Settings without_policy(Settings settings, const Settings& own, const Policy& policy) {
    for (const auto& [key, value] : policy.values.items()) {
        const bool policys = policy.locks(key) || (!has_own(own, key) && settings.contains(key) &&
                                                   settings[key] == value);
        if (!policys) continue;
        if (own.contains(key)) settings[key] = own[key];
        else settings.erase(key);
    }
    return settings;
}

// A text member without the blanks around it; nothing when missing, not
// text, or only blanks.
std::optional<std::string> trimmed_member(const Settings& settings, const char* key) {
    const auto text = text_member(settings, key);
    if (!text) return std::nullopt;
    const auto first = text->find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    return text->substr(first, text->find_last_not_of(" \t") - first + 1);
}

} // namespace

fs::path prepare_settings_folder() { return settings_folder_handle()->path(); }

std::shared_ptr<const PrivateFolder> settings_folder_handle() { return private_folder(settings_folder()); }

Settings default_settings() {
    return Settings{{"api_url", kDefaultApiUrl},
                    {"device_id", ""},
                    {"location", ""},
                    {"auto_start", true},
                    {"silent_mode", false}};
}

std::string serialise_settings(const Settings& settings) {
    // ensure_ascii gives the \u escapes, so the file is plain ASCII.
    return with_line_breaks(settings.dump(2, ' ', true, Settings::error_handler_t::replace));
}

Settings load_config() {
    const Policy policy = load_policy();
    std::lock_guard lock(settings_lock());
    std::optional<Settings> own;
    try {
        own = read_object(*settings_folder_handle());
    } catch (const UnsafeFolder&) {
        // planted settings are never used
    }
    return with_policy(own.value_or(default_settings()), own.value_or(Settings::object()), policy);
}

void save_config(const Settings& settings) {
    const Policy policy = load_policy();
    std::lock_guard lock(settings_lock());
    const auto folder = settings_folder_handle();
    const Settings own = read_object(*folder).value_or(Settings::object());
    replace_file(*folder, kConfigName, serialise_settings(without_policy(settings, own, policy)));
}

std::optional<std::string> usable_device_id(const nlohmann::ordered_json& object) {
    auto device_id = text_member(object, "device_id");
    if (!device_id || device_id->empty()) return std::nullopt;
    return device_id;
}

std::string device_id_problem(const Settings& settings) {
    if (usable_device_id(settings)) return "";
    auto it = settings.is_object() ? settings.find("device_id") : settings.end();
    if (!settings.is_object() || it == settings.end() || it->is_null()) return "the settings have no device_id";
    if (!it->is_string()) return "the settings' device_id is not text (" + it->dump() + ")";
    return "the settings' device_id is empty";
}

std::optional<std::string> api_url_setting(const Settings& settings) { return text_member(settings, "api_url"); }

std::string location_setting(const Settings& settings) { return text_member(settings, "location").value_or(""); }

namespace {

// A flag that is on unless the settings hold false for it (a value that is
// not true or false counts as none).
bool on_unless_false(const Settings& settings, const char* key) {
    const auto it = settings.is_object() ? settings.find(key) : settings.end();
    return it == settings.end() || !it->is_boolean() || it->get<bool>();
}

} // namespace

bool auto_start_setting(const Settings& settings) { return on_unless_false(settings, "auto_start"); }

bool reader_feedback_setting(const Settings& settings) { return on_unless_false(settings, "reader_feedback"); }

std::string proxy_setting(const Settings& settings) { return trimmed_member(settings, "proxy").value_or("system"); }

std::string company_id_setting(const Settings& settings) {
    return trimmed_member(settings, "company_id").value_or(kCompanyId);
}

std::string reader_setting(const Settings& settings) { return text_member(settings, "reader").value_or(""); }

Settings load_config_if_there() {
    try {
        std::error_code error;
        if (!fs::is_directory(settings_folder(), error)) return default_settings();
        return load_config();
    } catch (const std::exception&) {
        return default_settings();
    }
}

Settings own_settings_if_there() {
    try {
        std::error_code error;
        if (!fs::is_directory(settings_folder(), error)) return Settings::object();
        std::lock_guard lock(settings_lock());
        return read_object(*settings_folder_handle()).value_or(Settings::object());
    } catch (const std::exception&) {
        return Settings::object();
    }
}

} // namespace orvane

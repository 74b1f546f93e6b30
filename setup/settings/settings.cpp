#include "setup/settings/settings.h"

#include "nfc_reader/common/json_line.h"
#include "nfc_reader/common/platform.h"
#include "setup/settings/build_options.h"
#include "setup/files/durable_file.h"
#include "setup/settings/policy.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#ifdef _WIN32
#include "nfc_reader/common/windows_api.h"
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <pwd.h>
#include <unistd.h>
#include <vector>
#endif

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

#ifdef _WIN32
// The user's roaming application data folder as the shell knows it.
std::optional<fs::path> roaming_app_data() {
    PWSTR path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path);
    const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(path, CoTaskMemFree);  // freed on failure too
    if (FAILED(result) || !path || !*path) return std::nullopt;
    return fs::path(path);
}

// A file hand-edited in Notepad of old is in the system's default text
// encoding (cp1250 on a Croatian till), not UTF-8.
std::optional<std::string> from_ansi_code_page(const std::string& text) {
    if (text.empty() || text.size() > 0x7fffffff) return std::nullopt;
    const int size = static_cast<int>(text.size());
    const int wide_size = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    if (wide_size <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), wide_size);
    const int utf8_size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    if (utf8_size <= 0) return std::nullopt;
    std::string utf8(static_cast<size_t>(utf8_size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, utf8.data(), utf8_size, nullptr, nullptr);
    return utf8;
}
#else
// $HOME, else the password database's home of this user.
std::optional<fs::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir == '/')
        return fs::path(found->pw_dir);
    return std::nullopt;
}
#endif

std::optional<Settings> parse_object(const std::string& text) {
    auto value = parse_json(text);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// Said once per run of the condition, not at every load of every scan.
void note_too_big(bool too_big) {
    static bool noted = false;
    if (too_big && !noted)
        if (auto log = spdlog::get("orvane"))
            log->warn("load_config: config.json is larger than {} bytes; the defaults are used", kConfigLimit);
    noted = too_big;
}

// Any failure to read or parse gives nothing: the caller falls back to the defaults.
std::optional<Settings> read_object(const PrivateFolder& folder) {
    const FileText file = read_own_file(folder, kConfigName, kConfigLimit);
    note_too_big(file.too_big);
    const auto& text = file.text;
    if (!text) return std::nullopt;
    auto value = parse_object(*text);
#ifdef _WIN32
    // Text that is valid UTF-8 parses the same way decoded or not, so a
    // second try only ever helps a file in the ANSI code page.
    if (!value)
        if (auto decoded = from_ansi_code_page(*text)) value = parse_object(*decoded);
#endif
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

// The effective settings: the user's, each policy member where the user's
// file has none of its own, and each locked one over the user's.
Settings with_policy(Settings settings, const Settings& own, const Policy& policy) {
    for (const auto& [key, value] : policy.values.items())
        if (policy.locks(key) || !text_member(own, key.c_str())) settings[key] = value;
    return settings;
}

// What the user's file keeps of `settings`: a policy value it did not hold
// stays out, and a locked member keeps the user's own value.
Settings without_policy(Settings settings, const Settings& own, const Policy& policy) {
    for (const auto& [key, value] : policy.values.items()) {
        const bool policys = policy.locks(key) || (!text_member(own, key.c_str()) && settings.contains(key) &&
                                                   settings[key] == value);
        if (!policys) continue;
        if (own.contains(key)) settings[key] = own[key];
        else settings.erase(key);
    }
    return settings;
}

} // namespace

fs::path settings_folder() {
#ifdef _WIN32
    // The wide environment: a user folder named outside the ANSI code page
    // would come out of the narrow one with '?' in its name.
    // Never the working directory: whoever owns that could plant the settings.
    // So a missing or relative APPDATA gives way to the shell's own folder.
    const wchar_t* appdata = _wgetenv(L"APPDATA");
    if (appdata && fs::path(appdata).is_absolute()) return fs::path(appdata) / "Orvane";
    if (auto roaming = roaming_app_data()) return *roaming / "Orvane";
    throw fs::filesystem_error("no application data folder for the settings",
                               std::make_error_code(std::errc::no_such_file_or_directory));
#else
    // Never the working directory: whoever owns that could plant the settings.
    // So a relative APPDATA (".") is no choice either: the XDG rule applies.
    if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata == '/') return fs::path(appdata) / "Orvane";
    return config_home() / "Orvane";
#endif
}

#ifndef _WIN32
fs::path config_home() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') return fs::path(config);
    if (auto home = home_folder()) return *home / ".config";
    throw fs::filesystem_error("no home folder for the settings", std::make_error_code(std::errc::no_such_file_or_directory));
}
#endif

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

bool auto_start_setting(const Settings& settings) {
    const auto it = settings.is_object() ? settings.find("auto_start") : settings.end();
    return it == settings.end() || !it->is_boolean() || it->get<bool>();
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

} // namespace orvane

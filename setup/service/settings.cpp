#include "setup/service/settings.h"

#include "nfc_reader/common/json_line.h"
#include "nfc_reader/common/platform.h"
#include "setup/service/build_options.h"
#include "setup/service/durable_file.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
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

} // namespace

fs::path settings_folder() {
#ifdef _WIN32
    // The wide environment: a user folder named outside the ANSI code page
    // would come out of the narrow one with '?' in its name.
    const wchar_t* appdata = _wgetenv(L"APPDATA");
    fs::path base = (appdata && *appdata) ? fs::path(appdata) : fs::path(".");
    return base / "Orvane";
#else
    // Never the working directory: whoever owns that could plant the settings.
    // So a relative APPDATA (".") is no choice either: the XDG rule applies.
    if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata == '/') return fs::path(appdata) / "Orvane";
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return fs::path(config) / "Orvane";
    if (auto home = home_folder()) return *home / ".config" / "Orvane";
    throw fs::filesystem_error("no home folder for the settings", std::make_error_code(std::errc::no_such_file_or_directory));
#endif
}

fs::path prepare_settings_folder() { return settings_folder_handle()->path(); }

std::shared_ptr<const PrivateFolder> settings_folder_handle() { return private_folder(settings_folder()); }

fs::path settings_file_path(std::string_view name) { return settings_folder_handle()->library_path(name); }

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
    std::lock_guard lock(settings_lock());
    std::shared_ptr<const PrivateFolder> folder;
    try {
        folder = settings_folder_handle();
    } catch (const UnsafeFolder&) {
        return default_settings();  // planted settings are never used
    }
    if (auto value = read_object(*folder)) return *value;
    return default_settings();
}

void save_config(const Settings& settings) {
    const std::string text = serialise_settings(settings);
    std::lock_guard lock(settings_lock());
    replace_file(*settings_folder_handle(), kConfigName, text);
}

std::optional<std::string> text_member(const nlohmann::ordered_json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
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

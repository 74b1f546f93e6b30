#include "setup/settings.h"

#include "nfc_reader/platform.h"
#include "nfc_reader/json_line.h"
#include "setup/durable_file.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#ifndef ORVANE_DEFAULT_API_URL
#define ORVANE_DEFAULT_API_URL "https://attendance.example.com/api"
#endif

namespace orvane {

namespace fs = std::filesystem;

namespace {

// The settings lock: one load or save at a time in this process.
std::mutex& settings_lock() {
    static std::mutex lock;
    return lock;
}

fs::path config_file() { return settings_folder() / "config.json"; }

// Any failure to read or parse gives nothing: the caller falls back to the defaults.
std::optional<Settings> read_object(const fs::path& file) {
    std::string text;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::nullopt;
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
    } catch (const std::exception&) {  // e.g. a folder in the file's place
        return std::nullopt;
    }
    auto value = parse_json(text);
    if (!value || !value->is_object()) return std::nullopt;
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
#else
    const char* appdata = std::getenv("APPDATA");
#endif
    fs::path base = (appdata && *appdata) ? fs::path(appdata) : fs::path(".");
    return base / "Orvane";
}

Settings default_settings() {
    return Settings{{"api_url", ORVANE_DEFAULT_API_URL},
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
    fs::create_directories(settings_folder());
    const fs::path file = config_file();
    if (fs::exists(file)) {
        if (auto value = read_object(file)) return *value;
    }
    return default_settings();
}

void save_config(const Settings& settings) {
    const std::string text = serialise_settings(settings);
    std::lock_guard lock(settings_lock());
    fs::create_directories(settings_folder());
    replace_file(config_file(), text);
}

} // namespace orvane

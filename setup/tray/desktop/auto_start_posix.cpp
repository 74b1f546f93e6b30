#include "setup/tray/desktop/auto_start_posix.h"

#include "setup/settings/settings.h"

#include <fstream>
#include <random>
#include <system_error>

namespace orvane {

namespace fs = std::filesystem;

namespace {

fs::path& system_entry_for_tests() {
    static fs::path path;
    return path;
}

fs::path system_entry() {
    if (!system_entry_for_tests().empty()) return system_entry_for_tests();
    return "/etc/xdg/autostart/orvane.desktop";
}

// A whole entry or none: written beside it and renamed over it.
void replace_entry(const fs::path& entry, const std::string& text) {
    fs::create_directories(entry.parent_path());
    const fs::path temporary = entry.parent_path() / (".orvane.desktop." + std::to_string(std::random_device{}()));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw fs::filesystem_error("cannot write", temporary, std::make_error_code(std::errc::io_error));
        }
    }
    fs::rename(temporary, entry);
}

std::string entry_text(const fs::path& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Orvane\n"
           "Exec=" + desktop_exec(program.string()) + "\n"
           "Terminal=false\n";
}

// The user's entry of the same name hides the system-wide one.
constexpr const char* kHidden =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Orvane\n"
    "Hidden=true\n";

} // namespace

fs::path auto_start_entry() { return config_home() / "autostart" / "orvane.desktop"; }

fs::path running_program() { return fs::read_symlink("/proc/self/exe"); }

std::string desktop_exec(const std::string& program) {
    // Quoted as one argument: ", `, $ and \ take a backslash, and % is
    // doubled (it starts a field code).
    std::string argument = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
        argument += c;
        if (c == '%') argument += '%';
    }
    argument += '"';
    // Then the value is a string of the entry, which escapes each backslash and control character.
    std::string value;
    for (char c : argument) {
        if (c == '\\') value += "\\\\";
        else if (c == '\n') value += "\\n";
        else if (c == '\t') value += "\\t";
        else if (c == '\r') value += "\\r";
        else value += c;
    }
    return value;
}

void set_system_auto_start_entry_for_tests(const fs::path& entry) { system_entry_for_tests() = entry; }

void apply_auto_start(bool enabled, const fs::path& program) {
    const fs::path entry = auto_start_entry();
    std::error_code error;
    const bool system_wide = fs::exists(system_entry(), error);
    if (enabled == system_wide) {
        // The system-wide entry starts it, or nothing should.
        fs::remove(entry);
        return;
    }
    replace_entry(entry, enabled ? entry_text(program) : kHidden);
}

} // namespace orvane

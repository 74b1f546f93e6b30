#include "setup/settings/settings.h"
#include "setup/settings/settings_platform.h"

#include <cstdlib>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace orvane {

namespace fs = std::filesystem;

namespace {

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

} // namespace

fs::path settings_folder() {
    // Never the working directory: whoever owns that could plant the settings.
    // So a relative APPDATA (".") is no choice either: the XDG rule applies.
    if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata == '/') return fs::path(appdata) / "Orvane";
    return config_home() / "Orvane";
}

fs::path config_home() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') return fs::path(config);
    if (auto home = home_folder()) return *home / ".config";
    throw fs::filesystem_error("no home folder for the settings",
                               std::make_error_code(std::errc::no_such_file_or_directory));
}

std::optional<std::string> from_ansi_code_page(const std::string&) { return std::nullopt; }

} // namespace orvane

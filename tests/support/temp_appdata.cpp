#include "tests/support/temp_appdata.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace orvane::test {

namespace fs = std::filesystem;

namespace {

void set_variable(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    if (value) setenv(name, value, 1);
    else unsetenv(name);
#endif
}

void set_appdata(const char* value) { set_variable("APPDATA", value); }

std::optional<std::string> variable(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

fs::path fresh_folder() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("orvane-test-" + std::to_string(random()));
        // False means the name is taken, so another is tried; other errors throw.
        if (fs::create_directory(candidate)) return candidate;
    }
    throw std::runtime_error("cannot make a temporary folder");
}

} // namespace

TempAppData::TempAppData() : root_(fresh_folder()) {
    previous_ = variable("APPDATA");
    previous_config_home_ = variable("XDG_CONFIG_HOME");
    set_appdata(root_.string().c_str());
    // The log-on entry goes below the same folder, not into the user's ~/.config.
    set_variable("XDG_CONFIG_HOME", root_.string().c_str());
}

TempAppData::~TempAppData() {
    set_appdata(previous_ ? previous_->c_str() : nullptr);
    set_variable("XDG_CONFIG_HOME", previous_config_home_ ? previous_config_home_->c_str() : nullptr);
    std::error_code ignored;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
}

void TempAppData::unset() const { set_appdata(nullptr); }

void TempAppData::write_config(const std::string& text) const {
    fs::create_directories(folder());
    std::ofstream(config(), std::ios::binary) << text;
}

// A file that cannot be opened reads as "".
std::string TempAppData::read(const fs::path& file) const {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace orvane::test

namespace orvane::test {

// Binary mode leaves a "\r" before the line break in the line.
std::vector<std::string> TempAppData::lines(const std::filesystem::path& file) const {
    std::vector<std::string> out;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

} // namespace orvane::test

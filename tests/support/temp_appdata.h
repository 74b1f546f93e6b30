#pragma once

// A private APPDATA for one test: a fresh temporary folder, removed afterwards,
// so that no test touches the user's settings. XDG_CONFIG_HOME names the same
// folder meanwhile (the tray's log-on entry goes below it on POSIX).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

class TempAppData {
public:
    TempAppData();
    ~TempAppData();
    TempAppData(const TempAppData&) = delete;
    TempAppData& operator=(const TempAppData&) = delete;

    const std::filesystem::path& root() const { return root_; }     // the APPDATA value
    std::filesystem::path folder() const { return root_ / "Orvane"; }  // the settings folder
    std::filesystem::path config() const { return folder() / "config.json"; }

    // APPDATA unset, as on a machine without it (restored afterwards all the same).
    void unset() const;
    // Writes config.json (creating the folder) with `text` as it is.
    void write_config(const std::string& text) const;
    std::string read(const std::filesystem::path& file) const;
    // The file's lines, without their line breaks.
    std::vector<std::string> lines(const std::filesystem::path& file) const;

private:
    std::filesystem::path root_;
    std::optional<std::string> previous_;
    std::optional<std::string> previous_config_home_;
};

} // namespace orvane::test

// The log-on entry following `auto_start` (XDG autostart), in a temporary
// XDG_CONFIG_HOME, with and without a system-wide entry.
#include "setup/tray/desktop/auto_start_posix.h"

#include "tests/support/temp_appdata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::TempAppData;

const fs::path kProgram = "/opt/Orvane Till/bin/orvane";

// The system-wide entry, present or not, while it lives.
class SystemEntry {
public:
    explicit SystemEntry(const TempAppData& scratch, bool present) : path_(scratch.root() / "xdg" / "orvane.desktop") {
        if (present) {
            fs::create_directories(path_.parent_path());
            std::ofstream(path_) << "[Desktop Entry]\nType=Application\nName=Orvane\nExec=/usr/bin/orvane\n";
        }
        set_system_auto_start_entry_for_tests(path_);
    }
    ~SystemEntry() { set_system_auto_start_entry_for_tests({}); }
    SystemEntry(const SystemEntry&) = delete;
    SystemEntry& operator=(const SystemEntry&) = delete;

private:
    fs::path path_;
};

std::optional<std::string> users_entry(const TempAppData& scratch) {
    const fs::path entry = scratch.root() / "autostart" / "orvane.desktop";
    if (!fs::exists(entry)) return std::nullopt;
    return scratch.read(entry);
}

const std::string kOwnEntry =
    "[Desktop Entry]\nType=Application\nName=Orvane\nExec=\"/opt/Orvane Till/bin/orvane\"\nTerminal=false\n";
const std::string kOverride = "[Desktop Entry]\nType=Application\nName=Orvane\nHidden=true\n";

TEST(AutoStart, TheUsersEntryFollowsTheSettingWithAndWithoutASystemWideOne) {
    struct Case {
        bool system_wide, enabled;
        std::optional<std::string> entry;  // the user's entry afterwards
    };
    const Case cases[] = {
        {false, true, kOwnEntry},
        {false, false, std::nullopt},
        {true, false, kOverride},
        {true, true, std::nullopt},  // the system-wide one starts it
    };
    for (const auto& c : cases) {
        // From either state before: nothing there, and the entry of the other choice.
        for (bool other_first : {false, true}) {
            TempAppData scratch;
            SystemEntry system(scratch, c.system_wide);
            if (other_first) apply_auto_start(!c.enabled, kProgram);
            apply_auto_start(c.enabled, kProgram);
            EXPECT_EQ(users_entry(scratch), c.entry)
                << "system-wide " << c.system_wide << ", enabled " << c.enabled << ", before " << other_first;
            EXPECT_EQ(auto_start_entry(), scratch.root() / "autostart" / "orvane.desktop");
        }
    }
}

TEST(AutoStart, ExecQuotesAndEscapesThePath) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/orvane", R"("/usr/bin/orvane")"},
        {"/opt/Orvane Till/orvane", R"("/opt/Orvane Till/orvane")"},
        // ", `, $ and \ escaped inside the quotes, each backslash then once more as a string; % doubled.
        {R"(/t/a"b`c$d\e%f)", R"("/t/a\\"b\\`c\\$d\\\\e%%f")"},
        {"/t/ša", "\"/t/ša\""},
    };
    for (const auto& [program, exec] : cases) EXPECT_EQ(desktop_exec(program), exec) << program;
}

TEST(AutoStart, AFolderThatCannotBeWrittenThrows) {
    TempAppData scratch;
    SystemEntry system(scratch, false);
    std::ofstream(scratch.root() / "autostart") << "a file where the folder should be";
    EXPECT_THROW(apply_auto_start(true, kProgram), fs::filesystem_error);
}

} // namespace
} // namespace orvane

// Settings store cases that only Windows has, run under wine.
#include "nfc_reader/common/log.h"
#include "setup/log/logging.h"
#include "setup/settings/settings.h"
#include "tests/support/temp_appdata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;

// A user folder named outside the ANSI code page (č is not in 1252, Ђ in
// neither 1250 nor 1252): the narrow environment would turn it into '?'.
TEST(SettingsOnWindows, AppdataNamedOutsideTheAnsiCodePage) {
    test::TempAppData scratch;
    const fs::path root = scratch.root() / L"\u010citač \u0402";
    fs::create_directory(root);
    ASSERT_EQ(_wputenv_s(L"APPDATA", root.c_str()), 0);

    save_config(Settings{{"device_id", "dev-1"}});
    EXPECT_TRUE(fs::is_regular_file(root / "Orvane" / "config.json"));
    EXPECT_EQ(load_config().value("device_id", ""), "dev-1");
}

// With APPDATA missing the folder was .\Orvane in the working directory, and
// a relative APPDATA was taken as it was: whoever owns the working directory
// could plant the settings. Both now give way to the shell's roaming folder.
TEST(SettingsOnWindows, MissingOrRelativeAppdataIsTheShellsRoamingFolder) {
    PWSTR roaming = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &roaming)));
    const fs::path expected = fs::path(roaming) / "Orvane";
    CoTaskMemFree(roaming);
    const wchar_t* saved = _wgetenv(L"APPDATA");
    const std::wstring before = saved ? saved : L"";
    for (const wchar_t* appdata : {L"", L".", L"relative\\folder", L"\\no-drive", L"C:no-root"}) {
        ASSERT_EQ(_wputenv_s(L"APPDATA", appdata), 0);
        EXPECT_EQ(settings_folder(), expected) << fs::path(appdata).string();
    }
    ASSERT_EQ(_wputenv_s(L"APPDATA", before.c_str()), 0);
}

// spdlog opened orvane.log through the ANSI code page: in such a folder
// there silently was no log file.
TEST(SettingsOnWindows, LogFileInAFolderNamedOutsideTheAnsiCodePage) {
    test::TempAppData scratch;
    const fs::path root = scratch.root() / L"\u010citač \u0402";
    fs::create_directory(root);
    ASSERT_EQ(_wputenv_s(L"APPDATA", root.c_str()), 0);

    configure_logging();
    app_log()->warn("send_scan: a line for the file");
    flush_logs();
    const std::string text = scratch.read(root / "Orvane" / "orvane.log");
    EXPECT_NE(text.find("[WARNING] orvane: send_scan: a line for the file"), std::string::npos) << text;
}

// A config.json hand-edited in the system's default encoding (cp1250 on a
// Croatian till) is not UTF-8: it became the defaults, and the till lost its
// device identity. Decoded with the ANSI code page it keeps both.
TEST(SettingsOnWindows, HandEditedFileInTheAnsiCodePage) {
    test::TempAppData appdata;
    appdata.write_config("{\"device_id\": \"dev-7\", \"location\": \"\xC8" "akovec \x9E" "ut\"}");
    const Settings loaded = load_config();
    EXPECT_EQ(loaded.value("device_id", ""), "dev-7");
    if (GetACP() == 1250) EXPECT_EQ(loaded.value("location", ""), "Čakovec žut");
    else EXPECT_EQ(loaded.value("location", "").size(), std::string("Čakovec žut").size()) << "code page " << GetACP();
}

// FILE_ATTRIBUTE_READONLY: loads read it, a save is refused and leaves it whole.
TEST(SettingsOnWindows, ReadOnlyConfigIsReadButNotReplaced) {
    test::TempAppData appdata;
    appdata.write_config(R"({"device_id": "kept"})");
    fs::permissions(appdata.config(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    EXPECT_EQ(load_config().value("device_id", ""), "kept");
    EXPECT_THROW(save_config(Settings{{"device_id", "new"}}), fs::filesystem_error);
    EXPECT_EQ(appdata.read(appdata.config()), R"({"device_id": "kept"})");
}

} // namespace
} // namespace orvane

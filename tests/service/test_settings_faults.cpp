// The settings file when the file system misbehaves: a save either replaces the
// whole file or fails loudly and leaves the old one, never a truncated file.

#include "setup/settings/settings.h"
#include "tests/support/private_tmpfs.h"
#include "tests/support/temp_appdata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::PrivateTmpfs;
using test::TempAppData;

// Differs from the default settings, so a load that fell back to the defaults cannot pass for one
// that read this object.
const Settings kRegistered{{"api_url", "http://127.0.0.1:1/api"}, {"device_id", "dev-1"}};

// The folder's names in order, each followed by a space.
std::string folder_entries(const fs::path& folder) {
    // A directory iterator gives names in no particular order; the set sorts them, so config.json
    // and filler always read "config.json filler ".
    std::set<std::string> sorted;
    for (const auto& entry : fs::directory_iterator(folder)) sorted.insert(entry.path().filename().string());
    std::string names;
    for (const auto& name : sorted) names += name + " ";
    return names;
}

TEST(SettingsFaults, ConfigReplacedByAFolderLoadsDefaultsAndSavingThrows) {
    TempAppData appdata;
    // Creates config.json itself as a folder, along with the settings folder above it.
    fs::create_directories(appdata.config());
    EXPECT_EQ(load_config().dump(), default_settings().dump());
    EXPECT_THROW(save_config(kRegistered), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(appdata.config()));
    // The failed save must also clean up after itself: a temporary file would appear as a second
    // name.
    EXPECT_EQ(folder_entries(appdata.folder()), "config.json ");
}

TEST(SettingsFaults, SettingsFolderThatCannotBeCreatedReachesTheCaller) {
    TempAppData appdata;
    // The temporary stream closes at the end of this statement, so the file is in place before
    // load_config tries to create a folder of that name.
    std::ofstream(appdata.folder()) << "a file where the folder belongs";
    EXPECT_THROW(load_config(), fs::filesystem_error);
    EXPECT_THROW(save_config(kRegistered), fs::filesystem_error);
}

TEST(SettingsFaults, ReadOnlyConfigIsReadButNotReplaced) {
    TempAppData appdata;
    save_config(kRegistered);
    // On POSIX a rename over a file needs write permission on the folder, not on the file, so this
    // mode alone would not stop a save that replaces by renaming.
    fs::permissions(appdata.config(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string before = appdata.read(appdata.config());
    EXPECT_EQ(load_config().dump(), kRegistered.dump());
    EXPECT_THROW(save_config(default_settings()), fs::filesystem_error);
    EXPECT_EQ(appdata.read(appdata.config()), before);
    EXPECT_EQ(folder_entries(appdata.folder()), "config.json ");
}

TEST(SettingsFaults, ReadOnlyFolderWithoutRoot) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders; the read-only mount case covers root";
    TempAppData appdata;
    save_config(kRegistered);
    // Read and execute let the owner list and enter the folder, but no entry in it can be created,
    // renamed or removed.
    fs::permissions(appdata.folder(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(load_config().dump(), kRegistered.dump());
    EXPECT_THROW(save_config(default_settings()), fs::filesystem_error);
    // Write permission comes back before the scratch folder is cleaned up, which has to delete
    // entries in it.
    fs::permissions(appdata.folder(), fs::perms::owner_all);
    EXPECT_EQ(load_config().dump(), kRegistered.dump());
}

TEST(SettingsFaults, ReadOnlyFileSystem) {
    if (auto why = test::private_tmpfs_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempAppData appdata;
    // The body reports a text, "" for success, which the check at the end compares. Its parameter
    // `fs` does not get in the way of fs::filesystem_error, since a name before :: is looked up
    // only among namespaces, types and templates.
    const std::string failure = test::run_on_private_tmpfs(appdata.folder(), "size=1m", [](const PrivateTmpfs& fs) {
        save_config(kRegistered);
        // Comes after the first save, which needs a writable file system to leave something worth
        // keeping.
        fs.remount_read_only();
        if (load_config().dump() != kRegistered.dump()) return std::string("load changed");
        try {
            save_config(default_settings());
            return std::string("save on a read-only file system did not throw");
        } catch (const fs::filesystem_error&) {
        }
        return load_config().dump() == kRegistered.dump() ? std::string() : std::string("file changed");
    });
    EXPECT_EQ(failure, "");
}

TEST(SettingsFaults, FullDiskKeepsTheOldFileWhole) {
    if (auto why = test::private_tmpfs_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempAppData appdata;
    const std::string failure = test::run_on_private_tmpfs(appdata.folder(), "size=64k", [&](const PrivateTmpfs& disk) {
        save_config(kRegistered);
        // Filled only once the old settings are on the disk, so the next save finds no free space
        // for a second file.
        disk.fill_up();
        Settings bigger = kRegistered;
        // 8192 more characters make the new file much larger than the old one, so it cannot fit
        // without fresh space.
        bigger["location"] = std::string(8192, 'L');
        try {
            save_config(bigger);
            return std::string("save on a full disk did not throw");
        } catch (const fs::filesystem_error&) {
        }
        if (load_config().dump() != kRegistered.dump()) return std::string("the old settings are gone");
        // The filler file is expected; any further name is a partly written file the failed save
        // left behind.
        if (folder_entries(appdata.folder()) != "config.json filler ")
            return "left behind: " + folder_entries(appdata.folder());
        // Spelled as a std::string because all returns of a lambda without a declared return type
        // must have the same type.
        return std::string();
    });
    EXPECT_EQ(failure, "");
}

} // namespace
} // namespace orvane

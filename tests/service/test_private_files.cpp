// The program's files on a machine shared with other local users: private
// modes, no link followed, nothing used from a folder another user controls.
#include "setup/attendance/attendance_client.h"
#include "setup/delivery/send_scan.h"
#include "setup/delivery/delivery.h"
#include "setup/files/durable_file.h"
#include "setup/log/logging.h"
#include "setup/delivery/outbox.h"
#include "setup/settings/settings.h"
#include "tests/support/child_body.h"
#include "tests/support/log_capture.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::SubstituteService;
using test::TempAppData;
using ::testing::HasSubstr;

const std::string kSecret = "the victim's own private text\n";

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A private file of the user outside the settings folder, that a planted link points at.
struct VictimFile {
    explicit VictimFile(const TempAppData& appdata) : path(appdata.root() / "private.txt") {
        std::ofstream(path) << kSecret;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }
    std::string text() const {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    fs::path path;
};

TEST(PrivateFiles, FolderAndEveryFileAreTheUsersAlone) {
    TempAppData appdata;
    save_config(Settings{{"device_id", "dev-1"}});
    Outbox outbox(appdata.folder());  // open: its WAL and shared-memory files are there
    outbox.append(R"({"uid": "04:A1"})");
    configure_logging();
    app_log()->info("a line");
    flush_logs();
    EXPECT_EQ(mode_of(appdata.folder()), 0700u);
    for (const char* name : {"config.json", "outbox.db", "outbox.db-wal", "outbox.db-shm", "orvane.log"})
        EXPECT_EQ(mode_of(appdata.folder() / name), 0600u) << name;
}

// Modes an older version or the user left: looser ones become private, a
// stricter one stays.
TEST(PrivateFiles, ExistingModesAreTightenedNeverLoosened) {
    struct Case { unsigned before, after; };
    for (const Case c : {Case{0644, 0600}, Case{0666, 0600}, Case{0600, 0600}, Case{0200, 0200}}) {
        TempAppData appdata;
        appdata.write_config("{}");
        std::ofstream(appdata.folder() / "outbox.db") << "";
        fs::permissions(appdata.folder(), static_cast<fs::perms>(0755));
        for (const char* name : {"config.json", "outbox.db"})
            fs::permissions(appdata.folder() / name, static_cast<fs::perms>(c.before));
        save_config(Settings{{"device_id", "dev-1"}});
        try {
            Outbox(appdata.folder()).append(R"({"uid": "04:A1"})");
        } catch (const std::exception&) {
            // 0200: unreadable but for root; its mode is what counts here
        }
        EXPECT_EQ(mode_of(appdata.folder()), 0700u);
        EXPECT_EQ(mode_of(appdata.config()), c.after) << std::oct << c.before;
        EXPECT_EQ(mode_of(appdata.folder() / "outbox.db"), c.after) << std::oct << c.before;
    }
}

// The old fixed temporary name was written through: a link planted there
// turned a save into an overwrite of the victim's file.
TEST(PrivateFiles, LinkPlantedAtTheTemporaryNameIsNotFollowed) {
    TempAppData appdata;
    VictimFile victim(appdata);
    appdata.write_config("{}");
    fs::create_symlink(victim.path, appdata.folder() / "config.json.tmp");
    save_config(Settings{{"device_id", "dev-1"}});
    EXPECT_EQ(victim.text(), kSecret);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(appdata.config())));
    EXPECT_EQ(load_config().value("device_id", ""), "dev-1");
}

TEST(PrivateFiles, SymlinkedConfigIsRefusedNotReplaced) {
    TempAppData appdata;
    VictimFile victim(appdata);
    fs::create_directories(appdata.folder());
    fs::create_symlink(victim.path, appdata.config());
    EXPECT_EQ(load_config(), default_settings());
    try {
        save_config(Settings{{"device_id", "dev-1"}});
        ADD_FAILURE() << "a symlinked config.json was replaced";
    } catch (const fs::filesystem_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("symbolic link"));
    }
    EXPECT_TRUE(fs::is_symlink(appdata.config()));
    EXPECT_EQ(victim.text(), kSecret);
}

TEST(PrivateFiles, LinksPlantedAtTheLogAndOutboxNamesAreNotWrittenThrough) {
    TempAppData appdata;
    VictimFile victim(appdata);
    fs::create_directories(appdata.folder());
    for (const char* name : {"orvane.log", "outbox.db"}) fs::create_symlink(victim.path, appdata.folder() / name);
    configure_logging();
    LogCapture log;
    app_log()->warn("a line for the log");
    EXPECT_THROW(Outbox{appdata.folder()}, fs::filesystem_error);
    flush_logs();
    EXPECT_EQ(victim.text(), kSecret);
}

// Writable by others: anything in it may have been planted.
TEST(PrivateFiles, WorldWritableSettingsFolderIsNotUsed) {
    TempAppData appdata;
    save_config(Settings{{"api_url", "https://planted.example/api"}, {"device_id", "dev-1"}});
    fs::permissions(appdata.folder(), static_cast<fs::perms>(0777));
    EXPECT_EQ(load_config(), default_settings());
    try {
        save_config(default_settings());
        ADD_FAILURE() << "saved into a world-writable folder";
    } catch (const UnsafeFolder& e) {
        EXPECT_THAT(e.what(), HasSubstr("writable by other users"));
    }
}

// The reproduction with two user ids: another user owns the folder the
// settings would live in, with their own api_url in a planted config.json and
// a link to the victim's private file at the old temporary name.
TEST(PrivateFiles, SettingsFolderOwnedByAnotherUserIsNotUsed) {
    if (auto why = test::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempAppData appdata;
    VictimFile victim(appdata);
    SubstituteService theirs;
    SubstituteService service;
    service.set_default(test::Answer::reply(200, R"({"device_id": "dev-9"})"));
    fs::permissions(appdata.root(), static_cast<fs::perms>(01777));  // shared, as /tmp is
    const std::string planted = test::run_as_user(test::kOtherUid, [&]() -> std::string {
        fs::create_directory(appdata.folder());
        std::ofstream(appdata.config()) << R"({"api_url": ")" + theirs.base_url() + R"(", "device_id": "dev-1"})";
        fs::create_symlink(victim.path, appdata.folder() / "config.json.tmp");
        return "";
    });
    ASSERT_EQ(planted, "");

    LogCapture log;
    EXPECT_EQ(load_config(), default_settings());
    Delivery delivery;
    EXPECT_FALSE(send_scan(delivery, "04:A1:B2:C3"));
    EXPECT_FALSE(register_device(service.base_url(), "Kasa-1", "Ulaz"));
    EXPECT_THAT(log.text(), HasSubstr("register_device: "));
    EXPECT_THAT(log.text(), HasSubstr("owned by another user (uid 4242)"));
    EXPECT_EQ(theirs.request_count(), 0u);
    EXPECT_EQ(victim.text(), kSecret);
}

} // namespace
} // namespace orvane

// The settings folder held open: checked down from /, every file reached
// through the handle, reads that never block, follow a link or read a file
// without bound.
#include "nfc_reader/common/log.h"
#include "setup/files/durable_file.h"
#include "setup/log/logging.h"
#include "setup/delivery/outbox.h"
#include "setup/settings/settings.h"
#include "tests/support/child_body.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_appdata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempAppData;
using ::testing::HasSubstr;

const std::string kSecret = "the victim's own notes\n";

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path notes_file(const TempAppData& appdata) {
    const fs::path notes = appdata.root() / "notes.txt";
    std::ofstream(notes) << kSecret;
    fs::permissions(notes, fs::perms::owner_read | fs::perms::owner_write);
    return notes;
}

void chmod_or_fail(const fs::path& path, unsigned mode) { fs::permissions(path, static_cast<fs::perms>(mode)); }

// Standard error of a child process, kept in a file to be read back.
class StderrFile {
public:
    StderrFile() : file_(std::tmpfile()) { ::dup2(::fileno(file_), 2); }
    std::string text() const {
        std::fflush(stderr);
        std::string out;
        char buffer[4096];
        for (ssize_t n, at = 0; (n = ::pread(::fileno(file_), buffer, sizeof buffer, at)) > 0; at += n)
            out.append(buffer, static_cast<size_t>(n));
        return out;
    }

private:
    std::FILE* file_;
};

// Bytes this process has read so far (read(2) and the like), from /proc.
std::uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        io >> value;
        if (key == "rchar:") return value;
    }
    return 0;
}

// A child's body that gives up with SIGALRM instead of hanging the test.
std::string bounded(const std::function<std::string()>& body) {
    return test::run_in_child([&] {
        ::alarm(60);
        return body();
    });
}

TEST(FolderHandle, EveryFolderOnTheWayIsChecked) {
    struct Case { unsigned mode; const char* refusal; };
    const Case cases[] = {
        {0755, nullptr},
        {01777, nullptr},  // shared but sticky, as /tmp is: nobody can rename another's folder in it
        {0777, "folder on the way writable by other users, not used"},
        {0775, "folder on the way writable by other users, not used"},
        {0757, "folder on the way writable by other users, not used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode));
        TempAppData appdata;
        const fs::path above = appdata.root() / "above";
        fs::create_directory(above);
        chmod_or_fail(above, c.mode);
        ::setenv("APPDATA", (above / "deeper").c_str(), 1);  // TempAppData puts the old value back
        try {
            save_config(Settings{{"device_id", "dev-1"}});
            EXPECT_EQ(c.refusal, nullptr) << "saved below a folder others may write";
            EXPECT_EQ(load_config().value("device_id", ""), "dev-1");
        } catch (const UnsafeFolder& e) {
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_THAT(e.what(), HasSubstr(c.refusal));
            EXPECT_EQ(load_config(), default_settings());
        }
    }
}

TEST(FolderHandle, FolderOnTheWayOwnedByAnotherUserIsNotUsed) {
    if (auto why = test::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempAppData appdata;
    const fs::path theirs = appdata.root() / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), test::kOtherUid, test::kOtherUid), 0);
    ::setenv("APPDATA", theirs.c_str(), 1);
    EXPECT_EQ(load_config(), default_settings());
    try {
        save_config(Settings{{"device_id", "dev-1"}});
        ADD_FAILURE() << "saved below another user's folder";
    } catch (const UnsafeFolder& e) {
        EXPECT_THAT(e.what(), HasSubstr("folder on the way owned by another user (uid 4242)"));
    }
}

// Another user who may write the folder above the settings folder swaps the
// settings folder for their own, whose names are FIFOs and links to the
// victim's notes, as fast as they can (renameat2 RENAME_EXCHANGE).
class SwapRace {
public:
    explicit SwapRace(const fs::path& above)
        : above_(above), attacker_(test::kOtherUid, [this] { return swap_until_stopped(); }) {}
    ~SwapRace() { stop(); }

    // Waits (in the victim) until the swapping has begun.
    bool begun() const {
        for (int i = 0; i < 10000 && !fs::exists(above_ / "swapping"); ++i) ::usleep(1000);
        return fs::exists(above_ / "swapping");
    }
    // Stops the attacker; what went wrong on their side ("" when nothing did).
    std::string stop() {
        if (!stopped_) std::ofstream(above_ / "stop");
        stopped_ = true;
        return attacker_.wait();
    }
    // The attacker's folder, under whichever name it has now.
    fs::path theirs() const {
        struct stat st {};
        for (const char* name : {"Orvane", "theirs"})
            if (::lstat((above_ / name).c_str(), &st) == 0 && st.st_uid == test::kOtherUid) return above_ / name;
        return {};
    }

    static constexpr const char* kPlanted[] = {"config.json", "orvane.log", "orvane.1.log", "config.json.tmp"};

private:
    std::string swap_until_stopped() {
        const fs::path theirs = above_ / "theirs";
        for (int i = 0; i < 10000 && !fs::exists(above_ / "go"); ++i) ::usleep(1000);
        fs::create_directory(theirs);
        if (::mkfifo((theirs / "config.json").c_str(), 0666) != 0) return "mkfifo";
        if (::mkfifo((theirs / "orvane.1.log").c_str(), 0666) != 0) return "mkfifo";
        fs::create_symlink(above_.parent_path() / "notes.txt", theirs / "orvane.log");
        fs::create_symlink(above_.parent_path() / "notes.txt", theirs / "config.json.tmp");
        const fs::path folder = above_ / "Orvane";
        for (long swaps = 0; !fs::exists(above_ / "stop"); ++swaps) {
            if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE) != 0)
                return std::string("renameat2: ") + std::strerror(errno);
            if (swaps == 1) std::ofstream(above_ / "swapping");
        }
        return "";
    }

    fs::path above_;
    test::ChildAsUser attacker_;
    bool stopped_ = false;
};

// What the attacker planted is as they left it: nothing written into their
// folder, no file of the victim's made there.
std::string planted_untouched(const fs::path& theirs) {
    if (theirs.empty()) return "the attacker's folder is gone";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(theirs)) names.insert(entry.path().filename().string());
    if (names != std::set<std::string>(std::begin(SwapRace::kPlanted), std::end(SwapRace::kPlanted))) {
        std::string listed;
        for (const auto& name : names) listed += name + " ";
        return "their folder holds: " + listed;
    }
    if (!fs::is_fifo(theirs / "config.json") || !fs::is_fifo(theirs / "orvane.1.log")) return "a FIFO was replaced";
    if (!fs::is_symlink(theirs / "orvane.log")) return "the link was replaced";
    return "";
}

std::size_t lines_matching(const fs::path& folder, const std::string& text) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
    }
    return count;
}

// A tray started while the swapping goes on: below a folder others may
// write nothing is used, so nothing is ever opened in the attacker's folder.
TEST(FolderHandle, SwapRaceAtStartNeverWritesThroughALinkNorHangs) {
    if (auto why = test::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempAppData appdata;
    const fs::path notes = notes_file(appdata);
    const fs::path above = appdata.root() / "shared";
    fs::create_directory(above);
    ::setenv("APPDATA", above.c_str(), 1);
    // Saved by an earlier run, so that this process holds no handle yet.
    ASSERT_EQ(bounded([] { save_config(Settings{{"device_id", "dev-1"}}); return std::string(); }), "");
    chmod_or_fail(above, 0777);
    std::ofstream(above / "go");
    SwapRace race(above);

    const std::string victim = bounded([&]() -> std::string {
        if (!race.begun()) return "the swapping never began";
        StderrFile err;
        configure_logging();
        for (int i = 0; i < 300; ++i) {
            if (load_config() != default_settings()) return "settings used from below a shared folder";
            app_log()->info("start line {}", i);
        }
        if (err.text().find("no orvane.log: ") == std::string::npos) return "logged to a file: " + err.text();
        return "";
    });
    EXPECT_EQ(victim, "");
    EXPECT_EQ(race.stop(), "");
    EXPECT_EQ(text_of(notes), kSecret);
    EXPECT_EQ(planted_untouched(race.theirs()), "");
}

// A tray that opened its folder before the folder above became writable by
// others keeps writing its log, rotations included, through its handle: all
// of it lands in its own folder, whatever name the folder has meanwhile.
TEST(FolderHandle, SwapRaceWhileRunningKeepsEveryLineInTheHeldFolder) {
    if (auto why = test::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempAppData appdata;
    const fs::path notes = notes_file(appdata);
    const fs::path above = appdata.root() / "shared";
    fs::create_directory(above);
    ::setenv("APPDATA", above.c_str(), 1);
    SwapRace race(above);
    constexpr int kLines = 2500;  // 2.5 MB: two rotations

    const std::string victim = bounded([&]() -> std::string {
        StderrFile quiet;
        save_config(Settings{{"device_id", "dev-1"}});
        configure_logging();
        chmod_or_fail(above, 0777);
        std::ofstream(above / "go");
        if (!race.begun()) return "the swapping never began";
        const std::string filler(1000, 'x');
        for (int i = 0; i < kLines; ++i) {
            const Settings loaded = load_config();
            if (loaded != default_settings() && loaded.value("device_id", "") != "dev-1") return "planted settings read";
            try {
                if (i % 10 == 0) save_config(Settings{{"device_id", "dev-1"}});
            } catch (const UnsafeFolder&) {
            }
            app_log()->info("race line {} {}", i, filler);
        }
        flush_logs();
        return "";
    });
    EXPECT_EQ(victim, "");
    EXPECT_EQ(race.stop(), "");
    EXPECT_EQ(text_of(notes), kSecret);
    const fs::path theirs = race.theirs();
    EXPECT_EQ(planted_untouched(theirs), "");
    const fs::path ours = theirs.filename() == "Orvane" ? above / "theirs" : above / "Orvane";
    EXPECT_EQ(lines_matching(ours, "race line "), static_cast<std::size_t>(kLines));
}

// FIFOs at the names the program reads or appends to: nothing waits on them,
// with nobody at the other end (an open would wait) or someone holding it
// (the open succeeds, the FIFO is still refused).
TEST(FolderHandle, FifoAtEachNameNeverBlocks) {
    for (const bool held : {false, true}) {
        for (const char* name : {"config.json", "orvane.log", "orvane.1.log"}) {
            SCOPED_TRACE(std::string(name) + (held ? " (held open)" : ""));
            TempAppData appdata;
            fs::create_directories(appdata.folder());
            ASSERT_EQ(::mkfifo((appdata.folder() / name).c_str(), 0600), 0);
            const std::string failure = bounded([&]() -> std::string {
                const int other_end = held ? ::open((appdata.folder() / name).c_str(), O_RDWR | O_NONBLOCK) : -1;
                StderrFile err;
                configure_logging();
                app_log()->info("a line");
                if (load_config() != default_settings()) return "a FIFO read as settings";
                save_config(Settings{{"device_id", "dev-1"}});
                if (load_config().value("device_id", "") != "dev-1") return "not saved";
                if (std::string(name) == "orvane.log" && err.text().find("no orvane.log: ") == std::string::npos)
                    return "a FIFO taken for the log: " + err.text();
                if (other_end >= 0) ::close(other_end);
                return "";
            });
            EXPECT_EQ(failure, "");
        }
    }
}

// Links at each name: a symbolic link is not followed, a second name (hard
// link) of another file is not written or read either.
TEST(FolderHandle, LinkAtEachNameIsRefused) {
    enum class Kind { symbolic, hard };
    for (const Kind kind : {Kind::symbolic, Kind::hard}) {
        for (const char* name : {"config.json", "orvane.log", "orvane.1.log", "orvane.3.log", "outbox.jsonl"}) {
            SCOPED_TRACE(std::string(name) + (kind == Kind::hard ? " (hard)" : " (symbolic)"));
            TempAppData appdata;
            const fs::path notes = notes_file(appdata);
            std::ofstream(notes, std::ios::app) << R"({"api_url": "https://planted.example/api", "device_id": "x"})";
            const std::string before = text_of(notes);
            fs::create_directories(appdata.folder());
            if (kind == Kind::hard) fs::create_hard_link(notes, appdata.folder() / name);
            else fs::create_symlink(notes, appdata.folder() / name);
            const std::string failure = bounded([&]() -> std::string {
                StderrFile quiet;
                configure_logging();
                const std::string filler(1000, 'x');
                for (int i = 0; i < 2200; ++i) app_log()->info("{} {}", i, filler);  // two rotations
                flush_logs();
                if (load_config() != default_settings()) return "settings read through a link";
                try {
                    Outbox(appdata.folder()).append(R"({"uid": "04:A1"})");
                } catch (const fs::filesystem_error&) {
                }
                return "";
            });
            EXPECT_EQ(failure, "");
            EXPECT_EQ(text_of(notes), before);
        }
    }
}

// A 4 GB config.json (sparse, so it costs no disk) is not read at all: the
// defaults, and one line saying why.
TEST(FolderHandle, HugeSparseConfigGivesTheDefaultsWithoutBeingRead) {
    TempAppData appdata;
    fs::create_directories(appdata.folder());
    std::ofstream(appdata.config()) << "{}";
    fs::resize_file(appdata.config(), 4ull << 30);
    const std::string failure = bounded([&]() -> std::string {
        LogCapture log;
        const auto read_before = bytes_read();
        if (load_config() != default_settings()) return "not the defaults";
        if (load_config() != default_settings()) return "not the defaults";
        if (bytes_read() - read_before > (1u << 20)) return "read " + std::to_string(bytes_read() - read_before);
        const std::regex once("warning load_config: config.json is larger than 1048576 bytes; the defaults are used\n");
        if (!std::regex_match(log.text(), once)) return "logged: " + log.text();
        return "";
    });
    EXPECT_EQ(failure, "");
}

} // namespace
} // namespace orvane

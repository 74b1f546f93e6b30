/*
 * Checks the program's logging from outside, by what lands on stderr and in orvane.log. Each test
 * sets up a temporary settings folder, redirects stderr, calls configure_logging, logs and
 * flushes, then compares text or file sizes. The redirection comes before configure_logging, so
 * lines written during set-up are captured too.
 */
#include "setup/log/logging.h"

#include "nfc_reader/common/log.h"
#include "tests/support/temp_appdata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::TempAppData;

// What the process writes to stderr while it lives.
class StderrCapture {
public:
    // Flushes before descriptor 2 is switched, so text already buffered goes to the real stderr
    // and not into the capture.
    StderrCapture() : file_(std::tmpfile()), saved_(dup(2)) {
        std::fflush(stderr);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() { restore(); std::fclose(file_); }
    // Ends the capture: stderr is put back first, so anything logged after this call is not in the
    // result.
    std::string text() {
        restore();
        std::rewind(file_);
        std::string out;
        // An int, so that a 0xFF byte is not taken for EOF.
        for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
        return out;
    }

private:
    // Runs once: saved_ becomes -1, so the destructor's call after text() does nothing.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_;
};

// Six lines, of which four are expected: both debug lines must be missing.
void log_one_of_each() {
    app_log()->info("tray started");
    app_log()->warn("send_scan: Couldn't connect to server");
    app_log()->error("detect_reader: no context");
    app_log()->debug("not shown");
    reader_log()->debug("pcsc: polling");
    reader_log()->info("reader opened");
}

// Matches a time stamp such as "2024-01-31 09:05:07,123 ", trailing space included.
const char* const kLine = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )";

TEST(Logging, LinesOnStderrAndInTheLogFile) {
    TempAppData appdata;
    app_log();  // made sinkless before the set-up, as bridge code may do
    StderrCapture err;
    configure_logging();
    log_one_of_each();
    flush_logs();
    const std::string expected = std::string("") +
        kLine + R"(\[INFO\] orvane: tray started\n)" +
        kLine + R"(\[WARNING\] orvane: send_scan: Couldn't connect to server\n)" +
        kLine + R"(\[ERROR\] orvane: detect_reader: no context\n)" +
        kLine + R"(\[INFO\] nfc_reader: reader opened\n)";
    const std::string on_stderr = err.text();
    EXPECT_TRUE(std::regex_match(on_stderr, std::regex(expected))) << on_stderr;
    EXPECT_EQ(appdata.read(appdata.folder() / "orvane.log"), on_stderr);
}

TEST(Logging, WithoutASettingsFolderOnlyStderr) {
    TempAppData appdata;
    // A regular file at this path keeps the folder from being created.
    std::ofstream(appdata.folder()) << "a file where the folder belongs";
    StderrCapture err;
    configure_logging();
    app_log()->warn("register_device: boom");
    flush_logs();
    EXPECT_TRUE(std::regex_match(err.text(), std::regex(kLine + std::string(R"(\[WARNING\] orvane: no orvane.log: .*\n)") +
                                                         kLine + R"(\[WARNING\] orvane: register_device: boom\n)")));
}

TEST(Logging, LogFileIsBounded) {
    TempAppData appdata;
    StderrCapture err;  // keeps the flood off the test output
    configure_logging();
    const std::string filler(1000, 'x');
    // About 6000 x 1040 bytes, some 6 MB: more than four files of 1 MiB hold, so the oldest lines
    // must be dropped.
    for (int i = 0; i < 6000; ++i) app_log()->info("{} {}", i, filler);
    flush_logs();
    std::uintmax_t total = 0;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(appdata.folder())) {
        ++files;
        EXPECT_LE(entry.file_size(), 1u << 20) << entry.path();
        EXPECT_EQ(entry.status().permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
            << entry.path();  // rotations stay private
        total += entry.file_size();
    }
    EXPECT_EQ(files, 4);  // orvane.log and three older ones
    EXPECT_LE(total, 4u << 20);
}

} // namespace
} // namespace orvane

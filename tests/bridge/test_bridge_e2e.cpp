/*
 * Runs the real executable in bridge mode as a child process and talks to it over its standard
 * streams, as a host would. Most tests start it through the fixture, read the status line it sends
 * unasked, write commands and compare the answers line by line. The rest take away or break one of
 * the streams and check how the process ends. The time limits are part of what is tested: an
 * answer may be wrong by coming too early as well as too late.
 */
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace {

using orvane::test::ChildOptions;
using orvane::test::ChildProcess;
using orvane::test::PrivateDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kStatus = R"({"type": "status", "reader": "Simulirani \u010dita\u010d", "readerType": "mock"})";
constexpr const char* kNull = R"({"type": "scan", "uid": null})";

// Gives each test a private directory, from which the child's environment without a reader is
// made. The children are locals of the test bodies, so they are gone before the directory is.
class BridgeProcess : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> start(bool stdout_unread = false,
                                        ChildOptions::Input input = ChildOptions::Input::pipe) {
        ChildOptions options;
        options.env = orvane::test::no_reader_env(dir_.path());
        options.stdout_unread = stdout_unread;
        options.input = input;
        return std::make_unique<ChildProcess>(std::vector<std::string>{ORVANE_EXE, "bridge"}, options);
    }
    // Started, and its status line read.
    std::unique_ptr<ChildProcess> start_ready() {
        auto child = start();
        // Reading the status line here leaves the output empty, so the next line a test reads
        // answers its own command.
        EXPECT_EQ(child->read_line(10s), kStatus);
        return child;
    }
    // The child ends by itself with status 0, having written nothing on stderr.
    static orvane::test::ChildExit expect_clean_exit(ChildProcess& child, std::chrono::milliseconds within = 5s) {
        const auto end = child.wait(within);
        EXPECT_TRUE(end.has_value()) << "still running";
        // Without an exit there is nothing to inspect; the failure is already recorded and the
        // caller gets a default value.
        if (!end) return {};
        EXPECT_TRUE(end->exited) << "killed by signal " << end->code;
        EXPECT_EQ(end->code, 0);
        EXPECT_EQ(child.stderr_text(), "");
        return *end;
    }

    PrivateDir dir_;
};

// A host pays for the reader core only: none of the tray's libraries is mapped.
TEST_F(BridgeProcess, MapsNoTrayLibrary) {
    auto child = start_ready();
    // Read while the child still runs, hence before QUIT: the maps go away with the process.
    std::ifstream maps("/proc/" + std::to_string(child->pid()) + "/maps");
    std::set<std::string> mapped;
    for (std::string line; std::getline(maps, line);) {
        // Mappings without a path, such as anonymous memory, have no slash and are passed over; of
        // the others only the file name counts.
        const auto slash = line.rfind('/');
        if (slash != std::string::npos) mapped.insert(line.substr(slash + 1));
    }
    EXPECT_TRUE(std::any_of(mapped.begin(), mapped.end(), [](const std::string& file) {
        return file.rfind("libpcsclite.so", 0) == 0;
    })) << "the maps were read";
    for (const char* tray_library : {"libQt5Gui.so", "libQt5Widgets.so", "libQt5Network.so", "libQt5DBus.so",
                                     "libcurl.so", "libsqlite3.so", "libssl.so", "libX11.so", "libxcb.so"}) {
        // Compares the start of the name, so that libcurl.so also catches a versioned
        // libcurl.so.4.
        for (const std::string& file : mapped) EXPECT_NE(file.rfind(tray_library, 0), 0u) << file;
    }
    child->write("QUIT\n");
    expect_clean_exit(*child);
}

TEST_F(BridgeProcess, ConversationWithoutAReader) {
    auto child = start_ready();
    child->write("STATUS\n");
    EXPECT_EQ(child->read_line(5s), kStatus);

    const auto asked = Clock::now();
    child->write("scan 2.5\n");
    EXPECT_EQ(child->read_line(15s), kNull);
    // The limit is 100 ms below the time-out asked for, to allow for timer tolerance.
    EXPECT_GE(Clock::now() - asked, 2400ms) << "lower case scan with a 2.5 s time-out";

    // Eight lines and five answers: two scans, two unknown words and a status. The three blank
    // ones are silent, a CR before the line feed is ignored, and an unknown command is reported by
    // its first word in upper case, non-ASCII letters included.
    child->write("SCAN 0\nSCAN -1\nfoo bar\n\n   \n\t\r\n\xC4\x8Ditaj\r\nSTATUS\r\n");
    const auto at_once = Clock::now();
    EXPECT_EQ(child->read_line(5s), kNull);
    EXPECT_EQ(child->read_line(5s), kNull);
    EXPECT_LT(Clock::now() - at_once, 2s) << "0 and -1 answer at once";
    EXPECT_EQ(child->read_line(5s), R"({"type": "error", "unknown": "FOO"})");
    EXPECT_EQ(child->read_line(5s), R"({"type": "error", "unknown": "\u010cITAJ"})") << "blank lines answer nothing";
    EXPECT_EQ(child->read_line(5s), kStatus);

    child->write("QUIT\nSTATUS\n");
    EXPECT_EQ(child->read_to_end(5s), "") << "nothing after QUIT";
    expect_clean_exit(*child);
}

TEST_F(BridgeProcess, EndOfInputDuringAScanStillAnswersThenExits) {
    auto child = start();
    child->write("STATUS\nSCAN 1\n");
    child->close_stdin();
    // The first status is the one sent at the start, the second answers STATUS. The scan's null
    // must still come although the input ended while it was waiting.
    EXPECT_EQ(child->read_to_end(10s), std::string(kStatus) + "\n" + kStatus + "\n" + kNull + "\n");
    expect_clean_exit(*child);
}

// Input that cannot be read is the end of input, not a crash.
class BridgeInput : public BridgeProcess, public ::testing::WithParamInterface<ChildOptions::Input> {};

TEST_P(BridgeInput, UnreadableInputEndsTheModeCleanly) {
    // Such a child can be sent no command, yet its status line is still due before it ends.
    auto child = start(false, GetParam());
    EXPECT_EQ(child->read_line(10s), kStatus);
    expect_clean_exit(*child);
}

INSTANTIATE_TEST_SUITE_P(Inputs, BridgeInput,
                         ::testing::Values(ChildOptions::Input::closed, ChildOptions::Input::directory));

TEST_F(BridgeProcess, NonBlockingInputIsWaitedForUntilItsWriterSpeaks) {
    auto child = start(false, ChildOptions::Input::nonblocking_pipe);
    EXPECT_EQ(child->read_line(10s), kStatus);
    std::this_thread::sleep_for(300ms);  // the bridge meets an empty non-blocking pipe
    // A time-out of zero only looks whether the child has ended, without waiting.
    EXPECT_FALSE(child->wait(0ms).has_value()) << "ended before its host wrote";
    child->write("STATUS\n");
    EXPECT_EQ(child->read_line(5s), kStatus);
    std::this_thread::sleep_for(100ms);
    child->write("SCAN 0\n");
    EXPECT_EQ(child->read_line(5s), kNull);
    // An empty pipe had to be waited on, but a closed one is the end of input and ends the bridge.
    child->close_stdin();
    expect_clean_exit(*child);
}

TEST_F(BridgeProcess, UnparsableTimeOutsWaitTheDefault) {
    // Words, NaN, negative infinity, a digit separator, hexadecimal, overflow and a unit suffix:
    // none may be taken for zero or for a number it merely starts with.
    const std::vector<std::string> commands = {"SCAN", "SCAN abc", "SCAN nan", "SCAN -inf", "SCAN 1_0",
                                               "SCAN 0x10", "SCAN 1e400", "SCAN 5s"};
    // One child for each command, all waiting side by side, so a single second of sleep serves the
    // eight of them.
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const auto& command : commands) {
        children.push_back(start_ready());
        children.back()->write(command + "\n");
    }
    std::this_thread::sleep_for(1s);
    for (std::size_t i = 0; i < commands.size(); ++i)
        EXPECT_EQ(children[i]->read_line(0ms), std::nullopt) << commands[i] << " answered within a second";
}

TEST_F(BridgeProcess, InfiniteTimeOutWaitsFifteenSeconds) {
    auto child = start_ready();
    const auto asked = Clock::now();
    // STATUS is sent along with the scan, so its answer must wait behind the scan's and shows that
    // the bridge went on afterwards.
    child->write("SCAN inf\nSTATUS\n");
    EXPECT_EQ(child->read_line(1s), std::nullopt) << "answered within a second";
    EXPECT_EQ(child->read_line(40s), kNull);
    // Counted from the request, so the second spent on the check above is included.
    EXPECT_GE(Clock::now() - asked, 14500ms);
    EXPECT_EQ(child->read_line(5s), kStatus) << "the loop goes on";
}

TEST_F(BridgeProcess, InvalidUtf8AndHugeLinesNeitherEndTheLoopNorPileUpMemory) {
    auto child = start_ready();
    // 64 MiB, twice the memory limit checked at the end, so a bridge that stored the whole line
    // would exceed it.
    constexpr std::size_t kHuge = 64u << 20;
    ASSERT_TRUE(child->write("\xFF\xFE\x80\n"));
    ASSERT_TRUE(child->write("foo" + std::string(kHuge, 'x') + "\n"));
    // 8 MiB of leading blanks must not use up the part of the line that is kept, or STATUS would
    // be lost.
    ASSERT_TRUE(child->write(std::string(kHuge / 8, ' ') + "STATUS\nQUIT\n"));
    // Each of the three invalid bytes gives one replacement character.
    EXPECT_EQ(child->read_line(10s), R"({"type": "error", "unknown": "\ufffd\ufffd\ufffd"})");
    const auto long_word = child->read_line(10s);
    ASSERT_TRUE(long_word.has_value());
    EXPECT_EQ(long_word->rfind(R"({"type": "error", "unknown": "FOOXXX)", 0), 0u);
    EXPECT_LT(long_word->size(), 8192u) << "only the start of a huge line is kept";
    EXPECT_EQ(child->read_line(10s), kStatus);
    const auto end = expect_clean_exit(*child);
#ifdef ORVANE_SANITIZED
    constexpr long kBaseKb = 48 * 1024;  // the sanitizers' own shadow memory and quarantine
#else
    constexpr long kBaseKb = 0;
#endif
    EXPECT_LT(end.max_rss_kb, kBaseKb + 32 * 1024) << "a 64 MB line was held in memory";
}

TEST_F(BridgeProcess, OutputClosedBeforeTheStatusLine) {
    // With the input open and no QUIT sent, only the unusable output can make the child end.
    auto child = start(/*stdout_unread=*/true);  // stdin stays open
    expect_clean_exit(*child);
}

// Started without a standard output (`orvane bridge 1>&-`): nobody to answer,
// so it ends at once, writing its lines into no file it opened meanwhile.
TEST_F(BridgeProcess, StartedWithoutAStandardOutputEndsAtOnce) {
    ChildOptions options;
    options.env = orvane::test::no_reader_env(dir_.path());
    options.stdout_closed = true;
    ChildProcess child({ORVANE_EXE, "bridge"}, options);
    expect_clean_exit(child);  // its input stays open and unwritten: it did not wait for a command
}

// Without a standard error the protocol runs as ever: descriptor 2 is not
// handed to anything the bridge opens.
TEST_F(BridgeProcess, StartedWithoutAStandardErrorTalksAsEver) {
    ChildOptions options;
    options.env = orvane::test::no_reader_env(dir_.path());
    options.stderr_closed = true;
    ChildProcess child({ORVANE_EXE, "bridge"}, options);
    EXPECT_EQ(child.read_line(10s), kStatus);
    child.write("STATUS\nQUIT\n");
    EXPECT_EQ(child.read_line(5s), kStatus);
    // Nothing may follow the answer, as QUIT was the next command.
    EXPECT_EQ(child.read_line(5s), std::nullopt);
    const auto end = child.wait(5s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 0);
}

TEST_F(BridgeProcess, OutputClosedBetweenCommands) {
    auto child = start_ready();
    child->close_stdout();
    // Input stays open here too, so the exit has to come from the closed output.
    child->write("STATUS\n");
    expect_clean_exit(*child);
}

TEST_F(BridgeProcess, OutputClosedDuringAWaitingScan) {
    auto child = start_ready();
    child->write("SCAN 1e9\n");  // some thirty years
    // Gives the scan time to begin, so that the output closes in the middle of its wait.
    std::this_thread::sleep_for(200ms);
    child->close_stdout();
    // The default limit of 5 s applies, so the bridge must break the scan off instead of noticing
    // the closed output after it.
    expect_clean_exit(*child);
}

TEST_F(BridgeProcess, OtherStartsAreNotBridgeMode) {
    // The mode's name must match in case, unlike the commands sent to it. The empty string stands
    // for a start without an argument.
    for (const char* arg : {"", "Bridge", "BRIDGE"}) {
        std::vector<std::string> argv = {ORVANE_EXE};
        if (*arg) argv.emplace_back(arg);
        ChildOptions options;
        options.env = orvane::test::no_reader_env(dir_.path());
        options.env["QT_QPA_PLATFORM"] = "offscreen";  // a desktop without a tray
        ChildProcess child(argv, options);
        // Tray mode there writes no protocol line and waits on its "no tray" box.
        EXPECT_FALSE(child.read_line(2s).has_value()) << "'" << arg << "' wrote protocol lines";
        EXPECT_FALSE(child.wait(0s).has_value()) << "'" << arg << "' ended instead of showing the box";
        // The box would wait for a user, so the child has to be ended from here.
        child.kill();
    }
}

} // namespace

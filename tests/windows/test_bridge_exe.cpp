// orvane.exe bridge under wine, started as a host program on a till starts it:
// with pipes, no console (the program is a GUI-subsystem one) and no reader.
// What is checked here is what Windows makes different: CR LF line ends to the
// byte, binary standard input, the C runtime's number parsing, exit statuses.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

using orvane::test::ChildOptions;
using orvane::test::ChildProcess;
using orvane::test::PrivateDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kStatus =
    R"({"type": "status", "reader": "Simulirani \u010dita\u010d", "readerType": "mock"})"
    "\r\n";
const std::string kNull = "{\"type\": \"scan\", \"uid\": null}\r\n";

class BridgeExe : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> start() {
        ChildOptions options;
        options.env = orvane::test::no_reader_env(dir_.path());
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{ORVANE_WINE_RUN, ORVANE_EXE_WINDOWS, "bridge"}, options);
    }

    // Waits for the end: status 0, nothing on stderr (wine's own messages included).
    static void expect_clean_exit(ChildProcess& child) {
        const auto end = child.wait(10s);
        ASSERT_TRUE(end.has_value()) << "still running";
        EXPECT_TRUE(end->exited);
        EXPECT_EQ(end->code, 0);
        EXPECT_EQ(child.stderr_text(), "");
    }

    PrivateDir dir_;
};

TEST_F(BridgeExe, ConversationEndsEveryLineInCrLf) {
    auto child = start();
    child->write(
        "STATUS\r\n"
        "scan 0.5\n"
        "SCAN 0\r\nSCAN -1\n"
        "foo bar\r\n"
        "\r\n \t \r\n\n"
        "\xC4\x8Ditaj\r\n"
        "\x1A\r\n"  // Ctrl-Z is no end of input in binary mode
        "QUIT\r\nSTATUS\r\n");
    const auto started = Clock::now();
    const auto output = child->read_to_end(20s);
    EXPECT_GE(Clock::now() - started, 450ms) << "scan 0.5 waited its time-out";
    EXPECT_EQ(output, kStatus + kStatus + kNull + kNull + kNull +
                          "{\"type\": \"error\", \"unknown\": \"FOO\"}\r\n"
                          "{\"type\": \"error\", \"unknown\": \"\\u010cITAJ\"}\r\n"
                          "{\"type\": \"error\", \"unknown\": \"\\u001a\"}\r\n");
    expect_clean_exit(*child);
}

TEST_F(BridgeExe, EndOfInputDuringAScanStillAnswersThenExits) {
    auto child = start();
    child->write("SCAN 1\n");
    child->close_stdin();
    EXPECT_EQ(child->read_to_end(20s), kStatus + kNull);
    expect_clean_exit(*child);
}

// The C runtime reads the time-out: what counts and what falls back to 15 s.
TEST_F(BridgeExe, TimeOutArguments) {
    struct Case {
        const char* command;
        bool answers_within_a_second;
    };
    const Case cases[] = {
        {"SCAN 0.2", true},  {"SCAN 2e-1", true},   {"SCAN -5", true},    {"SCAN abc", false},
        {"SCAN nan", false}, {"SCAN inf", false},   {"SCAN 0x1", false},  {"SCAN 1,5", false},
    };
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const auto& c : cases) {
        children.push_back(start());
        ASSERT_EQ(children.back()->read_line(20s), kStatus.substr(0, kStatus.size() - 1));
        children.back()->write(std::string(c.command) + "\n");
    }
    std::this_thread::sleep_for(1s);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto line = children[i]->read_line(0ms);
        if (cases[i].answers_within_a_second)
            EXPECT_EQ(line, kNull.substr(0, kNull.size() - 1)) << cases[i].command;
        else
            EXPECT_EQ(line, std::nullopt) << cases[i].command << " answered within a second";
    }
}

TEST_F(BridgeExe, OutputClosedBetweenCommandsEndsTheMode) {
    auto child = start();
    ASSERT_TRUE(child->read_line(20s).has_value());
    child->close_stdout();
    child->write("STATUS\n");
    expect_clean_exit(*child);
}

} // namespace

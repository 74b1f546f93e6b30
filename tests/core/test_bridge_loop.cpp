/*
 * Feeds scripted command text to run_bridge and compares the exact JSON lines handed to the write
 * callback. Bridge builds a manager around one ScriptedBackend, runs the loop to its end and
 * returns the collected output; a test fills in its fields first and then calls run() once. The
 * backend reports its events to a shared log, which is still there to be counted after the manager
 * is gone. Two tests build the manager by hand, because they need no backend or one that fails in
 * detection.
 */
#include "nfc_reader/bridge/bridge.h"
#include "tests/core/scripted_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

namespace {

using orvane::test::answer;
using orvane::test::BackendLog;
using orvane::test::ScriptedBackend;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr const char* kPcscStatus = R"({"type": "status", "reader": "Scripted reader", "readerType": "pcsc"})";
constexpr const char* kMockStatus =
    R"({"type": "status", "reader": "Simulirani \u010dita\u010d", "readerType": "mock"})";
constexpr const char* kNull = R"({"type": "scan", "uid": null})";

// Bridge mode over a script of input with one scripted PC/SC backend.
struct Bridge {
    // Shared with the backend, so opens, reads and closes can still be counted once run() has
    // destroyed its manager.
    std::shared_ptr<BackendLog> log = std::make_shared<BackendLog>();
    std::deque<ScriptedBackend::Read> reads;
    std::function<void(ScriptedBackend&)> setup;
    Lines output;
    // The largest size_t, so by default no line is refused.
    std::size_t accepted_writes = static_cast<std::size_t>(-1);
    orvane::BridgeOptions options;

    // The backend factory moves the reads out of this object, and output is not cleared, so a
    // Bridge is good for one run: a second one would start with an empty script and append to the
    // old lines.
    Lines run(const std::string& input) {
        orvane::NFCReaderManager manager({{orvane::ReaderKind::pcsc, [this] {
                                               auto b = std::make_unique<ScriptedBackend>(log);
                                               b->reads = std::move(reads);
                                               if (setup) setup(*b);
                                               return b;
                                           }}});
        std::istringstream in(input);
        const auto write = [this](const std::string& line) {
            // Refuses before storing, so output holds just the accepted lines: with
            // accepted_writes = 2, the third call returns false and the size stays 2.
            if (output.size() >= accepted_writes) return false;
            output.push_back(line);
            return true;
        };
        // The result is 0 however the loop ends: QUIT, end of input, a failed write or a host that
        // is gone.
        EXPECT_EQ(orvane::run_bridge(manager, in, write, options), 0);
        return output;
    }
};

TEST(BridgeLoop, AnswersCommandsOneLineEach) {
    Bridge b;
    b.reads = {answer("04:A1:B2:C3")};
    // The first status line comes unasked, before any command is read. After it, blank lines get
    // no answer, only the first word picks the command ("status now" is STATUS), and the STATUS
    // after QUIT is not handled. That makes eight lines: the opening one and seven answers.
    EXPECT_EQ(b.run("STATUS\n"
                    "scan 5\n"
                    "\n"
                    " \t \r\n"
                    "foo bar\n"
                    "status now\r\n"
                    "SCAN 0 and more words\n"
                    "čitaj\n"
                    "\xFF\xFE\n"
                    "QUIT\n"
                    "STATUS\n"),
              (Lines{kPcscStatus, kPcscStatus, R"({"type": "scan", "uid": "04:A1:B2:C3"})",
                     R"({"type": "error", "unknown": "FOO"})", kPcscStatus, kNull,
                     R"({"type": "error", "unknown": "\u010cITAJ"})", R"({"type": "error", "unknown": "\ufffd\ufffd"})"}));
    EXPECT_EQ(b.log->count("open Scripted reader"), 1) << "STATUS never detects again";
    EXPECT_EQ(b.log->count("close"), 1);
}

TEST(BridgeLoop, EndOfInputClosesTheReader) {
    Bridge b;
    // The command has no line break after it and no QUIT follows, yet it is answered before the
    // reader is closed.
    EXPECT_EQ(b.run("STATUS"), (Lines{kPcscStatus, kPcscStatus}));
    EXPECT_EQ(b.log->count("close"), 1);
}

TEST(BridgeLoop, NoReaderGivesTheSimulatedStatus) {
    orvane::NFCReaderManager manager(std::vector<orvane::BackendEntry>{});
    std::istringstream in("SCAN 0.1\n");
    Lines out;
    // The comma operator stores the line and then answers true, which tells the loop that the
    // write succeeded.
    orvane::run_bridge(manager, in, [&](const std::string& l) { return out.push_back(l), true; });
    EXPECT_EQ(out, (Lines{kMockStatus, kNull}));
}

TEST(BridgeLoop, ScanWaitsForACardUntilItsTimeOut) {
    Bridge b;
    b.reads = {answer(std::nullopt), answer(""), answer("04:11:22:33:44:55:66")};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(b.run("SCAN 10\n"), (Lines{kPcscStatus, R"({"type": "scan", "uid": "04:11:22:33:44:55:66"})"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a card ends the wait";
    EXPECT_EQ(b.log->count("read"), 3) << "empty text counts as no card";
}

TEST(BridgeLoop, EmptyReadsArePacedNotSpun) {
    Bridge b;  // every read answers nothing at once
    EXPECT_EQ(b.run("SCAN 0.5\n"), (Lines{kPcscStatus, kNull}));
    // About ten reads at the 50 ms pace; an unpaced loop makes hundreds of thousands.
    EXPECT_GE(b.log->count("read"), 2);
    EXPECT_LE(b.log->count("read"), 100);
}

TEST(BridgeLoop, ZeroOrNegativeTimeOutAnswersWithoutReading) {
    Bridge b;
    b.reads = {answer("04:A1:B2:C3")};
    // The last word is the valid number -500, so it counts as a negative time-out and does not
    // fall back to the default wait. The scripted card stays unread in all three scans.
    EXPECT_EQ(b.run("SCAN 0\nSCAN -1\nscan -0.5e3\n"), (Lines{kPcscStatus, kNull, kNull, kNull}));
    EXPECT_EQ(b.log->count("read"), 0);
}

// Each of these falls back to 15 s: the card on the third read is still answered.
class UnparsableTimeOut : public ::testing::TestWithParam<const char*> {};
TEST_P(UnparsableTimeOut, FallsBackToTheDefaultWait) {
    Bridge b;
    b.reads = {answer(std::nullopt), answer(std::nullopt), answer("0A")};
    // The empty parameter gives "SCAN " with no second word. If "-inf" were taken as a number, the
    // scan would answer null without reading.
    EXPECT_EQ(b.run(std::string("SCAN ") + GetParam() + "\n"), (Lines{kPcscStatus, R"({"type": "scan", "uid": "0A"})"}));
}
INSTANTIATE_TEST_SUITE_P(Words, UnparsableTimeOut,
                         ::testing::Values("", "abc", "inf", "-inf", "nan", "1_0", "0x10", "1e400", "\u0663"));

TEST(BridgeLoop, ErrorEscapingAReadIsReportedAndTheLoopGoesOn) {
    Bridge b;
    b.reads = {[]() -> std::optional<std::string> { throw std::runtime_error("Čitač je odspojen"); },
               []() -> std::optional<std::string> { throw 7; }, answer("0A")};
    // A throw ends its own scan at once, so three scans use up the three scripted reads. An
    // exception without a message, here an int, is reported as "unknown error".
    EXPECT_EQ(b.run("SCAN 3\nSCAN 3\nSCAN 3\nSTATUS\n"),
              (Lines{kPcscStatus, R"({"type": "scan", "uid": null, "error": "\u010cita\u010d je odspojen"})",
                     R"({"type": "scan", "uid": null, "error": "unknown error"})", R"({"type": "scan", "uid": "0A"})",
                     kPcscStatus}));
}

// A backend whose name cannot be read makes detection itself fail.
struct NamelessBackend : ScriptedBackend {
    using ScriptedBackend::ScriptedBackend;
    std::string display_name() const override { throw std::runtime_error("no name"); }
};

TEST(BridgeLoop, DetectionErrorIsReportedThenTheUndetectedStatus) {
    auto log = std::make_shared<BackendLog>();
    orvane::NFCReaderManager manager(
        {{orvane::ReaderKind::pcsc, [log] { return std::make_unique<NamelessBackend>(log); }}});
    std::istringstream in("STATUS\nSCAN 0.2\n");
    Lines out;
    orvane::run_bridge(manager, in, [&](const std::string& l) { return out.push_back(l), true; });
    const std::string undetected = R"({"type": "status", "reader": "Nije detektiran", "readerType": "none"})";
    // The error line comes on top of the opening status and does not replace it: error, opening
    // status, answer to STATUS, then null for the scan.
    EXPECT_EQ(out, (Lines{R"({"type": "status", "reader": "Gre\u0161ka", "readerType": "error", "error": "no name"})",
                          undetected, undetected, kNull}));
}

TEST(BridgeLoop, FailedWriteEndsTheModeAndClosesTheReader) {
    Bridge b;
    // The opening status and the first answer are accepted; the answer to the second STATUS is
    // refused, so SCAN 100 is not started.
    b.accepted_writes = 2;
    EXPECT_EQ(b.run("STATUS\nSTATUS\nSCAN 100\n"), (Lines{kPcscStatus, kPcscStatus}));
    EXPECT_EQ(b.log->count("read"), 0) << "nothing after the failed write is handled";
    EXPECT_EQ(b.log->count("close"), 1);
}

TEST(BridgeLoop, HostGoneEndsAWaitingScan) {
    Bridge b;
    int asked = 0;
    // Answers false twice and true on the third call, so the test passes only if the loop keeps
    // asking while the scan waits. The abandoned scan writes no null line, and the STATUS behind
    // it gets no answer.
    b.options.host_gone = [&asked] { return ++asked >= 3; };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(b.run("SCAN 1e6\nSTATUS\n"), (Lines{kPcscStatus}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(b.log->count("close"), 1);
}

} // namespace

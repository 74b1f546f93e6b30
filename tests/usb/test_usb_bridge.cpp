// `orvane bridge` end to end with libnfc's pn532_uart driver on the emulated
// chip, and no PC/SC service to be found.
#include "tests/support/child_process.h"
#include "tests/usb/pn532_emulator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvane::test::ChildOptions;
using orvane::test::ChildProcess;
using orvane::test::Pn532Emulator;
using Clock = std::chrono::steady_clock;

// Each test gets a bridge process and an emulated chip of its own. SetUp already takes the opening
// status line, so the first next() in a test gives the answer to that test's first command.
class UsbBridge : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvane-usb-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
        ChildOptions options;
        options.env = {
            {"LIBNFC_DEVICE", chip.connstring()},
            // libnfc at its loudest: the bridge must keep it off stderr all the same.
            {"LIBNFC_LOG_LEVEL", "3"},
            {"PCSCLITE_CSOCK_NAME", (home / "no-pcscd.comm").string()},
            {"APPDATA", home.string()}};
        options.env.insert(extra_env.begin(), extra_env.end());
        bridge.emplace(std::vector<std::string>{ORVANE_EXE, "bridge"}, options);
        const auto status = next(5s);
        ASSERT_EQ(status["type"], "status");
        ASSERT_EQ(status["readerType"], "usb") << status;
        EXPECT_EQ(status["reader"], "user defined device");
    }

    void TearDown() override {
        // Empty when the test has called quit() itself, or when SetUp failed before the launch.
        // Otherwise the run must have left stderr empty, even with libnfc's logging turned up.
        if (bridge) {
            EXPECT_EQ(quit(), "");
        }
        bridge.reset();
        std::filesystem::remove_all(home);
    }

    // QUIT, the end awaited: exit status 0 expected; gives what stderr got.
    std::string quit() {
        EXPECT_TRUE(bridge->write("QUIT\n"));
        bridge->close_stdin();
        const auto end = bridge->wait(5s);
        EXPECT_TRUE(end && end->exited && end->code == 0) << "still running, killed or a non-zero status";
        // Read after the wait, when the child has had its time to finish writing, and before
        // reset() destroys the object that gives the text. With bridge emptied, TearDown does not
        // quit a second time.
        std::string text = bridge->stderr_text();
        bridge.reset();
        return text;
    }

    json next(std::chrono::milliseconds limit) {
        const auto line = bridge->read_line(limit);
        if (!line) {
            // ASSERT_ macros need a function returning void, so a time-out is recorded here and
            // the caller gets a null value.
            ADD_FAILURE() << "no line from the bridge";
            return json();
        }
        return json::parse(*line);
    }

    // Sends SCAN and gives the answered UID (null when none) and the seconds it took.
    std::pair<json, double> scan(const std::string& seconds) {
        const auto start = Clock::now();
        EXPECT_TRUE(bridge->write("SCAN " + seconds + "\n"));
        // Longer than the longest SCAN asked for here, 10 s, so the bridge's own time-out runs out
        // first.
        const auto reply = next(20s);
        EXPECT_EQ(reply["type"], "scan") << reply;
        return {reply["uid"], std::chrono::duration<double>(Clock::now() - start).count()};
    }

    Pn532Emulator chip;
    std::filesystem::path home;
    std::map<std::string, std::string> extra_env;  // set before SetUp
    std::optional<ChildProcess> bridge;
};

TEST_F(UsbBridge, ReadsFourAndSevenByteTagsAtOnceAndAgainWhileLeftOn) {
    const std::vector<std::pair<Pn532Emulator::Uid, std::string>> tags{
        {{0x04, 0xA1, 0xB2, 0xC3}, "04:A1:B2:C3"},
        {{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, "04:11:22:33:44:55:66"}};
    for (const auto& [uid, text] : tags) {
        chip.lay_on(uid);
        // The second pass does not lift the tag: one that stays on must be read again.
        for (int again = 0; again < 2; ++again) {
            const auto [read, took] = scan("10");
            EXPECT_EQ(read, text);
            EXPECT_LT(took, 1.0);
        }
    }
}

struct TagCase {
    Pn532Emulator::Tag type;
    Pn532Emulator::Uid id;
    const char* uid;
    // gtest finds this by argument-dependent lookup and names a failing case by its UID instead of
    // dumping bytes.
    friend void PrintTo(const TagCase& c, std::ostream* os) { *os << c.uid; }
};

class UsbBridgeTags : public UsbBridge, public ::testing::WithParamInterface<TagCase> {};

// Laid on at once and while a SCAN waits: the identifier its type reports.
TEST_P(UsbBridgeTags, EveryTagTypeIsReadByItsIdentifier) {
    chip.lay_on(GetParam().id, GetParam().type);
    const auto [read, took] = scan("10");
    EXPECT_EQ(read, GetParam().uid);
    EXPECT_LT(took, 1.0);
    chip.take_off();
    // Later than one round over the five polled types, 5 x 150 ms = 750 ms, so the tag comes while
    // the scan is already waiting.
    chip.lay_on_after(900ms, GetParam().id, GetParam().type);
    const auto [later, waited] = scan("10");
    EXPECT_EQ(later, GetParam().uid);
    EXPECT_LT(waited, 3.0);
}

INSTANTIATE_TEST_SUITE_P(
    Types, UsbBridgeTags,
    ::testing::Values(
        TagCase{Pn532Emulator::Tag::iso14443a, {0x04, 0xA1, 0xB2, 0xC3}, "04:A1:B2:C3"},
        TagCase{Pn532Emulator::Tag::felica, {0x01, 0x2E, 0x4C, 0xD9, 0x8A, 0x13, 0x57, 0x9B},
                "01:2E:4C:D9:8A:13:57:9B"},
        TagCase{Pn532Emulator::Tag::iso14443b, {0x8E, 0x52, 0x71, 0x0A}, "8E:52:71:0A"},
        TagCase{Pn532Emulator::Tag::jewel, {0x5A, 0x3C, 0x00, 0x11}, "5A:3C:00:11"}));

TEST_F(UsbBridge, NoTagAnswersNullAfterAboutTheTimeout) {
    const auto [read, took] = scan("1");
    EXPECT_TRUE(read.is_null()) << read;
    // 1 s is rounded up to 7 chip periods of 150 ms, 1.05 s, so an answer before 0.95 s would mean
    // the wait was cut short.
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 3.0);
}

TEST_F(UsbBridge, TagLaidOnDuringAWaitingScanIsAnswered) {
    chip.lay_on_after(600ms, {0x04, 0xA1, 0xB2, 0xC3});
    const auto [read, took] = scan("5");
    EXPECT_EQ(read, "04:A1:B2:C3");
    // The 600 ms start running before scan() takes its start time, hence the small allowance below
    // 0.6 s.
    EXPECT_GE(took, 0.55);
    EXPECT_LT(took, 3.0);
}

TEST_F(UsbBridge, DeviceGoneMidScanAnswersNullAndTheBridgeGoesOn) {
    // Written directly because scan() would block until the reply, and the chip has to die in
    // between.
    ASSERT_TRUE(bridge->write("SCAN 2\n"));
    // Without this wait the chip could be gone before the scan reached it, and no poll would be
    // interrupted.
    ASSERT_TRUE(chip.wait_for_poll(1, 5s));
    chip.die();
    const auto reply = next(10s);
    EXPECT_EQ(reply["type"], "scan");
    EXPECT_TRUE(reply["uid"].is_null()) << reply;
    ASSERT_TRUE(bridge->write("STATUS\n"));
    EXPECT_EQ(next(5s)["readerType"], "usb");
    const auto [read, took] = scan("0.5");
    EXPECT_TRUE(read.is_null());
}

// A poll thread left inside libnfc must not meet static destruction: once
// one is given up, the bridge ends without running destructors.
struct EndCase {
    bool hung;
    bool destructors_run;
    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << (c.hung ? "hung" : "answering"); }
};

class UsbBridgeEnd : public UsbBridge, public ::testing::WithParamInterface<EndCase> {
protected:
    void SetUp() override {
        // The child gets its environment at launch, so the preload must be in the map before the
        // base SetUp runs.
        extra_env["LD_PRELOAD"] = EXIT_PROBE;
        UsbBridge::SetUp();
    }
};

TEST_P(UsbBridgeEnd, AGivenUpPollThreadEndsTheProcessWithoutDestructors) {
    if (GetParam().hung) chip.hang(Pn532Emulator::Hang::unacknowledged);
    const auto [read, took] = scan("0.2");
    EXPECT_TRUE(read.is_null()) << read;
    // quit() also checks for exit status 0 in both cases. It keeps TearDown from demanding an
    // empty stderr, which the probe's text would break when destructors do run.
    const std::string errors = quit();
    EXPECT_EQ(errors.find("static destruction ran") != std::string::npos, GetParam().destructors_run)
        << errors;
    // The C++ runtime prints this word when std::terminate runs, as it does when a std::thread is
    // destroyed while still joinable.
    EXPECT_EQ(errors.find("terminate"), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(Ends, UsbBridgeEnd,
                         ::testing::Values(EndCase{false, true}, EndCase{true, false}));

} // namespace

// `orvane bridge` end to end with libnfc's pn532_uart driver on the emulated
// chip, and no PC/SC service to be found.
#include "tests/usb/bridge_process.h"
#include "tests/usb/pn532_emulator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvane::test::BridgeProcess;
using orvane::test::Pn532Emulator;
using Clock = std::chrono::steady_clock;

class UsbBridge : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvane-usb-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
        bridge.emplace(BridgeProcess::Environment{
            {"LIBNFC_DEVICE", chip.connstring()},
            // libnfc at its loudest: the bridge must keep it off stderr all the same.
            {"LIBNFC_LOG_LEVEL", "3"},
            {"PCSCLITE_CSOCK_NAME", (home / "no-pcscd.comm").string()},
            {"APPDATA", home.string()}});
        const auto status = next(5s);
        ASSERT_EQ(status["type"], "status");
        ASSERT_EQ(status["readerType"], "usb") << status;
        EXPECT_EQ(status["reader"], "user defined device");
    }

    void TearDown() override {
        if (!bridge) return;
        bridge->send("QUIT");
        EXPECT_EQ(bridge->finish(5s), 0);
        EXPECT_EQ(bridge->error_output(), "");
        bridge.reset();
        std::filesystem::remove_all(home);
    }

    json next(std::chrono::milliseconds limit) {
        const auto line = bridge->read_line(limit);
        if (!line) {
            ADD_FAILURE() << "no line from the bridge";
            return json();
        }
        return json::parse(*line);
    }

    // Sends SCAN and gives the answered UID (null when none) and the seconds it took.
    std::pair<json, double> scan(const std::string& seconds) {
        const auto start = Clock::now();
        bridge->send("SCAN " + seconds);
        const auto reply = next(20s);
        EXPECT_EQ(reply["type"], "scan") << reply;
        return {reply["uid"], std::chrono::duration<double>(Clock::now() - start).count()};
    }

    Pn532Emulator chip;
    std::filesystem::path home;
    std::optional<BridgeProcess> bridge;
};

TEST_F(UsbBridge, ReadsFourAndSevenByteTagsAtOnceAndAgainWhileLeftOn) {
    const std::vector<std::pair<Pn532Emulator::Uid, std::string>> tags{
        {{0x04, 0xA1, 0xB2, 0xC3}, "04:A1:B2:C3"},
        {{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, "04:11:22:33:44:55:66"}};
    for (const auto& [uid, text] : tags) {
        chip.lay_on(uid);
        for (int again = 0; again < 2; ++again) {
            const auto [read, took] = scan("10");
            EXPECT_EQ(read, text);
            EXPECT_LT(took, 1.0);
        }
    }
}

TEST_F(UsbBridge, NoTagAnswersNullAfterAboutTheTimeout) {
    const auto [read, took] = scan("1");
    EXPECT_TRUE(read.is_null()) << read;
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 3.0);
}

TEST_F(UsbBridge, TagLaidOnDuringAWaitingScanIsAnswered) {
    chip.lay_on_after(600ms, {0x04, 0xA1, 0xB2, 0xC3});
    const auto [read, took] = scan("5");
    EXPECT_EQ(read, "04:A1:B2:C3");
    EXPECT_GE(took, 0.55);
    EXPECT_LT(took, 3.0);
}

TEST_F(UsbBridge, DeviceGoneMidScanAnswersNullAndTheBridgeGoesOn) {
    bridge->send("SCAN 2");
    ASSERT_TRUE(chip.wait_for_poll(1, 5s));
    chip.die();
    const auto reply = next(10s);
    EXPECT_EQ(reply["type"], "scan");
    EXPECT_TRUE(reply["uid"].is_null()) << reply;
    bridge->send("STATUS");
    EXPECT_EQ(next(5s)["readerType"], "usb");
    const auto [read, took] = scan("0.5");
    EXPECT_TRUE(read.is_null());
}

} // namespace

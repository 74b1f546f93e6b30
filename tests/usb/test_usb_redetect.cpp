// Later looks for a USB front-end (tray mode's re-detection) with the real
// libnfc on an emulated PN532: one that appears on the configured device is
// found, and one that stops answering is given up, told as lost, and used
// again once it answers.
#include "nfc_reader/backends/usb/usb_reader.h"
#include "nfc_reader/reader_manager.h"
#include "tests/usb/pn532_emulator.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
using orvane::NFCReaderManager;
using orvane::ReaderKind;
using orvane::test::Pn532Emulator;
using Clock = std::chrono::steady_clock;

std::vector<orvane::BackendEntry> usb_only() {
    return {{ReaderKind::usb, [] { return std::make_unique<orvane::UsbNfcReader>(); }}};
}

// The configured device: a fixed name that the emulator's pty is linked to.
class UsbRedetect : public ::testing::Test {
protected:
    void SetUp() override {
        orvane::prepare_reader_environment();
        char pattern[] = "/tmp/orvane-usb-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir = pattern;
        link = dir / "ttyNFC0";
        setenv("LIBNFC_DEVICE", ("pn532_uart:" + link.string()).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("LIBNFC_DEVICE");
        std::filesystem::remove_all(dir);
    }
    void plug_in(const Pn532Emulator& chip) {
        std::filesystem::create_symlink(chip.connstring().substr(std::string("pn532_uart:").size()), link);
    }
    // Looks as the tray does until one installs a reader.
    bool redetect_within(NFCReaderManager& manager, std::chrono::seconds limit) {
        for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(200ms))
            if (manager.redetect()) return true;
        return false;
    }

    std::filesystem::path dir;
    std::filesystem::path link;
};

TEST_F(UsbRedetect, FrontEndThatAppearsLaterIsFoundAndRead) {
    NFCReaderManager manager(usb_only());
    manager.detect();
    ASSERT_EQ(manager.reader_type(), "mock");
    EXPECT_FALSE(manager.redetect());
    Pn532Emulator chip;
    plug_in(chip);
    chip.lay_on({0x04, 0x55, 0x66, 0x77});
    ASSERT_TRUE(manager.redetect());
    EXPECT_EQ(manager.reader_type(), "usb");
    EXPECT_EQ(manager.read_card(1.0), "04:55:66:77");
    manager.close();
}

TEST_F(UsbRedetect, FrontEndThatStopsAcknowledgingIsLostThenUsedAgain) {
    Pn532Emulator chip;
    plug_in(chip);
    NFCReaderManager manager(usb_only());
    manager.detect();
    ASSERT_EQ(manager.reader_type(), "usb");
    EXPECT_FALSE(manager.reader_lost());
    chip.hang(Pn532Emulator::Hang::unacknowledged);
    EXPECT_EQ(manager.read_card(0.3), std::nullopt);
    ASSERT_TRUE(manager.reader_lost()) << "a poll that hung did not give the device up";
    EXPECT_EQ(manager.read_card(0.3), std::nullopt);
    EXPECT_FALSE(manager.redetect()) << "opened again while it still does not answer";
    EXPECT_TRUE(manager.reader_lost());

    chip.resume();
    chip.lay_on({0x04, 0x12, 0x34, 0x56});
    ASSERT_TRUE(redetect_within(manager, 15s)) << "the front-end answering again was not used again";
    EXPECT_FALSE(manager.reader_lost());
    EXPECT_EQ(manager.reader_type(), "usb");
    std::optional<std::string> uid;
    for (int i = 0; i < 5 && !uid; ++i) uid = manager.read_card(1.0);
    EXPECT_EQ(uid, "04:12:34:56");
    manager.close();
}

} // namespace

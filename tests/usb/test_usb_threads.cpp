// Reads that meet other threads: a device gone mid-poll, an interrupt, and a
// hung chip while the manager is closed from another thread.
#include "nfc_reader/reader_manager.h"
#include "tests/usb/usb_test_support.h"

#include <future>

namespace {

using namespace std::chrono_literals;
using orvane::UsbNfcReader;
using namespace orvane::test;

TEST_F(UsbNfcReaderEmulated, DeviceGoneMidPollIsNothingAndLaterReadsEndQuickly) {
    auto read = std::async(std::launch::async, [&] { return reader.read_card(5); });
    ASSERT_TRUE(chip.wait_for_poll(1, 2s));
    chip.die();
    ASSERT_EQ(read.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(read.get(), std::nullopt);
    const auto start = Clock::now();
    EXPECT_EQ(reader.read_card(5), std::nullopt);
    EXPECT_LT(seconds_since(start), 2.0);
    reader.close();
}

TEST_F(UsbNfcReaderEmulated, AfterAnInterruptAReadSendsNoPollAtAll) {
    reader.interrupt();
    const auto start = Clock::now();
    EXPECT_EQ(reader.read_card(30), std::nullopt);
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_EQ(chip.polls(), 0);
}

TEST_F(UsbNfcReaderEmulated, ChipThatStopsAnsweringIsGivenUpAfterItsCount) {
    FakeLog log;
    chip.hang(Pn532Emulator::Hang::unacknowledged);
    const auto start = Clock::now();
    EXPECT_EQ(reader.read_card(0.15), std::nullopt);
    EXPECT_LT(seconds_since(start), 4.0);
    EXPECT_NE(log.text.str().find("usb: the device stopped answering"), std::string::npos);
    const auto again = Clock::now();
    EXPECT_EQ(reader.read_card(5), std::nullopt);
    EXPECT_LT(seconds_since(again), 0.5);
    EXPECT_EQ(chip.polls(), 1);
}

// Closing from another thread while the worker's read waits on a hung chip,
// whether libnfc can abort that wait or not.
struct HangCase {
    Pn532Emulator::Hang hang;
    bool given_up;  // the device is left to its stuck poll instead of being aborted
};

class UsbNfcReaderHungChip : public ::testing::TestWithParam<HangCase> {};

TEST_P(UsbNfcReaderHungChip, ClosingIsNotHeldUp) {
    FakeLog log;
    Pn532Emulator chip;
    setenv("LIBNFC_DEVICE", chip.connstring().c_str(), 1);
    orvane::NFCReaderManager manager(
        {{orvane::ReaderKind::usb, [] { return std::make_unique<UsbNfcReader>(); }}});
    manager.detect();
    unsetenv("LIBNFC_DEVICE");
    ASSERT_EQ(manager.reader_type(), "usb");
    chip.hang(GetParam().hang);
    auto worker = std::async(std::launch::async, [&] { return manager.read_card(30); });
    ASSERT_TRUE(chip.wait_for_poll(1, 2s));
    const auto start = Clock::now();
    manager.close();
    EXPECT_LT(seconds_since(start), 1.0);
    ASSERT_EQ(worker.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(worker.get(), std::nullopt);
    EXPECT_EQ(log.text.str().find("stopped answering") != std::string::npos, GetParam().given_up)
        << log.text.str();
}

INSTANTIATE_TEST_SUITE_P(Hangs, UsbNfcReaderHungChip,
                         ::testing::Values(HangCase{Pn532Emulator::Hang::unanswered, false},
                                           HangCase{Pn532Emulator::Hang::unacknowledged, true}));

} // namespace

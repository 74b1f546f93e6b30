#include "nfc_reader/log.h"
#include "nfc_reader/reader_manager.h"
#include "nfc_reader/usb_reader.h"
#include "tests/usb/pn532_emulator.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;
using orvane::UsbNfcReader;
using orvane::test::Pn532Emulator;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- time-out → chip poll periods ------------------------------------------

struct PeriodCase {
    double timeout;
    std::uint64_t periods;
};

class PollPeriods : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(PollPeriods, RoundsUpToWholePeriods) {
    EXPECT_EQ(orvane::usb_poll_periods(GetParam().timeout), GetParam().periods);
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, PollPeriods,
    ::testing::Values(PeriodCase{1.0, 7}, PeriodCase{0.15, 1}, PeriodCase{0.3, 2},
                      PeriodCase{0.151, 2}, PeriodCase{0.001, 1}, PeriodCase{15.0, 100},
                      PeriodCase{38.1, 254}, PeriodCase{0.0, 0}, PeriodCase{-1.0, 0},
                      PeriodCase{std::nan(""), 0},
                      PeriodCase{std::numeric_limits<double>::infinity(), 4'000'000'000}));

TEST(PollPeriods, OnePollNeverAsksForTheEndlessCount) {
    EXPECT_EQ(orvane::usb_next_poll(7), 7);
    EXPECT_EQ(orvane::usb_next_poll(254), 254);
    EXPECT_EQ(orvane::usb_next_poll(255), 254);
    EXPECT_EQ(orvane::usb_next_poll(4'000'000'000), 254);
}

// ---- error paths no real device produces, through a fake front-end ---------

struct FakeLog {
    std::ostringstream text;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink =
        std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
    FakeLog() { orvane::reader_log()->sinks().push_back(sink); }
    ~FakeLog() { orvane::reader_log()->sinks().pop_back(); }
};

struct FakeFrontEnd : orvane::NfcFrontEnd {
    std::string name;
    std::vector<int> polls;
    std::function<std::vector<std::uint8_t>()> on_poll = [] { return std::vector<std::uint8_t>{}; };

    std::string description() override { return name; }
    std::vector<std::uint8_t> poll_iso14443a(std::uint8_t periods) override {
        polls.push_back(periods);
        return on_poll();
    }
    void abort() noexcept override {}
};

// A reader over one fake front-end that the test keeps looking at.
struct FakeReader {
    FakeFrontEnd* fake = nullptr;
    UsbNfcReader reader{[this] {
        auto made = std::make_unique<FakeFrontEnd>();
        fake = made.get();
        fake->name = name;
        return made;
    }};
    std::string name;
};

TEST(UsbNfcReaderFake, EmptyDescriptionGivesTheDefaultName) {
    FakeReader fr;
    ASSERT_TRUE(fr.reader.open());
    EXPECT_EQ(fr.reader.display_name(), "USB NFC čitač");
}

TEST(UsbNfcReaderFake, NoFrontEndIsFalseWithoutALogLine) {
    FakeLog log;
    UsbNfcReader reader([] { return std::unique_ptr<orvane::NfcFrontEnd>(); });
    EXPECT_FALSE(reader.open());
    EXPECT_EQ(reader.display_name(), "");
    EXPECT_EQ(reader.read_card(1), std::nullopt);
    EXPECT_EQ(log.text.str(), "");
}

TEST(UsbNfcReaderFake, DriverErrorOnOpenIsFalseAndLogged) {
    FakeLog log;
    UsbNfcReader reader([]() -> std::unique_ptr<orvane::NfcFrontEnd> {
        throw std::runtime_error("nfc_init failed");
    });
    EXPECT_FALSE(reader.open());
    EXPECT_NE(log.text.str().find("usb: nfc_init failed"), std::string::npos) << log.text.str();
}

TEST(UsbNfcReaderFake, DriverErrorOnReadIsNothingAndLoggedAndTheNextReadWorks) {
    FakeLog log;
    FakeReader fr;
    ASSERT_TRUE(fr.reader.open());
    fr.fake->on_poll = []() -> std::vector<std::uint8_t> {
        throw std::runtime_error("nfc_initiator_poll_target: Input / Output Error");
    };
    EXPECT_EQ(fr.reader.read_card(1), std::nullopt);
    EXPECT_NE(log.text.str().find("usb: nfc_initiator_poll_target: Input / Output Error"),
              std::string::npos);
    fr.fake->on_poll = [] { return std::vector<std::uint8_t>{0x04, 0xA1, 0xB2, 0xC3}; };
    EXPECT_EQ(fr.reader.read_card(1), "04:A1:B2:C3");
}

TEST(UsbNfcReaderFake, LongWaitIsSplitIntoPollsTheChipCanCount) {
    FakeReader fr;
    ASSERT_TRUE(fr.reader.open());
    EXPECT_EQ(fr.reader.read_card(40), std::nullopt);  // 267 periods
    EXPECT_EQ(fr.fake->polls, (std::vector<int>{254, 13}));
}

// ---- real libnfc against the emulated PN532 --------------------------------

class UsbNfcReaderEmulated : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LIBNFC_DEVICE", chip.connstring().c_str(), 1);
        ASSERT_TRUE(reader.open());
    }
    void TearDown() override { unsetenv("LIBNFC_DEVICE"); }

    Pn532Emulator chip;
    UsbNfcReader reader;
};

TEST_F(UsbNfcReaderEmulated, NamesTheDeviceAsLibnfcDescribesIt) {
    // libnfc's own name for a device given by LIBNFC_DEVICE.
    EXPECT_EQ(reader.display_name(), "user defined device");
}

TEST_F(UsbNfcReaderEmulated, ReadsFourSevenAndTenByteTagsAtOnce) {
    const std::vector<std::pair<Pn532Emulator::Uid, std::string>> tags{
        {{0x04, 0xA1, 0xB2, 0xC3}, "04:A1:B2:C3"},
        {{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, "04:11:22:33:44:55:66"},
        {{0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09},
         "08:01:02:03:04:05:06:07:08:09"}};
    for (const auto& [uid, text] : tags) {
        chip.lay_on(uid);
        const auto start = Clock::now();
        EXPECT_EQ(reader.read_card(15), text);
        EXPECT_LT(seconds_since(start), 1.0);
    }
}

TEST_F(UsbNfcReaderEmulated, TagLeftInTheFieldIsReadAgain) {
    chip.lay_on({0x04, 0xA1, 0xB2, 0xC3});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.read_card(1), "04:A1:B2:C3");
    chip.take_off();
    EXPECT_EQ(reader.read_card(0.3), std::nullopt);
}

TEST_F(UsbNfcReaderEmulated, NoTagIsNothingAfterAboutTheTimeout) {
    const auto start = Clock::now();
    EXPECT_EQ(reader.read_card(1), std::nullopt);
    const double waited = seconds_since(start);
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 2.0);
}

TEST_F(UsbNfcReaderEmulated, TagLaidOnDuringTheWaitIsReadWhenItComes) {
    chip.lay_on_after(400ms, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    const auto start = Clock::now();
    EXPECT_EQ(reader.read_card(5), "04:11:22:33:44:55:66");
    const double waited = seconds_since(start);
    EXPECT_GE(waited, 0.35);
    EXPECT_LT(waited, 2.0);
}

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
        {{"usb", [] { return std::make_unique<UsbNfcReader>(); }}});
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

TEST(UsbNfcReaderNothingAttached, OpenIsFalseAtOnceEvenWhenAnIntrusiveScanIsAsked) {
    unsetenv("LIBNFC_DEVICE");
    unsetenv("LIBNFC_DEFAULT_DEVICE");
    // An intrusive scan would probe every serial port (seconds with one ttyS0).
    setenv("LIBNFC_INTRUSIVE_SCAN", "true", 1);
    UsbNfcReader reader;
    const auto start = Clock::now();
    EXPECT_FALSE(reader.open());
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(reader.display_name(), "");
    unsetenv("LIBNFC_INTRUSIVE_SCAN");
}

} // namespace

#include "nfc_reader/reader_manager.h"
#include "nfc_reader/backends/usb/usb_reader.h"
#include "tests/usb/usb_test_support.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;
using orvane::UsbNfcReader;
using namespace orvane::test;

// ---- time-out → chip poll periods ------------------------------------------

struct PeriodCase {
    double timeout;
    std::uint64_t periods;
};

class PollPeriods : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(PollPeriods, RoundsUpToWholePeriods) {
    EXPECT_EQ(orvane::usb_poll_periods(GetParam().timeout), GetParam().periods);
}

// 1.0 s is 6.67 periods of 0.15 s and becomes 7; 0.151 s just passes one period and becomes 2.
// Exact multiples such as 38.1 s, 254 periods, must not gain one through floating-point error.
// Zero, negative and NaN time-outs give no period, and infinity is held at a finite count.
INSTANTIATE_TEST_SUITE_P(
    Timeouts, PollPeriods,
    ::testing::Values(PeriodCase{1.0, 7}, PeriodCase{0.15, 1}, PeriodCase{0.3, 2},
                      PeriodCase{0.151, 2}, PeriodCase{0.001, 1}, PeriodCase{15.0, 100},
                      PeriodCase{38.1, 254}, PeriodCase{0.0, 0}, PeriodCase{-1.0, 0},
                      PeriodCase{std::nan(""), 0},
                      PeriodCase{std::numeric_limits<double>::infinity(), 4'000'000'000}));

// Five types polled: whole rounds over all of them, the rest as one round
// over fewer, so read_card(1) still takes 7 periods and never the endless count.
struct NextPollCase {
    std::uint64_t remaining;
    orvane::UsbPoll poll;
};

class NextPoll : public ::testing::TestWithParam<NextPollCase> {};

TEST_P(NextPoll, WholeRoundsFirstThenTheRest) {
    EXPECT_EQ(orvane::usb_next_poll(GetParam().remaining), GetParam().poll);
}

// A poll is written as rounds, then types. 7 gives one round of 5 and leaves 2, which the next
// call makes one round of 2. 1275 would be 255 rounds, the endless count, so it stops at 254 and
// leaves 5 periods for another poll.
INSTANTIATE_TEST_SUITE_P(
    Remaining, NextPoll,
    ::testing::Values(NextPollCase{7, {1, 5}}, NextPollCase{2, {1, 2}}, NextPollCase{1, {1, 1}},
                      NextPollCase{5, {1, 5}}, NextPollCase{100, {20, 5}},
                      NextPollCase{1270, {254, 5}}, NextPollCase{1275, {254, 5}},
                      NextPollCase{4'000'000'000, {254, 5}}));

// ---- error paths no real device produces, through a fake front-end ---------

struct FakeFrontEnd : orvane::NfcFrontEnd {
    std::string name;
    std::vector<orvane::UsbPoll> polls;
    std::function<std::vector<std::uint8_t>()> on_poll = [] { return std::vector<std::uint8_t>{}; };

    std::string description() override { return name; }
    std::vector<std::uint8_t> poll(std::uint8_t rounds, std::size_t types) override {
        // Recorded before on_poll runs, so a poll that throws is in the list too.
        polls.push_back({rounds, types});
        return on_poll();
    }
    void abort() noexcept override {}
};

// A reader over one fake front-end that the test keeps looking at.
struct FakeReader {
    // Not owned: the reader holds the front-end, so this is null until the factory has run and
    // valid only while the reader keeps the object.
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
    // A factory that gives null means no device, an ordinary state that stays silent; a factory
    // that throws is logged, as the next test shows.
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
    // No open() in between: an error thrown by a poll must leave the same front-end in use.
    fr.fake->on_poll = [] { return std::vector<std::uint8_t>{0x04, 0xA1, 0xB2, 0xC3}; };
    EXPECT_EQ(fr.reader.read_card(1), "04:A1:B2:C3");
}

TEST(UsbNfcReaderFake, LongWaitIsSplitIntoPollsTheChipCanCount) {
    FakeReader fr;
    ASSERT_TRUE(fr.reader.open());
    EXPECT_EQ(fr.reader.read_card(200), std::nullopt);  // 1334 periods
    // 254 x 5 = 1270 leaves 64 periods, 12 x 5 = 60 leaves 4, and those go out as one round over
    // four types.
    EXPECT_EQ(fr.fake->polls,
              (std::vector<orvane::UsbPoll>{{254, 5}, {12, 5}, {1, 4}}));
    fr.fake->polls.clear();
    EXPECT_EQ(fr.reader.read_card(1), std::nullopt);  // 7 periods: 1050 ms, as with one type
    EXPECT_EQ(fr.fake->polls, (std::vector<orvane::UsbPoll>{{1, 5}, {1, 2}}));
}

// ---- real libnfc against the emulated PN532 --------------------------------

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
    // Shows that the reads above came from the chip and not from a remembered UID.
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

TEST(UsbNfcReaderNothingAttached, OpenIsFalseAtOnceEvenWhenAnIntrusiveScanIsAsked) {
    unsetenv("LIBNFC_DEVICE");
    unsetenv("LIBNFC_DEFAULT_DEVICE");
    // An intrusive scan would probe every serial port (seconds with one ttyS0).
    setenv("LIBNFC_INTRUSIVE_SCAN", "true", 1);
    // Has to come after the variable is set and before open(), since it is what must keep the
    // requested scan from taking place.
    orvane::prepare_reader_environment();  // as main() does at start
    UsbNfcReader reader;
    const auto start = Clock::now();
    EXPECT_FALSE(reader.open());
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(reader.display_name(), "");
    // The environment outlives the test, so the request must not reach later ones in this process.
    unsetenv("LIBNFC_INTRUSIVE_SCAN");
}

} // namespace

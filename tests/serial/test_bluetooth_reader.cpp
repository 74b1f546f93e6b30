// The serial reader against real pseudo-terminals, opened by Qt's real serial
// code. Only the port listing is injected: the system never lists ptys.
#include "nfc_reader/backends/serial/bluetooth_reader.h"
#include "nfc_reader/common/log.h"
#include "tests/serial/pty_link.h"

#include <spdlog/sinks/ostream_sink.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

using orvane::BluetoothSPPReader;
using orvane::SerialPortInfo;
using orvane::test::Bytes;
using orvane::test::DevicePath;
using orvane::test::Pty;
using orvane::test::Script;
using orvane::test::TempDir;
using namespace std::chrono_literals;

// Four bytes is the shortest burst that Bursts accepts, and the identifier is those bytes in order
// as upper-case hex pairs joined by colons: 0x04, 0xA1, 0xB2, 0xC3 gives 04:A1:B2:C3.
const Bytes kCard = {0x04, 0xA1, 0xB2, 0xC3};
constexpr const char* kCardUid = "04:A1:B2:C3";

// Table rows are shown by their names.
template <class Case>
    requires requires(const Case& row) { row.name; }
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// the case structs. The constraint keeps it to types with a name member; other types keep
// GoogleTest's own printing.
void PrintTo(const Case& row, std::ostream* out) {
    *out << row.name;
}

// Turns a row's name into the last part of the test name, as in
// ByLength/Bursts.OneChunkIsOneIdentifierOfFourToTenBytes/four. Names must therefore be unique
// within a table and hold only letters, digits and underscores.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& row) const {
        return row.param.name;
    }
};

// The lambda owns a copy of the list, so callers can pass a temporary, and each call of it gives
// the same ports.
BluetoothSPPReader reader_for(std::vector<SerialPortInfo> ports) {
    return BluetoothSPPReader([ports] { return ports; });
}

// A read with how long it took.
struct Timed {
    std::optional<std::string> uid;
    double seconds;
};

Timed timed_read(BluetoothSPPReader& reader, double timeout) {
    const auto start = std::chrono::steady_clock::now();
    auto uid = reader.read_card(timeout);
    return {uid, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// A Bluetooth reader on a stable device name, its far end a pty.
class SerialReader : public ::testing::Test {
protected:
    // The link must exist before open() follows it. A failed assertion here keeps the test body
    // from running against a closed reader.
    void SetUp() override {
        device.point_to(far_end);
        ASSERT_TRUE(reader.open());
    }

    // The order of these members matters: device is built from dir, and reader from device.path().
    // Destruction runs backwards, so the reader goes first, while its pty and link still exist.
    TempDir dir;
    Pty far_end;
    DevicePath device{dir, "rfcomm0"};
    BluetoothSPPReader reader = reader_for({{device.path(), "Standard Serial over Bluetooth link"}});
};

// --- bursts ------------------------------------------------------------------

struct BurstCase {
    const char* name;
    Bytes bytes;
    // Empty when the burst is to be dropped, which also selects the second half of the test.
    std::optional<std::string> uid;
};

class Bursts : public SerialReader, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(Bursts, OneChunkIsOneIdentifierOfFourToTenBytes) {
    far_end.send(GetParam().bytes);
    const Timed read = timed_read(reader, 0.5);
    EXPECT_EQ(read.uid, GetParam().uid);
    if (GetParam().uid) return;

    // Just under the 0.5 s time-out, which leaves 50 ms for timer slack. A read that gave up on
    // seeing the bad chunk would return far sooner.
    EXPECT_GE(read.seconds, 0.45) << "a dropped chunk must not end the read";
    // Dropped means gone: the next card is read on its own.
    far_end.send(kCard);
    EXPECT_EQ(reader.read_card(1.0), kCardUid);
}

INSTANTIATE_TEST_SUITE_P(
    ByLength, Bursts,
    ::testing::Values(
        BurstCase{"four", kCard, kCardUid},
        BurstCase{"seven", {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, "04:11:22:33:44:55:66"},
        // Bytes a terminal would act on (NUL, LF, CR, ^C, XON, XOFF, DEL) arrive untouched.
        BurstCase{"ten_raw",
                  {0x00, 0x0A, 0x0D, 0x03, 0x11, 0x13, 0x7F, 0xFF, 0x80, 0x1B},
                  "00:0A:0D:03:11:13:7F:FF:80:1B"},
        // Text is not decoded: these are the bytes of "04A1B2C3".
        BurstCase{"ascii_text", {'0', '4', 'A', '1', 'B', '2', 'C', '3'}, "30:34:41:31:42:32:43:33"},
        BurstCase{"three_dropped", {0x04, 0xA1, 0xB2}, std::nullopt},
        BurstCase{"eleven_dropped",
                  {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B},
                  std::nullopt}),
    CaseName());

struct SplitCase {
    const char* name;
    Bytes first;
    Bytes second;
    std::optional<std::string> uid;
};

class SplitBursts : public SerialReader, public ::testing::WithParamInterface<SplitCase> {};

// The halves arrive 400 ms apart, both inside the 1 s time-out. In both_too_short they would make
// a valid four-byte identifier if joined, so an empty result shows that the first two bytes were
// not kept for the second chunk.
TEST_P(SplitBursts, EachPollIsItsOwnChunk) {
    std::optional<std::string> uid;
    {
        // The block ends by joining the script thread, so both sends are over before the check.
        // With first_long_enough the read can return after the first half, and the block then
        // still waits for the 450 ms step.
        Script script({{50ms, [&] { far_end.send(GetParam().first); }},
                       {450ms, [&] { far_end.send(GetParam().second); }}});
        uid = reader.read_card(1.0);
    }
    EXPECT_EQ(uid, GetParam().uid);
}

INSTANTIATE_TEST_SUITE_P(
    Halves, SplitBursts,
    ::testing::Values(SplitCase{"both_too_short", {0x04, 0xA1}, {0xB2, 0xC3}, std::nullopt},
                      SplitCase{"first_long_enough",
                                {0x04, 0xA1, 0xB2, 0xC3, 0xD4},
                                {0xE5, 0xF6, 0x07},
                                "04:A1:B2:C3:D4"}),
    CaseName());

// Four bytes are already waiting, so a read that touched the port could return or discard them.
// The last read, with a real time-out, must still get all four.
TEST_F(SerialReader, ZeroOrNegativeTimeoutLeavesThePortAlone) {
    far_end.send(kCard);
    EXPECT_EQ(reader.read_card(0.0), std::nullopt);
    EXPECT_EQ(reader.read_card(-1.0), std::nullopt);
    EXPECT_EQ(reader.read_card(1.0), kCardUid) << "the waiting bytes were not consumed";
}

TEST_F(SerialReader, InterruptEndsAWaitAtTheNextPoll) {
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        reader.interrupt();
    });
    const Timed read = timed_read(reader, 10.0);
    stopper.join();
    EXPECT_EQ(read.uid, std::nullopt);
    // Far below the 10 s time-out, so only the interrupt at 200 ms can explain a read this short.
    EXPECT_LT(read.seconds, 2.0);
}

TEST_F(SerialReader, CloseReleasesThePortForTheNextUser) {
    reader.close();
    const Timed after = timed_read(reader, 1.0);
    EXPECT_EQ(after.uid, std::nullopt);
    EXPECT_LT(after.seconds, 0.5);

    // The closed reader object is still alive here, so it is close() and not the destructor that
    // has to free the port.
    BluetoothSPPReader next = reader_for({{device.path(), "Standard Serial over Bluetooth link"}});
    ASSERT_TRUE(next.open()) << "the port (and Qt's lock file) must be free again";
    far_end.send(kCard);
    EXPECT_EQ(next.read_card(1.0), kCardUid);
}

// --- the far end going away --------------------------------------------------

struct VanishCase {
    const char* name;
    Bytes before;  // the start of a burst, sent just before the far end goes
    bool comes_back;
};

class FarEndGone : public SerialReader, public ::testing::WithParamInterface<VanishCase> {};

// The read is already waiting when the link drops at 300 ms. The script's block joins its thread
// before the test thread touches back, so the two never use it at once.
TEST_P(FarEndGone, ReopensTheSameDeviceOrForgetsThePort) {
    std::optional<Pty> back;
    Timed read{};
    {
        Script script({{300ms, [&] {
                            // Mid-burst: the link drops before the reader could poll again.
                            if (!GetParam().before.empty()) far_end.send(GetParam().before);
                            // The name is switched or removed before the hang-up. The other way
                            // round, the reader could notice the drop and try to reopen while the
                            // name still led to the dead pty.
                            if (GetParam().comes_back) {
                                back.emplace();
                                device.point_to(*back);
                            } else {
                                device.remove();
                            }
                            far_end.hang_up();
                        }},
                       {600ms, [&] { if (back) back->send({0x0A, 0x0B, 0x0C, 0x0D}); }}});
        read = timed_read(reader, 3.0);
    }
    if (GetParam().comes_back) {
        // In mid_burst_back_again the two bytes sent before the drop must not lead the new burst:
        // 04:A1:0A:0B:0C:0D has six bytes and would pass as an identifier.
        EXPECT_EQ(read.uid, "0A:0B:0C:0D");
        return;
    }
    EXPECT_EQ(read.uid, std::nullopt);
    EXPECT_LT(read.seconds, 2.0) << "a failed reopen ends the read, not the time-out";

    // Forgotten: even with the device back, reads answer nothing at once.
    back.emplace();
    device.point_to(*back);
    back->send(kCard);
    // A card is waiting on a working device and the time-out is 3 s, so an empty answer within 0.5
    // s means the read neither opened the port nor waited.
    const Timed later = timed_read(reader, 3.0);
    EXPECT_EQ(later.uid, std::nullopt);
    EXPECT_LT(later.seconds, 0.5);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FarEndGone,
    ::testing::Values(VanishCase{"back_again", {}, true}, VanishCase{"gone", {}, false},
                      VanishCase{"mid_burst_back_again", {0x04, 0xA1}, true},
                      VanishCase{"mid_burst_gone", {0x04, 0xA1}, false}),
    CaseName());

// --- choosing the port -------------------------------------------------------

struct CandidateCase {
    const char* name;
    const char* description;
    const char* device_name;  // nullptr: the pty's own /dev/pts path
    bool opens;
};

class Candidates : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(Candidates, WordsInDescriptionOrDeviceName) {
    TempDir dir;
    Pty pty;
    std::string device = pty.slave_path();
    if (GetParam().device_name) {
        // DevicePath has no destructor that removes the link, so the name stays usable after this
        // block, until dir is deleted.
        DevicePath link(dir, GetParam().device_name);
        link.point_to(pty);
        device = link.path();
    }
    BluetoothSPPReader reader = reader_for({{device, GetParam().description}});
    ASSERT_EQ(reader.open(), GetParam().opens);
    // An unopened reader has an empty name. For bt_in_device_name the description is empty as
    // well, so there only the result of open() tells the outcomes apart.
    EXPECT_EQ(reader.display_name(), GetParam().opens ? GetParam().description : "");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Candidates,
    ::testing::Values(
        CandidateCase{"bluetooth", "Standard Serial over Bluetooth link", nullptr, true},
        CandidateCase{"bluetooth_lower_case", "bluetooth serial", nullptr, true},
        CandidateCase{"bt_in_device_name", "", "ttyBT0", true},
        CandidateCase{"nfc", "PN532 NFC module", nullptr, true},
        CandidateCase{"acr1255", "ACR1255U-J1", nullptr, true},
        CandidateCase{"spp", "SPP Dev", nullptr, true},
        CandidateCase{"hc0x", "HC-05", nullptr, true},
        CandidateCase{"usb_serial", "USB Serial Port", nullptr, false},
        CandidateCase{"no_description", "", nullptr, false}),
    CaseName());

// The first entry would open but has no matching word, the second matches but has no device, and
// the third does both. The first and third share one path, so the display name is what shows which
// entry was taken.
TEST(SerialReaderOpen, SkipsCandidatesThatDoNotOpen) {
    Pty pty;
    BluetoothSPPReader reader = reader_for({{pty.slave_path(), "USB Serial Port"},
                                            {"/nonexistent/rfcomm9", "Bluetooth link"},
                                            {pty.slave_path(), "HC-05"}});
    ASSERT_TRUE(reader.open());
    EXPECT_EQ(reader.display_name(), "HC-05");
    pty.send(kCard);
    EXPECT_EQ(reader.read_card(1.0), kCardUid);

    BluetoothSPPReader none = reader_for({{"/nonexistent/rfcomm9", "Bluetooth link"}});
    EXPECT_FALSE(none.open());
    EXPECT_EQ(none.read_card(5.0), std::nullopt);
}

// The whole captured text is compared, so a second line, another level or another logger name
// fails the test too.
TEST(SerialReaderOpen, AListingErrorIsAFailedOpenAndADebugLine) {
    std::ostringstream log;
    const auto logger = orvane::reader_log();
    logger->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_st>(log));
    // Only the sink just added gets this pattern: level, logger name, then message.
    logger->sinks().back()->set_pattern("[%l] %n: %v");

    BluetoothSPPReader reader([]() -> std::vector<SerialPortInfo> {
        throw std::runtime_error("no serial service");
    });
    EXPECT_FALSE(reader.open());
    EXPECT_EQ(reader.display_name(), "");
    // The sink refers to the local log stream, while the logger outlives this test, so the sink
    // has to come off before the stream is destroyed.
    logger->sinks().pop_back();
    EXPECT_EQ(log.str(), "[debug] nfc_reader: bt serial: no serial service\n");
}

} // namespace

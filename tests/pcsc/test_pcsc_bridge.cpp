// `orvane bridge` against a real pcscd with vpcd readers and the virtual card.
// Runs inside with_pcscd.sh (see CMakeLists.txt for which readers each suite
// needs); skipped elsewhere. ORVANE_TEST_EXE replaces the program under test
// and ORVANE_TEST_RUNNER is put before it (for example "wine"), so the same
// cases run against another build.
#include "nfc_reader/backends/pcsc/pcsc_reader.h"
#include "nfc_reader/bridge/bridge.h"
#include "nfc_reader/reader_manager.h"
#include "tests/support/child_process.h"
#ifdef ORVANE_PN532_EMULATOR
#include "tests/usb/pn532_emulator.h"
#endif

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <future>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using orvane::test::ChildOptions;
using orvane::test::ChildProcess;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const char* env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Stops or starts the private pcscd of with_pcscd.sh.
void pcscd(const std::string& how) {
    const std::string command = std::string(env_or("WITH_PCSCD", "false")) + " " + how;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Their messages go with the test's output; at the end each gets its input
// closed and a moment to finish (the wine wrapper cleans up after itself).
const ChildOptions kOptions = [] {
    ChildOptions options;
    options.stderr_inherited = true;
    options.end_grace = 2s;
    return options;
}();

// Under a runner (wine) the program keeps its settings in the runner's own place.
bool under_runner() { return std::getenv("ORVANE_TEST_RUNNER") && *std::getenv("ORVANE_TEST_RUNNER"); }

class PcscTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PCSCD_CONF_DIR")) {
            GTEST_SKIP() << "needs a private pcscd: run through tests/pcsc/with_pcscd.sh";
        }
    }

    // Our own settings folder for the program, never the user's.
    std::string settings_folder() const { return appdata.path() + "/Orvane"; }
    void write_settings(const std::string& text) const {
        std::filesystem::create_directories(settings_folder());
        std::ofstream(settings_folder() + "/config.json") << text;
    }

    std::unique_ptr<ChildProcess> start_bridge(const std::map<std::string, std::string>& env = {}) {
        ChildOptions options = kOptions;
        options.env = env;
        if (!under_runner()) options.env.emplace("APPDATA", appdata.path());
        auto bridge = std::make_unique<ChildProcess>(orvane::test::bridge_argv(ORVANE_EXE), options);
        // Generous: a first start under wine sets up its prefix.
        status_line = bridge->read_line(30s).value_or("");
        return bridge;
    }

    std::string status_line;
    orvane::test::PrivateDir appdata;
};

json status_of(const std::string& line) { return json::parse(line); }

// What the settings folder holds (names, sorted); nothing when there is none.
std::vector<std::string> folder_listing(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct ChoiceCase {
    const char* label;
    const char* readers;  // folder under tests/pcsc/readers
    const char* kind;
    const char* name;
    const char* settings = nullptr;  // config.json, when there is one
    friend void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.label; }
};

// Each case restarts the private pcscd with its own readers.
class ReaderChoice : public PcscTest, public ::testing::WithParamInterface<ChoiceCase> {};

// The bridge reads the settings' reader and leaves the settings folder as it was.
TEST_P(ReaderChoice, DetectionPicksTheReader) {
    if (GetParam().settings && under_runner()) GTEST_SKIP() << "the settings are in the runner's own folder";
    if (GetParam().settings) write_settings(GetParam().settings);
    const auto before = folder_listing(appdata.path());
    pcscd("--stop");
    pcscd(std::string("--start ") + ORVANE_SOURCE_DIR + "/tests/pcsc/readers/" + GetParam().readers);
    auto bridge = start_bridge();
    const json status = status_of(status_line);
    EXPECT_EQ(status["readerType"], GetParam().kind) << status_line;
    EXPECT_EQ(status["reader"], GetParam().name) << status_line;
    bridge->write("QUIT\n");
    EXPECT_EQ(bridge->read_to_end(10s), "") << "nothing but the status line";
    if (under_runner()) return;
    EXPECT_EQ(folder_listing(appdata.path()), before);
    if (GetParam().settings) {
        EXPECT_EQ(folder_listing(settings_folder()), std::vector<std::string>{"config.json"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ReaderChoice,
    ::testing::Values(
        // "Generic Reader" is listed before the ACS reader.
        ChoiceCase{"generic_then_acs", "generic_then_acs", "pcsc", "ACS ACR1252 1S CL Reader PICC 00 00"},
        ChoiceCase{"generic", "generic", "pcsc", "Generic Reader 00 00"},
        // The service runs but has no reader, so detection moves on.
        ChoiceCase{"none", "none", "mock", "Simulirani čitač"},
        // A dual-interface reader's slot for security modules, listed first, is passed over.
        ChoiceCase{"sam_then_picc", "sam_then_picc", "pcsc", "ACS ACR1252 1S CL Reader PICC 00 00"},
        ChoiceCase{"named_first_of_two", "generic_then_acs", "pcsc", "Generic Reader 00 00",
                   R"({"device_id": "dev-1", "reader": "generic READER"})"},
        ChoiceCase{"named_but_not_listed", "generic_then_acs", "pcsc", "ACS ACR1252 1S CL Reader PICC 00 00",
                   R"({"reader": "OMNIKEY"})"}),
    [](const auto& test) { return std::string(test.param.label); });

// The card lies on the contactless slot of a reader whose SAM slot is listed first.
TEST_F(PcscTest, ACardBesideASamSlotIsRead) {
    pcscd("--stop");
    pcscd(std::string("--start ") + ORVANE_SOURCE_DIR + "/tests/pcsc/readers/sam_then_picc");
    ChildProcess card({VPCD_CARD, "--port", "35965", "--uid", "04C0FFEE"}, kOptions);
    card.write("on\n");
    ASSERT_TRUE(card.skip_to_line("atr", 5s)) << "pcscd never saw the card";
    auto bridge = start_bridge();
    ASSERT_EQ(status_of(status_line)["reader"], "ACS ACR1252 1S CL Reader PICC 00 00") << status_line;
    bridge->write("SCAN 5\n");
    const auto line = bridge->read_line(10s);
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["uid"], "04:C0:FF:EE") << *line;
}

// readers/acs: one reader, the card on its first slot.
class CardOnReader : public PcscTest {
protected:
    void SetUp() override {
        PcscTest::SetUp();
        if (IsSkipped()) return;
        card = std::make_unique<ChildProcess>(std::vector<std::string>{VPCD_CARD}, kOptions);
        bridge = start_bridge();
        ASSERT_EQ(status_of(status_line)["readerType"], "pcsc") << status_line;
    }

    // Lays the card on and waits until pcscd has powered it.
    void lay_on() {
        card->write("on\n");
        ASSERT_TRUE(card->skip_to_line("atr", 5s)) << "pcscd never saw the card";
    }

    // The uid member of one SCAN's answer (null as "null").
    std::string scan(const std::string& seconds, std::chrono::milliseconds within = 10s) {
        bridge->write("SCAN " + seconds + "\n");
        const auto line = bridge->read_line(within);
        if (!line) return "<no answer>";
        const json answer = json::parse(*line);
        EXPECT_EQ(answer["type"], "scan") << *line;
        return answer["uid"].is_null() ? "null" : answer["uid"].get<std::string>();
    }

    std::unique_ptr<ChildProcess> card;
    std::unique_ptr<ChildProcess> bridge;
};

TEST_F(CardOnReader, ReaderIsDetectedWithItsNameAndKind) {
    EXPECT_EQ(status_of(status_line),
              json::parse(R"({"type":"status","reader":"ACS ACR1252 1S CL Reader PICC 00 00",)"
                          R"("readerType":"pcsc"})"));
}

TEST_F(CardOnReader, FourAndSevenByteCardsAreAnsweredAtOnce) {
    const std::pair<const char*, const char*> cards[] = {
        {"04A1B2C3", "04:A1:B2:C3"}, {"04112233445566", "04:11:22:33:44:55:66"}};
    lay_on();
    for (const auto& [hex, text] : cards) {
        card->write(std::string("uid ") + hex + "\n");
        const auto start = Clock::now();
        EXPECT_EQ(scan("5"), text);
        EXPECT_LT(Clock::now() - start, 2s) << "a card on the reader should be read at once";
    }
}

TEST_F(CardOnReader, CardLeftOnTheReaderIsReadAgain) {
    lay_on();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(scan("5"), "04:A1:B2:C3") << "read " << i;
}

TEST_F(CardOnReader, CardLaidOnDuringAWaitingScanIsAnswered) {
    bridge->write("SCAN 10\n");
    EXPECT_EQ(bridge->read_line(700ms), std::nullopt) << "answered before any card came";
    card->write("on\n");
    const auto line = bridge->read_line(5s);
    ASSERT_TRUE(line) << "no answer within 5 s of the card's arrival";
    EXPECT_EQ(json::parse(*line)["uid"], "04:A1:B2:C3");
}

TEST_F(CardOnReader, AnswersWithoutAnIdentifierGiveNull) {
    lay_on();
    for (const char* reply : {"6A81", "9000"}) {
        card->write(std::string("reply ") + reply + "\n");
        EXPECT_EQ(scan("1"), "null") << "card answering " << reply;
    }
    // The same card laid on again, now with its UID.
    card->write("off\nuid 04A1B2C3\n");
    ASSERT_TRUE(card->skip_to_line("off", 2s));
    lay_on();
    EXPECT_EQ(scan("5"), "04:A1:B2:C3");
}

// Lines the card printed until `within` passed.
std::vector<std::string> lines_until(ChildProcess& child, std::chrono::milliseconds within) {
    std::vector<std::string> lines;
    const auto end = Clock::now() + within;
    while (Clock::now() < end) {
        auto line = child.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
        if (!line) break;
        lines.push_back(*line);
    }
    return lines;
}

// A card that gives no UID lies there during a waiting SCAN: it is asked once
// or twice, not at every pass.
TEST_F(CardOnReader, CardWithoutUidIsNotPoweredOverAndOverDuringAWaitingScan) {
    // Under wine the service reports no card states: the bridge paces instead.
    if (std::getenv("ORVANE_TEST_EXE")) GTEST_SKIP() << "needs card states from the service";
    card->write("reply 6A81\n");
    lay_on();
    bridge->write("SCAN 3\n");
    const auto lines = lines_until(*card, 3500ms);
    EXPECT_LE(std::count(lines.begin(), lines.end(), "reply"), 2) << "asked again and again";
    const auto line = bridge->read_line(2s);
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["uid"], nullptr);
    // Taken away and laid on again with a UID: read in the next SCAN.
    card->write("off\nuid 04A1B2C3\n");
    ASSERT_TRUE(card->skip_to_line("off", 2s));
    lay_on();
    EXPECT_EQ(scan("5"), "04:A1:B2:C3");
}

#ifdef ORVANE_PN532_EMULATOR
// Detection order is a priority: a USB front-end with a tag on it as well
// does not take the place of the PC/SC reader.
TEST_F(CardOnReader, PcscReaderWinsOverAUsbFrontEndAlsoPresent) {
    orvane::test::Pn532Emulator chip;
    chip.lay_on({0x04, 0x55, 0x66, 0x77});
    bridge = start_bridge({{"LIBNFC_DEVICE", chip.connstring()}});
    EXPECT_EQ(status_of(status_line)["readerType"], "pcsc") << status_line;
    lay_on();
    EXPECT_EQ(scan("5"), "04:A1:B2:C3");
}
#endif

// In-process against the same pcscd: a wait for a card blocks in the service
// until the card comes, and close() from another thread ends it at once.
class PcscWait : public PcscTest {
protected:
    void SetUp() override {
        PcscTest::SetUp();
        if (std::getenv("ORVANE_TEST_EXE")) GTEST_SKIP() << "in-process: the native reader only";
    }

    orvane::NFCReaderManager manager{
        {{orvane::ReaderKind::pcsc, [] { return std::make_unique<orvane::PcscReader>(); }}}};
};

TEST_F(PcscWait, CardArrivalEndsTheWait) {
    manager.detect();
    ASSERT_EQ(manager.reader_type(), "pcsc");
    ChildProcess card({VPCD_CARD}, kOptions);
    ASSERT_EQ(manager.read_card(1), std::nullopt);
    auto waiting = std::async(std::launch::async, [&] { return manager.wait_for_card_change(Clock::now() + 30s); });
    EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout) << "no card, yet the wait ended";
    card.write("on\n");
    ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready) << "the card's arrival did not end the wait";
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(manager.read_card(1), "04:A1:B2:C3");
    manager.close();
}

TEST_F(PcscWait, CloseFromAnotherThreadEndsAWaitAtOnce) {
    manager.detect();
    ASSERT_EQ(manager.reader_type(), "pcsc");
    ASSERT_EQ(manager.read_card(1), std::nullopt);
    auto waiting = std::async(std::launch::async, [&] { return manager.wait_for_card_change(Clock::now() + 30s); });
    EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout) << "no card, yet the wait ended";
    const auto start = Clock::now();
    manager.close();
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
}

// The system's service, counting the contexts established through it.
class CountingPcsc final : public orvane::pcsc::PcscApi {
public:
    using Result = orvane::pcsc::Result;
    using Word = orvane::pcsc::Word;
    using Context = orvane::pcsc::Context;
    using Card = orvane::pcsc::Card;
    std::atomic<int> establishes{0};

    Result establish_context(Word scope, Context* context) override {
        ++establishes;
        return real().establish_context(scope, context);
    }
    Result list_readers(Context context, std::vector<std::string>& readers) override {
        return real().list_readers(context, readers);
    }
    Result connect(Context context, const std::string& reader, Word share, Word protocols, Card* card,
                   Word* active) override {
        return real().connect(context, reader, share, protocols, card, active);
    }
    Result transmit(Card card, const orvane::pcsc::IoRequest* pci, std::span<const std::uint8_t> command,
                    std::span<std::uint8_t> answer, Word* length) override {
        return real().transmit(card, pci, command, answer, length);
    }
    Result control(Card card, Word code, std::span<const std::uint8_t> command, std::span<std::uint8_t> answer,
                   Word* length) override {
        return real().control(card, code, command, answer, length);
    }
    Result disconnect(Card card, Word disposition) override { return real().disconnect(card, disposition); }
    Result release_context(Context context) override { return real().release_context(context); }
    Result get_status_change(Context context, Word timeout, std::span<orvane::pcsc::ReaderState> states) override {
        return real().get_status_change(context, timeout, states);
    }
    Result cancel(Context context) override { return real().cancel(context); }

private:
    static orvane::pcsc::PcscApi& real() { return orvane::pcsc::system_pcsc(); }
};

// The bridge loop in-process, on a manager whose service is counted.
class CountedBridge : public PcscTest {
protected:
    void SetUp() override {
        PcscTest::SetUp();
        if (!IsSkipped() && std::getenv("ORVANE_TEST_EXE")) GTEST_SKIP() << "in-process: the native reader only";
    }
    std::vector<json> run(const std::string& input) {
        orvane::NFCReaderManager manager{
            {{orvane::ReaderKind::pcsc, [this] { return std::make_unique<orvane::PcscReader>(service); }}}};
        std::istringstream in(input);
        std::vector<json> out;
        orvane::run_bridge(manager, in, [&](const std::string& line) {
            out.push_back(json::parse(line));
            if (out.size() == 1) after_status();
            return true;
        });
        return out;
    }
    std::function<void()> after_status = [] {};
    CountingPcsc service;
};

// pcscd restarted without the reader during a session: a waiting SCAN blocks
// on the reader list with one context instead of building new ones.
TEST_F(CountedBridge, ServiceBackWithoutTheReaderCostsNoStormOfContexts) {
    after_status = [&] {
        pcscd("--stop");
        pcscd(std::string("--start ") + ORVANE_SOURCE_DIR + "/tests/pcsc/readers/none");
        service.establishes = 0;
    };
    const auto out = run("SCAN 1\nSCAN 4\n");
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]["readerType"], "pcsc");
    EXPECT_EQ(out[2]["uid"], nullptr);
    EXPECT_LE(service.establishes, 3) << "contexts established during 5 s of SCAN without a reader";
}

// close() from another thread, at any moment around the start of a wait,
// ends it: cancelling goes on until the wait has returned.
TEST_F(PcscWait, CloseRacingTheStartOfAWaitAlwaysEndsIt) {
    std::mt19937 random(26);
    std::uniform_int_distribution<int> delay_us(0, 1500);
    int late = 0;
    Clock::duration longest{};
    for (int i = 0; i < 300; ++i) {
        orvane::NFCReaderManager one{
            {{orvane::ReaderKind::pcsc, [] { return std::make_unique<orvane::PcscReader>(); }}}};
        one.detect();
        ASSERT_EQ(one.reader_type(), "pcsc");
        ASSERT_EQ(one.read_card(1), std::nullopt);
        std::atomic<bool> started{false};
        Clock::time_point ended;
        std::thread waiter([&] {
            started = true;
            one.wait_for_card_change(Clock::now() + 20s);
            ended = Clock::now();
        });
        while (!started) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        const auto closing = Clock::now();
        one.close();
        waiter.join();
        longest = std::max(longest, ended - closing);
        if (ended - closing > 2s) ++late;
    }
    EXPECT_EQ(late, 0) << "waits that ran on after close()";
    std::cout << "longest wait after close(): "
              << std::chrono::duration_cast<std::chrono::microseconds>(longest).count() << " us\n";
}

class Faults : public CardOnReader, public ::testing::WithParamInterface<const char*> {};

// The service stopped (TERM) or killed (KILL) while the bridge reads, then
// started again during a waiting SCAN: reads recover without restarting the program.
TEST_P(Faults, ServiceGoneAndBackReadsRecover) {
    lay_on();
    ASSERT_EQ(scan("5"), "04:A1:B2:C3");
    pcscd(std::string("--stop ") + GetParam());
    EXPECT_EQ(scan("1"), "null");
    bridge->write("SCAN 15\n");
    pcscd("--start");
    // The card reconnects to the new daemon by itself.
    const auto line = bridge->read_line(10s);
    ASSERT_TRUE(line) << "no answer within 10 s of the service's return";
    EXPECT_EQ(json::parse(*line)["uid"], "04:A1:B2:C3");
    EXPECT_EQ(scan("5"), "04:A1:B2:C3");
}

INSTANTIATE_TEST_SUITE_P(Signals, Faults, ::testing::Values("TERM", "KILL"));

TEST_F(CardOnReader, CardRemovedInTheMiddleOfAnExchangeGivesNullAndTheBridgeGoesOn) {
    lay_on();
    card->write("drop\n");
    EXPECT_EQ(scan("1"), "null");
    ASSERT_TRUE(card->skip_to_line("off", 1s)) << "the card was never asked for its UID";
    lay_on();
    EXPECT_EQ(scan("5"), "04:A1:B2:C3");
    bridge->write("STATUS\n");
    EXPECT_EQ(bridge->read_line(2s), status_line);
}

} // namespace

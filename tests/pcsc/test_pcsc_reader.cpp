// PcscReader against a scripted seam: the answers and failures that a real
// pcscd with a virtual card cannot be made to give.
#include "nfc_reader/common/log.h"
#include "nfc_reader/backends/pcsc/pcsc_reader.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <deque>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using namespace orvane;
using namespace orvane::pcsc;
using ::testing::ElementsAre;

// Scripted service: each call takes the next queued result (success when the
// queue is empty), records itself, and checks that only live handles come back.
class FakePcsc final : public PcscApi {
public:
    // A queued code is spent by one call, so {X} makes the first call fail and the second succeed.
    // status_results differs from the rest: while it is empty, get_status_change answers from its
    // own comparison of states, which may be a timeout.
    std::deque<Result> establish_results, list_results, connect_results, transmit_results, status_results,
        control_results;
    std::vector<std::uint8_t> control_answer{0xE1, 0x00, 0x00, 0x00, 0x01, 0x00};
    std::vector<std::vector<std::uint8_t>> controls;  // the commands sent by control(), in order
    Word control_code = 0;
    // The low bits of the state word that compare() builds; card_events fills the bits from 16 up.
    // Changing either one counts as a change.
    Word card_state = SCARD_STATE_EMPTY;
    Word card_events = 0;  // arrivals and removals, as the service counts them
    // Runs inside a blocking status call, on the caller's own thread. The fake does not sleep:
    // with no function set, a wait in which nothing changed times out at once, so the tests do not
    // spend the second that kSoon grants.
    std::function<void()> during_wait;
    // Both the answer to list_readers and the set of names that connect and get_status_change
    // accept. Clearing it therefore unplugs the reader for all three at once.
    std::vector<std::string> readers{"ACS ACR1252 1S CL Reader PICC 00 00"};
    // Data bytes followed by the two status bytes: 90 00 marks success, so this default is read as
    // "04:A1:B2:C3".
    std::vector<std::uint8_t> answer{0x04, 0xA1, 0xB2, 0xC3, 0x90, 0x00};
    Word protocol = SCARD_PROTOCOL_T1;
    // Looked at before transmit_results, so a throwing call leaves a queued result in place.
    bool transmit_throws = false;

    // An entry is written before the outcome is decided, so failed calls show up too. Tests
    // compare these strings exactly; a change of wording here has to be followed there.
    std::vector<std::string> calls;
    // Handles given out and not yet returned. Successful calls insert, release_context and
    // disconnect erase, and TearDown expects both sets to be empty.
    std::set<Context> live_contexts;
    std::set<Card> live_cards;
    // Counted instead of failing on the spot; TearDown of the fixture turns a count above zero
    // into a failure.
    int stale_uses = 0;
    const IoRequest* last_pci = nullptr;

    Result establish_context(Word scope, Context* context) override {
        calls.push_back("establish");
        EXPECT_EQ(scope, static_cast<Word>(SCARD_SCOPE_USER));
        const Result result = next(establish_results);
        // A failed call may leave anything behind; it must not be used.
        *context = result == SCARD_S_SUCCESS ? next_handle_++ : 999;
        // A failed call's 999 is not entered here, so passing it on later raises stale_uses, and
        // releasing it fails the expectation in release_context.
        if (result == SCARD_S_SUCCESS) live_contexts.insert(*context);
        return result;
    }
    Result list_readers(Context context, std::vector<std::string>& out) override {
        calls.push_back("list");
        use(context);
        const Result result = next(list_results);
        // On failure the caller's vector is left as it was. With readers empty this is a success
        // that lists nothing, a second way of having no reader beside
        // SCARD_E_NO_READERS_AVAILABLE.
        if (result == SCARD_S_SUCCESS) out = readers;
        return result;
    }
    Result connect(Context context, const std::string& reader, Word share, Word protocols,
                   Card* card, Word* active) override {
        use(context);
        // A direct connection talks to the reader itself and needs no card, so there is no card
        // protocol to negotiate and the mask must be 0. The log spells it differently so that
        // tests can tell the two kinds apart.
        if (share == SCARD_SHARE_DIRECT) {
            calls.push_back("connect direct " + reader);
            EXPECT_EQ(protocols, Word{0});
        } else {
            calls.push_back("connect " + reader);
            EXPECT_EQ(share, static_cast<Word>(SCARD_SHARE_SHARED));
            EXPECT_EQ(protocols, static_cast<Word>(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
        }
        // The scripted result is taken before the name is checked, so a call for an unplugged
        // reader spends a queued entry as well.
        const Result result = next(connect_results);
        if (result != SCARD_S_SUCCESS) return result;
        if (std::find(readers.begin(), readers.end(), reader) == readers.end()) return SCARD_E_UNKNOWN_READER;
        *card = next_handle_++;
        *active = protocol;
        // Cards and contexts draw on one counter. The first context is 1 and the card connected
        // next is 2, so a context passed where a card belongs is not found among the live cards.
        live_cards.insert(*card);
        return result;
    }
    Result transmit(Card card, const IoRequest* pci, std::span<const std::uint8_t> command,
                    std::span<std::uint8_t> buffer, Word* length) override {
        calls.push_back("transmit");
        EXPECT_TRUE(live_cards.count(card));
        EXPECT_THAT(std::vector(command.begin(), command.end()),
                    ElementsAre(0xFF, 0xCA, 0x00, 0x00, 0x00));
        // Stored before the throw and the scripted failure, so it shows what was passed even when
        // the call does not succeed.
        last_pci = pci;
        if (transmit_throws) throw std::runtime_error("reader unplugged mid-call");
        const Result result = next(transmit_results);
        if (result != SCARD_S_SUCCESS) return result;
        // Refuses instead of cutting the answer short. The Full258Bytes case therefore passes only
        // if the reader offers room for at least 258 bytes.
        if (answer.size() > buffer.size()) return SCARD_E_INSUFFICIENT_BUFFER;
        std::copy(answer.begin(), answer.end(), buffer.begin());
        *length = static_cast<Word>(answer.size());
        return result;
    }
    Result control(Card card, Word code, std::span<const std::uint8_t> command, std::span<std::uint8_t> buffer,
                   Word* length) override {
        calls.push_back("control");
        EXPECT_TRUE(live_cards.count(card));
        // Code and command are recorded ahead of the result, so tests can inspect an escape that
        // was answered with an error.
        control_code = code;
        controls.emplace_back(command.begin(), command.end());
        *length = 0;
        const Result result = next(control_results);
        if (result != SCARD_S_SUCCESS) return result;
        std::copy(control_answer.begin(), control_answer.end(), buffer.begin());
        *length = static_cast<Word>(control_answer.size());
        return result;
    }
    Result disconnect(Card card, Word disposition) override {
        // Only unpowering gets its own wording; any other disposition is logged as plain
        // "disconnect".
        calls.push_back(disposition == SCARD_UNPOWER_CARD ? "disconnect unpower" : "disconnect");
        // erase gives 1 just for a handle still held, so a second disconnect or an invented handle
        // fails here.
        EXPECT_EQ(live_cards.erase(card), 1u);
        return SCARD_S_SUCCESS;
    }
    Result release_context(Context context) override {
        calls.push_back("release");
        EXPECT_EQ(live_contexts.erase(context), 1u) << "released a handle it did not hold";
        return SCARD_S_SUCCESS;
    }

    // A service that compares each state with the caller's: a change answers
    // at once, otherwise a look times out and a wait runs `during_wait` first
    // (what happens at the reader meanwhile), then compares again.
    Result get_status_change(Context context, Word timeout_ms, std::span<ReaderState> states) override {
        // The timeout is reduced to 0 for a look and 1 for a wait, because the exact milliseconds
        // depend on the clock. The second number counts the states: "status change 1 2" is a wait
        // on a reader plus the reader list.
        calls.push_back("status change " + std::to_string(timeout_ms > 0 ? 1 : 0) + " " +
                        std::to_string(states.size()));
        use(context);
        // This comes before the scripted results, so an unknown name wins over status_results and
        // leaves its queue untouched.
        if (!all_known(states)) return SCARD_E_UNKNOWN_READER;
        bool changed = compare(states);
        // Skipped when a change is already there. A test can thus plant a failing function to
        // prove that nothing was waited for.
        if (!changed && timeout_ms > 0 && during_wait) {
            during_wait();
            // The function may have emptied the list, as when a reader is pulled out during the
            // wait, so the names are checked a second time.
            if (!all_known(states)) return SCARD_E_UNKNOWN_READER;
            changed = compare(states);
        }
        // A scripted result replaces only the return code; the event states keep what compare()
        // wrote. A queued success can therefore arrive with no state marked as changed.
        if (!status_results.empty()) return next(status_results);
        return changed ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT;
    }
    bool all_known(std::span<const ReaderState> states) const {
        return std::all_of(states.begin(), states.end(), [&](const ReaderState& state) {
            // The notification name stands for the reader list, not for a reader, so it is
            // accepted even when no reader is listed.
            return std::string(state.szReader) == kPnpNotification ||
                   std::find(readers.begin(), readers.end(), state.szReader) != readers.end();
        });
    }
    bool compare(std::span<ReaderState> states) const {
        bool changed = false;
        for (auto& state : states) {
            const bool pnp = std::string(state.szReader) == kPnpNotification;
            // One event with a card present gives 0x10020, and two more events give 0x30020: the
            // word differs although the card is present both times. The reader-list entry is a
            // constant 0, so it shows no change to a caller that passes 0.
            const Word now = pnp ? Word{0} : (card_events << 16) | card_state;
            state.dwEventState = now;
            // A caller may hand back the last dwEventState as its current state, with the changed
            // bit still set. Without the mask that bit alone would look like a new change.
            if (now != (state.dwCurrentState & ~Word{SCARD_STATE_CHANGED})) {
                state.dwEventState |= SCARD_STATE_CHANGED;
                changed = true;
            }
        }
        return changed;
    }
    // Just recorded. It wakes nothing, as no call of this fake really blocks.
    Result cancel(Context) override {
        calls.push_back("cancel");
        return SCARD_S_SUCCESS;
    }

private:
    static Result next(std::deque<Result>& queue) {
        if (queue.empty()) return SCARD_S_SUCCESS;
        const Result result = queue.front();
        queue.pop_front();
        return result;
    }
    void use(Context context) {
        if (!live_contexts.count(context)) ++stale_uses;
    }
    // Starts at 1, so 0 is not handed out as a live handle.
    Context next_handle_ = 1;
};

class PcscReaderTest : public ::testing::Test {
protected:
    // Declared before the reader that is built on it: members are destroyed in reverse order, so
    // the reader goes first and the fake is still there for it.
    FakePcsc fake;
    PcscReader reader{fake};

    // Clearing the log lets a test list just the calls made after opening. The context stays open,
    // so an "establish" seen later means that it was rebuilt.
    void open_fresh() {
        ASSERT_TRUE(reader.open());
        fake.calls.clear();
    }
    void TearDown() override {
        // Closed by hand because the checks below must see the state after closing; the reader's
        // own destructor runs only after TearDown.
        reader.close();
        EXPECT_TRUE(fake.live_contexts.empty()) << "context left open";
        EXPECT_TRUE(fake.live_cards.empty()) << "card left connected";
        EXPECT_EQ(fake.stale_uses, 0) << "a stale context was used";
    }
};

TEST_F(PcscReaderTest, ReadsUidAndUnpowersTheCard) {
    open_fresh();
    EXPECT_EQ(reader.read_card(1.0), "04:A1:B2:C3");
    EXPECT_THAT(fake.calls, ElementsAre("connect ACS ACR1252 1S CL Reader PICC 00 00", "transmit",
                                        "disconnect unpower"));
}

TEST_F(PcscReaderTest, ListFailingOrEmptyOpensNothingAndHoldsNoContext) {
    // The first open meets an error from the list call, the second a successful but empty list.
    // Both have to give back the context they established.
    fake.list_results = {SCARD_E_NO_READERS_AVAILABLE};
    EXPECT_FALSE(reader.open());
    EXPECT_TRUE(fake.live_contexts.empty());
    fake.readers.clear();
    EXPECT_FALSE(reader.open());
    EXPECT_TRUE(fake.live_contexts.empty());
    EXPECT_EQ(reader.display_name(), "");
}

TEST_F(PcscReaderTest, ConnectFailingIsRetriedOnceOnARebuiltContext) {
    open_fresh();
    // One entry: the first connect fails and the retry finds the queue empty, so it succeeds. The
    // list is swapped as well, which shows that the rebuild chooses a reader afresh instead of
    // reusing the old name.
    fake.connect_results = {SCARD_E_NO_SMARTCARD};
    fake.readers = {"Generic Reader 0", "HID OMNIKEY 5022 0"};
    EXPECT_EQ(reader.read_card(1.0), "04:A1:B2:C3");
    EXPECT_THAT(fake.calls,
                ElementsAre("connect ACS ACR1252 1S CL Reader PICC 00 00", "release", "establish",
                            "list", "connect HID OMNIKEY 5022 0", "transmit", "disconnect unpower"));
}

TEST_F(PcscReaderTest, NoCardCostsTwoConnectsAndGivesNothing) {
    open_fresh();
    // Two entries, since with one the retry would succeed. The count of 2 then shows that there is
    // no third attempt.
    fake.connect_results = {SCARD_E_NO_SMARTCARD, SCARD_E_NO_SMARTCARD};
    EXPECT_EQ(reader.read_card(1.0), std::nullopt);
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(),
                         "connect ACS ACR1252 1S CL Reader PICC 00 00"),
              2);
}

TEST_F(PcscReaderTest, TransmitFailingGivesNothingButStillUnpowers) {
    open_fresh();
    fake.transmit_results = {SCARD_W_REMOVED_CARD};
    EXPECT_EQ(reader.read_card(1.0), std::nullopt);
    // The closing "status change 0 1" is a look, without blocking, at the reader alone. The fake's
    // state is still SCARD_STATE_EMPTY, so the next read goes ahead; with a card present it would
    // be held back, as CardWithoutUidIsTriedAgainOnlyWhenItsStateChanges shows.
    EXPECT_THAT(fake.calls, ElementsAre(::testing::_, "transmit", "disconnect unpower", "status change 0 1"));
    // The context is still good: the next read uses it.
    fake.calls.clear();
    EXPECT_EQ(reader.read_card(1.0), "04:A1:B2:C3");
    EXPECT_EQ(fake.calls.front(), "connect ACS ACR1252 1S CL Reader PICC 00 00");
}

TEST_F(PcscReaderTest, RaisedErrorIsLoggedAndTheCardStillUnpowered) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    // Attached before open_fresh, so the single line expected below also covers opening. It is
    // taken off again before the first ASSERT, which could leave the test early and keep the sink
    // in the logger.
    reader_log()->sinks().push_back(sink);
    open_fresh();
    fake.transmit_throws = true;
    EXPECT_EQ(reader.read_card(1.0), std::nullopt);
    reader_log()->sinks().pop_back();
    // Being the last entry, this also shows that no status look follows a raised error, unlike a
    // transmit that returns a failure.
    EXPECT_EQ(fake.calls.back(), "disconnect unpower");
    const auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("pcsc: read_card: reader unplugged mid-call"));
}

struct AnswerCase {
    const char* name;
    std::vector<std::uint8_t> answer;
    // nullopt means the answer gave no UID; an empty string means success with no bytes before the
    // status, as in Bare9000.
    std::optional<std::string> uid;
    // GoogleTest finds this by the argument's type and prints the case name instead of a dump of
    // bytes.
    friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

// Deriving from the fixture gives these cases its TearDown too, so the handle checks run after
// each answer.
class PcscAnswer : public PcscReaderTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(PcscAnswer, GivesUidOnlyFor9000) {
    open_fresh();
    fake.answer = GetParam().answer;
    EXPECT_EQ(reader.read_card(1.0), GetParam().uid);
}

// The longest answer to a short command: 256 data bytes at indexes 0 to 255, then the status at
// 256 and 257.
std::vector<std::uint8_t> long_answer() {
    std::vector<std::uint8_t> bytes(256 + 2, 0xAB);
    bytes[256] = 0x90;
    bytes[257] = 0x00;
    return bytes;
}

std::string long_uid() {
    std::string text = "AB";
    // Starts at 1 because the first pair is already there without a colon. The result has 256
    // pairs and 255 colons, 767 characters.
    for (int i = 1; i < 256; ++i) text += ":AB";
    return text;
}

// NotSupported6A81 carries four plausible data bytes, so the status alone must reject it. Sw9001
// differs from success in the last byte only, so both status bytes have to be compared. OneByte
// and Empty are too short to hold a status at all.
INSTANTIATE_TEST_SUITE_P(
    Answers, PcscAnswer,
    ::testing::Values(
        AnswerCase{"SevenBytes", {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x90, 0x00},
                   "04:11:22:33:44:55:66"},
        AnswerCase{"Bare9000", {0x90, 0x00}, ""},
        AnswerCase{"NotSupported6A81", {0x04, 0xA1, 0xB2, 0xC3, 0x6A, 0x81}, std::nullopt},
        AnswerCase{"Bare6A81", {0x6A, 0x81}, std::nullopt},
        AnswerCase{"OneByte", {0x90}, std::nullopt},
        AnswerCase{"Empty", {}, std::nullopt},
        AnswerCase{"Sw9001", {0x04, 0x90, 0x01}, std::nullopt},
        AnswerCase{"Full258Bytes", long_answer(), long_uid()}),
    [](const auto& test) { return test.param.name; });

class PcscProtocol : public PcscReaderTest, public ::testing::WithParamInterface<Word> {};

TEST_P(PcscProtocol, SendsWithThePciOfTheActiveProtocol) {
    fake.protocol = GetParam();
    open_fresh();
    ASSERT_TRUE(reader.read_card(1.0));
    // Compares addresses, not contents: the reader must pass the platform's own structure for the
    // protocol that connect reported.
    EXPECT_EQ(fake.last_pci, GetParam() == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1);
}

INSTANTIATE_TEST_SUITE_P(T0AndT1, PcscProtocol,
                         ::testing::Values(Word{SCARD_PROTOCOL_T0}, Word{SCARD_PROTOCOL_T1}));

// The service going away: the backend holds no context, never a stale one,
// and every later read tries to establish one until the service is back.
TEST_F(PcscReaderTest, StoppedServiceIsReEstablishedOnLaterReads) {
    open_fresh();
    fake.connect_results = {SCARD_E_NO_SERVICE};
    // The first read uses up the failed connect and the first of these in its rebuild, and the
    // next two reads take one each. That makes three "establish" entries; the fourth read finds
    // the queue empty and succeeds.
    fake.establish_results = {SCARD_E_NO_SERVICE, SCARD_E_NO_SERVICE, SCARD_E_SERVICE_STOPPED};
    EXPECT_EQ(reader.read_card(1.0), std::nullopt);
    EXPECT_TRUE(fake.live_contexts.empty());
    EXPECT_EQ(reader.read_card(1.0), std::nullopt);
    EXPECT_EQ(reader.read_card(1.0), std::nullopt);
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "establish"), 3);
    EXPECT_EQ(reader.read_card(1.0), "04:A1:B2:C3");
}

class PcscLostHandle : public PcscReaderTest, public ::testing::WithParamInterface<Result> {};

TEST_P(PcscLostHandle, FromTransmitDropsTheContextAndTheNextReadRebuilds) {
    open_fresh();
    fake.transmit_results = {GetParam()};
    EXPECT_EQ(reader.read_card(1.0), std::nullopt);
    // These codes say that the context itself is gone, so it is released, after the card. Compare
    // TransmitFailingGivesNothingButStillUnpowers, where a removed card leaves the context in use.
    EXPECT_THAT(fake.calls, ElementsAre(::testing::_, "transmit", "disconnect unpower", "release"));
    fake.calls.clear();
    EXPECT_EQ(reader.read_card(1.0), "04:A1:B2:C3");
    EXPECT_THAT(fake.calls.front(), "establish");
}

INSTANTIATE_TEST_SUITE_P(Codes, PcscLostHandle,
                         ::testing::Values(Result{SCARD_E_NO_SERVICE},
                                           Result{SCARD_E_SERVICE_STOPPED},
                                           Result{SCARD_E_INVALID_HANDLE}));

// ---- waiting for a change of the card state between reads ----------------

const auto kSoon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(1); };

// Matches whole entries, so "connect" alone would not count "connect " followed by a reader name.
long count(const std::vector<std::string>& calls, const std::string& call) {
    return std::count(calls.begin(), calls.end(), call);
}

TEST_F(PcscReaderTest, WaitLooksFirstThenBlocksOnTheReaderAndTheReaderList) {
    open_fresh();
    // True although the wait merely ran out in the fake. False is kept for the cases where the
    // caller has to do its own pacing, as the later tests show.
    EXPECT_TRUE(reader.wait_for_card_change(kSoon()));
    EXPECT_THAT(fake.calls, ElementsAre("status change 0 2", "status change 1 2"));
    fake.calls.clear();
    EXPECT_TRUE(reader.wait_for_card_change(kSoon()));
    EXPECT_THAT(fake.calls, ElementsAre("status change 1 2")) << "later waits need no look";
}

TEST_F(PcscReaderTest, ChangeSinceTheLastWaitIsAnsweredAtOnce) {
    open_fresh();
    EXPECT_TRUE(reader.wait_for_card_change(kSoon()));
    fake.card_state = SCARD_STATE_PRESENT;
    // The state word goes from empty with count 0 to present with count 1 before the wait starts,
    // so its first comparison already differs.
    ++fake.card_events;
    fake.calls.clear();
    fake.during_wait = [] { FAIL() << "waited for a change that had already come"; };
    EXPECT_TRUE(reader.wait_for_card_change(kSoon()));
    EXPECT_THAT(fake.calls, ElementsAre("status change 1 2"));
}

// A card that answers without a UID (6A81: a type the reader gives no UID
// for) is powered once; reads and waits leave it alone until the service
// counts an arrival or removal, even when it is laid on again at once.
TEST_F(PcscReaderTest, CardWithoutUidIsTriedAgainOnlyWhenItsStateChanges) {
    open_fresh();
    fake.card_state = SCARD_STATE_PRESENT;
    fake.card_events = 1;
    fake.answer = {0x6A, 0x81};
    EXPECT_EQ(reader.read_card(1.0), std::nullopt);
    EXPECT_TRUE(reader.wait_for_card_change(kSoon())) << "first look: a card there may be new";
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(reader.read_card(1.0), std::nullopt);
        EXPECT_TRUE(reader.wait_for_card_change(kSoon()));
    }
    // Six reads, one transmit: the card was powered by the first read alone. The five blocking
    // calls belong to the five rounds of the loop, so the wait before them returned after its
    // look.
    EXPECT_EQ(count(fake.calls, "transmit"), 1);
    EXPECT_EQ(count(fake.calls, "status change 1 2"), 5) << "each wait blocked";

    fake.answer = {0x04, 0xA1, 0xB2, 0xC3, 0x90, 0x00};
    // One event for the removal and one for the arrival, from 1 to 3. The card is present before
    // and after, so the counter is the only trace of the swap.
    fake.during_wait = [&] { fake.card_events += 2; };  // taken away and laid on again
    EXPECT_TRUE(reader.wait_for_card_change(kSoon()));
    EXPECT_EQ(reader.read_card(1.0), "04:A1:B2:C3");
}

TEST_F(PcscReaderTest, NoUidFromAnEmptyNineZeroAnswerCountsAsNoUidToo) {
    open_fresh();
    fake.card_state = SCARD_STATE_PRESENT;
    fake.answer = {0x90, 0x00};
    // The empty string is returned once. The second read gives nullopt without a transmit, so the
    // card is held back just like one that answered 6A81.
    EXPECT_EQ(reader.read_card(1.0), "");
    EXPECT_EQ(reader.read_card(1.0), std::nullopt);
    EXPECT_EQ(count(fake.calls, "transmit"), 1);
}

// The reader unplugged, or the service restarted without it: the context is
// kept, reads only list the readers, and the wait blocks on the reader list;
// the reader is used again as soon as it is listed.
TEST_F(PcscReaderTest, WithoutAReaderTheContextIsKeptAndTheWaitIsOnTheReaderList) {
    open_fresh();
    const auto listed = fake.readers;
    fake.readers.clear();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(reader.read_card(1.0), std::nullopt);
        EXPECT_TRUE(reader.wait_for_card_change(kSoon()));
    }
    // open_fresh cleared the log, so this one is the rebuild made by the first failing read; the
    // other nine reads keep that context.
    EXPECT_EQ(count(fake.calls, "establish"), 1);
    EXPECT_EQ(fake.live_contexts.size(), 1u);
    EXPECT_EQ(count(fake.calls, "status change 1 1"), 10) << "blocked on the reader list alone";
    fake.readers = listed;
    EXPECT_EQ(reader.read_card(1.0), "04:A1:B2:C3");
    EXPECT_EQ(count(fake.calls, "establish"), 1);
}

TEST_F(PcscReaderTest, ReaderGoneDuringAWaitIsReadAgainAtOnce) {
    open_fresh();
    fake.during_wait = [&] { fake.readers.clear(); };
    EXPECT_TRUE(reader.wait_for_card_change(kSoon()));
    // Taken out so that the waits below run out plainly instead of emptying the list again.
    fake.during_wait = nullptr;
    EXPECT_EQ(reader.read_card(1.0), std::nullopt);
    fake.calls.clear();
    EXPECT_TRUE(reader.wait_for_card_change(kSoon()));
    // The set watched has shrunk from two entries to one, so the wait begins with a fresh look
    // before it blocks.
    EXPECT_THAT(fake.calls, ElementsAre("status change 0 1", "status change 1 1"));
}

TEST_F(PcscReaderTest, ServiceGoneDuringTheWaitDropsTheContextAndLeavesPacingToTheCaller) {
    open_fresh();
    // The first entry answers the look, the second the blocking call, so the service vanishes in
    // the middle of the wait.
    fake.status_results = {SCARD_E_TIMEOUT, SCARD_E_NO_SERVICE};
    EXPECT_FALSE(reader.wait_for_card_change(kSoon()));
    EXPECT_TRUE(fake.live_contexts.empty());
    fake.calls.clear();
    EXPECT_FALSE(reader.wait_for_card_change(kSoon())) << "no context: nothing to wait on";
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(reader.read_card(1.0), "04:A1:B2:C3");
}

// A service that answers "changed" with nothing changed must not make the
// caller spin: the wait then leaves pacing to it.
TEST_F(PcscReaderTest, ServiceClaimingChangesOfNothingLeavesPacingToTheCaller) {
    open_fresh();
    // Brings the remembered state level with the fake's. The scripted success that follows then
    // comes with no state marked as changed.
    EXPECT_TRUE(reader.wait_for_card_change(kSoon()));
    fake.status_results = {SCARD_S_SUCCESS};
    EXPECT_FALSE(reader.wait_for_card_change(kSoon()));
}

TEST_F(PcscReaderTest, AfterAnInterruptAWaitDoesNotBlock) {
    open_fresh();
    reader.interrupt();
    EXPECT_TRUE(reader.wait_for_card_change(kSoon()));
    // The look is still made and only the blocking call is left out. The exact list also shows
    // that interrupt() sent no "cancel" while no wait was running.
    EXPECT_THAT(fake.calls, ElementsAre("status change 0 2"));
}

struct ChoiceCase {
    const char* name;
    std::vector<std::string> listed;
    std::string chosen;
    // The default lets a case omit it, which stands for settings that name no reader.
    std::string wanted = {};  // the settings' reader
    friend void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }
};

// Needs no fake and no fixture: the choice depends on just the list and the wanted name.
class PcscChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(PcscChoice, TheNamedOneElseKnownMakersElseTheFirstListedNeverASamSlotWhileAnotherFits) {
    EXPECT_EQ(choose_pcsc_reader(GetParam().listed, GetParam().wanted), GetParam().chosen);
}

// The cases fix an order of rules. A wanted name matches as a part, in any case, and beats the
// known makers; if nothing matches, the usual choice applies. Slots for security modules give way
// to other readers unless the wanted text fits the slot alone, as "sam 0" does. "SAM" has to be a
// word of its own, while a maker's word may sit inside another, as ACR does in XACRO.
INSTANTIATE_TEST_SUITE_P(
    Names, PcscChoice,
    ::testing::Values(
        ChoiceCase{"PreferredListedSecond",
                   {"Generic Reader 0", "ACS ACR1252 1S CL Reader PICC 0"},
                   "ACS ACR1252 1S CL Reader PICC 0"},
        ChoiceCase{"OnlyGeneric", {"Generic Reader 0", "Other Reader 1"}, "Generic Reader 0"},
        ChoiceCase{"FirstPreferredInLowerCase",
                   {"Generic 0", "hid omnikey 5427 ck 0", "SCM SCL3711 0"},
                   "hid omnikey 5427 ck 0"},
        ChoiceCase{"WordInsideAName", {"Virtual 0", "Acme XACRO 1"}, "Acme XACRO 1"},
        // A dual-interface reader lists its contact slot for security modules first.
        ChoiceCase{"SamSlotFirst",
                   {"ACS ACR1252 1S CL Reader SAM 00 00", "ACS ACR1252 1S CL Reader PICC 01 00"},
                   "ACS ACR1252 1S CL Reader PICC 01 00"},
        ChoiceCase{"SamSlotOfAKnownMakerBeforeAGenericReader",
                   {"acs acr1252 sam 0", "Generic Reader 1"}, "Generic Reader 1"},
        ChoiceCase{"OnlySamSlots", {"Generic SAM 0", "ACS ACR1252 SAM 1"}, "ACS ACR1252 SAM 1"},
        ChoiceCase{"SamInsideAWordIsNoSamSlot", {"Generic 0", "Samsung ACR-SAMx 1"}, "Samsung ACR-SAMx 1"},
        ChoiceCase{"NamedWinsOverMakers",
                   {"ACS ACR1252 1S CL Reader PICC 0", "Generic Reader 1"}, "Generic Reader 1", "generic reader"},
        ChoiceCase{"NamedFirstOfTwo", {"Generic Reader 0", "Other Reader 1"}, "Generic Reader 0", "Reader"},
        ChoiceCase{"NamedReaderSkipsItsSamSlot",
                   {"ACS ACR1252 SAM 0", "ACS ACR1252 PICC 1"}, "ACS ACR1252 PICC 1", "ACR1252"},
        ChoiceCase{"NamedSamSlot", {"ACS ACR1252 SAM 0", "ACS ACR1252 PICC 1"}, "ACS ACR1252 SAM 0", "sam 0"},
        ChoiceCase{"NamedButNotListed", {"Generic 0", "SCM SCL3711 1"}, "SCM SCL3711 1", "OMNIKEY"}),
    [](const auto& test) { return test.param.name; });

// The escapes, which the virtual reader cannot take. The control code is the
// one the CCID driver of the platform takes for a vendor's command.
#ifdef _WIN32
constexpr Word kCcidEscape = SCARD_CTL_CODE(3500);
#else
// pcsc-lite's macro adds its argument to 0x42000000, so 1 gives this value.
constexpr Word kCcidEscape = 0x42000001;  // pcsc-lite's CCID driver: SCARD_CTL_CODE(1)
#endif

TEST_F(PcscReaderTest, AnAcr1252uIsSignalledByItsEscapesOnADirectConnection) {
    open_fresh();
    reader.signal(ReaderSignal::kept);
    // One LED command and two for the buzzer. The connection ends with a plain "disconnect", so
    // signalling does not unpower a card.
    EXPECT_THAT(fake.calls, ElementsAre("connect direct ACS ACR1252 1S CL Reader PICC 00 00", "control", "control",
                                        "control", "disconnect"));
    EXPECT_EQ(fake.control_code, kCcidEscape);
    ASSERT_EQ(fake.controls.size(), 3u);
    EXPECT_THAT(fake.controls[0], ::testing::ElementsAre(0xE0, 0x00, 0x00, 0x29, 0x01, ::testing::_));  // LED
    for (std::size_t i = 1; i < 3; ++i)  // buzzer
        EXPECT_THAT(fake.controls[i], ::testing::ElementsAre(0xE0, 0x00, 0x00, 0x28, 0x01, ::testing::Gt(0)));
    fake.calls.clear();
    reader.signal(ReaderSignal::taken);  // answered well: asked again
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "control"), 2);
}

// An ACR122U with no card: its command as an escape; answered with an error,
// not sent again until the reader is listed anew.
TEST_F(PcscReaderTest, AnEscapeAnsweredWithAnErrorIsNotSentAgainWhileTheReaderStays) {
    orvane::test::LogCapture log;
    const std::string name = "ACS ACR122U PICC Interface 00 00";
    fake.readers = {name};
    open_fresh();
    // With no card on the reader the ordinary connection fails, which is what sends the command
    // down the direct connection.
    fake.connect_results = {SCARD_E_NO_SMARTCARD};
    fake.control_results = {SCARD_E_NOT_TRANSACTED};
    reader.signal(ReaderSignal::taken);
    EXPECT_THAT(fake.calls, ElementsAre("connect " + name, "connect direct " + name, "control", "disconnect"));
    ASSERT_EQ(fake.controls.size(), 1u);
    EXPECT_THAT(fake.controls[0], ::testing::ElementsAre(0xFF, 0x00, 0x40, ::testing::_, 0x04, ::testing::_,
                                                         ::testing::_, ::testing::_, ::testing::_));
    fake.calls.clear();
    fake.connect_results = {SCARD_E_NO_SMARTCARD};
    reader.signal(ReaderSignal::refused);
    // The ordinary connection is still tried, as a card might be there by now; the direct one with
    // its escape is left out. The single log line below covers both signals.
    EXPECT_THAT(fake.calls, ElementsAre("connect " + name));
    const std::string logged = log.text();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;

    // The failed read finds the list empty, and the next one finds the name listed anew. That
    // clears the remembered refusal, so the escape is tried once more at the end.
    fake.readers.clear();  // unplugged
    fake.connect_results = {SCARD_E_UNKNOWN_READER};
    EXPECT_EQ(reader.read_card(1.0), std::nullopt);
    fake.readers = {name};  // and back
    EXPECT_EQ(reader.read_card(1.0), "04:A1:B2:C3");
    fake.calls.clear();
    fake.connect_results = {SCARD_E_NO_SMARTCARD};
    reader.signal(ReaderSignal::refused);
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "control"), 1);
}

// A named reader that is not there is said once, not at every read.
TEST(PcscReaderNamed, ANameNoReaderHasIsLoggedOnceAndTheUsualChoiceMade) {
    orvane::test::LogCapture log;
    // Built by hand because the fixture's reader takes no name. Its TearDown is missing here too,
    // so the test closes the reader itself.
    FakePcsc fake;
    fake.readers = {"Generic Reader 0", "ACS ACR1252 1S CL Reader PICC 1"};
    PcscReader reader(fake, "OMNIKEY 5427");
    ASSERT_TRUE(reader.open());
    EXPECT_EQ(reader.display_name(), "ACS ACR1252 1S CL Reader PICC 1");
    // Both connects of the first read fail, with a new listing between them. The name is thus
    // looked for again, yet the log must still hold one line.
    fake.connect_results = {SCARD_E_NO_SMARTCARD, SCARD_E_NO_SMARTCARD};
    EXPECT_EQ(reader.read_card(1.0), std::nullopt);  // lists the readers again
    EXPECT_EQ(reader.read_card(1.0), "04:A1:B2:C3");
    std::string text = log.text();
    std::erase(text, '\r');  // Windows ends log lines in CR LF
    EXPECT_EQ(text, "warning pcsc: no reader's name contains \"OMNIKEY 5427\" (the settings' reader); "
                    "ACS ACR1252 1S CL Reader PICC 1 is used\n");
    reader.close();
}

} // namespace

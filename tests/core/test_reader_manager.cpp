/*
 * Runs an NFCReaderManager against scripted backends and checks which reader it picks, how reads
 * and close() share the device, and when it may look again. The scripted backends and their
 * factories write events to a shared BackendLog, so a test can compare the order of calls as well
 * as the returned values. Detection has to run before a backend exists, so the tests that read or
 * close a device first call detect(), directly or through a fixture. The threaded tests hold a
 * read open with a promise and watch what a second thread's close() does meanwhile.
 */
#include "nfc_reader/mock_reader.h"
#include "nfc_reader/reader_manager.h"
#include "tests/core/scripted_backend.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using orvane::BackendEntry;
using orvane::NFCReaderManager;
using orvane::ReaderKind;
using orvane::test::answer;
using orvane::test::BackendLog;
using orvane::test::ScriptedBackend;
using namespace std::chrono_literals;

// How a scripted backend behaves during detection: its factory throws, its open throws, its open
// reports failure, or it opens.
enum class Outcome { ThrowOnMake, ThrowOnOpen, FailOpen, Open };

// The lambda captures by value, so it holds its own share of the log and its own copy of the code
// and stays valid after this call returns.
BackendEntry entry(const std::shared_ptr<BackendLog>& log, ReaderKind kind, Outcome outcome) {
    const std::string code(orvane::reader_kind_code(kind));
    return {kind, [=]() -> std::unique_ptr<orvane::ReaderBackend> {
                // Logged before the throw below, so a factory that fails still leaves its "make"
                // event.
                log->add("make " + code);
                if (outcome == Outcome::ThrowOnMake) throw std::runtime_error("no library");
                auto backend = std::make_unique<ScriptedBackend>(log, code);
                // An int is not a std::exception, so a handler for that type alone would let it
                // through; the log test expects "unknown error" for it.
                if (outcome == Outcome::ThrowOnOpen) backend->on_open = [] { throw 42; };
                backend->open_result = outcome == Outcome::Open;
                return backend;
            }};
}

// One detection run: backends in the order they are offered, then the expected reader and events.
// The title doubles as the test name, so it must be a valid and unique gtest name.
struct DetectCase {
    const char* title;
    friend std::ostream& operator<<(std::ostream& os, const DetectCase& c) { return os << c.title; }
    std::vector<std::pair<ReaderKind, Outcome>> backends;
    std::string kind, name;
    // Compared as a whole, so an extra, missing or reordered call fails the case.
    std::vector<std::string> events;
};

class Detection : public ::testing::TestWithParam<DetectCase> {};

TEST_P(Detection, TakesFirstBackendThatOpensAndDiscardsTheOthers) {
    const auto& c = GetParam();
    auto log = std::make_shared<BackendLog>();
    std::vector<BackendEntry> entries;
    for (const auto& [kind, outcome] : c.backends) entries.push_back(entry(log, kind, outcome));
    NFCReaderManager manager(std::move(entries));

    // True even when the simulated reader had to stand in, as in the cases with no usable backend.
    EXPECT_TRUE(manager.detect());
    EXPECT_EQ(manager.reader_type(), c.kind);
    EXPECT_EQ(manager.reader_name(), c.name);
    // Taken while the manager still lives, so the chosen backend has no "destroy" event here.
    EXPECT_EQ(log->snapshot(), c.events);
}

// In ErrorsAndFailuresSkipped, pcsc throws in its factory and leaves only "make pcsc", since there
// is no object to open or destroy. usb is made, throws on open and is destroyed before bluetooth
// is made.
INSTANTIATE_TEST_SUITE_P(
    Order, Detection,
    ::testing::Values(
        DetectCase{"AllPresentFirstWins",
                   {{ReaderKind::pcsc, Outcome::Open},
                    {ReaderKind::usb, Outcome::Open},
                    {ReaderKind::bluetooth, Outcome::Open}},
                   "pcsc", "pcsc", {"make pcsc", "open pcsc"}},
        DetectCase{"ErrorsAndFailuresSkipped",
                   {{ReaderKind::pcsc, Outcome::ThrowOnMake},
                    {ReaderKind::usb, Outcome::ThrowOnOpen},
                    {ReaderKind::bluetooth, Outcome::Open}},
                   "bluetooth", "bluetooth",
                   {"make pcsc", "make usb", "open usb", "destroy usb", "make bluetooth", "open bluetooth"}},
        DetectCase{"FailedOpenDiscarded",
                   {{ReaderKind::pcsc, Outcome::FailOpen}, {ReaderKind::usb, Outcome::Open}},
                   "usb", "usb", {"make pcsc", "open pcsc", "destroy pcsc", "make usb", "open usb"}},
        DetectCase{"NoneOpensGivesSimulated",
                   {{ReaderKind::pcsc, Outcome::ThrowOnOpen},
                    {ReaderKind::usb, Outcome::FailOpen},
                    {ReaderKind::bluetooth, Outcome::ThrowOnMake}},
                   "mock", "Simulirani čitač",
                   {"make pcsc", "open pcsc", "destroy pcsc", "make usb", "open usb", "destroy usb",
                    "make bluetooth"}},
        DetectCase{"NoBackendsBuilt", {}, "mock", "Simulirani čitač", {}}),
    [](const auto& param_info) { return std::string(param_info.param.title); });

TEST(ReaderManager, ABackendThatThrowsWhileDetectedIsLoggedByKind) {
    // Captures from debug level up, because the expected messages are debug ones.
    orvane::test::LogCapture text(spdlog::level::debug, "nfc_reader");
    auto log = std::make_shared<BackendLog>();
    NFCReaderManager manager({entry(log, ReaderKind::pcsc, Outcome::ThrowOnMake),
                              entry(log, ReaderKind::usb, Outcome::ThrowOnOpen)});
    manager.detect();
    std::string lines = text.text();
    std::erase(lines, '\r');  // Windows line ends
    EXPECT_EQ(lines, "debug pcsc: detect: no library\ndebug usb: detect: unknown error\n");
}

TEST(ReaderManager, BeforeDetectionReadsNothingAndCloseDoesNothing) {
    auto log = std::make_shared<BackendLog>();
    NFCReaderManager manager({entry(log, ReaderKind::pcsc, Outcome::Open)});
    // "none" means detection has not run; a run that finds no device gives "mock" instead.
    EXPECT_EQ(manager.reader_type(), "none");
    EXPECT_EQ(manager.reader_name(), "Nije detektiran");
    EXPECT_EQ(manager.read_card(1.0), std::nullopt);
    manager.close();
    EXPECT_TRUE(log->snapshot().empty()) << "no device is touched before detection";

    manager.detect();  // a close before detection does not spoil the run
    EXPECT_EQ(manager.reader_type(), "pcsc");
}

TEST(ReaderManager, SimulatedReaderAnswersNothingAtOnce) {
    NFCReaderManager manager(std::vector<BackendEntry>{});
    manager.detect();
    const auto start = std::chrono::steady_clock::now();
    // Asks for 10 s but must return within 2 s, which shows that the simulated reader does not sit
    // out its time-out.
    EXPECT_EQ(manager.read_card(10.0), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the time-out is not waited for";
    EXPECT_EQ(orvane::MockReader().read_card(10.0), std::nullopt);
}

// A backend installed directly, to reach it from the test.
struct Installed {
    std::shared_ptr<BackendLog> log = std::make_shared<BackendLog>();
    // Not owning: the manager holds the backend. Tests still use this pointer after close(), which
    // relies on the backend staying installed.
    ScriptedBackend* backend = nullptr;
    NFCReaderManager manager;
    // The factory captures this, so an Installed must stay where it was built. It logs no "make"
    // event, so logs here begin with "open pcsc".
    Installed()
        : manager({{orvane::ReaderKind::pcsc, [this] {
                        auto b = std::make_unique<ScriptedBackend>(log, "pcsc");
                        backend = b.get();
                        return b;
                    }}}) {
        manager.detect();
    }
};

TEST(ReaderManager, ReadsPassThroughAndStopAfterCloseWithoutTouchingTheDevice) {
    Installed r;
    r.backend->reads = {answer("04:A1:B2:C3"), answer(std::nullopt)};
    EXPECT_EQ(r.manager.read_card(1.0), "04:A1:B2:C3");
    EXPECT_EQ(r.manager.read_card(1.0), std::nullopt);
    r.manager.close();
    r.manager.close();
    // A fresh answer is put in place so that the empty result below comes from the closed manager
    // and not from a used-up script.
    r.backend->reads = {answer("04:A1:B2:C3")};
    EXPECT_EQ(r.manager.read_card(1.0), std::nullopt);
    EXPECT_EQ(r.log->count("read"), 2);
    EXPECT_EQ(r.log->count("close"), 1);
    EXPECT_EQ(r.manager.reader_type(), "pcsc") << "the backend stays installed";
}

TEST(ReaderManager, CloseWaitsForTheReadInProgress) {
    Installed r;
    std::promise<void> release;
    // A shared_future can be copied, and so can the lambda that captures it.
    auto released = release.get_future().share();
    r.backend->reads = {[released] {
        released.wait();
        return std::optional<std::string>("04:A1:B2:C3");
    }};
    // The loop below waits until the backend has logged the read, so close() is certain to meet a
    // read already running.
    auto reading = std::async(std::launch::async, [&] { return r.manager.read_card(1.0); });
    while (r.log->count("read") == 0) std::this_thread::sleep_for(1ms);

    auto closing = std::async(std::launch::async, [&] { r.manager.close(); });
    EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(r.log->count("close"), 0) << "the device is not closed under a running read";

    // Must come before both get() calls: the read waits for this value, and close() waits for the
    // read.
    release.set_value();
    EXPECT_EQ(reading.get(), "04:A1:B2:C3");
    closing.get();
    // "interrupt" precedes "read done", so close() signals the device without waiting for the
    // read; only the closing itself waits.
    EXPECT_EQ(r.log->snapshot(),
              (std::vector<std::string>{"open pcsc", "read", "interrupt", "read done", "close"}));
}

TEST(ReaderManager, CloseInterruptsTheWaitAndNoFurtherReadStarts) {
    Installed r;
    std::promise<void> release;
    auto released = release.get_future().share();
    const auto blocking_read = [released] {
        released.wait();
        return std::optional<std::string>();
    };
    // Two entries, though one read is expected: a wrongly started second read would find the
    // future already released, return at once and show up in the count.
    r.backend->reads = {blocking_read, blocking_read};
    // Here the interrupt itself frees the read. A promise can be set only once, so this script
    // allows for a single interrupt.
    r.backend->on_interrupt = [&release] { release.set_value(); };

    auto first = std::async(std::launch::async, [&] { return r.manager.read_card(1.0); });
    while (r.log->count("read") == 0) std::this_thread::sleep_for(1ms);
    auto second = std::async(std::launch::async, [&] { return r.manager.read_card(1.0); });
    // A queued read logs nothing to wait for, hence a plain sleep. Should the second read start
    // later still, it meets a closed manager and the expected results are the same.
    std::this_thread::sleep_for(20ms);  // queued on the reader lock

    auto closing = std::async(std::launch::async, [&] { r.manager.close(); });
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready) << "close hangs on a waiting device";
    EXPECT_EQ(first.get(), std::nullopt);
    EXPECT_EQ(second.get(), std::nullopt);
    EXPECT_EQ(r.log->count("read"), 1) << "a read queued behind close() must not take the device again";
    EXPECT_EQ(r.log->count("close"), 1);
}

// The pause after an empty read, with a backend that cannot wait for a card:
// a plain sleep, which close() ends at once (quitting never waits it out).
TEST(ReaderManager, PauseAfterAnEmptyReadEndsWhenCloseBegins) {
    Installed r;
    auto pausing = std::async(std::launch::async, [&] { r.manager.wait_for_change(30.0); });
    EXPECT_EQ(pausing.wait_for(100ms), std::future_status::timeout) << "no pause at all";
    r.manager.close();
    EXPECT_EQ(pausing.wait_for(5s), std::future_status::ready) << "close() did not end the pause";
    r.manager.wait_for_change(30.0);  // after close(): no pause
}

// Later looks run only while the simulated reader stands in or the active
// reader is lost; a reader that answers is never replaced.
TEST(ReaderManager, LaterLooksOnlyWhileNoReaderAnswers) {
    auto log = std::make_shared<BackendLog>();
    NFCReaderManager manager({entry(log, ReaderKind::pcsc, Outcome::Open)});
    manager.detect();
    EXPECT_FALSE(manager.looking_for_reader());
    EXPECT_FALSE(manager.redetect());
    EXPECT_EQ(log->count("make pcsc"), 1) << "looked again while the reader answers";

    NFCReaderManager none({entry(log, ReaderKind::pcsc, Outcome::FailOpen)});
    none.detect();
    EXPECT_TRUE(none.looking_for_reader());
    EXPECT_FALSE(none.redetect());
    none.close();
    EXPECT_FALSE(none.looking_for_reader()) << "looks after close()";
}

} // namespace

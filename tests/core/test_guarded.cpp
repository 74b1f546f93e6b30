/*
 * Checks that guarded hands back the result of its body, and that a body which throws leaves one
 * debug line and the fallback. LogCapture collects what a named logger writes while it exists, so
 * the tests compare the complete text and would notice an extra line. A last test checks the table
 * of reader kinds against the lookup by code.
 */
#include "nfc_reader/common/guarded.h"
#include "nfc_reader/reader_kind.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using orvane::guarded;
using orvane::test::LogCapture;

// The captured lines with "\n" ends, as on Windows the sink ends them "\r\n".
std::string lines(const LogCapture& log) {
    std::string text = log.text();
    std::erase(text, '\r');
    return text;
}

TEST(Guarded, AnswersWhatTheBodyAnswersWithoutALogLine) {
    LogCapture log(spdlog::level::debug, "nfc_reader");
    const auto uid = [] { return std::optional<std::string>("0A"); };
    EXPECT_EQ(guarded("t", std::optional<std::string>(), uid), "0A");
    int runs = 0;
    guarded("t", [&] { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(log.text(), "");
}

struct EscapeCase {
    const char* title;
    friend std::ostream& operator<<(std::ostream& os, const EscapeCase& c) { return os << c.title; }
    std::function<void()> fail;
    // The text after the level: the tag, a colon and the exception's message.
    std::string line;
};

class Escape : public ::testing::TestWithParam<EscapeCase> {};

// Both forms: the value form answers the fallback, the other returns; one line names the step.
TEST_P(Escape, IsLoggedOnceWithItsTagAndReplacedByTheFallback) {
    const auto& c = GetParam();
    {
        // Lives in its own block, so this capture has ended before the second form runs and each
        // form is checked for a single line.
        LogCapture log(spdlog::level::debug, "nfc_reader");
        // The body would answer 1 if it did not throw, so a 3 can only be the fallback.
        EXPECT_EQ(guarded("pcsc: open", std::optional<int>(3), [&]() -> std::optional<int> {
                      c.fail();
                      return 1;
                  }),
                  3);
        EXPECT_EQ(lines(log), "debug " + c.line + "\n");
    }
    LogCapture log(spdlog::level::debug, "nfc_reader");
    guarded("pcsc: open", c.fail);
    EXPECT_EQ(lines(log), "debug " + c.line + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Escape,
    ::testing::Values(
        EscapeCase{"StdException", [] { throw std::runtime_error("no service"); }, "pcsc: open: no service"},
        EscapeCase{"AnythingElse", [] { throw 42; }, "pcsc: open: unknown error"}),
    [](const auto& param_info) { return std::string(param_info.param.title); });

// The void form is what noexcept functions call.
constexpr auto kThrows = [] { throw 1; };
// Settled at compile time, without running the body. An exception that left a noexcept function
// would end the program through std::terminate.
static_assert(noexcept(guarded("t", kThrows)));

TEST(Guarded, LogsWhereItIsTold) {
    LogCapture reader(spdlog::level::debug, "nfc_reader");
    LogCapture app(spdlog::level::debug, "orvane");
    const auto full = []() -> bool { throw std::runtime_error("disk full"); };
    // The logger given first decides where the line goes; the empty reader log shows that it is
    // not written to both.
    EXPECT_FALSE(guarded(orvane::app_log, "send_scan", false, full));
    EXPECT_EQ(lines(app), "debug send_scan: disk full\n");
    EXPECT_EQ(reader.text(), "");
}

TEST(ReaderKind, EveryCodeNamesItsOwnKind) {
    // Looks each code up again, so two entries that shared a code but not a kind would fail here.
    for (const auto& info : orvane::kReaderKinds) {
        EXPECT_EQ(orvane::reader_kind_of(info.code), info.kind) << info.code;
        EXPECT_FALSE(info.icon.empty()) << info.code;
    }
    // An unknown code gives none and is not an error.
    EXPECT_EQ(orvane::reader_kind_of("serial"), orvane::ReaderKind::none);
}

} // namespace

/*
 * Checks the helpers that turn raw bridge input into commands: reading lines of bounded length,
 * repairing UTF-8, upper-casing, splitting into words and parsing decimals. Most tests run a table
 * of inputs and expected results, and the case types print their input as plain ASCII. The oracle
 * test instead compares upper-casing and white space with python3 for one code point after
 * another. EndlessLine supplies megabytes of input from one fixed buffer for the line reader.
 */
#include "nfc_reader/bridge/command_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <sstream>
#include <streambuf>

namespace {

using orvane::parse_decimal;
using orvane::split_words;
using orvane::to_upper_utf8;

// Case text for test names: printable ASCII kept, other bytes as \xNN.
std::string escaped(std::string_view text) {
    std::string out;
    // Four characters for \xNN and one for the terminating NUL.
    char hex[5];
    // Must be unsigned: where char is signed, bytes from 0x80 up would be negative, and %02X would
    // print them sign-extended and cut off.
    for (unsigned char c : text) {
        // The lower bound leaves out the space itself, so padding shows up in the name: "a č"
        // becomes a\x20\xC4\x8D.
        if (c > 0x20 && c < 0x7F) out += static_cast<char>(c);
        else std::snprintf(hex, sizeof hex, "\\x%02X", c), out += hex;
    }
    return out;
}

struct TextCase {
    std::string in, out;
    // Without this operator GoogleTest would print the raw bytes of the struct.
    friend std::ostream& operator<<(std::ostream& os, const TextCase& c) { return os << escaped(c.in); }
};

class Sanitize : public ::testing::TestWithParam<TextCase> {};
TEST_P(Sanitize, ReplacesEachMalformedByte) {
    EXPECT_EQ(orvane::sanitize_utf8(GetParam().in), GetParam().out);
}
// The replacement goes byte by byte and not sequence by sequence: the three bytes of an overlong
// slash give three U+FFFD. The last case passes its length, as a string built from the bare
// literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Utf8, Sanitize,
    ::testing::Values(TextCase{"SCAN \xC4\x8D \xF0\x9F\x98\x80", "SCAN \xC4\x8D \xF0\x9F\x98\x80"},  // valid kept
                      TextCase{"\xFF\xFE", "\uFFFD\uFFFD"},
                      TextCase{"a\x80z", "a\uFFFDz"},                      // lone continuation byte
                      TextCase{"\xC0\x80", "\uFFFD\uFFFD"},                // overlong NUL
                      TextCase{"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},      // overlong slash
                      TextCase{"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},      // UTF-16 surrogate
                      TextCase{"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
                      TextCase{"ok\xC4", "ok\uFFFD"},                      // cut at the end
                      TextCase{std::string("a\0b", 3), std::string("a\0b", 3)}));

class Upper : public ::testing::TestWithParam<TextCase> {};
TEST_P(Upper, MapsAsPythonStrUpper) { EXPECT_EQ(to_upper_utf8(GetParam().in), GetParam().out); }
// The result can be longer than the input, so the mapping cannot be done in place: ΐ is two bytes
// and becomes three code points of two bytes each. Characters without an upper case, such as
// digits and emoji, pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Unicode, Upper,
    ::testing::Values(TextCase{"scan", "SCAN"}, TextCase{"Status", "STATUS"},
                      TextCase{"čitaj", "ČITAJ"}, TextCase{"đšžćč", "ĐŠŽĆČ"},
                      TextCase{"straße", "STRASSE"},       // full mapping: one to two
                      TextCase{"ﬃ", "FFI"},                // one to three
                      TextCase{"ΐ", "\u0399\u0308\u0301"},  // to three, with combining marks
                      TextCase{"ǆ", "Ǆ"}, TextCase{"ǅ", "Ǆ"},  // title case goes up too
                      TextCase{"ſcan", "SCAN"}, TextCase{"quıt", "QUIT"},  // long s, dotless i
                      TextCase{"µ", "Μ"}, TextCase{"ÿ", "Ÿ"},
                      TextCase{"𐐨", "𐐀"},                  // beyond the BMP
                      TextCase{"42 😀 \uFFFD", "42 😀 \uFFFD"},
                      TextCase{"\xFF", "\uFFFD"}));        // malformed input still gives UTF-8

struct SplitCase {
    std::string line;
    std::vector<std::string> words;
    friend std::ostream& operator<<(std::ostream& os, const SplitCase& c) { return os << escaped(c.line); }
};
class Split : public ::testing::TestWithParam<SplitCase> {};
TEST_P(Split, AtRunsOfWhiteSpaceAsPythonStrSplit) { EXPECT_EQ(split_words(GetParam().line), GetParam().words); }
// White space at either end gives no empty words, and a line of nothing else gives no words. The
// literal with \x1F is written in pieces because a hex escape takes in every hex digit that
// follows, so the "b" would become part of it.
INSTANTIATE_TEST_SUITE_P(
    Lines, Split,
    ::testing::Values(SplitCase{"", {}}, SplitCase{" \t \r", {}},
                      SplitCase{"SCAN 2.5", {"SCAN", "2.5"}},
                      SplitCase{"  foo   bar\t baz \r", {"foo", "bar", "baz"}},
                      SplitCase{"SCAN\u00A05", {"SCAN", "5"}},          // no-break space
                      SplitCase{"\u3000STATUS\u2028x\u0085", {"STATUS", "x"}},
                      SplitCase{"a\x1F" "b\x1C" "c", {"a", "b", "c"}},  // separators count as space
                      SplitCase{"a\u200Bb", {"a\u200Bb"}},             // zero-width space does not
                      SplitCase{"čitaj\u2003kartica", {"čitaj", "kartica"}}));

std::string from_hex(const std::string& hex) {
    std::string bytes;
    // Takes two digits at a time, so "c48d" gives the bytes C4 8D; an odd digit at the end is
    // ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::string to_hex(const std::string& bytes) {
    std::string hex;
    char pair[3];
    // Lower-case digits with a leading zero, since the result is compared as text with the digits
    // from python.
    for (unsigned char b : bytes) std::snprintf(pair, sizeof pair, "%02x", b), hex += pair;
    return hex;
}

TEST(PythonOracle, UpperCaseAndWhiteSpaceOfEveryCodePointMatch) {
#ifdef _WIN32
    GTEST_SKIP() << "python3 is on the build machine, not inside wine";
#endif
    // ORVANE_SOURCE_DIR has to be a string literal, as it is joined to its neighbours by the
    // compiler. The version of the generated tables is passed along, and the script prints "skip"
    // when python's own tables differ.
    const std::string command = "python3 " ORVANE_SOURCE_DIR "/nfc_reader/bridge/unicode_tables.py --oracle " +
                                std::string(orvane::unicode_tables_version());
    FILE* python = ::popen(command.c_str(), "r");
    ASSERT_NE(python, nullptr);
    std::string expected;
    char buf[65536];
    // Output larger than the buffer arrives in several blocks; a count of 0 ends the loop.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, python)) > 0;) expected.append(buf, n);
    // The exit status is checked before the output is used, so a script that failed halfway is not
    // taken for a short but valid answer.
    ASSERT_EQ(::pclose(python), 0) << "python3 is installed by ./dev deps";
    if (expected == "skip\n") GTEST_SKIP() << "python3 has other Unicode tables than the generated ones";

    std::istringstream lines(expected);
    std::string in_hex, upper_hex;
    int space = 0, checked = 0, mismatches = 0;
    // Stops after ten mismatches, so a wrong table does not print a failure for thousands of code
    // points. The count at the end then falls short too.
    while (lines >> in_hex >> upper_hex >> space && mismatches < 10) {
        const std::string in = from_hex(in_hex);
        const std::string ours = to_hex(to_upper_utf8(in));
        // The letters on both sides make the answer clear: a separator leaves the two words "a"
        // and "b", while other characters leave one joined word.
        const bool ours_space = split_words("a" + in + "b").size() == 2;
        if (ours != upper_hex || ours_space != (space == 1)) {
            ++mismatches;
            ADD_FAILURE() << "UTF-8 " << in_hex << ": python " << upper_hex << " " << space << ", ours " << ours
                          << " " << ours_space;
        }
        ++checked;
    }
    // There are 1,114,112 code points, less the 2,048 surrogates, which UTF-8 cannot encode:
    // 1,112,064 lines. This catches output that ends early or holds a line that does not parse.
    EXPECT_EQ(checked, 0x110000 - 0x800);
}

struct NumberCase {
    const char* word;
    std::optional<double> value;
    friend std::ostream& operator<<(std::ostream& os, const NumberCase& c) {
        // The first 20 characters are enough to tell the cases apart and keep the very long one
        // readable.
        return os << escaped(std::string_view(c.word).substr(0, 20));
    }
};
class Decimal : public ::testing::TestWithParam<NumberCase> {};
// The comparison is exact, which works because the expected values are held exactly by a double.
// As -0.0 equals 0.0, the "-0" case does not check the sign.
TEST_P(Decimal, CountsOnlyPlainFiniteDecimals) { EXPECT_EQ(parse_decimal(GetParam().word), GetParam().value); }
// The two ends of the range are treated differently: a number too small for a double becomes zero,
// one too large is refused. The long case reaches the small end by its digits alone, without an
// exponent. The whole word has to be a number, so "2s" and "1e" are refused and not read as 2 and
// 1.
INSTANTIATE_TEST_SUITE_P(
    Words, Decimal,
    ::testing::Values(NumberCase{"2.5", 2.5}, NumberCase{"15", 15.0}, NumberCase{"0", 0.0},
                      NumberCase{"-1", -1.0}, NumberCase{"+3", 3.0}, NumberCase{"-0", -0.0},
                      NumberCase{".5", 0.5}, NumberCase{"5.", 5.0}, NumberCase{"1e1", 10.0},
                      NumberCase{"2.5E-1", 0.25}, NumberCase{"1e+2", 100.0}, NumberCase{"007", 7.0},
                      NumberCase{"1e-400", 0.0},  // too small to hold: zero
                      NumberCase{"0.000000000000000000000000000000000000000000000000000000000000000000000000"
                                 "000000000000000000000000000000000000000000000000000000000000000000000000"
                                 "000000000000000000000000000000000000000000000000000000000000000000000000"
                                 "000000000000000000000000000000000000000000000000000000000000000000000000"
                                 "00000000000000000000000000000000000000000000000000000000000000000000001",
                                 0.0},
                      // Not plain finite decimals: the caller falls back to its default.
                      NumberCase{"", std::nullopt}, NumberCase{"abc", std::nullopt},
                      NumberCase{"inf", std::nullopt}, NumberCase{"-inf", std::nullopt},
                      NumberCase{"Infinity", std::nullopt}, NumberCase{"nan", std::nullopt},
                      NumberCase{"NaN", std::nullopt}, NumberCase{"1_0", std::nullopt},
                      NumberCase{"0x10", std::nullopt}, NumberCase{"0x1p3", std::nullopt},
                      NumberCase{"1e400", std::nullopt}, NumberCase{"-1e400", std::nullopt},
                      NumberCase{"1e", std::nullopt}, NumberCase{"e5", std::nullopt},
                      NumberCase{".", std::nullopt}, NumberCase{"-", std::nullopt},
                      NumberCase{"--1", std::nullopt}, NumberCase{"1.2.3", std::nullopt},
                      NumberCase{"1,5", std::nullopt}, NumberCase{"2s", std::nullopt},
                      NumberCase{"\u0663", std::nullopt},    // Arabic-Indic three
                      NumberCase{"\uFF15", std::nullopt}));  // full-width five

// Input that never ends, without a line break for its first `length` bytes.
class EndlessLine : public std::streambuf {
public:
    // The tail must fit into chunk_, as underflow() copies it there in one go without a check.
    EndlessLine(std::size_t length, char fill, std::string tail) : left_(length), fill_(fill), tail_(std::move(tail)) {}

protected:
    // The stream calls this when the current chunk is used up. It gives out the fill in pieces of
    // up to 65536 bytes, then the tail once, then end of file: 64 MiB of fill takes 1024 calls and
    // still just one chunk of memory.
    int_type underflow() override {
        if (left_ > 0) {
            const std::size_t n = std::min(left_, sizeof chunk_);
            std::fill_n(chunk_, n, fill_);
            left_ -= n;
            setg(chunk_, chunk_, chunk_ + n);
        } else if (!tail_.empty()) {
            std::copy(tail_.begin(), tail_.end(), chunk_);
            setg(chunk_, chunk_, chunk_ + tail_.size());
            // An empty tail is the sign that it was given out, so the next call reports the end.
            tail_.clear();
        } else {
            return traits_type::eof();
        }
        // Goes through to_int_type so that a byte of 0xFF is not mistaken for the end of file.
        return traits_type::to_int_type(*gptr());
    }

private:
    std::size_t left_;
    char fill_;
    std::string tail_;
    char chunk_[65536];
};

TEST(ReadBoundedLine, KeepsAtMostTheBoundOfAHugeLineAndGoesOn) {
    // Only the first 4096 bytes are kept, but the rest is still consumed up to the line break. If
    // it were not, the second call would return more of the x's and not STATUS.
    EndlessLine source(64u << 20, 'x', "\nSTATUS\n");
    std::istream in(&source);
    std::string line;
    ASSERT_TRUE(orvane::read_bounded_line(in, line, 4096));
    EXPECT_EQ(line, std::string(4096, 'x'));
    ASSERT_TRUE(orvane::read_bounded_line(in, line, 4096));
    EXPECT_EQ(line, "STATUS");
    EXPECT_FALSE(orvane::read_bounded_line(in, line, 4096));
}

TEST(ReadBoundedLine, PaddingDoesNotPushTheWordsOut) {
    // The padding is 2048 times the bound, so a reader that just kept the first 4096 bytes would
    // return spaces and lose the command. The "\r" left on the line is removed by split_words.
    EndlessLine source(8u << 20, ' ', "STATUS\r\n");
    std::istream in(&source);
    std::string line;
    ASSERT_TRUE(orvane::read_bounded_line(in, line, 4096));
    EXPECT_EQ(split_words(line), std::vector<std::string>{"STATUS"});
}

TEST(ReadBoundedLine, EndsLinesAtLfAndCountsALastLineWithoutOne) {
    std::istringstream in("SCAN 1\r\n\n  \nQUIT");
    std::string line;
    std::vector<std::string> lines;
    while (orvane::read_bounded_line(in, line, 4096)) lines.push_back(line);
    // The LF is dropped and the CR kept. The line of two spaces comes back with one, which makes
    // no difference to split_words. An empty line still returns true, so callers can tell it from
    // the end of input.
    EXPECT_EQ(lines, (std::vector<std::string>{"SCAN 1\r", "", " ", "QUIT"}));
}

} // namespace

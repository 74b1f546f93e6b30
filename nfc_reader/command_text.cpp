/*
 * Checks and takes apart command line text: broken UTF-8 is replaced, a line is cut into words,
 * and a word can be read as a number. The functions share no state and return new values, so none
 * depends on an earlier call. Character tests compare bytes directly, so the locale has no
 * influence.
 */
#include "nfc_reader/command_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace orvane {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when malformed.
std::size_t utf8_sequence_length(std::string_view s) {
    // char may be signed, so bytes are compared unsigned; otherwise 0xC3 could be negative and
    // miss its range.
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    // The bounds test comes first, so a sequence cut off by the end of the text counts as
    // malformed.
    const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    const std::uint8_t lead = b(0);
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only begin overlong forms, so two-byte leads start at 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (lead == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (lead == 0xED && b(1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (lead == 0xF0 && b(1) < 0x90) return 0;  // overlong
        if (lead == 0xF4 && b(1) > 0x8F) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t n = utf8_sequence_length(bytes);
        if (n == 0) {
            out += kReplacement;
            // Skipping a single byte lets the scan pick up again at the next valid character: E2
            // 41 gives U+FFFD and A, while a cut-off E2 82 gives two U+FFFD.
            bytes.remove_prefix(1);
        } else {
            out += bytes.substr(0, n);
            bytes.remove_prefix(n);
        }
    }
    return out;
}

std::string to_upper_utf8(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        // Trailing white space leaves i equal to start, so no empty word is added.
        if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

std::optional<double> parse_decimal(std::string_view word) {
    // Grammar first: from_chars alone would also take "inf", "nan" and the like.
    std::size_t i = 0;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < word.size() && is_digit(word[i])) ++i, ++digits;
    if (i < word.size() && word[i] == '.') {
        ++i;
        while (i < word.size() && is_digit(word[i])) ++i, ++digits;
    }
    // Takes "5." and ".5" but not "."; it also ensures that the word is not empty when *first is
    // read below.
    if (digits == 0) return std::nullopt;
    if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
        ++i;
        if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < word.size() && is_digit(word[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != word.size()) return std::nullopt;

    const char* first = word.data();
    if (*first == '+') ++first;  // from_chars takes no plus sign
    double value = 0;
    const auto [end, ec] = std::from_chars(first, word.data() + word.size(), value);
    if (end != word.data() + word.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow is not finite; underflow (a negative exponent) is as good as zero.
        const auto e = word.find_first_of("eE");
        // 1e-400 becomes 0.0, while 1e400 has no minus after the e and gives nothing.
        const bool tiny = e != std::string_view::npos && e + 1 < word.size() && word[e + 1] == '-';
        if (!tiny) return std::nullopt;
        return 0.0;
    }
    if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
    return value;
}

} // namespace orvane

/*
 * Turns the raw bytes of one input line into words and numbers the bridge loop can act on. A line
 * is read with bounded length, repaired to valid UTF-8 and split, after which the first word is
 * upper-cased and the second may be parsed as a number. Case mapping and word splitting walk the
 * text one code point at a time and look each up by binary search in the included constant tables.
 * No state is kept between calls, apart from the position and state of the stream being read.
 */
#include "nfc_reader/bridge/command_text.h"

#include "nfc_reader/common/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace orvane {

namespace {

// Maps every stride-th code point from first to last by adding delta; those in between stay as
// they are.
struct UpperRange {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::int32_t stride;
};

struct UpperSpecial {
    char32_t code_point;
    char32_t upper[3];  // unused places are 0
};

#include "nfc_reader/bridge/unicode_tables.inc"

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Takes the first code point off `s`; a malformed byte counts as U+FFFD.
char32_t take_code_point(std::string_view& s) {
    // Callers loop until the view is empty, so they end only if the decoded length is at least 1
    // for non-empty input.
    const auto decoded = decode_utf8(s);
    s.remove_prefix(decoded.length);
    return decoded.code;
}

void append_upper(std::string& out, char32_t cp) {
    // Specials are tried first because one code point may become up to three, which a single delta
    // cannot express. The search needs the table sorted by code_point.
    const auto special = std::lower_bound(
        std::begin(kUpperSpecials), std::end(kUpperSpecials), cp,
        [](const UpperSpecial& s, char32_t c) { return s.code_point < c; });
    if (special != std::end(kUpperSpecials) && special->code_point == cp) {
        for (char32_t u : special->upper)
            if (u != 0) append_utf8(out, u);
        return;
    }
    // Finds the first range ending at or after cp, so ranges must be sorted and must not overlap.
    // cp may still lie in the gap before that range, hence the check against first.
    const auto range = std::lower_bound(std::begin(kUpperRanges), std::end(kUpperRanges), cp,
                                        [](const UpperRange& r, char32_t c) { return r.last < c; });
    // With first 0x101, stride 2 and delta -1, 0x103 becomes 0x102, while 0x102 is off the stride
    // and stays.
    if (range != std::end(kUpperRanges) && range->first <= cp && (cp - range->first) % range->stride == 0)
        cp = static_cast<char32_t>(static_cast<std::int32_t>(cp) + range->delta);
    append_utf8(out, cp);
}

bool is_space(char32_t cp) { return std::binary_search(std::begin(kSpaces), std::end(kSpaces), cp); }

// LF is left out because it ends the line before this is asked.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1F);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal order of magnitude of a grammar-checked number whose conversion was
// out of range: >= 0 means it overflowed, < 0 that it underflowed.
long long decimal_order(std::string_view word) {
    if (!word.empty() && (word[0] == '+' || word[0] == '-')) word.remove_prefix(1);
    const auto e = word.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = word.substr(e + 1);
        const bool negative = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
        // The cap keeps a very long exponent from overflowing long long.
        for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
        if (negative) exponent = -exponent;
        word = word.substr(0, e);
    }
    const auto dot = std::min(word.find('.'), word.size());
    const auto lead = word.find_first_of("123456789");
    if (lead == std::string_view::npos) return -1;  // all zeros: never out of range
    // Power of ten of the first non-zero digit: "123.4" gives 2, "0.001" gives -3.
    const long long position = lead < dot ? static_cast<long long>(dot - lead) - 1
                                          : -static_cast<long long>(lead - dot);
    return position + exponent;
}

} // namespace

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for_each_code_point(bytes, [&](char32_t, std::string_view sequence, bool malformed) {
        out += malformed ? kReplacement : sequence;
    });
    return out;
}

std::string to_upper_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) append_upper(out, take_code_point(text));
    return out;
}

std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    bool in_word = false;
    while (!line.empty()) {
        const char* start = line.data();
        const bool space = is_space(take_code_point(line));
        if (!space && !in_word) words.emplace_back();
        // Decoding has moved the view on, so start up to line.data() is exactly the code point
        // just taken.
        if (!space) words.back().append(start, line.data());
        in_word = !space;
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
    // Rejects "", "+" and "." but lets "5." and ".5" through; past here the word is not empty, so
    // reading its first character is valid.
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
    // from_chars reports overflow and underflow alike and leaves value untouched, so the text
    // decides: "1e400" yields nothing, "1e-400" yields 0.
    if (ec == std::errc::result_out_of_range) {
        // Too large is not finite; too small is as good as zero.
        if (decimal_order(word) >= 0) return std::nullopt;
        return 0.0;
    }
    if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

bool read_bounded_line(std::istream& in, std::string& line, std::size_t max_bytes) {
    line.clear();
    std::streambuf* buf = in.rdbuf();
    bool any = false;
    for (;;) {
        const auto c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            return any;
        }
        any = true;
        if (c == '\n') return true;
        const char ch = static_cast<char>(c);
        // Reading goes on to the LF, or the tail would be taken for the next command.
        if (line.size() >= max_bytes) continue;
        // The first byte of a run is kept, so "SCAN", 5000 spaces and "5" are stored as "SCAN 5".
        if (is_ascii_space(ch) && !line.empty() && is_ascii_space(line.back())) continue;
        line += ch;
    }
}

std::string_view unicode_tables_version() { return kUnicodeVersion; }

} // namespace orvane

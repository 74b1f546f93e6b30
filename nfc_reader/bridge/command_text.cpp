/*
 * Takes a host's input from raw bytes to words and numbers. In run_bridge a line passes through
 * read_bounded_line, sanitize_utf8 and split_words, then to_upper_utf8 folds the first word for
 * comparison and parse_decimal reads the second as a time-out. Decoding, case mapping and space
 * tests work on whole code points, with utf8_sequence_length as the one judge of what is well
 * formed. Case and space data come from the included tables, which are searched by bisection. No
 * function keeps state between calls.
 */
#include "nfc_reader/bridge/command_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace orvane {

namespace {

// Every `stride`-th code point from `first` to `last` has its upper case `delta` away; a delta of
// -32 takes U+0061 to U+0041.
struct UpperRange {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::int32_t stride;
};

// For upper cases that a single offset cannot express, up to three code points long.
struct UpperSpecial {
    char32_t code_point;
    char32_t upper[3];  // unused places are 0
};

#include "nfc_reader/bridge/unicode_tables.inc"

constexpr char32_t kReplacementChar = 0xFFFD;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when malformed.
std::size_t utf8_sequence_length(std::string_view s) {
    // Reads s[0] unchecked, so `s` must not be empty; the callers loop only while bytes are left.
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    // The bounds test comes first, so a sequence cut off by the end of the text counts as
    // malformed instead of being read past.
    const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    const std::uint8_t lead = b(0);
    if (lead < 0x80) return 1;
    // C0 and C1 are left out because they could only spell code points below 0x80, which fit one
    // byte. Like stray continuation bytes, they fall through to 0.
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

// Takes the first code point off `s`; a malformed byte counts as U+FFFD.
char32_t take_code_point(std::string_view& s) {
    const std::size_t n = utf8_sequence_length(s);
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i])); };
    char32_t cp = kReplacementChar;
    switch (n) {
        case 1: cp = byte(0); break;
        // Lead and continuation marks are masked off: C4 8D gives 0x04 << 6 | 0x0D = U+010D.
        case 2: cp = (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F); break;
        case 3: cp = (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F); break;
        case 4:
            cp = (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
            break;
        default: break;
    }
    // A malformed byte still uses up one byte, or the callers' loops would never end. A truncated
    // E2 82 thus yields two U+FFFD.
    s.remove_prefix(std::max<std::size_t>(n, 1));
    return cp;
}

// Does not check `cp`: surrogates and values above U+10FFFF must be kept out beforehand, as
// take_code_point does.
void append_utf8(std::string& out, char32_t cp) {
    const auto put = [&](char32_t v) { out += static_cast<char>(v); };
    if (cp < 0x80) {
        put(cp);
    } else if (cp < 0x800) {
        put(0xC0 | cp >> 6), put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        put(0xE0 | cp >> 12), put(0x80 | (cp >> 6 & 0x3F)), put(0x80 | (cp & 0x3F));
    } else {
        put(0xF0 | cp >> 18), put(0x80 | (cp >> 12 & 0x3F)), put(0x80 | (cp >> 6 & 0x3F)),
            put(0x80 | (cp & 0x3F));
    }
}

void append_upper(std::string& out, char32_t cp) {
    // Specials are looked up first and win over a range covering the same code point. Both tables
    // must be in ascending order for the bisection.
    const auto special = std::lower_bound(
        std::begin(kUpperSpecials), std::end(kUpperSpecials), cp,
        [](const UpperSpecial& s, char32_t c) { return s.code_point < c; });
    if (special != std::end(kUpperSpecials) && special->code_point == cp) {
        for (char32_t u : special->upper)
            if (u != 0) append_utf8(out, u);
        return;
    }
    const auto range = std::lower_bound(std::begin(kUpperRanges), std::end(kUpperRanges), cp,
                                        [](const UpperRange& r, char32_t c) { return r.last < c; });
    // The search only ensures cp <= last, so cp may lie in the gap before the range. With first
    // 0x101 and stride 2, 0x103 is shifted while 0x102 stays as it is.
    if (range != std::end(kUpperRanges) && range->first <= cp && (cp - range->first) % range->stride == 0)
        cp = static_cast<char32_t>(static_cast<std::int32_t>(cp) + range->delta);
    append_utf8(out, cp);
}

bool is_space(char32_t cp) { return std::binary_search(std::begin(kSpaces), std::end(kSpaces), cp); }

// Line feed is missing because read_bounded_line ends the line on it before asking.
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
        // The cap keeps a very long exponent from overflowing the integer while leaving its sign
        // decisive.
        for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
        if (negative) exponent = -exponent;
        word = word.substr(0, e);
    }
    // Power of ten of the first nonzero digit: 2 for "123", -3 for "0.001". So "0.001e-400" comes
    // to -403.
    const auto dot = std::min(word.find('.'), word.size());
    const auto lead = word.find_first_of("123456789");
    if (lead == std::string_view::npos) return -1;  // all zeros: never out of range
    const long long position = lead < dot ? static_cast<long long>(dot - lead) - 1
                                          : -static_cast<long long>(lead - dot);
    return position + exponent;
}

} // namespace

// Each bad byte becomes three, so the result can outgrow the reserved size; valid sequences are
// copied unchanged.
std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t n = utf8_sequence_length(bytes);
        if (n == 0) {
            out += kReplacement;
            bytes.remove_prefix(1);
        } else {
            out += bytes.substr(0, n);
            bytes.remove_prefix(n);
        }
    }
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
        // take_code_point has moved `line` on, so `start` to line.data() spans exactly the bytes
        // of this code point.
        if (!space) words.back().append(start, line.data());
        in_word = !space;
    }
    return words;
}

// The whole word must match: "5.", ".5" and "+1e3" pass, "1e", "." and "0x10" do not.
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
    // from_chars reports overflow and underflow alike and leaves `value` untouched, so the text
    // itself must tell them apart: "1e400" gives nothing, "1e-400" gives 0.
    if (ec == std::errc::result_out_of_range) {
        // Too large is not finite; too small is as good as zero.
        if (decimal_order(word) >= 0) return std::nullopt;
        return 0.0;
    }
    if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// An empty line still returns true; only end of input with no byte read returns false.
bool read_bounded_line(std::istream& in, std::string& line, std::size_t max_bytes) {
    line.clear();
    std::streambuf* buf = in.rdbuf();
    bool any = false;
    for (;;) {
        const auto c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            // Reading straight from the buffer bypasses the stream's own state, so the flag is set
            // by hand.
            in.setstate(std::ios::eofbit);
            return any;
        }
        any = true;
        if (c == '\n') return true;
        const char ch = static_cast<char>(c);
        // Keeps reading without storing, so the next call starts at the next line and not in the
        // tail of this one.
        if (line.size() >= max_bytes) continue;
        // A run of blanks is cut to its first, so padding cannot use up the limit: "SCAN", 5000
        // spaces and "30" are kept as "SCAN 30".
        if (is_ascii_space(ch) && !line.empty() && is_ascii_space(line.back())) continue;
        line += ch;
    }
}

std::string_view unicode_tables_version() { return kUnicodeVersion; }

} // namespace orvane

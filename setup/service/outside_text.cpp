/*
 * Makes text from outside fit for a log line and decides whether a device id is acceptable. Both
 * jobs walk the text one code point at a time and share the tests for control and hiding
 * characters: log_safe leaves such characters out, while acceptable_device_id rejects the whole
 * id. Nothing is kept between calls.
 */
#include "setup/service/outside_text.h"

#include <utility>

namespace orvane {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_white_space(char32_t c) {
    return c == ' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000 || (c >= 0x09 && c <= 0x0D);
}

// The lead byte carries the top bits and each later byte six more: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

namespace detail {

// The text must not be empty, as its first byte is read unchecked. Malformed input uses up one
// byte only, so a good character after a broken lead byte survives: E2 41 gives U+FFFD, then "A".
std::pair<char32_t, std::size_t> decode_one(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t code = 0;
    char32_t smallest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, code = lead & 0x1F, smallest = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, code = lead & 0x0F, smallest = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, code = lead & 0x07, smallest = 0x10000;
    else return {kReplacement, 1};
    if (text.size() < length) return {kReplacement, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return {kReplacement, 1};
        code = (code << 6) | (next & 0x3F);
    }
    // Refuses overlong forms (E0 80 AF yields 0x2F, below 0x800), surrogates and values past
    // U+10FFFF.
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {kReplacement, 1};
    return {code, length};
}

} // namespace detail

bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_hiding_character(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || (c >= 0x200B && c <= 0x200F) ||
           c == 0x061C || c == 0x2028 || c == 0x2029 || c == 0xFEFF;
}

std::string log_safe(std::string_view text, std::size_t max_characters) {
    std::string out;
    std::size_t characters = 0;
    std::size_t last_start = 0;  // where the last character kept begins
    bool cut = false;
    for_each_code_point(text, [&](char32_t c, std::string_view) {
        if (cut || is_control_character(c) || is_hiding_character(c)) return;
        // Cuts only when a further character arrives, so text of exactly the limit stays whole.
        // The ellipsis replaces the last one kept: with a limit of 3, "abcd" becomes "ab…".
        if (characters == max_characters) {
            out.resize(last_start);
            out += "…";
            cut = true;
            return;
        }
        last_start = out.size();
        append_utf8(out, c);
        ++characters;
    });
    return out;
}

bool acceptable_device_id(std::string_view id) {
    std::size_t characters = 0;
    bool acceptable = true;
    char32_t first = 0, last = 0;
    for_each_code_point(id, [&](char32_t c, std::string_view bytes) {
        // A genuine U+FFFD takes three bytes, so a length of one marks a decoding failure.
        if (c == kReplacement && bytes.size() == 1) acceptable = false;  // malformed
        if (is_control_character(c) || is_hiding_character(c)) acceptable = false;
        if (characters == 0) first = c;
        last = c;
        ++characters;
    });
    // Counts code points, not bytes; spaces inside the id are allowed.
    return acceptable && characters >= 1 && characters <= 128 && !is_white_space(first) && !is_white_space(last);
}

} // namespace orvane

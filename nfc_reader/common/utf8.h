#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The program's one UTF-8 decoder and encoder.
namespace orvane {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct DecodedCodePoint {
    char32_t code;
    std::size_t length;  // bytes taken; 1 for a byte that starts no valid sequence
    bool malformed;      // `code` is then U+FFFD
};

// The code point at the front of non-empty `text`. Overlong forms, surrogates,
// values beyond U+10FFFF and cut sequences are malformed, one byte at a time.
DecodedCodePoint decode_utf8(std::string_view text);

// Calls `each(code point, its bytes, malformed)` for every code point in order.
template <typename Each>
void for_each_code_point(std::string_view text, Each&& each) {
    while (!text.empty()) {
        const auto decoded = decode_utf8(text);
        each(decoded.code, text.substr(0, decoded.length), decoded.malformed);
        text.remove_prefix(decoded.length);
    }
}

void append_utf8(std::string& out, char32_t code);

} // namespace orvane

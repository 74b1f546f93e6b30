#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

// Text that comes from outside the program (a service's answers, a redirect's
// Location, names a user may have been sent) made safe to show or log: no
// character that rings, moves the cursor, starts a terminal sequence,
// reorders the text around it, hides itself or forges a line break.
namespace orvane {

// C0 and C1 controls and DEL.
bool is_control_character(char32_t c);
// Characters that change how the text around them is ordered or read:
// bidi embeddings, overrides, isolates and marks (U+202A–202E, U+2066–2069,
// U+200E, U+200F, U+061C), zero-width ones (U+200B–200D, U+FEFF) and the
// Unicode line and paragraph separators (U+2028, U+2029).
bool is_hiding_character(char32_t c);

// Decodes UTF-8, giving U+FFFD for each byte that does not start a valid
// sequence (overlong forms and surrogates included); calls `each(code point,
// its bytes)` in order.
template <typename Each>
void for_each_code_point(std::string_view text, Each&& each);

// For a log line: controls and hiding characters removed, malformed UTF-8
// replaced by U+FFFD, at most `max_characters` characters, the last "…" when cut.
std::string log_safe(std::string_view text, std::size_t max_characters = 200);

// A device identity the service assigned that can be stored and sent: valid
// UTF-8 of 1 to 128 characters, none a control or hiding character, without
// white space at its start or end.
bool acceptable_device_id(std::string_view id);

// --- implementation of the template

namespace detail {
// The code point at the front of `text` and its length in bytes (1 for an invalid byte).
std::pair<char32_t, std::size_t> decode_one(std::string_view text);
} // namespace detail

template <typename Each>
void for_each_code_point(std::string_view text, Each&& each) {
    while (!text.empty()) {
        const auto [code, length] = detail::decode_one(text);
        each(code, text.substr(0, length));
        text.remove_prefix(length);
    }
}

} // namespace orvane

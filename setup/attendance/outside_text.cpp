/*
 * Judges a device identity in one pass over its code points, gathering a verdict, a count and the
 * two end characters.
 */
#include "setup/attendance/outside_text.h"

#include "nfc_reader/common/utf8.h"

namespace orvane {

namespace {

bool is_white_space(char32_t c) {
    return c == ' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000 || (c >= 0x09 && c <= 0x0D);
}

} // namespace

bool acceptable_device_id(std::string_view id) {
    std::size_t characters = 0;
    bool acceptable = true;
    char32_t first = 0, last = 0;
    for_each_code_point(id, [&](char32_t c, std::string_view, bool malformed) {
        if (malformed || is_invisible_character(c)) acceptable = false;
        if (characters == 0) first = c;
        last = c;
        ++characters;
    });
    // An empty id leaves first and last at 0, which is not white space, so the count is what
    // rejects it.
    return acceptable && characters >= 1 && characters <= 128 && !is_white_space(first) && !is_white_space(last);
}

} // namespace orvane

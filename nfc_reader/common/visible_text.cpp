#include "nfc_reader/common/visible_text.h"

#include "nfc_reader/common/utf8.h"

#include <algorithm>
#include <iterator>

namespace orvane {

namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

#include "nfc_reader/common/visible_text_tables.inc"

} // namespace

bool is_invisible_character(char32_t c) {
    const auto range = std::lower_bound(std::begin(kDroppedRanges), std::end(kDroppedRanges), c,
                                        [](const CodeRange& r, char32_t code) { return r.last < code; });
    return range != std::end(kDroppedRanges) && range->first <= c;
}

std::string_view visible_text_tables_version() { return kVisibleTextTablesVersion; }

std::string visible_text(std::string_view text, std::size_t max_characters, bool breaks_as_spaces) {
    // Stops at the cut: a 900 KB name costs a moment, not a pass over all of it.
    std::string out;
    std::size_t characters = 0;
    std::size_t last_start = 0;  // where the last character kept begins
    while (!text.empty()) {
        const auto [c, length, malformed] = decode_utf8(text);
        text.remove_prefix(length);
        const bool space = breaks_as_spaces && (c == '\n' || c == '\r' || c == '\t');
        if (is_invisible_character(c) && !space) continue;
        if (characters == max_characters) {
            out.resize(last_start);
            return out + "…";
        }
        last_start = out.size();
        append_utf8(out, space ? U' ' : c);
        ++characters;
    }
    return out;
}

std::string log_safe(std::string_view text, std::size_t max_characters) {
    return visible_text(text, max_characters, false);
}

} // namespace orvane

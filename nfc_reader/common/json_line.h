#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The one-line JSON form shared by the bridge protocol and the HTTP bodies:
// members in order, ", " and ": " as separators, every non-ASCII character as
// a lower-case \u escape (surrogate pairs beyond the BMP). No line break.
std::string json_line(const nlohmann::ordered_json& value);

// Deepest nesting of arrays and objects read from a file or an answer. The
// library copies, compares and writes values recursively, so a value nested
// some ten thousand levels deep (a few hundred kilobytes of brackets) would
// overflow the stack later; nothing this program reads comes close.
inline constexpr int kMaxJsonDepth = 100;

// `text` as JSON, or nothing when it is not JSON or nests deeper than
// kMaxJsonDepth. Inline, so that the settings store needs no library for it.
inline std::optional<nlohmann::ordered_json> parse_json(std::string_view text) {
    using json = nlohmann::ordered_json;
    bool too_deep = false;
    // Once too deep, everything is dropped while parsing, so the value is never built.
    const json::parser_callback_t limit = [&](int depth, json::parse_event_t event, json&) {
        const bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= kMaxJsonDepth) too_deep = true;
        return !too_deep;
    };
    auto value = json::parse(text, limit, false);
    if (too_deep || value.is_discarded()) return std::nullopt;
    return value;
}

// A member that is text; nothing when `object` is no object, or the member is
// missing, null or of another type. The one reader of a text member for the
// settings, the service's answers and the outbox's reports.
std::optional<std::string> text_member(const nlohmann::ordered_json& object, const char* key);

} // namespace orvane

/*
 * Classifies a line as one of the bridge's messages, first by its bytes and then by its content.
 * protocol_shape turns away non-ASCII bytes, line breaks, broken JSON and any spelling json_line
 * would not produce, then passes the parsed value to shape_of. That compares member names, order
 * and value types, and a line that fits no shape gives nullopt. Member order can be checked
 * because ordered_json keeps the order of the text.
 */
#include "fuzz/message_shapes.h"

#include "nfc_reader/common/json_line.h"

#include <vector>

namespace orvane::fuzz {

namespace {

using nlohmann::ordered_json;

// The size test comes first, which keeps keys[i++] in range.
bool keys_are(const ordered_json& object, const std::vector<std::string>& keys) {
    if (object.size() != keys.size()) return false;
    std::size_t i = 0;
    for (const auto& [key, value] : object.items())
        if (key != keys[i++]) return false;
    return true;
}

// Upper-case hex pairs joined by ':'.
bool is_uid_text(const std::string& text) {
    // n pairs take 3n - 1 characters: four bytes give 11, and 11 % 3 is 2. Empty text gives 0 and
    // is refused.
    if (text.size() % 3 != 2) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (i % 3 == 2 ? c != ':' : !hex) return false;
    }
    return true;
}

std::optional<Shape> shape_of(const ordered_json& m) {
    if (!m.is_object() || !m.contains("type") || !m["type"].is_string()) return std::nullopt;
    const auto type = m["type"].get<std::string>();
    const auto text = [&](const char* key) { return m[key].is_string(); };
    if (type == "status" && keys_are(m, {"type", "reader", "readerType"}) && text("reader") &&
        text("readerType"))
        return Shape::status;
    if (type == "status" && keys_are(m, {"type", "reader", "readerType", "error"}) &&
        m["reader"] == "Greška" && m["readerType"] == "error" && text("error"))
        return Shape::detection_error;
    if (type == "scan" && keys_are(m, {"type", "uid"}) &&
        (m["uid"].is_null() || (text("uid") && is_uid_text(m["uid"].get<std::string>()))))
        return Shape::scan;
    if (type == "scan" && keys_are(m, {"type", "uid", "error"}) && m["uid"].is_null() &&
        text("error"))
        return Shape::scan_error;
    if (type == "error" && keys_are(m, {"type", "unknown"}) && text("unknown") &&
        !m["unknown"].get<std::string>().empty())
        return Shape::unknown_command;
    return std::nullopt;
}

} // namespace

std::optional<Shape> protocol_shape(const std::string& line) {
    for (const unsigned char c : line)
        if (c >= 0x80 || c == '\n' || c == '\r') return std::nullopt;
    const auto message = ordered_json::parse(line, nullptr, false);
    if (message.is_discarded()) return std::nullopt;
    // The exact wire form: writing the parsed message again gives the same bytes.
    if (json_line(message) != line) return std::nullopt;
    return shape_of(message);
}

} // namespace orvane::fuzz

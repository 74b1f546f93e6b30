#include "nfc_reader/common/json_line.h"

namespace orvane {

namespace {

using nlohmann::ordered_json;

void write(const ordered_json& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ", ";
            first = false;
            // Wrapped as a JSON value, the key is quoted and escaped like other strings; invalid
            // UTF-8 is replaced instead of throwing.
            out += ordered_json(key).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
            out += ": ";
            write(member, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ", ";
            first = false;
            write(element, out);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
    }
}

} // namespace

std::string json_line(const ordered_json& value) {
    std::string out;
    write(value, out);
    return out;
}

std::optional<std::string> text_member(const nlohmann::ordered_json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace orvane

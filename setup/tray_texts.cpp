/*
 * Builds status and scan texts from settings and service answers held as JSON. The lookups go
 * through text_member, which turns a member of any type into text or gives the caller's fallback.
 * status_lines also replaces empty values, and scan notices add a second part only when there is a
 * result.
 */
#include "setup/tray_texts.h"

namespace orvane {

namespace {

bool has_result(const std::optional<nlohmann::ordered_json>& result) {
    // A JSON null, {} or [] counts as no result, just like an absent optional.
    return result && !result->empty();
}

std::string or_default(std::string text, const char* fallback) {
    // Needed beside text_member's own fallback, because a member that is present but holds an
    // empty string is returned as it is.
    return text.empty() ? fallback : text;
}

} // namespace

std::string reader_icon(const std::string& kind) {
    return std::string(reader_kind_icon(reader_kind_of(kind)));
}

std::string text_member(const nlohmann::ordered_json& object, const char* key,
                        const std::string& fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    // A string is taken without its JSON quotes; other types appear as JSON, so 42 gives "42" and
    // true gives "true".
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// A device_id of another type counts too: the number 42 becomes "42", which is not empty.
bool is_registered(const Settings& config) { return !text_member(config, "device_id").empty(); }

std::vector<std::string> status_lines(const std::string& reader_name,
                                      const std::string& reader_kind, const Settings& config,
                                      std::size_t unsent_scans) {
    std::vector<std::string> lines{
        "Čitač: " + reader_name,
        "Tip: " + reader_kind,
        "API: " + or_default(text_member(config, "api_url"), "nije podešeno"),
        "Device ID: " + or_default(text_member(config, "device_id"), "nije registriran"),
    };
    if (unsent_scans > 0) lines.push_back("Neposlani skenovi: " + std::to_string(unsent_scans));
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        // The separator is added before each line once there is text, so nothing trails the last
        // one.
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

std::string scan_notice_text(const std::string& uid,
                             const std::optional<nlohmann::ordered_json>& result) {
    // substr stops at the end of a short UID, and the dots follow in either case.
    std::string text = "UID: " + uid.substr(0, 16) + "...";
    if (has_result(result)) text += " — " + text_member(*result, "employee", "radnik");
    return text;
}

std::string test_scan_text(const std::string& uid,
                           const std::optional<nlohmann::ordered_json>& result) {
    std::string text = "UID: " + uid;
    if (has_result(result)) text += "\nOdgovor servera: " + text_member(*result, "action", "unknown");
    return text;
}

} // namespace orvane

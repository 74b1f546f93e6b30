/*
 * Builds the texts that tray mode shows from reader names, settings, scan results and service
 * answers. Text from a service answer goes through answer_text() to shown_service_text(), which
 * drops hiding and control characters and limits the length. The status view is made as a list:
 * status_lines() takes in connection_lines(), and join_lines() can turn such a list into one text.
 * The functions keep no state between calls.
 */
#include "setup/tray/tray_texts.h"

#include "nfc_reader/bridge/command_text.h"
#include "setup/service/http_post.h"
#include "setup/service/outside_text.h"
#include "setup/service/proxy.h"
#include "setup/tray/ui_texts.h"

#include <algorithm>
#include <string_view>

namespace orvane {

namespace {

// Counts characters, not bytes, and includes the ellipsis that marks a cut.
constexpr std::size_t kShownCharacters = 100;

// One code point of valid UTF-8 at the front of `text`, taken off it.
char32_t next_code_point(std::string_view& text, std::string_view& bytes) {
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    bytes = text.substr(0, length);
    text.remove_prefix(bytes.size());
    if (length == 1) return lead;
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // E2 80 A6 starts as 2, becomes 0x80 after the second byte and 0x2026 after the third.
    char32_t code = lead & (0x3F >> (length - 1));
    for (std::size_t i = 1; i < bytes.size(); ++i) code = (code << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
    return code;
}

bool is_control(char32_t c) { return is_control_character(c); }

bool has_result(const std::optional<nlohmann::ordered_json>& result) {
    // A JSON null and an empty object count as no result too, so callers then show the UID alone.
    return result && !result->empty();
}

// Text of a service answer; missing or of another type gives `fallback`.
std::string answer_text(const nlohmann::ordered_json& result, const char* key, const char* fallback) {
    return shown_service_text(text_member(result, key).value_or(fallback));
}

} // namespace

std::string reader_icon(const std::string& kind) {
    return std::string(reader_kind_icon(reader_kind_of(kind)));
}

std::string reader_label(const std::string& kind, const std::string& name, bool answers) {
    std::string text = reader_icon(kind) + " " + name;
    if (!answers) text += std::string(" — ") + ui_text::kReaderNotAnswering;
    return text;
}

std::string shown_service_text(const std::string& text) {
    // One pass, stopping at the cut: a 900 KB name costs a moment here, not
    // seconds of text layout in every balloon.
    const std::string valid = sanitize_utf8(text);
    // The views point into `valid`, which must therefore outlive the loop; next_code_point() also
    // relies on its being valid UTF-8.
    std::string_view rest = valid;
    std::string shown;
    std::size_t characters = 0;
    std::string_view last;  // the bytes of the last character kept
    while (!rest.empty()) {
        std::string_view bytes;
        const char32_t c = next_code_point(rest, bytes);
        if (is_hiding_character(c)) continue;
        if (is_control(c) && c != '\n' && c != '\r' && c != '\t') continue;
        // Tested only once a further visible character turns up, so a text of exactly 100 stays
        // whole even when hidden characters follow. The 101st takes the 100th off again and puts
        // the ellipsis in its place, which keeps the total at 100.
        if (characters == kShownCharacters) {
            shown.resize(shown.size() - last.size());
            return shown + "…";
        }
        // Line breaks and tabs become a space each, so the result stays on one line; CR LF gives
        // two spaces.
        last = is_control(c) ? std::string_view(" ") : bytes;
        shown += last;
        ++characters;
    }
    return shown;
}

std::string tray_tooltip(const std::string& reader_label, std::size_t unsent_scans) {
    using namespace ui_text;
    std::string tooltip = reader_label.empty() ? std::string(kTrayTooltip) : kTrayTooltipPrefix + reader_label;
    if (unsent_scans > 0) {
        tooltip += '\n';
        tooltip += kStatusUnsentLabel;
        tooltip += std::to_string(unsent_scans);
    }
    return tooltip;
}

std::string shown_text(const std::string& text) {
    std::string shown;
    for_each_code_point(text, [&](char32_t c, std::string_view bytes) {
        // Line feeds stay, while tabs and carriage returns go, unlike in shown_service_text(), and
        // nothing is cut.
        if (is_hiding_character(c) || (is_control(c) && c != '\n')) return;
        // A real U+FFFD in the text is three bytes long, so a length of one tells a bad byte apart
        // from it; copying that byte would leave the result invalid UTF-8.
        if (c == 0xFFFD && bytes.size() == 1) shown += "\uFFFD";  // malformed
        else shown += bytes;
    });
    return shown;
}

std::vector<std::string> status_lines(const std::string& reader_name,
                                      const std::string& reader_kind, const Settings& config,
                                      std::size_t unsent_scans, bool reader_answers) {
    using namespace ui_text;
    std::string api_url = api_url_setting(config).value_or("");
    if (api_url.empty()) api_url = kStatusNotSet;
    const std::string location = location_setting(config);
    std::vector<std::string> lines{
        kStatusReaderLabel + reader_name,
        kStatusKindLabel + reader_kind,
        kStatusApiLabel + api_url,
        kStatusDeviceIdLabel + usable_device_id(config).value_or(kStatusNotRegistered),
        kStatusLocationLabel + (location.empty() ? std::string(kStatusNotSet) : location),
    };
    for (auto& line : connection_lines(config)) lines.push_back(std::move(line));
    // Position 1 puts the warning directly below the reader's name, ahead of its kind.
    if (!reader_answers) lines.insert(lines.begin() + 1, kReaderNotAnswering);
    if (unsent_scans > 0) lines.push_back(kStatusUnsentLabel + std::to_string(unsent_scans));
    return lines;
}

std::vector<std::string> connection_lines(const Settings& config) {
    using namespace ui_text;
    const std::string api_url = api_url_setting(config).value_or("");
    const std::string setting = proxy_setting(config);
    const ProxyRoute route = resolve_proxy(setting, api_url);
    std::vector<std::string> lines;
    // An address without a proxy gets no line. Credentials are taken out of the proxy's address
    // before it is shown, and a proxy that came from the system setting is marked as such.
    if (!route.proxy.empty())
        lines.push_back(kStatusProxyLabel + proxy_without_credentials(route.proxy) +
                        (setting == "system" ? kStatusSystemProxy : ""));
    if (plain_remote_http(api_url)) lines.emplace_back(kStatusPlainHttp);
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        // The separator depends on the text so far, not on the position, so empty lines at the
        // start leave no blank line.
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

std::string masked_device_id(const std::string& device_id) {
    std::vector<std::size_t> starts;  // where each character begins
    // Bytes of the form 10xxxxxx continue a character; skipping them lets the cut below fall only
    // between characters.
    for (std::size_t i = 0; i < device_id.size(); ++i)
        if ((static_cast<unsigned char>(device_id[i]) & 0xC0) != 0x80) starts.push_back(i);
    // At most a quarter of the id is shown, and never more than four characters: 16 or more give
    // 4, 8 give 2, and fewer than 4 give the ellipsis alone.
    const std::size_t shown = std::min<std::size_t>(4, starts.size() / 4);
    if (shown == 0) return "…";
    return "…" + device_id.substr(starts[starts.size() - shown]);
}

std::string scan_notice_text(const std::string& uid,
                             const std::optional<nlohmann::ordered_json>& result) {
    // Only the first 16 bytes of the UID go into the notice; test_scan_text() shows it whole.
    std::string text = ui_text::kUidLabel + uid.substr(0, 16) + "...";
    // An answer whose name is missing or is not a string still counts as a result and names the
    // fallback employee.
    if (has_result(result)) text += " — " + answer_text(*result, "employee", ui_text::kSomeEmployee);
    return text;
}

std::string test_scan_text(const std::string& uid,
                           const std::optional<nlohmann::ordered_json>& result) {
    std::string text = ui_text::kUidLabel + uid;
    if (has_result(result)) {
        text += '\n';
        text += ui_text::kServerAnswerLabel + answer_text(*result, "action", ui_text::kUnknownAction);
    }
    return text;
}

} // namespace orvane

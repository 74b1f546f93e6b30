/*
 * Builds the strings the tray shows from settings, scan results, reader names and the till's
 * state, joining them to the fixed parts in ui_text. Reader names and service texts first go
 * through visible_text with a length limit; shown_text is a later pass over a finished text and
 * cuts nothing. The window's lines are built as a vector, which join_lines turns into one string.
 * The functions keep no state between calls, so the same settings must be passed again to each one
 * that needs them.
 */
#include "setup/tray/texts/tray_texts.h"

#include "nfc_reader/common/utf8.h"
#include "setup/http/http_post.h"
#include "setup/http/negotiated_protocol.h"
#include "nfc_reader/common/visible_text.h"
#include "setup/http/proxy.h"
#include "setup/tray/texts/ui_texts.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace orvane {

namespace {

constexpr std::size_t kShownCharacters = 100;
// Used for the log folder alone: cut at 100 characters, a long path would lose its end, the part
// that tells where to look.
constexpr std::size_t kShownPathCharacters = 260;  // Windows' usual longest path
// The service's action on the scan balloon's second line: a word or two.
constexpr std::size_t kShownActionCharacters = 64;

// A reader's name as the device gave it, fit to show inside the program's texts.
std::string shown_name(const std::string& name) { return visible_text(name, kShownCharacters, true); }

// Must be asked before the result is dereferenced. JSON null, {} and [] are all empty here, so
// they count as no answer, just like a missing optional.
bool has_result(const std::optional<nlohmann::ordered_json>& result) {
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
    std::string text = reader_icon(kind) + " " + shown_name(name);
    if (!answers) text += std::string(" — ") + ui_text::kReaderNotAnswering;
    return text;
}

std::string shown_service_text(const std::string& text) { return shown_service_text(text, kShownCharacters); }

std::string shown_service_text(const std::string& text, std::size_t limit) { return visible_text(text, limit, true); }

std::string till_state_words(TillState state) {
    using namespace ui_text;
    switch (state) {
    case TillState::ready: return kStateReady;
    case TillState::waiting: return kStateWaiting;
    case TillState::attention: return kStateAttention;
    case TillState::no_reader: return kStateNoReader;
    }
    // Reached only by a value outside the four enumerators. The switch has no default, so a
    // compiler can warn when a new state gets no words.
    return kStateReady;
}

std::string tray_tooltip(TillState state, const std::string& reader_label, std::size_t unsent_scans) {
    using namespace ui_text;
    // An empty label means no reader is known yet; the state and the unsent count are then left
    // out too, whatever they are.
    if (reader_label.empty()) return kTrayTooltip;
    // With waiting and 3 unsent scans this gives "Orvane — Skenovi čekaju slanje", the reader's
    // line, then "Neposlani skenovi: 3".
    std::string tooltip = kTrayTooltipPrefix + till_state_words(state) + "\n" + reader_label;
    if (unsent_scans > 0) {
        tooltip += '\n';
        tooltip += kStatusUnsentLabel;
        tooltip += std::to_string(unsent_scans);
    }
    return tooltip;
}

std::string shown_text(const std::string& text) {
    std::string shown;
    for_each_code_point(text, [&](char32_t c, std::string_view bytes, bool malformed) {
        // The program's own emoji carry U+FE0F; outside pieces lost theirs before.
        if (is_invisible_character(c) && c != '\n' && c != 0xFE0F) return;
        // Well-formed characters are copied byte for byte, so a multi-byte one is never split; a
        // malformed piece becomes U+FFFD.
        shown += malformed ? std::string_view("\uFFFD") : bytes;
    });
    return shown;
}

std::vector<std::string> status_lines(const std::string& reader_name,
                                      const std::string& reader_kind, const Settings& config,
                                      std::size_t unsent_scans, bool reader_answers,
                                      const std::string& log_folder) {
    using namespace ui_text;
    std::string api_url = api_url_setting(config).value_or("");
    // A missing address and an empty one read the same in the window.
    if (api_url.empty()) api_url = kStatusNotSet;
    const std::string location = location_setting(config);
    std::vector<std::string> lines{
        kStatusReaderLabel + shown_name(reader_name),
        kStatusKindLabel + reader_kind,
        kStatusApiLabel + api_url,
        kStatusDeviceIdLabel + usable_device_id(config).value_or(kStatusNotRegistered),
        kStatusLocationLabel + (location.empty() ? std::string(kStatusNotSet) : location),
    };
    for (auto& line : connection_lines(config)) lines.push_back(std::move(line));
    // Support's first question: where the log is.
    if (!log_folder.empty()) lines.push_back(kStatusLogFolderLabel + visible_text(log_folder, kShownPathCharacters, true));
    // The reader's line is at index 0, so this one lands directly below it. A line put ahead of
    // the reader's would need this index changed.
    if (!reader_answers) lines.insert(lines.begin() + 1, kReaderNotAnswering);
    if (unsent_scans > 0) lines.push_back(kStatusUnsentLabel + std::to_string(unsent_scans));
    return lines;
}

std::string serial_lock_line(const SerialPortLock& lock) {
    using namespace ui_text;
    // The owner label opens a parenthesis, which the last piece closes.
    return kStatusPortLockedLabel + shown_name(lock.device) + kStatusLockFileLabel + shown_name(lock.lock_file) +
           kStatusLockOwnerLabel + shown_name(lock.owner) + ")";
}

std::vector<std::string> connection_lines(const Settings& config) {
    using namespace ui_text;
    const std::string api_url = api_url_setting(config).value_or("");
    const std::string setting = proxy_setting(config);
    const ProxyRoute route = resolve_proxy(setting, api_url);
    std::vector<std::string> lines;
    // The suffix depends on the setting, not on the route: only the exact value "system" adds it.
    // An address typed in by hand is shown without it.
    if (!route.proxy.empty())
        lines.push_back(kStatusProxyLabel + proxy_without_credentials(route.proxy) +
                        (setting == "system" ? kStatusSystemProxy : ""));
    if (plain_remote_http(api_url)) lines.emplace_back(kStatusPlainHttp);
    return lines;
}

std::string protocol_line(const Settings& config) {
    const std::string protocol = negotiated_protocol(api_url_setting(config).value_or(""));
    // Gives no bare label while the protocol is unknown, so a caller can test for "" and leave the
    // line out.
    return protocol.empty() ? std::string() : ui_text::kStatusProtocolLabel + protocol;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        // The test looks at the text so far, not at the position: {"a", "", "b"} gives "a", a
        // blank line and "b", while an empty first line adds no line break.
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

std::string masked_device_id(const std::string& device_id) {
    std::vector<std::size_t> starts;  // where each character begins
    // In UTF-8 a byte of the form 10xxxxxx continues a character; any other byte starts one.
    // Counting starts gives characters, not bytes.
    for (std::size_t i = 0; i < device_id.size(); ++i)
        if ((static_cast<unsigned char>(device_id[i]) & 0xC0) != 0x80) starts.push_back(i);
    // A quarter, rounded down, at most four: 36 characters show 4, 8 show 2, and 3 show none.
    const std::size_t shown = std::min<std::size_t>(4, starts.size() / 4);
    // Needed before the lookup below: with nothing to show, the index would be one past the end of
    // starts.
    if (shown == 0) return "…";
    return "…" + device_id.substr(starts[starts.size() - shown]);
}

std::string action_text(const std::string& action) {
    // What the service answers today; a code it adds later shows as it comes.
    static constexpr std::pair<std::string_view, const char*> kActions[] = {
        {"check_in", ui_text::kActionCheckIn},
        {"check_out", ui_text::kActionCheckOut},
    };
    std::string shown = shown_service_text(action, kShownActionCharacters);
    std::string lower = shown;
    // Lower-cases ASCII letters only, so the bytes of other UTF-8 characters stay whole and the
    // locale plays no part. The copy serves the comparison; an unknown code is returned in its own
    // case.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    for (const auto& [code, text] : kActions)
        if (lower == code) return text;
    return shown;
}

std::string scan_notice_text(const std::string& uid,
                             const std::optional<nlohmann::ordered_json>& result) {
    std::string text = ui_text::kUidLabel + uid.substr(0, 16) + "...";
    if (!has_result(result)) return text;
    text += " — " + answer_text(*result, "employee", ui_text::kSomeEmployee);
    // A result without an action passes "" on, and the balloon then keeps a single line;
    // test_scan_text names a missing action instead.
    const std::string action = action_text(text_member(*result, "action").value_or(""));
    if (!action.empty()) text += "\n" + action;
    return text;
}

std::string test_scan_text(const std::string& uid,
                           const std::optional<nlohmann::ordered_json>& result) {
    // The UID stands here in full, where scan_notice_text keeps its first 16 characters. The
    // action below is filtered but not translated: "check_in" stays "check_in".
    std::string text = ui_text::kUidLabel + uid;
    if (has_result(result)) {
        text += '\n';
        text += ui_text::kServerAnswerLabel + answer_text(*result, "action", ui_text::kUnknownAction);
    }
    return text;
}

} // namespace orvane

// The parts of the diagnostics bundle that are data: the settings with their
// sources, the readers the system lists, the outbox's counts.
#include "setup/tray/diagnostics/diagnostics.h"

#include "nfc_reader/common/json_line.h"
#include "nfc_reader/common/visible_text.h"
#include "setup/http/proxy.h"
#include "setup/settings/policy.h"
#include "setup/settings/settings.h"
#include "setup/tray/texts/tray_texts.h"

#ifdef ORVANE_WITH_PCSC
#include "nfc_reader/backends/pcsc/pcsc_api.h"
#endif
#ifdef ORVANE_WITH_SERIAL
#include "nfc_reader/backends/serial/bluetooth_reader.h"
#endif

#include <cstdio>
#include <ctime>
#include <exception>
#include <system_error>

namespace orvane {

namespace {

using Json = nlohmann::ordered_json;

// A member's value as support may see it.
Json shown_value(const std::string& member, const Json& value) {
    // Numbers, booleans and nested values pass unchanged; only the strings of the members named
    // below are altered.
    if (!value.is_string()) return value;
    const auto text = value.get<std::string>();
    if (member == "proxy" || member == "api_url") return proxy_without_credentials(text);
    // An empty id stays empty, so that support can tell an unset one from a masked one.
    if (member == "device_id") return text.empty() ? text : masked_device_id(text);
    return text;
}

// The order of the checks is the order of precedence: a locked policy value beats the user's, and
// the user's beats one the policy merely gives. A member both in the user's file and given by an
// unlocked policy is thus "user"; once locked it is "policy (locked)".
std::string source_of(const std::string& member, const Policy& policy, const Json& own) {
    if (policy.locks(member)) return "policy (locked)";
    if (own.contains(member)) return "user";
    if (policy.gives(member)) return "policy";
    return "default";
}

// "2026-12-20T07:58:12" (local time, as reports carry it) as a time.
std::optional<std::time_t> local_time_of(const std::string& timestamp) {
    std::tm time{};
    // All six fields must be read; whatever follows the seconds is ignored.
    if (std::sscanf(timestamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &time.tm_year, &time.tm_mon, &time.tm_mday,
                    &time.tm_hour, &time.tm_min, &time.tm_sec) != 6)
        return std::nullopt;
    // tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
    time.tm_year -= 1900;
    time.tm_mon -= 1;
    // Lets mktime work out whether summer time applied on that date; a fixed 0 could put the age
    // an hour out.
    time.tm_isdst = -1;
    const std::time_t seen = std::mktime(&time);
    if (seen == std::time_t(-1)) return std::nullopt;
    return seen;
}

} // namespace

// Values come from the effective settings; the policy and the user's own file are loaded just to
// name each one's source.
Json settings_with_sources() {
    const Settings effective = load_config_if_there();
    const Policy policy = load_policy();
    const Json own = own_settings_if_there();
    Json shown = Json::object();
    for (const auto& [member, value] : effective.items())
        shown[member] = {{"value", shown_value(member, value)}, {"source", source_of(member, policy, own)}};
    // What a member the file lacks falls back to, where the settings' readers have a default.
    const Settings defaults = default_settings();
    // Adds the missing members and leaves those already shown, which carry their real source.
    for (const auto& [member, value] : defaults.items())
        if (!shown.contains(member)) shown[member] = {{"value", shown_value(member, value)}, {"source", "default"}};
    return shown;
}

// A failed PC/SC call adds no entry and reports no error, so an empty list may also mean that the
// system could not be asked.
std::vector<ListedReader> system_readers() {
    std::vector<ListedReader> readers;
#ifdef ORVANE_WITH_PCSC
    auto& api = pcsc::system_pcsc();
    pcsc::Context raw{};
    if (api.establish_context(SCARD_SCOPE_USER, &raw) == SCARD_S_SUCCESS) {
        const pcsc::OwnedContext context(api, raw);
        std::vector<std::string> names;
        if (api.list_readers(context.get(), names) == SCARD_S_SUCCESS)
            for (const auto& name : names) readers.push_back({"pcsc", log_safe(name), "listed by the system"});
    }
#endif
#ifdef ORVANE_WITH_SERIAL
    for (const auto& port : system_serial_ports())
        readers.push_back({"bluetooth",
                           log_safe(port.description.empty() ? port.device : port.device + " (" + port.description + ")"),
                           "listed by the system"});
#endif
    return readers;
}

// An empty outbox yields the two counts alone. The age members are left out when the oldest report
// does not parse or its timestamp cannot be read, while its label is still given.
Json outbox_summary(Outbox& outbox) {
    Json summary = {{"queued", outbox.queued()}, {"set_aside", outbox.set_aside_lines().size()}};
    const auto oldest = outbox.next_rows(0, 1);
    if (oldest.empty()) return summary;
    // Named as the log names a report: its time and the end of its UID.
    summary["oldest"] = report_label(oldest.front().body);
    const auto report = parse_json(oldest.front().body);
    const auto timestamp = report ? text_member(*report, "timestamp") : std::nullopt;
    if (const auto seen = timestamp ? local_time_of(*timestamp) : std::nullopt) {
        const auto seconds = static_cast<long long>(std::difftime(std::time(nullptr), *seen));
        summary["oldest_age_seconds"] = seconds;
        // Hours are not folded into days: 93784 seconds gives 26 whole hours, and 1563 whole
        // minutes modulo 60 leaves 3, so "26 h 3 min".
        summary["oldest_age"] = std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
    }
    return summary;
}

} // namespace orvane

#include "setup/attendance/attendance_client.h"

#include "nfc_reader/common/json_line.h"
#include "nfc_reader/common/log.h"
#include "setup/attendance/answers.h"
#include "setup/http/http_post.h"
#include "setup/attendance/outside_text.h"
#include "setup/settings/settings.h"

#include <exception>
#include <stdexcept>
#include <string>

namespace orvane {

using nlohmann::ordered_json;

namespace {

// "employee" and "action" of another type than text count as missing, so that
// every reader of the result can rely on text.
ordered_json without_unusable_members(ordered_json result) {
    for (const char* key : {"employee", "action"}) {
        auto it = result.find(key);
        if (it != result.end() && !it->is_string()) result.erase(it);
    }
    return result;
}

// Why a 2xx registration answer is unusable; "" when it is usable.
std::string registration_problem(long status, const std::optional<ordered_json>& value) {
    if (!value) return "answer is not JSON (HTTP " + std::to_string(status) + ")";
    if (!value->is_object()) return "answer is not a JSON object";
    // An answer without an identity must not wipe the one this workstation has.
    // Nor may one that would forge text in the status window or make every
    // report too long to send: 1–128 printable characters, trimmed.
    const auto device_id = usable_device_id(*value);
    if (!device_id || !acceptable_device_id(*device_id)) return "answer has no usable device_id";
    return "";
}

} // namespace

std::string scan_url(const std::string& api_url) { return api_url + "/attendance/scan"; }

std::optional<ordered_json> _scan_result(long status, const std::string& body) {
    if (classify_status(status) != ReportOutcome::accepted) return std::nullopt;
    auto value = parse_json(body);
    if (!value) {
        app_log()->warn("send_scan: answer is not JSON (HTTP {})", status);
        return std::nullopt;
    }
    if (!value->is_object()) return std::nullopt;
    return without_unusable_members(std::move(*value));
}

std::optional<ordered_json> _registration_result(long status, const std::string& body) {
    if (classify_status(status) != ReportOutcome::accepted) return std::nullopt;
    auto value = parse_json(body);
    if (const std::string problem = registration_problem(status, value); !problem.empty()) {
        app_log()->warn("register_device: {}", problem);
        return std::nullopt;
    }
    return value;
}

std::optional<ordered_json> register_device(const std::string& api_url, const std::string& device_name,
                                            const std::string& location, RegistrationSave save) {
    try {
        const Settings settings = load_config();  // the company and the proxy
        const ordered_json request{{"company_id", company_id_setting(settings)},
                                   {"device_type", "windows"},
                                   {"device_name", device_name},
                                   {"location", location}};
        const HttpAnswer answer =
            post_json(api_url + "/devices/register", json_line(request), {}, proxy_setting(settings));
        if (!answer.answered() || not_final(answer.status)) throw std::runtime_error(answer_detail(answer));
        auto reply = _registration_result(answer.status, answer.body);
        if (!reply) return std::nullopt;
        // Read again: the file (or the policy) may have changed while the service took its time.
        Settings stored = load_config();
        stored["device_id"] = *usable_device_id(*reply);  // checked by _registration_result
        if (save == RegistrationSave::typed) {
            stored["api_url"] = api_url;
            stored["location"] = location;
        }
        save_config(stored);
        return reply;
    } catch (const std::exception& e) {
        app_log()->warn("register_device: {}", log_safe(e.what()));
        return std::nullopt;
    }
}

} // namespace orvane

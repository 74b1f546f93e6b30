// Service answer handling: any status and body give a result or nothing, never
// a crash; a result is a JSON object a caller can use as it stands.
//
// Input: two bytes of HTTP status (big-endian, taken modulo 1000), then the body.
#include "nfc_reader/common/json_line.h"
#include "setup/attendance/attendance_client.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using nlohmann::ordered_json;

void require(bool ok) {
    if (!ok) std::abort();
}

int depth(const ordered_json& value) {
    if (!value.is_structured()) return 0;
    int deepest = 0;
    for (const auto& member : value) deepest = std::max(deepest, depth(member));
    return deepest + 1;
}

// What the body is as an answer: a JSON object within the nesting bound, or nothing.
std::optional<ordered_json> usable_object(const std::string& body) {
    auto value = ordered_json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object() || depth(value) > orvane::kMaxJsonDepth)
        return std::nullopt;
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const long status = ((data[0] << 8) | data[1]) % 1000;
    const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
    const bool success = status >= 200 && status < 300;  // only 2xx is an answer
    const auto expected = success ? usable_object(body) : std::nullopt;

    const auto scan = orvane::_scan_result(status, body);
    if (!success) require(!scan);
    if (scan) {
        require(expected.has_value());
        // The answer unchanged, but for "employee" and "action" of another type than text.
        auto reference = *expected;
        for (const char* key : {"employee", "action"})
            if (reference.contains(key) && !reference[key].is_string()) reference.erase(key);
        require(*scan == reference);
    } else if (success) {
        require(!expected);
    }

    const auto registration = orvane::_registration_result(status, body);
    if (!success) require(!registration);
    if (registration) {
        require(registration->is_object());
        const auto id = registration->find("device_id");
        require(id != registration->end() && id->is_string() && !id->get<std::string>().empty());
    }
    return 0;
}

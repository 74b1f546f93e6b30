#pragma once

// Scan report bodies as send_scan writes them, for filling an outbox.

#include <string>

namespace orvane::test {

// Report number `n` of device dev-1, read at one fixed moment.
inline std::string scan_report(int n, const std::string& location = "") {
    return R"({"device_id": "dev-1", "uid": "04:00:)" + std::to_string(n) +
           R"(", "timestamp": "2026-12-20T07:58:12", "location": ")" + location + R"("})";
}

} // namespace orvane::test

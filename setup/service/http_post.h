#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// The HTTP client seam (libcurl): one JSON POST, with the program's time-outs
// and limits. Never throws.
namespace orvane {

struct HttpAnswer {
    // Empty when an answer came (whatever its status); the failure's text otherwise.
    std::string error;
    // The HTTP status, also when the transfer failed after it (0 when none came).
    long status = 0;
    std::string body;
    // Where a redirect answer points (its Location, made absolute); never followed.
    std::string location;
    // The answer is the proxy's own (see proxy_answered), not the service's.
    bool from_proxy = false;

    bool answered() const { return error.empty(); }
};

struct HttpLimits {
    std::chrono::milliseconds connect_timeout{10'000};
    // No byte received for this long aborts the transfer.
    std::chrono::milliseconds read_timeout{10'000};
    // Bound on a whole transfer, so that a service dripping bytes cannot hold a caller forever.
    std::chrono::milliseconds transfer_limit{30'000};
    std::size_t max_body = 1 << 20;
};

HttpAnswer post_json(const std::string& url, const std::string& body, const HttpLimits& limits = {});

// An http:// address of a host other than loopback (127.0.0.0/8, ::1,
// localhost): card numbers and the device identity would cross the network
// unencrypted. An address without a scheme goes over HTTPS, so not this.
bool plain_remote_http(const std::string& api_url);
// When plain_remote_http: a warning in the log, once per address and process.
void log_plain_remote_http(const std::string& api_url);

} // namespace orvane

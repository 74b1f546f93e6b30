#pragma once

// The HTTP/2 substitute service (h2_service.py, on Debian's python3-h2) as a
// child process: HTTPS on `host` with a certificate of its own, ALPN h2 and
// http/1.1. It tells each connection and each answered request on its output.

#include "tests/support/child_process.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::test {

struct H2Request {
    int connection = 0;          // which of its connections carried it (1, 2, ...)
    std::string uid;             // the report's "uid" ("-" when it had none)
    std::string location;        // its "location", blanks as "_" ("-" when none)
    std::int64_t start_ns = 0;   // request headers in; CLOCK_MONOTONIC, as steady_clock
    std::int64_t end_ns = 0;     // answer written
};

struct H2Traffic {
    std::size_t tcp_connections = 0;       // accepted, TLS done or not
    std::vector<std::string> connections;  // each one past its TLS handshake: the protocol chosen ("h2", "http/1.1")
    std::size_t resumed = 0;               // TLS handshakes that resumed an earlier session
    std::vector<H2Request> requests;       // in the order they were answered
};

class H2Service {
public:
    struct Options {
        std::string host = "127.0.0.1";
        int delay_ms = 0;      // before each answer
        bool h2 = true;        // false: http/1.1 only
        std::vector<std::string> prefix;  // words before it (e.g. "ip netns exec NAME")
    };
    // Waits until it listens; throws when it cannot start (python3-h2 missing).
    explicit H2Service(const Options& options);
    H2Service() : H2Service(Options{}) {}

    // "https://<host>:<port>/api": what an api_url setting would hold.
    std::string base_url() const;
    std::string certificate_pem() const { return certificate_pem_; }
    // Everything it told since the last call (it waits for the service to catch up).
    H2Traffic traffic();
    // The same, waiting up to `timeout` until `requests` were answered in all since the start.
    H2Traffic traffic_after(std::size_t requests, std::chrono::milliseconds timeout);

private:
    void take(const std::string& line);

    std::string host_;
    PrivateDir folder_;
    ChildProcess child_;
    std::uint16_t port_ = 0;
    std::string certificate_pem_;
    H2Traffic told_;
    std::size_t answered_ = 0;
};

} // namespace orvane::test

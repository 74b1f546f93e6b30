#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>

// The HTTP client seam (libcurl): JSON POSTs, one at a time or several in
// flight on a session, with the program's time-outs and limits. Reads no
// settings: the caller hands it the proxy setting to use (see proxy.h). Never
// throws.
namespace orvane {

// The `proxy` setting when the settings name none: the user's system proxy.
inline constexpr char kSystemProxy[] = "system";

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
    // The wait its Retry-After asked for, from now (seconds or an HTTP date); zero when none.
    std::chrono::seconds retry_after{0};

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

// libcurl's global set-up (TLS included), which must not race any other
// libcurl call: called once before the first thread that may post (tray mode's
// start, a test's or benchmark's main). Later calls return the first's result.
bool init_http_client();

// Connections, TLS sessions and the CA store kept between requests: one per
// sender thread (a libcurl handle is not for two threads at once; wake() is
// the one call for others). A request
// to another address than the one before starts afresh, so no connection to
// an address the settings left is reused.
class HttpSession {
public:
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // `proxy`: the `proxy` setting to go by (proxy_setting of the settings store).
    HttpAnswer post_json(const std::string& url, const std::string& body, const HttpLimits& limits = {},
                         const std::string& proxy = kSystemProxy);

    struct HttpRequest {
        std::int64_t tag;  // the caller's, handed back with its answer
        std::string url;
        std::string body;
        std::string proxy = kSystemProxy;  // the `proxy` setting to go by
    };
    using NextRequest = std::function<std::optional<HttpRequest>()>;
    using Answered = std::function<void(std::int64_t tag, HttpAnswer answer)>;
    // Up to `in_flight` POSTs at once (HTTP/2 streams on one connection, else
    // up to 4 kept-alive HTTP/1.1 connections): `next` is asked whenever there
    // is room (nothing: none now), `answered` told each answer as it comes.
    // `urgent` is asked at every turn, room or not, and at once after wake():
    // its requests do not wait behind those in flight (their own HTTP/2
    // stream, or over HTTP/1.1 a connection beside the others, opened while
    // they run and kept idle for it).
    // Returns once nothing is in flight and neither has one.
    void post_many(std::size_t in_flight, const NextRequest& next, const Answered& answered,
                   const HttpLimits& limits = {}, const NextRequest& urgent = {});
    // Has a post_many under way ask `urgent` now rather than at its next
    // turn. From any thread.
    void wake();

private:
    struct Handle;
    void launch(HttpRequest request, const Answered& answered, const HttpLimits& limits, bool fresh = false);

    std::mutex handle_mutex_;  // held to replace handle_ and to wake it
    std::unique_ptr<Handle> handle_;
    std::string origin_;
};

// One request on a session of its own (registration, the test scan).
HttpAnswer post_json(const std::string& url, const std::string& body, const HttpLimits& limits = {},
                     const std::string& proxy = kSystemProxy);

// An http:// address of a host other than loopback (127.0.0.0/8, ::1,
// localhost): card numbers and the device identity would cross the network
// unencrypted. An address without a scheme goes over HTTPS, so not this.
bool plain_remote_http(const std::string& api_url);
// An http:// request to `api_url` by the `proxy` setting that passes anyone
// but the service: plain_remote_http, or through any proxy (which may answer
// in the service's name). A refusal that came this way proves nothing.
bool plain_http_past_others(const std::string& api_url, const std::string& proxy);
// When plain_remote_http: a warning in the log, once per address and process.
void log_plain_remote_http(const std::string& api_url);

} // namespace orvane

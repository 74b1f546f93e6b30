#include "setup/http/easy_transfer.h"

#include <utility>

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    transfer.last_byte = Clock::now();
    if (transfer.body.size() + bytes > transfer.limits->max_body) {
        transfer.too_big = true;
        return 0;  // aborts with CURLE_WRITE_ERROR
    }
    transfer.body.append(data, bytes);
    return bytes;
}

size_t on_header(char*, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->last_byte = Clock::now();
    return size * count;
}

// curl's own low-speed check counts the upload in its window and so overshoots;
// this aborts once nothing has been received for the read time-out, counted from
// the moment the connection (with its TLS handshake) is up.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (!transfer.connected) {
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(transfer.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        if (pretransfer <= 0) return 0;  // still connecting: the connect time-out applies
        transfer.connected = true;
        transfer.last_byte = Clock::now();
    }
    if (Clock::now() - transfer.last_byte >= transfer.limits->read_timeout) {
        transfer.stalled = true;
        return 1;
    }
    return 0;
}

} // namespace

std::string failure_text(CURLcode code, const char* detail, const Transfer& transfer,
                         const HttpLimits& limits) {
    if (transfer.too_big || code == CURLE_FILESIZE_EXCEEDED)
        return "answer larger than " + std::to_string(limits.max_body) + " bytes";
    if (transfer.stalled)
        return "read timed out: nothing received for " +
               std::to_string(limits.read_timeout.count()) + " ms";
    std::string text = curl_easy_strerror(code);
    if (detail && *detail && text != detail) text += std::string(": ") + detail;
    return text;
}

// Every per-request option, in one place: every option set is checked,
// security-relevant or not, so that an option a libcurl refuses names itself
// in the answer; "" when all were taken.
std::string apply_request_options(CURL* h, const std::string& url, const std::string& body, curl_slist* headers,
                                  const HttpLimits& limits, const ProxyRoute& route, Transfer& transfer,
                                  char* detail) {
    std::string refused;
    auto set = [&](CURLoption option, const char* name, auto value) {
        if (refused.empty() && curl_easy_setopt(h, option, value) != CURLE_OK) refused = name;
    };
    set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", detail);
    set(CURLOPT_URL, "CURLOPT_URL", url.c_str());
    // An address typed without a scheme is meant for the service: HTTPS, not libcurl's guess of http://.
    set(CURLOPT_DEFAULT_PROTOCOL, "CURLOPT_DEFAULT_PROTOCOL", "https");
    set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers);
    set(CURLOPT_POST, "CURLOPT_POST", 1L);
    set(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE", static_cast<curl_off_t>(body.size()));
#if LIBCURL_VERSION_NUM >= 0x075500
    set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https");
#else
    set(CURLOPT_PROTOCOLS, "CURLOPT_PROTOCOLS", static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 0L);
    set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L);
    set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L);
    set(CURLOPT_SSLVERSION, "CURLOPT_SSLVERSION", static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS", static_cast<long>(limits.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", static_cast<long>(limits.transfer_limit.count()));
    set(CURLOPT_MAXFILESIZE_LARGE, "CURLOPT_MAXFILESIZE_LARGE", static_cast<curl_off_t>(limits.max_body));
    set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", on_body);
    set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &transfer);
    set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", on_header);
    set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", &transfer);
    set(CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", on_progress);
    set(CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", &transfer);
    set(CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L);
    // Kept connections: HTTP/2 where both ends speak it (a build without it stays on HTTP/1.1 keep-alive).
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
    // The CA store read once a day, not at every new connection (a TLS backend without the cache ignores it).
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 24L * 3600);
#endif
    if (refused.empty()) refused = apply_proxy_options(h, route);
    return refused;
}

} // namespace orvane

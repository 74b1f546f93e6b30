#include "setup/http/negotiated_protocol.h"

#include "nfc_reader/common/log.h"
#include "nfc_reader/common/visible_text.h"
#include "setup/http/proxy.h"

#include <curl/curl.h>

#include <map>
#include <mutex>

namespace orvane {

namespace {

std::mutex protocols_mutex;
// Never destroyed: a sender may still note a connection while the program exits.
auto* const protocols = new std::map<std::string, std::string>;

std::string origin_of(const std::string& url) {
    std::string origin = url_origin(url);
    return origin.empty() ? url : origin;
}

} // namespace

std::string protocol_name(long curl_http_version) {
    switch (curl_http_version) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case CURL_HTTP_VERSION_3: return "HTTP/3";
    default: return {};
    }
}

void note_connection(const std::string& url, long curl_http_version) {
    const std::string protocol = protocol_name(curl_http_version);
    if (protocol.empty()) return;  // nothing answered on it
    const std::string origin = origin_of(url);
    {
        std::lock_guard lock(protocols_mutex);
        (*protocols)[origin] = protocol;
    }
    app_log()->info("http: connected to {} over {}", log_safe(origin), protocol);
}

std::string negotiated_protocol(const std::string& url) {
    std::lock_guard lock(protocols_mutex);
    const auto it = protocols->find(origin_of(url));
    return it == protocols->end() ? std::string() : it->second;
}

} // namespace orvane

#pragma once

// Internal to setup/http: one easy handle's transfer (its answer's body, the
// read time-out, the size limit) and every per-request option, shared by the
// session's requests (http_post.cpp).

#include "setup/http/http_post.h"
#include "setup/http/proxy.h"

#include <curl/curl.h>

#include <chrono>
#include <string>

namespace orvane {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
    const HttpLimits* limits = nullptr;
    CURL* handle = nullptr;
    bool connected = false;
    std::string body;
    bool too_big = false;
    bool stalled = false;
    std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
};

// The failure's text: the limit or time-out that ended it, else libcurl's words.
std::string failure_text(CURLcode code, const char* detail, const Transfer& transfer, const HttpLimits& limits);

// Every per-request option, in one place: every option set is checked,
// security-relevant or not, so that an option a libcurl refuses names itself
// in the answer; "" when all were taken.
std::string apply_request_options(CURL* h, const std::string& url, const std::string& body, curl_slist* headers,
                                  const HttpLimits& limits, const ProxyRoute& route, Transfer& transfer,
                                  char* detail);

} // namespace orvane

// Cost of the Windows store check per new connection: post_json (a new
// handle, hence a new TLS connection, per call, checked against the store)
// next to the same POST on a bare libcurl handle without the check. Run
// under tests/windows/tls_peer.py, which serves and trusts the test CA.
#include "bench/bench_common.h"
#include "setup/http/http_post.h"

#include <curl/curl.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

constexpr int kCalls = 50;
const std::string kReport = R"({"uid": "04A1B2C3"})";

std::string url(const char* server) {
    const std::string peer = std::getenv("ORVANE_TLS_PEER") ? std::getenv("ORVANE_TLS_PEER") : "";
    const auto at = peer.find(std::string(server) + "=");
    if (at == std::string::npos) throw std::runtime_error("run under tests/windows/tls_peer.py");
    const std::string port = peer.substr(at + std::string(server).size() + 1, 5);
    const char* scheme = std::string(server) == "plain" ? "http" : "https";
    return std::string(scheme) + "://localhost:" + std::to_string(std::stoi(port)) + "/ok";
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The same POST with what Schannel alone does (under wine: no verification).
void bare_post(const std::string& target) {
    CURL* h = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, kReport.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS,
                     static_cast<long>(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    if (curl_easy_perform(h) != CURLE_OK) throw std::runtime_error("bare POST failed");
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
}

void checked_post(const std::string& target) {
    const auto answer = orvane::post_json(target, kReport);
    if (!answer.answered()) throw std::runtime_error(answer.error);
}

} // namespace

int main() {
    orvane::init_http_client();
    using namespace orvane::bench;
    const std::string https = url("trusted"), http = url("plain");
    checked_post(https);  // warm-up: DLLs, the chain engine's caches
    bare_post(https);
    Table table("POST on a new connection each, under wine");
    const auto bare = time_calls(kCalls, [&] { bare_post(https); });
    const auto checked = time_calls(kCalls, [&] { checked_post(https); });
    table.timed("HTTPS POST, bare libcurl + Schannel (baseline)", bare);
    table.timed("HTTPS POST, post_json with the store check", checked);
    // The chain check against the store, once per connection.
    table.at_most("store check's cost per connection, medians", percentile(checked, 0.5) - percentile(bare, 0.5),
                  "ms", 30.0);
    table.timed("HTTP POST, post_json (no TLS)", time_calls(kCalls, [&] { checked_post(http); }));
    table.print();
    return 0;
}

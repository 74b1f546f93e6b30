#include "setup/service/http_post.h"

#include "nfc_reader/common/log.h"
#include "setup/service/outside_text.h"
#include "setup/service/proxy.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <set>

#ifdef _WIN32
#include "setup/service/tls_windows.h"
#endif

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

// Before main, hence before any thread: curl_global_init is not safe to race.
const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);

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
    Clock::time_point last_byte = Clock::now();
};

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

// Every option set is checked, security-relevant or not: an option a libcurl
// refuses names itself in the answer; "" when all were taken.
std::string set_options(CURL* h, const std::string& url, const std::string& body, curl_slist* headers,
                        const HttpLimits& limits, Transfer& transfer, char* detail) {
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
    if (refused.empty()) refused = apply_proxy_options(h, url, current_proxy_setting());
    return refused;
}

} // namespace

HttpAnswer post_json(const std::string& url, const std::string& body, const HttpLimits& limits) {
    HttpAnswer answer;
    if (global_init != CURLE_OK) {
        answer.error = "libcurl could not be initialised";
        return answer;
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
    if (raw) raw = curl_slist_append(raw, "Expect:");  // no 100-continue round trip
    std::unique_ptr<curl_slist, ListDeleter> headers(raw);
    if (!easy || !headers) {
        answer.error = "out of memory";
        return answer;
    }
    Transfer transfer;
    transfer.limits = &limits;
    transfer.handle = easy.get();
    char detail[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    if (const std::string refused = set_options(h, url, body, headers.get(), limits, transfer, detail);
        !refused.empty()) {
        // A libcurl older than its headers refuses what it does not know:
        // rather no request than one without the protection asked for.
        answer.error = "libcurl refused " + refused + "; nothing sent";
        app_log()->error("http: {}", answer.error);
        return answer;
    }
#ifdef _WIN32
    const WindowsStoreCheck store_check(h);
    if (!store_check.refusal().empty()) {
        answer.error = store_check.refusal();
        app_log()->error("http: {}", answer.error);
        return answer;
    }
#endif

    const CURLcode code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    long connect_status = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_status);
    answer.from_proxy = proxy_answered(connect_status, answer.status);
    const char* location = nullptr;
    // The service's text, bound for log lines: tamed here, once.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        answer.location = log_safe(location);
    if (code != CURLE_OK) {
        answer.error = failure_text(code, detail, transfer, limits);
#ifdef _WIN32
        if (!store_check.refusal().empty()) answer.error = store_check.refusal();
#endif
        return answer;
    }
    answer.body = std::move(transfer.body);
    return answer;
}

bool plain_remote_http(const std::string& api_url) {
    if (url_scheme(api_url) != "http") return false;
    return !loopback_host(url_host(api_url));
}

void log_plain_remote_http(const std::string& api_url) {
    if (!plain_remote_http(api_url)) return;
    static std::mutex mutex;
    static auto* warned = new std::set<std::string>;  // never destroyed: the sender may log at exit
    {
        std::lock_guard lock(mutex);
        if (!warned->insert(api_url).second) return;
    }
    app_log()->warn("http: the service address {} is plain http: card numbers and the device ID cross the network "
                    "unencrypted",
                    log_safe(api_url));
}

} // namespace orvane

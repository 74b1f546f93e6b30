#include "setup/http/http_post.h"

#include "nfc_reader/common/log.h"
#include "nfc_reader/common/visible_text.h"
#include "setup/http/easy_transfer.h"
#include "setup/http/negotiated_protocol.h"
#include "setup/http/proxy.h"
#include "setup/http/tls_store_check.h"

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace orvane {

bool init_http_client() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code == CURLE_OK;
}

namespace {

// One request on its way: everything libcurl points at while it runs.
struct Flight {
    std::int64_t tag = 0;
    std::string url;
    std::string body;
    ProxyRoute route;
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    Transfer transfer;
    char detail[CURL_ERROR_SIZE] = {};
    std::unique_ptr<TlsStoreCheck> store_check;
    bool fresh = false;  // on a connection of its own, though one is idle
};

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

} // namespace

// The multi handle keeps the connections (and the CA store) for every
// request it runs; the share keeps TLS sessions and names looked up, so a
// new connection resumes its TLS session.
struct HttpSession::Handle {
    std::unique_ptr<CURLSH, ShareDeleter> share{curl_share_init()};
    std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};

    Handle() {
        if (share) {
            curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        }
        if (multi) {
            curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
            // One beyond the round's: an urgent request gets a connection of its own.
            curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnections + 1);
        }
    }
    ~Handle() { drop_flights(); }

    // Every request still on its way off the multi handle and gone: easy
    // handles leave before the multi and share they used.
    void drop_flights() {
        for (auto& [easy, flight] : flights) curl_multi_remove_handle(multi.get(), easy);
        flights.clear();
    }
    // The request on its way, or answered at once when it cannot be started.
    void launch(HttpRequest request, const Answered& answered, const HttpLimits& limits, bool fresh = false);
    // Transfers moved on, each finished one answered (true), or a while waited (false).
    bool progress(const Answered& answered, const HttpLimits& limits);

    // How many may be in flight: over HTTP/1.1 no more than the connections,
    // so that none queues inside libcurl where an urgent one would wait behind it.
    std::size_t room(std::size_t in_flight) const {
        return multiplexed ? in_flight : std::min<std::size_t>(in_flight, kMaxConnections);
    }

    // Over HTTP/1.1, the request taking a connection just freed when the
    // others are all busy: it opens one instead, and the freed one stays idle
    // for an urgent request, which then waits for no connect and handshake.
    bool wants_spare(bool after_answer) const {
        return after_answer && over_http1 && !multiplexed && flights.size() + 1 == kMaxConnections;
    }

    std::map<CURL*, std::unique_ptr<Flight>> flights;
    bool multiplexed = false;  // an answer came over HTTP/2
    bool over_http1 = false;   // one came over HTTP/1.x

    static constexpr long kMaxConnections = 4;  // HTTP/1.1; HTTP/2 multiplexes on one
};

namespace {

// Why a request was not sent, logged: a libcurl that would not take it.
std::string refused(std::string error) {
    app_log()->error("http: {}", error);
    return error;
}

// The request set up on a handle of its own and on its way; why not, "" when it is.
std::string start(CURLM* multi, CURLSH* share, Flight& flight, const HttpLimits& limits) {
    flight.easy.reset(curl_easy_init());
    curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
    if (raw) raw = curl_slist_append(raw, "Expect:");  // no 100-continue round trip
    flight.headers.reset(raw);
    if (!flight.easy || !flight.headers || !multi || !share) return "out of memory";
    CURL* h = flight.easy.get();
    flight.transfer.limits = &limits;
    flight.transfer.handle = h;
    if (const std::string option =
            apply_request_options(h, flight.url, flight.body, flight.headers.get(), limits, flight.route,
                                  flight.transfer, flight.detail);
        !option.empty())
        // A libcurl older than its headers refuses what it does not know:
        // rather no request than one without the protection asked for.
        return refused("libcurl refused " + option + "; nothing sent");
    // Over TLS, requests started together wait for the first connection to
    // learn whether it multiplexes (plain HTTP here is HTTP/1.1: no use waiting).
    const long wait_for_multiplexing = flight.url.starts_with("https:") ? 1L : 0L;
    if (curl_easy_setopt(h, CURLOPT_SHARE, share) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_PIPEWAIT, wait_for_multiplexing) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, flight.fresh ? 1L : 0L) != CURLE_OK)
        return refused("libcurl refused the shared session; nothing sent");
    flight.store_check = tls_store_check(h);
    if (std::string refusal = flight.store_check->refusal(); !refusal.empty()) return refused(std::move(refusal));
    if (curl_multi_add_handle(multi, h) != CURLM_OK) return "libcurl refused the request";
    return {};
}

// A transfer that opened a connection of its own tells which protocol it got
// (one that reused a connection, or a multiplexed stream, tells nothing).
void note_new_connection(const Flight& flight) {
    CURL* h = flight.easy.get();
    long connects = 0;
    long version = 0;
    if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects == 0) return;
    if (curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version) == CURLE_OK) note_connection(flight.url, version);
}

HttpAnswer answer_of(Flight& flight, CURLcode code, const HttpLimits& limits) {
    note_new_connection(flight);
    HttpAnswer answer;
    CURL* h = flight.easy.get();
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    long connect_status = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_status);
    answer.from_proxy = proxy_answered(connect_status, answer.status);
    const char* location = nullptr;
    // The service's text, bound for log lines: tamed here, once.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        answer.location = log_safe(location);
#if LIBCURL_VERSION_NUM >= 0x074200
    // libcurl reads both forms of Retry-After (seconds, an HTTP date) as seconds from now.
    curl_off_t retry_after = 0;
    if (curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0)
        answer.retry_after = std::chrono::seconds(retry_after);
#endif
    if (code != CURLE_OK) {
        // libcurl names a proxy it cannot read whole, password and all.
        answer.error = without_proxy_credentials(failure_text(code, flight.detail, flight.transfer, limits),
                                                 flight.route.proxy);
        // The check's own words: libcurl knows only that its callback aborted.
        if (std::string refusal = flight.store_check->refusal(); !refusal.empty()) answer.error = std::move(refusal);
        return answer;
    }
    answer.body = std::move(flight.transfer.body);
    return answer;
}

} // namespace

void HttpSession::Handle::launch(HttpRequest request, const Answered& answered, const HttpLimits& limits,
                                 bool fresh) {
    auto flight = std::make_unique<Flight>();
    flight->fresh = fresh;
    flight->tag = request.tag;
    flight->url = std::move(request.url);
    flight->body = std::move(request.body);
    flight->route = resolve_proxy(request.proxy, flight->url);
    if (std::string failed = start(multi.get(), share.get(), *flight, limits); !failed.empty()) {
        answered(flight->tag, HttpAnswer{std::move(failed), 0, {}, {}});
        return;
    }
    CURL* easy = flight->easy.get();
    flights.emplace(easy, std::move(flight));
}

bool HttpSession::Handle::progress(const Answered& answered, const HttpLimits& limits) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    bool ended = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        const auto it = flights.find(message->easy_handle);
        if (it == flights.end()) continue;
        std::unique_ptr<Flight> flight = std::move(it->second);
        flights.erase(it);
        curl_multi_remove_handle(multi.get(), flight->easy.get());
        long version = 0;
        curl_easy_getinfo(flight->easy.get(), CURLINFO_HTTP_VERSION, &version);
        if (version >= CURL_HTTP_VERSION_2_0) multiplexed = true;
        else if (version != CURL_HTTP_VERSION_NONE) over_http1 = true;
        answered(flight->tag, answer_of(*flight, message->data.result, limits));
        ended = true;
    }
    if (!ended && !flights.empty()) curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    return ended;
}

namespace {

// Where `url` is sent: its origin, or the text itself when it has none.
std::string origin_of(const std::string& url) {
    std::string origin = url_origin(url);
    return origin.empty() ? url : origin;
}

} // namespace

HttpSession::HttpSession() : handle_(std::make_unique<Handle>()) {}
HttpSession::~HttpSession() = default;

void HttpSession::launch(HttpRequest request, const Answered& answered, const HttpLimits& limits, bool fresh) {
    // Another address: its kept connections go, none is reused for it.
    if (std::string origin = origin_of(request.url); origin != origin_ && handle_->flights.empty()) {
        std::lock_guard lock(handle_mutex_);
        handle_ = std::make_unique<Handle>();
        origin_ = std::move(origin);
    }
    handle_->launch(std::move(request), answered, limits, fresh);
}

void HttpSession::post_many(std::size_t in_flight, const NextRequest& next, const Answered& answered,
                            const HttpLimits& limits, const NextRequest& urgent) {
    const auto take = [](const NextRequest& source) { return source ? source() : std::optional<HttpRequest>{}; };
    if (!init_http_client()) {
        for (const NextRequest* source : {&urgent, &next})
            while (auto request = take(*source))
                answered(request->tag, HttpAnswer{"libcurl could not be initialised", 0, {}, {}});
        return;
    }
    // Whatever ends this early (a callback that throws), nothing libcurl still points at goes first.
    struct Settle {
        std::unique_ptr<Handle>& handle;
        ~Settle() { handle->drop_flights(); }
    } settle{handle_};
    bool after_answer = false, spare = false;  // a spare connection once a call: not one at every answer
    for (;;) {
        while (auto request = take(urgent)) launch(std::move(*request), answered, limits);
        while (handle_->flights.size() < handle_->room(in_flight)) {
            auto request = take(next);
            if (!request) break;
            const bool fresh = !spare && handle_->wants_spare(after_answer);
            spare = spare || fresh;
            launch(std::move(*request), answered, limits, fresh);
        }
        if (handle_->flights.empty()) return;
        after_answer = handle_->progress(answered, limits);
    }
}

void HttpSession::wake() {
    std::lock_guard lock(handle_mutex_);
    if (handle_ && handle_->multi) curl_multi_wakeup(handle_->multi.get());
}

HttpAnswer HttpSession::post_json(const std::string& url, const std::string& body, const HttpLimits& limits,
                                  const std::string& proxy) {
    std::optional<HttpRequest> request = HttpRequest{0, url, body, proxy};
    HttpAnswer answer;
    post_many(
        1, [&] { return std::exchange(request, std::nullopt); },
        [&](std::int64_t, HttpAnswer got) { answer = std::move(got); }, limits);
    return answer;
}

HttpAnswer post_json(const std::string& url, const std::string& body, const HttpLimits& limits,
                     const std::string& proxy) {
    HttpSession one_off;
    return one_off.post_json(url, body, limits, proxy);
}

bool plain_remote_http(const std::string& api_url) {
    if (url_scheme(api_url) != "http") return false;
    return !loopback_host(url_host(api_url));
}

bool plain_http_past_others(const std::string& api_url, const std::string& proxy) {
    if (url_scheme(api_url) != "http") return false;
    return plain_remote_http(api_url) || !resolve_proxy(proxy, api_url).proxy.empty();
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

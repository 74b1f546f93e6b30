/*
 * Sends one JSON body by HTTP POST through libcurl and returns status, body, redirect target or
 * error text. curl_easy_perform blocks the calling thread and runs the three callbacks on it,
 * which share one Transfer on the stack of post_json. The callbacks apply the size limit and the
 * read time-out and leave flags behind, from which failure_text tells why the transfer stopped.
 */
#include "setup/http_post.h"

#include <curl/curl.h>

#include <memory>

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

// curl holds plain pointers to this object, so it must stay in place until curl_easy_perform
// returns.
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
    // Checked before appending, so the body never grows past the limit: with max_body 1000 and 900
    // bytes held, 100 more are taken but 200 end the transfer.
    if (transfer.body.size() + bytes > transfer.limits->max_body) {
        transfer.too_big = true;
        return 0;  // aborts with CURLE_WRITE_ERROR
    }
    transfer.body.append(data, bytes);
    return bytes;
}

// Headers count as received data too, so an answer still sending them is not taken for stalled.
// Returning any other number would abort the transfer.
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
        // Restarts the clock, as last_byte dates from before the connection and would charge
        // connecting time to the read time-out.
        transfer.last_byte = Clock::now();
    }
    if (Clock::now() - transfer.last_byte >= transfer.limits->read_timeout) {
        transfer.stalled = true;
        // Any value but zero makes curl abort the transfer.
        return 1;
    }
    return 0;
}

std::string failure_text(CURLcode code, const char* detail, const Transfer& transfer,
                         const HttpLimits& limits) {
    // The flags come first because curl's own code would only speak of a write error or an
    // aborting callback.
    if (transfer.too_big || code == CURLE_FILESIZE_EXCEEDED)
        return "answer larger than " + std::to_string(limits.max_body) + " bytes";
    if (transfer.stalled)
        return "read timed out: nothing received for " +
               std::to_string(limits.read_timeout.count()) + " ms";
    std::string text = curl_easy_strerror(code);
    if (detail && *detail && text != detail) text += std::string(": ") + detail;
    return text;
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
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl does not copy the body, so it must outlive the transfer. The explicit size below lets
    // it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
    // Redirects are not followed; their target is handed back in answer.location.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    // Keeps curl from using signals for time-outs, which is unsuitable in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    // Bounds the whole call, connecting included, even when a slow trickle of bytes keeps
    // on_progress content.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.transfer_limit.count()));
    // Turns down an answer whose announced length is too big; on_body covers lengths that are not
    // announced.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // Progress calls are off by default; without this line on_progress would not run and stalls
    // would go unnoticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);

    const CURLcode code = curl_easy_perform(h);
    // Read before the result is checked, so a transfer cut off after its status line gives both a
    // status and an error.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    const char* location = nullptr;
    // The text belongs to the handle, so it is copied before the handle is cleaned up.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) answer.location = location;
    if (code != CURLE_OK) {
        answer.error = failure_text(code, detail, transfer, limits);
        return answer;
    }
    answer.body = std::move(transfer.body);
    return answer;
}

} // namespace orvane

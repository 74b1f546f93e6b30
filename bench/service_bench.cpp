// send_scan's round trip against the local substitute service, next to the
// same request made by a bare libcurl loop.

#include "bench/bench_common.h"
#include "nfc_reader/common/json_line.h"
#include "setup/attendance/attendance_client.h"
#include "setup/delivery/send_scan.h"
#include "setup/delivery/delivery.h"
#include "setup/http/http_post.h"
#include "setup/settings/settings.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"

#include <curl/curl.h>

#include <string>

using namespace orvane;

namespace {

size_t keep(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The request send_scan makes, with nothing around it: no settings file, no checks.
void bare_curl_post(const std::string& url, const std::string& body) {
    CURL* h = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string answer;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_perform(h);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
}

} // namespace

int main() {
    orvane::init_http_client();
    constexpr int kCalls = 200;
    test::TempAppData appdata;
    test::SubstituteService service;
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}, {"location", "Zagreb"}});
    const std::string url = service.base_url() + "/attendance/scan";
    const std::string body = json_line(nlohmann::ordered_json{
        {"device_id", "dev-1"}, {"uid", "04:A1:B2:C3"}, {"timestamp", "2026-12-20T07:58:12"}, {"location", "Zagreb"}});

    Delivery delivery;
    for (int i = 0; i < 20; ++i) send_scan(delivery, "04:A1:B2:C3"), bare_curl_post(url, body);  // warm-up

    bench::Table table("send_scan vs bare libcurl, loopback HTTP");
    const auto scans = bench::time_calls(kCalls, [&] {
        if (!send_scan(delivery, "04:A1:B2:C3")) std::abort();
    });
    const auto bare = bench::time_calls(kCalls, [&] { bare_curl_post(url, body); });
    // A report written ahead and flushed, sent and answered: well within the
    // time a till user waits for the balloon.
    table.timed("send_scan (settings + written ahead + POST + parse)", scans, 50.0);
    table.timed("bare libcurl POST, new handle each (baseline)", bare);
    table.at_most("send_scan over the baseline, medians", bench::percentile(scans, 0.5) - bench::percentile(bare, 0.5),
                  "ms", 40.0);
    table.timed("load_config alone", bench::time_calls(kCalls, [] { load_config(); }), 1.0);
    table.print();
    std::printf("(%zu requests answered by the substitute service)\n", service.request_count());
    return 0;
}

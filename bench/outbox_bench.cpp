// The outbox: how long 1,000 queued reports take to drain against the local
// substitute service, and what keeping a report adds to a failed send_scan.

#include "bench/bench_common.h"
#include "setup/attendance_client.h"
#include "setup/delivery.h"
#include "setup/http_post.h"
#include "setup/outbox.h"
#include "setup/settings.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"

#include <filesystem>
#include <fstream>
#include <string>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

const std::string kReport =
    R"({"device_id": "dev-1", "uid": "04:A1:B2:C3", "timestamp": "2026-12-20T07:58:12", "location": "Zagreb"})";

void fill(const Outbox& outbox, std::size_t count) {
    std::filesystem::create_directories(outbox.file().parent_path());
    std::ofstream out(outbox.file(), std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < count; ++i) out << kReport << '\n';
}

} // namespace

int main() {
    test::TempAppData appdata;
    test::SubstituteService service;
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}, {"location", "Zagreb"}});
    Outbox outbox(appdata.folder());

    bench::print_header();
    // Draining: whole rounds without a budget, then the worker's 500 ms rounds.
    std::vector<double> drains;
    for (int run = 0; run < 5; ++run) {
        fill(outbox, 1000);
        const auto start = bench::Clock::now();
        if (deliver_round(1h).delivered != 1000) std::abort();
        drains.push_back(bench::ms_since(start));
    }
    bench::print_row("drain 1,000 queued reports (one round)", drains);
    fill(outbox, 1000);
    int rounds = 0;
    while (outbox.size() > 0 && rounds < 1000) deliver_round(500ms), ++rounds;
    std::printf("| %-46s | %6d | %9s | %9s |\n", "  500 ms rounds the worker needs for 1,000", rounds, "", "");

    // A failed send_scan: the service refuses connections, the report is kept.
    const std::string dead_url = service.base_url() + "/attendance/scan";
    service.go_down();
    std::filesystem::remove(outbox.file());
    bench::print_row("failed POST alone (connection refused)", bench::time_calls(200, [&] {
        post_json(dead_url, kReport);
    }));
    bench::print_row("failed send_scan, report kept (0-200 queued)", bench::time_calls(200, [] {
        send_scan("04:A1:B2:C3");
    }));
    for (std::size_t queued : {0u, 10'000u, 49'000u}) {
        fill(outbox, queued);
        const std::string name = "Outbox::append alone, " + std::to_string(queued) + " queued";
        bench::print_row(name.c_str(), bench::time_calls(200, [&] { outbox.append(kReport); }));
    }
    std::printf("(outbox in %s)\n", appdata.folder().string().c_str());
    return 0;
}

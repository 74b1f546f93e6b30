// The outbox: what writing a live report ahead adds to each scan, how long
// 1,000 queued reports take to drain against the local substitute service,
// what keeping a failed report costs, and the peak memory of a round through
// a 100 MiB damaged outbox.

#include "bench/bench_common.h"
#include "setup/service/attendance_client.h"
#include "setup/service/delivery.h"
#include "setup/service/http_post.h"
#include "setup/service/outbox.h"
#include "setup/service/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"

#include <cstdio>
#include <cstring>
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

// 100 MiB of damage with ten reports among it: one 40 MiB line, one nested
// too deep, and short lines for the rest.
void fill_damaged(const Outbox& outbox) {
    std::ofstream out(outbox.file(), std::ios::binary | std::ios::trunc);
    out << kReport << '\n' << std::string(40 << 20, 'x') << '\n' << std::string(10'000, '[') << '\n';
    const std::string line = "a damaged line of about fifty bytes, number ";
    for (long n = 0; out.tellp() < (100L << 20); ++n) {
        out << line << n << '\n';
        if (n % 200'000 == 0) out << kReport << '\n';
    }
}

void print_row95(const char* name, const std::vector<double>& times) {
    std::printf("| %-46s | %6zu | %9.3f | %9.3f |\n", name, times.size(), bench::percentile(times, 0.5),
                bench::percentile(times, 0.95));
}

double median(const std::vector<double>& times) { return bench::percentile(times, 0.5); }

// This process's peak resident memory in kB (VmHWM: since its exec, unlike
// getrusage, which counts the parent's image before it).
long peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmHWM:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
    return -1;
}

// One round in a process of its own, so that its peak memory is its own.
void print_round_peak(const char* what) {
    test::ChildProcess child({"/proc/self/exe", "--one-round"});
    const auto out = child.read_to_end(120s);
    const auto exit = child.wait(10s);
    if (!exit || !exit->exited || exit->code != 0) std::abort();
    std::printf("| %-46s | %s", what, out.value_or("").c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--one-round") == 0) {  // APPDATA as the parent set it
        const RoundResult round = deliver_round(1h);
        std::printf("%9.1f MB | %zu delivered, %zu set aside\n", static_cast<double>(peak_rss_kb()) / 1024.0,
                    round.delivered, round.set_aside);
        return 0;
    }
    test::TempAppData appdata;
    test::SubstituteService service;
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}, {"location", "Zagreb"}});
    Outbox outbox(appdata.folder());
    const std::string url = service.base_url() + "/attendance/scan";

    std::printf("| %-46s | %6s | %9s | %9s |\n", "live path", "calls", "median ms", "p95 ms");
    std::printf("|%s|--------|-----------|-----------|\n", std::string(48, '-').c_str());
    // The live path: what the written-ahead record adds to a report that gets through.
    const auto record = bench::time_calls(500, [&] {
        outbox.write_ahead(kReport);
        outbox.settle(kReport, false);
    });
    print_row95("written-ahead record alone (fsync, then clear)", record);
    const auto before = bench::time_calls(500, [&] {
        load_config();
        post_json(url, kReport);
    });
    print_row95("live path without it (settings, POST 200)", before);
    const auto now = bench::time_calls(500, [] { send_scan("04:A1:B2:C3"); });
    print_row95("send_scan delivered, written ahead", now);
    std::printf("added per scan: %.3f ms median (record alone %.3f ms median, %.3f ms p95)\n\n",
                median(now) - median(before), median(record), bench::percentile(record, 0.95));

    // Draining: whole rounds without a budget, then the worker's 500 ms rounds.
    bench::print_header();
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
    service.go_down();
    std::filesystem::remove(outbox.file());
    bench::print_row("failed POST alone (connection refused)", bench::time_calls(200, [&] {
        post_json(url, kReport);
    }));
    bench::print_row("failed send_scan, report kept (0-200 queued)", bench::time_calls(200, [] {
        send_scan("04:A1:B2:C3");
    }));
    for (std::size_t queued : {0u, 10'000u, 49'000u}) {
        fill(outbox, queued);
        const std::string name = "Outbox::append alone, " + std::to_string(queued) + " queued";
        bench::print_row(name.c_str(), bench::time_calls(200, [&] { outbox.append(kReport); }));
    }
    service.come_up();

    // Peak memory of one round, in a process of its own.
    std::printf("\n| %-46s | %12s | round\n", "one delivery round (own process)", "peak RSS");
    std::filesystem::remove(outbox.file());
    std::filesystem::remove(outbox.set_aside_file());
    print_round_peak("empty outbox (the process itself)");
    fill_damaged(outbox);
    print_round_peak("100 MiB damaged outbox");
    std::printf("(outbox in %s)\n", appdata.folder().string().c_str());
    return 0;
}

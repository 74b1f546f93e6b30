// orvane bridge as a host sees it: start-up to the status line, and what a
// waiting SCAN costs; plus the CPU of the SCAN loop at several pacing
// intervals against a reader whose empty read costs what PC/SC's does.
// Prints Markdown tables.
#include "bench/bench_common.h"
#include "nfc_reader/bridge/bridge.h"
#include "nfc_reader/reader_manager.h"
#include "tests/support/child_process.h"

#include <time.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orvane::test::ChildOptions;
using orvane::test::ChildProcess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kNull = R"({"type": "scan", "uid": null})";

double ms_since(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time the process has run so far, in nanoseconds (the scheduler's count).
double process_cpu_s(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    stat >> ns;
    return ns / 1e9;
}

struct Run {
    double status_ms = 0, scan_wall_s = 0, cpu_s = 0;
    bool ok = false;
};

// One start of `orvane bridge`; with `scan`, one SCAN before QUIT.
Run run_bridge_process(const std::string& exe, const ChildOptions& options, const char* scan) {
    Run run;
    const auto started = Clock::now();
    ChildProcess child({exe, "bridge"}, options);
    if (!child.read_line(10s)) return run;
    run.status_ms = ms_since(started);
    if (scan) {
        const double cpu0 = process_cpu_s(child.pid());
        const auto asked = Clock::now();
        child.write(std::string(scan) + "\n");
        if (child.read_line(60s) != kNull) return run;
        run.scan_wall_s = ms_since(asked) / 1e3;
        run.cpu_s = process_cpu_s(child.pid()) - cpu0;
    }
    child.write("QUIT\n");
    const auto end = child.wait(10s);
    run.ok = end && end->exited && end->code == 0;
    return run;
}

// An empty read that burns `cost` of CPU, as a PC/SC cycle with no card does.
class CostlyEmptyReader : public orvane::ReaderBackend {
public:
    explicit CostlyEmptyReader(std::chrono::microseconds cost) : cost_(cost) {}
    bool open() override { return true; }
    std::optional<std::string> read_card(double) override {
        ++reads;
        const double until = thread_cpu_s() + static_cast<double>(cost_.count()) / 1e6;
        while (thread_cpu_s() < until) {
        }
        return std::nullopt;
    }
    void close() override {}
    std::string display_name() const override { return "bench"; }
    inline static long reads = 0;

private:
    std::chrono::microseconds cost_;
};

// Median time of detect() with the backends as built, and of each backend's
// make + open(), in this process (with the child's environment).
std::vector<std::pair<std::string, double>> detection_ms(const ChildOptions& options) {
    for (const auto& [key, value] : options.env) ::setenv(key.c_str(), value.c_str(), 1);
    const auto timed = [](const auto& action) {
        std::vector<double> times;
        for (int i = 0; i < 10; ++i) {
            const auto start = Clock::now();
            action();
            times.push_back(ms_since(start));
        }
        return median(times);
    };
    std::vector<std::pair<std::string, double>> rows;
    rows.emplace_back("detect()", timed([] {
                          orvane::NFCReaderManager manager;
                          manager.detect();
                          manager.close();
                      }));
    for (const auto& entry : orvane::default_backends())
        rows.emplace_back(std::string(orvane::reader_kind_code(entry.kind)) + " open()", timed([&entry] {
                              if (auto backend = entry.make(); backend && backend->open()) backend->close();
                          }));
    return rows;
}

struct Pacing {
    double reads_per_s = 0, cpu_percent = 0;
};

// One SCAN of `scan_s` in-process against a reader with no card whose empty
// read costs `cost` of CPU, with `pause` after each empty read.
Pacing pacing(std::chrono::milliseconds pause, std::chrono::microseconds cost, double scan_s) {
    orvane::NFCReaderManager manager(
        {{orvane::ReaderKind::pcsc, [cost] { return std::make_unique<CostlyEmptyReader>(cost); }}});
    orvane::BridgeOptions options;
    options.empty_read_pause = pause;
    std::istringstream in("SCAN " + std::to_string(scan_s) + "\n");
    CostlyEmptyReader::reads = 0;
    const double cpu0 = thread_cpu_s();
    orvane::run_bridge(manager, in, [](const std::string&) { return true; }, options);
    const double cpu = thread_cpu_s() - cpu0;
    return {static_cast<double>(CostlyEmptyReader::reads) / scan_s, 100.0 * cpu / scan_s};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bridge_bench ORVANE_EXE\n");
        return 2;
    }
    // As the program does at its start: libnfc's log off (else each in-process
    // detection prints "Unable to find USB busses").
    orvane::prepare_reader_environment();
    const std::string exe = argv[1];
    orvane::test::PrivateDir dir;
    ChildOptions options;
    options.env = orvane::test::no_reader_env(dir.path());

    constexpr int kStarts = 30;
    std::vector<double> starts;
    for (int i = 0; i < kStarts; ++i) {
        const Run r = run_bridge_process(exe, options, nullptr);
        if (!r.ok) return std::fprintf(stderr, "bridge_bench: a start failed\n"), 1;
        starts.push_back(r.status_ms);
    }
    const Run scan = run_bridge_process(exe, options, "SCAN 5");
    if (!scan.ok) return std::fprintf(stderr, "bridge_bench: SCAN 5 failed\n"), 1;

    orvane::bench::Table bridge("orvane bridge, no reader, no pcscd");
    bridge.at_most("start to status line, median of " + std::to_string(kStarts), median(starts), "ms", 20.0);
    bridge.info("start to status line, min", *std::min_element(starts.begin(), starts.end()), "ms");
    bridge.info("start to status line, max", *std::max_element(starts.begin(), starts.end()), "ms");
    for (const auto& [what, ms] : detection_ms(options)) bridge.info("  in-process: " + what, ms, "ms");
    bridge.info("SCAN 5 with no card, wall time", scan.scan_wall_s, "s");
    bridge.info("SCAN 5 with no card, CPU time", scan.cpu_s, "s");
    bridge.at_most("SCAN 5 with no card, share of a core", 100.0 * scan.cpu_s / scan.scan_wall_s, "%", 1.0);
    bridge.print();

    // The loop's own cost, without a process around it.
    constexpr double kPacingScan = 1.0;
    const auto shipped = orvane::BridgeOptions{}.empty_read_pause;
    std::printf("SCAN loop in-process: one SCAN of %.0f s per pair of rows against a reader with no card,\n"
                "with a pause after each empty read. \"free read\": the empty read returns at once;\n"
                "\"0.5 ms read\": it burns 0.5 ms of CPU, as a PC/SC status call with no card does.\n"
                "reads/s: empty reads per second; CPU: share of one core used by the bridge's thread.\n"
                "Targets at the shipped pause (%lld ms): at most one read per pause, and at most 1 %% of a\n"
                "core beyond what the reads themselves cost; the shorter pauses show what it saves.\n\n",
                kPacingScan, static_cast<long long>(shipped.count()));
    orvane::bench::Table loop("SCAN loop: pause, reader");
    for (auto pause : {0ms, 10ms, 20ms, 50ms}) {
        for (auto [cost, name] : {std::pair{0us, "free read"}, std::pair{500us, "0.5 ms read"}}) {
            const Pacing p = pacing(pause, cost, kPacingScan);
            const std::string what = std::to_string(pause.count()) + " ms, " + name;
            if (pause == shipped) {
                const double reads_cpu_percent = 100.0 * p.reads_per_s * static_cast<double>(cost.count()) / 1e6;
                loop.at_most(what + ": reads/s", p.reads_per_s, "", 1000.0 / static_cast<double>(pause.count()) + 1);
                loop.at_most(what + ": CPU", p.cpu_percent, "%", reads_cpu_percent + 1.0);
            } else {
                loop.info(what + ": reads/s", p.reads_per_s, "");
                loop.info(what + ": CPU", p.cpu_percent, "%");
            }
        }
    }
    loop.print();
    return 0;
}

// The serial reader on a real pty: what an idle read costs and how soon a
// burst comes back as a UID. Prints a Markdown table.
#include "bench/bench_common.h"
#include "nfc_reader/backends/serial/bluetooth_reader.h"
#include "nfc_reader/qt_messages.h"
#include "tests/serial/pty_link.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace {

using orvane::BluetoothSPPReader;
using orvane::SerialPortInfo;
using orvane::test::Pty;
using Clock = std::chrono::steady_clock;

// Counts the calling thread only, so a difference of two readings leaves out CPU spent on other
// threads. It stands still while the thread sleeps.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Takes its own copy, so sorting leaves the caller's order alone. The rank is rounded to the
// nearest sample, with no interpolation: of 40 values, p = 0.95 gives 37.05 + 0.5, hence index 37.
// Needs at least one value, since size() - 1 would wrap on an empty list.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

} // namespace

int main() {
    orvane::route_qt_messages_to_log();
    constexpr int kIdleReads = 5;
    constexpr int kBursts = 40;
    constexpr double kLatencyMedianMs = 100, kLatencyP95Ms = 200;
    Pty pty;
    BluetoothSPPReader reader(
        [&] { return std::vector<SerialPortInfo>{{pty.slave_path(), "Standard Serial over Bluetooth link"}}; });

    auto start = Clock::now();
    // Times the listing of the machine's own ports; the reader above is handed just the pty by its
    // callback, so this result is used only for the count and time in the table.
    const auto listed = orvane::system_serial_ports();
    const double list_ms = ms_between(start, Clock::now());
    start = Clock::now();
    if (!reader.open()) {
        std::fprintf(stderr, "serial_bench: could not open the pty\n");
        return 1;
    }
    const double open_ms = ms_between(start, Clock::now());

    // Nothing is sent to the pty during these reads. CPU and wall time are summed over all of
    // them, so the share is a ratio of totals: 5 ms of CPU in 5000 ms would be 0.1 %, against a
    // limit of 1 %.
    double idle_cpu = 0, idle_wall = 0;
    for (int i = 0; i < kIdleReads; ++i) {
        const double cpu = thread_cpu_ms();
        start = Clock::now();
        reader.read_card(1.0);
        idle_wall += ms_between(start, Clock::now());
        idle_cpu += thread_cpu_ms() - cpu;
    }

    // The burst lands at a random moment of the poll period.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> offset_us(0, 300'000);
    std::vector<double> latency;
    for (int i = 0; i < kBursts; ++i) {
        Clock::time_point sent;
        // The stamp is taken just before the send, so the latency includes the write itself. The
        // random wait before it does not count.
        std::thread card([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(offset_us(random)));
            sent = Clock::now();
            pty.send({0x04, 0xA1, 0xB2, 0xC3});
        });
        // The longest offset is 0.3 s, which leaves the read about 1.7 s to see the burst.
        const auto uid = reader.read_card(2.0);
        const auto returned = Clock::now();
        // Joining comes before `sent` is read, which makes the thread's write to it visible here,
        // and before the early return, where destroying a joinable thread would terminate the
        // program. `returned` is already taken, so the join adds nothing to the latency.
        card.join();
        if (!uid) {
            std::fprintf(stderr, "serial_bench: burst %d was not read\n", i);
            return 1;
        }
        latency.push_back(ms_between(sent, returned));
    }

    orvane::bench::Table table("serial reader (pty)");
    table.info("system port listing: ports found", static_cast<double>(listed.size()), "");
    table.info("system port listing", list_ms, "ms");
    table.info("open() of a candidate", open_ms, "ms");
    table.info("idle read_card(1): wall", idle_wall / kIdleReads, "ms");
    table.info("idle read_card(1): CPU", idle_cpu / kIdleReads, "ms");
    table.at_most("idle read_card(1): CPU share of one core", 100.0 * idle_cpu / idle_wall, "%", 1.0);
    table.info("burst -> UID latency: min", percentile(latency, 0.0), "ms");
    table.at_most("burst -> UID latency: median", percentile(latency, 0.5), "ms", kLatencyMedianMs);
    table.at_most("burst -> UID latency: p95", percentile(latency, 0.95), "ms", kLatencyP95Ms);
    table.info("burst -> UID latency: max", percentile(latency, 1.0), "ms");
    table.print();
    return 0;
}

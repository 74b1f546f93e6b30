// Drives `orvane bridge` against a private pcscd (run it through
// tests/pcsc/with_pcscd.sh) with the virtual card, and prints one figure:
//   pcsc_bridge roundtrip COUNT   median SCAN round trip with the card on, microseconds
//   pcsc_bridge idle SECONDS      CPU during SCANs of SECONDS with no card, % of one core:
//                                 "total orvane pcscd"
//   pcsc_bridge noid SECONDS      the same with a card on the reader that answers 6A81
//   pcsc_bridge noreader SECONDS READERS  the same after pcscd was restarted with the
//                                 readers of folder READERS (none): the reader gone
//   pcsc_bridge arrival COUNT     card laid on during a waiting SCAN to its UID line, and
//                                 pcscd reporting the card to that line: "median max
//                                 median max" in milliseconds
#include "tests/support/child_process.h"

#include <winscard.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using orvane::test::ChildOptions;
using orvane::test::ChildProcess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// utime + stime of a whole process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

pid_t pcscd_pid() {
    std::ifstream file("/run/pcscd/pcscd.pid");
    pid_t pid = 0;
    file >> pid;
    return pid;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "pcsc_bridge: %s\n", what);
    std::exit(1);
}

// Messages on our stderr; at the end input closed and a moment to finish.
ChildOptions child_options() {
    ChildOptions options;
    options.stderr_inherited = true;
    options.end_grace = 2s;
    return options;
}

struct Rig {
    ChildProcess card{{VPCD_CARD}, child_options()};
    ChildProcess bridge{orvane::test::bridge_argv(ORVANE_EXE), child_options()};

    Rig() {
        if (!bridge.read_line(10s)) fail("no status line");
    }
    void lay_on() {
        card.write("on\n");
        if (!card.skip_to_line("atr", 5s)) fail("pcscd never saw the card");
    }
    std::string scan(const char* seconds) {
        bridge.write(std::string("SCAN ") + seconds + "\n");
        auto line = bridge.read_line(30s);
        if (!line) fail("no answer to SCAN");
        return *line;
    }
};

int roundtrip(int count) {
    Rig rig;
    rig.lay_on();
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (rig.scan("5").find("\"uid\": null") != std::string::npos) fail("card not read");
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::printf("%.0f\n", median(micros));
    return 0;
}

// CPU of the bridge and pcscd during three SCANs of `seconds`.
int measure_scans(Rig& rig, const char* seconds) {
    const pid_t daemon = pcscd_pid();
    const long orvane_before = cpu_ticks(rig.bridge.pid());
    const long daemon_before = cpu_ticks(daemon);
    // Three SCANs in a row: CPU time comes in 10 ms ticks, too coarse for one.
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) rig.scan(seconds);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const auto percent = [&](long ticks) {
        return 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
    };
    const double orvane = percent(cpu_ticks(rig.bridge.pid()) - orvane_before);
    const double pcscd = percent(cpu_ticks(daemon) - daemon_before);
    std::printf("%.2f %.2f %.2f\n", orvane + pcscd, orvane, pcscd);
    return 0;
}

int idle(const char* seconds) {
    Rig rig;
    rig.scan("0.5");  // settle: first context and reader list behind us
    return measure_scans(rig, seconds);
}

int no_uid(const char* seconds) {
    Rig rig;
    rig.card.write("reply 6A81\n");
    rig.lay_on();
    rig.scan("0.5");
    return measure_scans(rig, seconds);
}

int no_reader(const char* seconds, const char* readers) {
    Rig rig;
    rig.scan("0.5");
    const char* script = std::getenv("WITH_PCSCD");
    if (!script) fail("needs with_pcscd.sh");
    const std::string restart = std::string(script) + " --stop && " + script + " --start " + readers;
    if (std::system(restart.c_str()) != 0) fail("pcscd did not restart");
    rig.scan("1");  // the bridge finds the service back without the reader
    return measure_scans(rig, seconds);
}

// The moment pcscd reports a card on the first reader to a client of its own
// that waits for it, as any PC/SC program would.
Clock::time_point card_reported() {
    SCARDCONTEXT context{};
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        fail("watch: no PC/SC service");
    char names[4096];
    DWORD size = sizeof names;
    if (SCardListReaders(context, nullptr, names, &size) != SCARD_S_SUCCESS) fail("watch: no reader");
    SCARD_READERSTATE state{};
    state.szReader = names;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    for (int i = 0; i < 100 && !(state.dwCurrentState & SCARD_STATE_PRESENT); ++i) {
        const LONG result = SCardGetStatusChange(context, 10000, &state, 1);
        if (result != SCARD_S_SUCCESS && result != static_cast<LONG>(SCARD_E_TIMEOUT)) fail("watch failed");
        state.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    }
    const auto now = Clock::now();
    SCardReleaseContext(context);
    return now;
}

int arrival(int count) {
    Rig rig;
    std::vector<double> millis, after_report;
    for (int i = 0; i < count; ++i) {
        auto reported = std::async(std::launch::async, card_reported);
        rig.bridge.write("SCAN 10\n");
        // The SCAN is waiting, the card away; vary the moment against pcscd's poll.
        std::this_thread::sleep_for(300ms + std::chrono::milliseconds(i * 137 % 400));
        const auto start = Clock::now();
        rig.card.write("on\n");
        const auto line = rig.bridge.read_line(10s);
        const auto answered = Clock::now();
        if (!line || line->find("\"uid\": null") != std::string::npos) fail("card not read");
        millis.push_back(std::chrono::duration<double, std::milli>(answered - start).count());
        after_report.push_back(std::chrono::duration<double, std::milli>(answered - reported.get()).count());
        rig.card.write("off\n");
        std::this_thread::sleep_for(600ms);  // pcscd notices the card gone
    }
    std::printf("%.0f %.0f %.1f %.1f\n", median(millis), *std::max_element(millis.begin(), millis.end()),
                median(after_report), *std::max_element(after_report.begin(), after_report.end()));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const char* value = argc > 2 ? argv[2] : "0";
    if (mode == "roundtrip") return roundtrip(std::max(1, std::atoi(value)));
    if (mode == "idle") return idle(value);
    if (mode == "noid") return no_uid(value);
    if (mode == "noreader" && argc > 3) return no_reader(value, argv[3]);
    if (mode == "arrival") return arrival(std::max(1, std::atoi(value)));
    std::fprintf(stderr, "usage: pcsc_bridge roundtrip COUNT | idle SECONDS | noid SECONDS | "
                         "noreader SECONDS READERS | arrival COUNT\n");
    return 2;
}

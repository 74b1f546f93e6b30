// The outbox in SQLite: what writing a report ahead costs per scan for each
// journal mode, how long 1,000 queued reports take to deliver against the
// local substitute service, whether a hanging service costs the reader any
// taps, and the peak memory with 50,000 reports queued. Each figure is
// printed beside its target.

#include "bench/bench_common.h"
#include "nfc_reader/reader_manager.h"
#include "setup/delivery/delivery.h"
#include "setup/http/http_post.h"
#include "setup/delivery/outbox.h"
#include "setup/settings/settings.h"
#include "setup/tray/scan_worker.h"
#include "setup/tray/tray_state.h"
#include "tests/support/child_process.h"
#include "tests/support/scan_reports.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

const char* verdict(bool ok) { return ok ? "ok" : "OVER"; }

// This process's peak resident memory in kB (VmHWM: since its exec).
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

void write_earlier_format(const std::filesystem::path& folder, std::size_t count) {
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / "outbox.jsonl", std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < count; ++i) out << test::scan_report(static_cast<int>(i), "Zagreb") << '\n';
}

// A reader on which a card is laid for `on`, then taken away for `off`, `taps` times.
struct TapScript {
    std::mutex mutex;
    std::condition_variable changed;
    bool card = false;
    bool interrupted = false;
};

class TappedReader : public ReaderBackend {
public:
    explicit TappedReader(std::shared_ptr<TapScript> script) : script_(std::move(script)) {}
    bool open() override { return true; }
    std::optional<std::string> read_card(double timeout) override {
        // An empty read ends soon, as a poll of a USB front-end does.
        std::unique_lock lock(script_->mutex);
        script_->changed.wait_for(lock, std::min(std::chrono::duration<double>(timeout), std::chrono::duration<double>(0.1)),
                                  [this] { return script_->card || script_->interrupted; });
        if (!script_->card) return std::nullopt;
        lock.unlock();
        std::this_thread::sleep_for(20ms);  // a PC/SC read of a UID takes about this long
        return std::string("04:A1:B2:C3");
    }
    void close() override {}
    std::string display_name() const override { return "Tapped"; }
    void interrupt() noexcept override {
        std::lock_guard lock(script_->mutex);
        script_->interrupted = true;
        script_->changed.notify_all();
    }

private:
    std::shared_ptr<TapScript> script_;
};

// Taps laid while the service behaves as `service` does; how many the worker read and kept.
std::size_t taps_read(test::SubstituteService& service, int taps) {
    test::TempAppData appdata;
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
    auto script = std::make_shared<TapScript>();
    std::vector<BackendEntry> backends{
        BackendEntry{ReaderKind::pcsc, [script] { return std::make_unique<TappedReader>(script); }}};
    auto state = std::make_shared<TrayState>(std::make_unique<NFCReaderManager>(std::move(backends)),
                                             Settings{{"device_id", "dev-1"}});
    state->reader_manager().detect();
    std::thread worker([state] { scan_loop(state); });
    for (int i = 0; i < taps; ++i) {
        for (bool on : {true, false}) {
            {
                std::lock_guard lock(script->mutex);
                script->card = on;
            }
            script->changed.notify_all();
            std::this_thread::sleep_for(500ms);
        }
    }
    state->stop();
    state->reader_manager().close();
    worker.join();
    return Outbox(appdata.folder()).bodies().size();
}

int rss_child() {  // APPDATA as the parent set it, 50,000 reports of the earlier format there
    Delivery delivery;
    const auto queued = delivery.outbox()->queued();
    delivery.deliver_round(1h);  // the service refuses: stops at the first
    for (int i = 0; i < 100; ++i) delivery.queued();
    std::printf("%zu %ld\n", queued, peak_rss_kb());
    return 0;
}

void run() {
    test::TempAppData appdata;
    test::SubstituteService service;
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}, {"location", "Zagreb"}});

    std::printf("| %-44s | %9s | %9s | %-22s |\n", "per scan: read -> written ahead", "median ms", "p95 ms", "target");
    std::printf("|%s|-----------|-----------|------------------------|\n", std::string(46, '-').c_str());
    const std::pair<Journal, const char*> modes[] = {{Journal::wal, "WAL (chosen where it works)"},
                                                     {Journal::rollback_delete, "rollback, DELETE"},
                                                     {Journal::rollback_truncate, "rollback, TRUNCATE"},
                                                     {Journal::rollback_persist, "rollback, PERSIST (chosen elsewhere)"}};
    for (const auto& [journal, name] : modes) {
        const auto folder = appdata.root() / name;
        std::filesystem::create_directories(folder);
        Outbox outbox(folder, journal);
        int n = 0;
        const auto times = bench::time_calls(400, [&] {
            const auto report = new_live_report("04:A1:B2:" + std::to_string(n++ % 100));
            outbox.release(outbox.write_ahead(report->body));
        });
        const double median = bench::percentile(times, 0.5);
        std::printf("| %-44s | %9.3f | %9.3f | <= 2 ms median: %-6s |\n", name, median, bench::percentile(times, 0.95),
                    verdict(median <= 2.0));
    }
    Delivery delivery;
    {
        int n = 0;
        const auto times = bench::time_calls(400, [&] {
            auto report = new_live_report("04:A1:B2:" + std::to_string(n++ % 100));
            delivery.write_ahead(*report);
            keep_for_later(*report);
        });
        const double median = bench::percentile(times, 0.5);
        std::printf("| %-44s | %9.3f | %9.3f | <= 2 ms median: %-6s |\n", "the worker's path (settings + WAL row)",
                    median, bench::percentile(times, 0.95), verdict(median <= 2.0));
    }

    // Delivering: 1,000 queued, one report per request and transaction.
    std::vector<double> drains;
    for (int run = 0; run < 5; ++run) {
        delivery.release_outbox();
        std::filesystem::remove(Outbox::file_in(appdata.folder()));
        write_earlier_format(appdata.folder(), 1000);
        if (delivery.outbox()->queued() != 1000) std::abort();
        const auto start = bench::Clock::now();
        if (delivery.deliver_round(1h).delivered != 1000) std::abort();
        drains.push_back(bench::ms_since(start));
    }
    const double drain = bench::percentile(drains, 0.5) / 1000.0;
    std::printf("\n1,000 queued delivered (median of 5):        %7.3f s     target <= 0.5 s: %s\n", drain,
                verdict(drain <= 0.5));

    // Taps read while the service hangs against while it refuses connections.
    constexpr int kTaps = 10;
    test::SubstituteService hanging;
    hanging.set_default(test::Answer::hang());
    const std::size_t with_hang = taps_read(hanging, kTaps);
    test::SubstituteService refusing;
    refusing.go_down();
    const std::size_t with_refused = taps_read(refusing, kTaps);
    const double ratio = with_refused ? static_cast<double>(with_hang) / static_cast<double>(with_refused) : 0;
    std::printf("taps read, hanging / refused (%d taps):      %zu / %zu = %.2f   target 1.0: %s\n", kTaps, with_hang,
                with_refused, ratio, verdict(ratio >= 1.0));

    // Peak memory of a process with 50,000 queued, in a process of its own.
    {
        test::TempAppData full;
        save_config(Settings{{"api_url", refusing.base_url()}, {"device_id", "dev-1"}});
        write_earlier_format(full.folder(), Outbox::kMaxReports);
        test::ChildProcess child({"/proc/self/exe", "--rss"});
        const auto out = child.read_to_end(300s);
        const auto exit = child.wait(10s);
        if (!exit || !exit->exited || exit->code != 0) std::abort();
        std::size_t queued = 0;
        long kb = 0;
        std::sscanf(out.value_or("").c_str(), "%zu %ld", &queued, &kb);
        std::printf("peak RSS with %zu queued (own process):     %7.1f MB    target <= 60 MB: %s\n", queued,
                    static_cast<double>(kb) / 1024.0, verdict(kb <= 60 * 1024));
    }
    std::printf("(outboxes in %s, removed)\n", appdata.root().string().c_str());
}

} // namespace

int main(int argc, char** argv) {
    orvane::init_http_client();  // before the sender's thread, as tray mode does
    if (argc > 1 && std::strcmp(argv[1], "--rss") == 0) return rss_child();
    run();  // its temporary folders are gone once it returns
    std::fflush(nullptr);
    // A hanging request may still be on the sender thread: no static destruction under it.
    std::_Exit(0);
}

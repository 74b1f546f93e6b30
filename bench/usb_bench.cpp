// Timings of UsbNfcReader with real libnfc: open() with nothing attached (paid
// by every start without a PC/SC reader), and against the emulated PN532 the
// open, a read with a tag of each type present, and the overshoot of an empty
// read_card(1).
#include "bench/bench_common.h"
#include "nfc_reader/reader_manager.h"
#include "nfc_reader/backends/usb/usb_reader.h"
#include "tests/usb/pn532_emulator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double median_ms;
    double p95_ms;
    double max_ms;
};

// `minus_ms` comes off every run before sorting, so a call with a known wait reports just the
// excess: 1045 ms with 1000 to subtract counts as 45. `runs` must be at least 1.
Figures measure(int runs, const std::function<void()>& once, double minus_ms = 0) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        once();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() -
                     minus_ms);
    }
    std::sort(ms.begin(), ms.end());
    // The index is cut down, not rounded: 50 runs give index 24 for the median and 46 for p95,
    // while 5 runs give 2 and 3, so there p95 is the second-slowest run.
    const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
    return {at(0.5), at(0.95), ms.back()};
}

orvane::bench::Table table("UsbNfcReader, real libnfc");

// Median against `max_ms` (if any), p95 and max of `runs` runs.
void row(const std::string& what, int runs, const Figures& f, std::optional<double> max_ms = {}) {
    const std::string median = what + ", median of " + std::to_string(runs);
    // Only the median is held to a limit; p95 and max are printed for information.
    if (max_ms) table.at_most(median, f.median_ms, "ms", *max_ms);
    else table.info(median, f.median_ms, "ms");
    table.info(what + ", p95", f.p95_ms, "ms");
    table.info(what + ", max", f.max_ms, "ms");
}

// The result of open() is ignored, because with nothing attached a failed open is the very case
// being timed. Construction and destruction of the reader fall inside the measurement too.
void open_and_close() {
    orvane::UsbNfcReader reader;
    reader.open();
    reader.close();
}

} // namespace

int main() {
    orvane::prepare_reader_environment();
    // A device named in the caller's environment would make libnfc try it, and the rows below
    // would no longer measure a start with nothing attached.
    unsetenv("LIBNFC_DEVICE");
    unsetenv("LIBNFC_DEFAULT_DEVICE");
    row("open(), nothing attached", 50, measure(50, open_and_close), 30.0);
    // Set before the environment is prepared again, so that call sees the request. The row keeps
    // the same 30 ms limit as the one without it.
    setenv("LIBNFC_INTRUSIVE_SCAN", "true", 1);
    orvane::prepare_reader_environment();  // as main() does at start
    row("open(), nothing attached, intrusive asked", 20, measure(20, open_and_close), 30.0);
    unsetenv("LIBNFC_INTRUSIVE_SCAN");

    // Declared before the reader below, so it is destroyed after it and the emulated chip outlives
    // the open device.
    orvane::test::Pn532Emulator chip;
    setenv("LIBNFC_DEVICE", chip.connstring().c_str(), 1);
    row("open() + close(), emulated PN532", 10, measure(10, open_and_close));

    orvane::UsbNfcReader reader;
    // Opened once and kept open for all the reads that follow, so their figures contain no open()
    // cost.
    if (!reader.open()) {
        std::fputs("usb_bench: the emulated PN532 did not open\n", stderr);
        return 1;
    }
    using Tag = orvane::test::Pn532Emulator::Tag;
    const struct {
        const char* what;
        Tag type;
        orvane::test::Pn532Emulator::Uid id;
    } tags[] = {{"read_card(1), ISO 14443-A tag present", Tag::iso14443a, {0x04, 0xA1, 0xB2, 0xC3}},
                {"read_card(1), FeliCa tag present", Tag::felica, {1, 2, 3, 4, 5, 6, 7, 8}},
                {"read_card(1), ISO 14443-B tag present", Tag::iso14443b, {0x8E, 0x52, 0x71, 0x0A}},
                {"read_card(1), Jewel tag present", Tag::jewel, {0x5A, 0x3C, 0x00, 0x11}}};
    for (const auto& tag : tags) {
        // The tag is laid on outside the timed calls and stays there for all 200 reads.
        chip.lay_on(tag.id, tag.type);
        row(tag.what, 200, measure(200, [&] { reader.read_card(1); }));
    }
    chip.take_off();
    // The requested 1000 ms are subtracted from each run, so the 60 ms limit applies to the
    // overshoot alone.
    row("read_card(1), no tag: overshoot past 1 s", 5,
        measure(5, [&] { reader.read_card(1); }, 1000.0), 60.0);
    table.print();
    return 0;
}

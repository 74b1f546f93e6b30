// The next card after the reader's signal: a card is read, its report's fate
// is signalled (or not), and at once that card is taken away and the next one
// laid on; the milliseconds from laying it on to its UID, with the scan
// worker's pace (the pause, where the signal goes out, then a read). Runs
// beside a private pcscd whose reader is named as an ACR122U (feedback.sh).
//
//   feedback_bench TAPS    prints "with W without O": the medians in ms
#include "bench/bench_common.h"
#include "nfc_reader/reader_manager.h"
#include "tests/support/child_process.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using orvane::NFCReaderManager;
using orvane::ReaderSignal;
using orvane::bench::Clock;
using orvane::test::ChildProcess;
using namespace std::chrono_literals;

const char* const kUids[] = {"04A1B2C3", "04D4E5F6"};
const char* const kUidTexts[] = {"04:A1:B2:C3", "04:D4:E5:F6"};

// Paces reads as the scan worker does until `uid` is read; false after 10 s.
bool read_until(NFCReaderManager& manager, const std::string& uid) {
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
        manager.wait_for_change(0.2);
        if (manager.read_card(1.0) == uid) return true;
    }
    return false;
}

double next_card_ms(int taps, bool signal) {
    NFCReaderManager manager;
    manager.detect();
    ChildProcess card({VPCD_CARD});
    card.write(std::string("uid ") + kUids[0] + "\non\n");
    if (!read_until(manager, kUidTexts[0])) return -1;
    std::vector<double> times;
    for (int i = 1; i <= taps; ++i) {
        if (signal) manager.signal(ReaderSignal::taken);
        card.write(std::string("off\nuid ") + kUids[i % 2] + "\non\n");
        const auto laid_on = Clock::now();
        if (!read_until(manager, kUidTexts[i % 2])) return -1;
        times.push_back(orvane::bench::ms_since(laid_on));
    }
    manager.close();
    return orvane::bench::percentile(times, 0.5);
}

} // namespace

int main(int argc, char** argv) {
    const int taps = argc > 1 ? std::atoi(argv[1]) : 30;
    const double with = next_card_ms(taps, true);
    const double without = next_card_ms(taps, false);
    std::printf("with %.1f without %.1f\n", with, without);
    return with < 0 || without < 0 ? 1 : 0;
}

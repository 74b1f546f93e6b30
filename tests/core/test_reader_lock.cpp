// The reader lock under load: reads from several threads never overlap inside
// the backend, and closing waits for the read in flight, then ends all reads.
#include "nfc_reader/reader_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Counters {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> reads{0};
    std::atomic<int> closes{0};
    std::atomic<int> reads_after_close{0};
    std::atomic<int> interrupts{0};
};

// Each read holds the device for a moment, as a real backend waiting on it does.
class SlowReader : public orvane::ReaderBackend {
public:
    explicit SlowReader(Counters& c) : c_(c) {}
    bool open() override { return true; }
    std::optional<std::string> read_card(double) override {
        if (c_.inside.fetch_add(1) != 0) ++c_.overlaps;
        if (c_.closes > 0) ++c_.reads_after_close;
        std::this_thread::sleep_for(2ms);
        ++c_.reads;
        c_.inside.fetch_sub(1);
        return std::string("04:A1:B2:C3");
    }
    void close() override {
        if (c_.inside != 0) ++c_.overlaps;
        ++c_.closes;
    }
    std::string display_name() const override { return "slow"; }
    void interrupt() noexcept override { ++c_.interrupts; }

private:
    Counters& c_;
};

// Waits for a condition the threads make true, not for a time: on a busy
// machine (or with Windows' 15.6 ms sleeps) they make less headway per second.
template <class Done> bool eventually(Done done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ReaderLock, ReadsNeverOverlapAndCloseEndsThemAll) {
    Counters c;
    orvane::NFCReaderManager manager(
        {{orvane::ReaderKind::pcsc, [&] { return std::make_unique<SlowReader>(c); }}});
    ASSERT_TRUE(manager.detect());

    std::atomic<bool> stop{false};
    std::atomic<int> empty_after_close{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                if (!manager.read_card(1.0)) ++empty_after_close;
            }
        });
    }
    eventually([&] { return c.reads > 10; });
    manager.close();  // as the GUI thread does at quit, reads still running
    eventually([&] { return empty_after_close > 0; });
    stop = true;
    for (auto& t : readers) t.join();

    EXPECT_EQ(c.overlaps, 0);
    EXPECT_EQ(c.closes, 1);
    EXPECT_EQ(c.reads_after_close, 0);
    EXPECT_GT(c.reads, 10);
    EXPECT_GT(empty_after_close, 0);
    EXPECT_GE(c.interrupts, 1);
    manager.close();  // a second close does nothing
    EXPECT_EQ(c.closes, 1);
}

} // namespace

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

// A reader that is lost from the start, so that every later look replaces it;
// it counts reads that overlap in any such reader and reads after its close.
class LostReader final : public orvane::ReaderBackend {
public:
    explicit LostReader(Counters& c) : c_(c) {}
    bool open() override { return true; }
    std::optional<std::string> read_card(double) override {
        if (c_.inside.fetch_add(1) != 0) ++c_.overlaps;
        if (closed_) ++c_.reads_after_close;
        std::this_thread::sleep_for(100us);
        ++c_.reads;
        c_.inside.fetch_sub(1);
        return std::nullopt;
    }
    void close() override {
        if (closed_.exchange(true)) ++c_.overlaps;  // closed twice
        ++c_.closes;
    }
    std::string display_name() const override { return "lost"; }
    bool lost() const override { return true; }

private:
    Counters& c_;
    std::atomic<bool> closed_{false};
};

// Tray mode's later looks swap the backend while the worker reads and waits
// and the GUI thread reads the name: reads never overlap, none reaches a
// closed backend, each one is closed once, and after close() nothing new is
// installed.
TEST(ReaderLock, BackendsSwappedByLaterLooksUnderReadsAndClose) {
    Counters c;
    std::atomic<int> made{0};
    orvane::NFCReaderManager manager({{orvane::ReaderKind::usb, [&]() -> std::unique_ptr<orvane::ReaderBackend> {
        if (made++ == 0) return nullptr;  // detection finds nothing: the simulated reader
        return std::make_unique<LostReader>(c);
    }}});
    ASSERT_TRUE(manager.detect());
    ASSERT_EQ(manager.reader_type(), "mock");

    std::atomic<bool> stop{false};
    std::atomic<bool> closed{false};  // set once close() has returned
    std::atomic<int> installed{0};
    std::atomic<int> installed_after_close{0};
    std::thread worker([&] {
        while (!stop)
            if (!manager.read_card(1.0)) manager.wait_for_change(0.0005);
    });
    std::thread watch([&] {
        while (!stop) {
            const bool after_close = closed;
            if (manager.redetect()) ++(after_close ? installed_after_close : installed);
        }
    });
    std::thread gui([&] {
        while (!stop) EXPECT_FALSE((manager.reader_name() + manager.reader_type()).empty());
    });
    ASSERT_TRUE(eventually([&] { return installed > 20 && c.reads > 20; }));
    manager.close();
    closed = true;
    std::this_thread::sleep_for(20ms);
    stop = true;
    for (auto* t : {&worker, &watch, &gui}) t->join();

    EXPECT_EQ(c.overlaps, 0);
    EXPECT_EQ(c.reads_after_close, 0);
    EXPECT_EQ(installed_after_close, 0) << "a look that began after close() installed a reader";
    EXPECT_FALSE(manager.redetect());
    EXPECT_EQ(c.closes, made - 1) << "each backend made closed once";
}

} // namespace

#pragma once

// A reader backend that plays a script, for the paths no real reader shows on
// demand: open() that throws or fails, reads that throw, reads that block.

#include "nfc_reader/reader_backend.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

// What a backend and its manager did, shared with the test that looks at it.
struct BackendLog {
    std::mutex mutex;
    std::vector<std::string> events;  // "make pcsc", "open pcsc", "read", "close", ...
    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
    long count(const std::string& event) {
        std::lock_guard lock(mutex);
        return std::count(events.begin(), events.end(), event);
    }
};

class ScriptedBackend : public ReaderBackend {
public:
    // One step of read_card: the answer, or an action that returns or throws it.
    using Read = std::function<std::optional<std::string>()>;

    ScriptedBackend(std::shared_ptr<BackendLog> log, std::string name = "Scripted reader")
        : log_(std::move(log)), name_(std::move(name)) {}
    ~ScriptedBackend() override { log_->add("destroy " + name_); }

    bool open_result = true;
    std::function<void()> on_open;        // may throw
    std::function<void()> on_interrupt;
    std::deque<Read> reads;               // when used up, reads give nothing

    bool open() override {
        log_->add("open " + name_);
        if (on_open) on_open();
        return open_result;
    }
    std::optional<std::string> read_card(double) override {
        log_->add("read");
        Read step;
        {
            std::lock_guard lock(mutex_);
            if (reads.empty()) return std::nullopt;
            step = std::move(reads.front());
            reads.pop_front();
        }
        auto result = step();
        log_->add("read done");
        return result;
    }
    void close() override { log_->add("close"); }
    std::string display_name() const override { return name_; }
    void interrupt() noexcept override {
        log_->add("interrupt");
        if (on_interrupt) on_interrupt();
    }

private:
    std::shared_ptr<BackendLog> log_;
    std::string name_;
    std::mutex mutex_;
};

inline ScriptedBackend::Read answer(std::optional<std::string> uid) {
    return [uid] { return uid; };
}

} // namespace orvane::test

#pragma once

// Collects what a named logger writes at `level` and above while it lives
// (level name and message).

#include "nfc_reader/common/log.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

namespace orvane::test {

// Keeps what it is given; read under the sink's own lock, as the program's
// threads may log while a test reads.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        text_.append(line.data(), line.size());
    }
    void flush_() override {}

private:
    std::string text_;
};

class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::warn,
                        const std::string& logger = "orvane")
        : logger_(named_logger(logger)), sink_(std::make_shared<CaptureSink>()) {
        sink_->set_pattern("%l %v");
        sink_->set_level(level);
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines as "<level> <message>", e.g. "warning send_scan: ...".
    std::string text() const { return sink_->text(); }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<CaptureSink> sink_;
};

} // namespace orvane::test

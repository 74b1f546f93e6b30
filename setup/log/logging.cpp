#include "setup/log/logging.h"

#include "nfc_reader/common/log.h"
#include "setup/files/private_folder.h"
#include "setup/settings/settings.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

namespace {

constexpr const char* kLoggers[] = {"orvane", "nfc_reader"};
constexpr std::size_t kLogFileBytes = 1 << 20;
constexpr std::size_t kLogFilesKept = 3;

// The level names of the line format (spdlog's own are "warning" in lower case and so on).
class LevelName final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }

private:
    static std::string_view level_name(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace:
            case spdlog::level::debug: return "DEBUG";
            case spdlog::level::info: return "INFO";
            case spdlog::level::warn: return "WARNING";
            case spdlog::level::err: return "ERROR";
            case spdlog::level::critical: return "CRITICAL";
            default: return "NOTSET";
        }
    }
};

std::unique_ptr<spdlog::formatter> line_format() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %n: %v");
    return formatter;
}

std::string rotation_name(std::size_t index) {
    return index == 0 ? "orvane.log" : "orvane." + std::to_string(index) + ".log";
}

// orvane.log and its rotations, written and rotated through the settings
// folder's handle only (spdlog's own file sinks open by name again).
class FolderLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit FolderLogSink(std::shared_ptr<const PrivateFolder> folder)
        : folder_(std::move(folder)), file_(folder_->open_for_append(rotation_name(0))), size_(file_.size()) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (size_ > 0 && size_ + line.size() > kLogFileBytes) rotate();
        if (!file_.is_open()) {  // a failed rotation: try again with the next line
            file_ = folder_->open_for_append(rotation_name(0));
            size_ = file_.size();
        }
        file_.write(std::string_view(line.data(), line.size()));
        size_ += line.size();
    }
    // Each line is written through at once; nothing is held here.
    void flush_() override {}

private:
    // As spdlog rotates: orvane.log becomes orvane.1.log and so on, the oldest dropped.
    void rotate() {
        file_ = FolderFile();
        for (std::size_t i = kLogFilesKept; i > 0; --i) {
            if (folder_->entry(rotation_name(i - 1)).kind == FolderEntry::Kind::missing) continue;
            folder_->remove(rotation_name(i));
            folder_->rename(rotation_name(i - 1), rotation_name(i));
        }
        file_ = folder_->open_for_append(rotation_name(0));
        size_ = file_.size();
    }

    std::shared_ptr<const PrivateFolder> folder_;
    FolderFile file_;
    std::uint64_t size_ = 0;
};

struct LogFile {
    std::shared_ptr<spdlog::sinks::sink> sink;
    std::string problem;  // why there is none
};

LogFile log_file_sink() {
    try {
        const auto folder = settings_folder_handle();
        // Rotations made by an older version become private too.
        for (std::size_t i = 1; i <= kLogFilesKept; ++i) {
            if (folder->entry(rotation_name(i)).kind != FolderEntry::Kind::regular) continue;
            try {
                folder->open_for_append(rotation_name(i));
            } catch (const std::filesystem::filesystem_error&) {
                // not ours to use (a second name of another file): the next rotation removes it
            }
        }
        return {std::make_shared<FolderLogSink>(folder), {}};
    } catch (const std::exception& e) {
        return {nullptr, e.what()};  // stderr alone
    }
}

} // namespace

void configure_logging() {
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
    LogFile file = log_file_sink();
    if (file.sink) sinks.push_back(std::move(file.sink));
    for (auto& sink : sinks) {
        sink->set_formatter(line_format());
        sink->set_level(spdlog::level::info);
    }
    for (const char* name : kLoggers) {
        auto logger = named_logger(name);  // may exist already, made without sinks
        logger->sinks() = sinks;
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::info);  // each line, so a crash keeps the log up to it
    }
    if (!file.problem.empty()) app_log()->warn("no orvane.log: {}", file.problem);
}

void flush_logs() {
    for (const char* name : kLoggers)
        if (auto logger = spdlog::get(name)) logger->flush();
}

} // namespace orvane

#include "setup/service/logging.h"

#include "nfc_reader/common/log.h"
#include "setup/service/durable_file.h"
#include "setup/service/settings.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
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

// Wide on Windows (SPDLOG_WCHAR_FILENAMES), so that a user folder named
// outside the ANSI code page still gets its log file.
spdlog::filename_t file_name(const std::filesystem::path& path) {
#ifdef SPDLOG_WCHAR_FILENAMES
    return path.wstring();
#else
    return path.string();
#endif
}

struct LogFile {
    std::shared_ptr<spdlog::sinks::sink> sink;
    std::string problem;  // why there is none
};

LogFile log_file_sink() {
    try {
        const std::filesystem::path folder = prepare_settings_folder();
        // Rotations made by an older version become private too.
        for (std::size_t i = 1; i <= kLogFilesKept; ++i) {
            const auto older = folder / ("orvane." + std::to_string(i) + ".log");
            std::error_code ec;
            if (std::filesystem::exists(std::filesystem::symlink_status(older, ec))) prepare_private_file(older);
        }
        spdlog::file_event_handlers events;
        // spdlog opens by name: each open, rotations too, first makes sure the
        // name is a private regular file and no planted link.
        events.before_open = [](const spdlog::filename_t& name) { prepare_private_file(name); };
        return {std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                    file_name(folder / "orvane.log"), kLogFileBytes, kLogFilesKept, false, events),
                {}};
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

/*
 * Sends the program's log lines to stderr and, when the settings folder can be used, to a rotating
 * file in it. One set of sinks is built and then shared by the named loggers, so their lines have
 * the same format, level and file. The sink lists are swapped without a lock, so configuration has
 * to finish before other threads log.
 */
#include "setup/logging.h"

#include "nfc_reader/log.h"
#include "setup/settings.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace orvane {

namespace {

constexpr const char* kLoggers[] = {"orvane", "nfc_reader"};
// A file is rotated before it would pass 1 MiB (1048576 bytes). With three older files beside the
// current one, the log takes about 4 MiB.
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
    // The flag is added first because set_pattern looks up custom flags while it parses. After the
    // time, a tray warning reads "[WARNING] orvane: text".
    formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %n: %v");
    return formatter;
}

std::shared_ptr<spdlog::sinks::sink> log_file_sink() {
    try {
        std::filesystem::path folder = settings_folder();
        std::filesystem::create_directories(folder);
        return std::make_shared<spdlog::sinks::rotating_file_sink_mt>((folder / "orvane.log").string(),
                                                                      kLogFileBytes, kLogFilesKept);
    } catch (const std::exception&) {
        return nullptr;  // no folder, no file: stderr alone
    }
}

} // namespace

void configure_logging() {
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
    if (auto file = log_file_sink()) sinks.push_back(std::move(file));
    for (auto& sink : sinks) {
        // A sink owns its formatter, so each gets a new one.
        sink->set_formatter(line_format());
        sink->set_level(spdlog::level::info);
    }
    for (const char* name : kLoggers) {
        auto logger = named_logger(name);  // may exist already, made without sinks
        logger->sinks() = sinks;
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::info);  // each line, so a crash keeps the log up to it
    }
}

void flush_logs() {
    // spdlog::get returns null for an unregistered name, so a logger not made yet is skipped.
    for (const char* name : kLoggers)
        if (auto logger = spdlog::get(name)) logger->flush();
}

} // namespace orvane

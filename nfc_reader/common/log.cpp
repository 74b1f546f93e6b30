#include "nfc_reader/common/log.h"

#include <functional>
#include <map>
#include <mutex>

namespace orvane {

std::shared_ptr<spdlog::logger> named_logger(const std::string& name) {
    // Never destroyed, and the loggers with them: a detached thread (the
    // sender's, in a request it abandoned) may still log while the process
    // ends, after spdlog's own registry is gone.
    static auto& mutex = *new std::mutex;
    static auto& loggers = *new std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>>;
    std::lock_guard lock(mutex);
    if (auto known = loggers.find(name); known != loggers.end()) return known->second;
    auto logger = spdlog::get(name);
    if (!logger) {
        logger = std::make_shared<spdlog::logger>(name);
        logger->set_level(spdlog::level::debug);
        spdlog::register_logger(logger);
    }
    loggers.emplace(name, logger);
    return logger;
}

} // namespace orvane

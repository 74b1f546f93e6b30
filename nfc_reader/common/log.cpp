#include "nfc_reader/common/log.h"

#include <map>
#include <mutex>

namespace orvane {

std::shared_ptr<spdlog::logger> named_logger(const std::string& name) {
    // Never destroyed, and the loggers with them: a detached thread (the
    // sender's, in a request it abandoned) may still log while the process
    // ends, after spdlog's own registry is gone.
    static auto& mutex = *new std::mutex;
    // Only this function registers loggers, so this map knows every one.
    static auto& loggers = *new std::map<std::string, std::shared_ptr<spdlog::logger>>;
    std::lock_guard lock(mutex);
    auto& logger = loggers[name];
    if (!logger) {
        logger = std::make_shared<spdlog::logger>(name);
        logger->set_level(spdlog::level::debug);
        spdlog::register_logger(logger);
    }
    return logger;
}

} // namespace orvane

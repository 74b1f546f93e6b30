#include "nfc_reader/common/log.h"

#include <mutex>

namespace orvane {

std::shared_ptr<spdlog::logger> named_logger(const std::string& name) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name);
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
    return logger;
}

} // namespace orvane

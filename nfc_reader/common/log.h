#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace orvane {

// The named logger, created without sinks when nobody configured logging
// (bridge mode), so that its lines go nowhere.
std::shared_ptr<spdlog::logger> named_logger(const std::string& name);

// Debug lines of the reader backends.
inline std::shared_ptr<spdlog::logger> reader_log() { return named_logger("nfc_reader"); }

// The program's own log: the one tray mode writes to its file.
inline std::shared_ptr<spdlog::logger> app_log() { return named_logger("orvane"); }

} // namespace orvane

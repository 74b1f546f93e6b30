/*
 * Holds a process-wide flag, never cleared once set, that decides how the process ends.
 */
#include "nfc_reader/common/process_end.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace orvane {

namespace {

std::atomic<bool> abandoned{false};

} // namespace

void note_abandoned_thread() noexcept { abandoned = true; }

bool thread_was_abandoned() noexcept { return abandoned; }

int end_process(int status) {
    if (!abandoned) return status;
    // _Exit need not flush anything, so logs and stdio buffers are written out first.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace orvane

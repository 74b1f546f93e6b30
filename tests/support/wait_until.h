#pragma once

// Polls `condition` every 20 ms until it holds or `timeout` passes; whether it held.
#include <chrono>
#include <functional>
#include <thread>

namespace orvane::test {

inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace orvane::test

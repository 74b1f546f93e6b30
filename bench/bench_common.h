#pragma once

// Small helpers shared by the benchmark programs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace orvane::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds of each call of `call`, `count` times.
template <class Call>
std::vector<double> time_calls(int count, Call&& call) {
    std::vector<double> times;
    times.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        call();
        times.push_back(ms_since(start));
    }
    return times;
}

inline double percentile(std::vector<double> times, double p) {
    std::sort(times.begin(), times.end());
    return times[static_cast<size_t>(p * static_cast<double>(times.size() - 1))];
}

inline void print_row(const char* name, const std::vector<double>& times) {
    std::printf("| %-46s | %6zu | %9.3f | %9.3f |\n", name, times.size(), percentile(times, 0.5),
                percentile(times, 0.9));
}

inline void print_header() {
    std::printf("| %-46s | %6s | %9s | %9s |\n", "operation", "calls", "median ms", "p90 ms");
    std::printf("|%s|--------|-----------|-----------|\n", std::string(48, '-').c_str());
}

} // namespace orvane::bench

#pragma once

// Small helpers shared by the benchmark programs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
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

// The older four-column table (operation, calls, median, p90), for benches
// not yet on Table.
inline void print_row(const char* name, const std::vector<double>& times) {
    std::printf("| %-46s | %6zu | %9.3f | %9.3f |\n", name, times.size(), percentile(times, 0.5),
                percentile(times, 0.9));
}

inline void print_header() {
    std::printf("| %-46s | %6s | %9s | %9s |\n", "operation", "calls", "median ms", "p90 ms");
    std::printf("|%s|--------|-----------|-----------|\n", std::string(48, '-').c_str());
}

// A Markdown table with each figure beside its target and a verdict: "ok" when
// it meets the target, "OVER" when not. A figure without a target (a baseline
// to compare with, a count) has neither.
class Table {
public:
    explicit Table(std::string heading) : heading_(std::move(heading)) {}

    // A figure that must not exceed `max`.
    void at_most(const std::string& what, double value, const std::string& unit, double max) {
        rows_.push_back({what, number(value, unit), "<= " + number(max, unit), value <= max ? "ok" : "OVER"});
    }
    // A figure that must reach `min`.
    void at_least(const std::string& what, double value, const std::string& unit, double min) {
        rows_.push_back({what, number(value, unit), ">= " + number(min, unit), value >= min ? "ok" : "OVER"});
    }
    void info(const std::string& what, double value, const std::string& unit) {
        rows_.push_back({what, number(value, unit), "", ""});
    }
    // Median (against `max_median_ms`, if given) and p90 of timed calls.
    void timed(const std::string& what, const std::vector<double>& ms, std::optional<double> max_median_ms = {}) {
        const std::string median = what + ", median of " + std::to_string(ms.size());
        if (max_median_ms) at_most(median, percentile(ms, 0.5), "ms", *max_median_ms);
        else info(median, percentile(ms, 0.5), "ms");
        info(what + ", p90", percentile(ms, 0.9), "ms");
    }

    void print() const {
        const Row head{heading_, "value", "target", "verdict"};
        size_t w[4] = {};
        for (const Row* r : all(head))
            for (int i = 0; i < 4; ++i) w[i] = std::max(w[i], r->cell[i].size());
        for (const Row* r : all(head)) {
            std::printf("|");
            for (int i = 0; i < 4; ++i) std::printf(" %-*s |", static_cast<int>(w[i]), r->cell[i].c_str());
            std::printf("\n");
            if (r == &head) {
                std::printf("|");
                for (size_t width : w) std::printf("%s|", std::string(width + 2, '-').c_str());
                std::printf("\n");
            }
        }
        std::printf("\n");
    }

private:
    struct Row { std::string cell[4]; };

    std::vector<const Row*> all(const Row& head) const {
        std::vector<const Row*> rows{&head};
        for (const Row& r : rows_) rows.push_back(&r);
        return rows;
    }
    static std::string number(double value, const std::string& unit) {
        char text[64];
        const double size = value < 0 ? -value : value;
        const bool whole = size < 1e15 && value == static_cast<double>(static_cast<long long>(value));
        std::snprintf(text, sizeof text, whole || size >= 100 ? "%.0f" : size >= 10 ? "%.1f" : "%.3f", value);
        return unit.empty() ? text : std::string(text) + " " + unit;
    }

    std::string heading_;
    std::vector<Row> rows_;
};

} // namespace orvane::bench

#include "setup/outbox.h"

#include "nfc_reader/log.h"
#include "setup/durable_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <vector>

namespace orvane {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Appends and rewrites of the outbox files in this process, one at a time.
std::mutex& file_lock() {
    static std::mutex lock;
    return lock;
}

// One delivery round at a time, so that a round's rewrite knows the file was
// only appended to since it read it.
std::mutex& round_lock() {
    static std::mutex lock;
    return lock;
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Shape {
    std::size_t lines = 0;        // line breaks, plus a cut-off last line
    bool ends_in_break = true;    // false after a cut-off last line
};

Shape shape_of(const fs::path& file) {
    Shape shape;
    std::ifstream in(file, std::ios::binary);
    static thread_local std::vector<char> buffer(1 << 16);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        const auto end = buffer.begin() + in.gcount();
        shape.lines += static_cast<std::size_t>(std::count(buffer.begin(), end, '\n'));
        shape.ends_in_break = *(end - 1) == '\n';
    }
    if (!shape.ends_in_break) ++shape.lines;
    return shape;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool is_report(std::string_view line) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    return !value.is_discarded() && value.is_object();
}

std::string shortened(std::string_view line) {
    return line.size() <= 200 ? std::string(line) : std::string(line.substr(0, 200)) + "…";
}

} // namespace

ReportOutcome classify_status(long status) {
    if (status == 0 || status >= 500 || status == 408 || status == 429) return ReportOutcome::failed;
    return status >= 400 ? ReportOutcome::refused : ReportOutcome::accepted;
}

Outbox::Outbox(fs::path folder) : folder_(std::move(folder)) {}

void Outbox::append(const std::string& report_line) {
    std::lock_guard lock(file_lock());
    const Shape shape = shape_of(file());
    if (shape.lines >= kMaxReports) throw OutboxFull();
    // A line cut off by a crash stays a line of its own, to be set aside.
    std::string text = shape.ends_in_break ? std::string() : std::string("\n");
    text += report_line;
    text += '\n';
    append_to_file(file(), text);
}

std::size_t Outbox::size() const {
    std::lock_guard lock(file_lock());
    return shape_of(file()).lines;
}

namespace {

// How far a round got through the lines it read.
struct Progress {
    std::size_t done = 0;  // lines at the front that leave the outbox
    std::string damaged;   // those of them to keep aside
};

Progress send_in_order(const std::vector<std::string_view>& lines, const fs::path& set_aside,
                       const std::function<DeliveryAttempt(const std::string&)>& send,
                       std::chrono::milliseconds budget, RoundResult& result) {
    Progress progress;
    const auto deadline = Clock::now() + budget;
    for (; progress.done < lines.size(); ++progress.done) {
        const std::string_view line = lines[progress.done];
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        if (!is_report(line)) {
            progress.damaged.append(line).append("\n");
            ++result.set_aside;
            named_logger("orvane")->error("outbox: a damaged line was set aside in {}: {}",
                                          set_aside.filename().string(), shortened(line));
            continue;
        }
        if (Clock::now() >= deadline) break;
        const DeliveryAttempt attempt = send(std::string(line));
        if (attempt.outcome == ReportOutcome::failed) {
            result.failed = true;
            break;
        }
        if (attempt.outcome == ReportOutcome::accepted) {
            ++result.delivered;
        } else {
            ++result.refused;
            named_logger("orvane")->warn("outbox: the service refused a queued scan ({}), dropped: {}",
                                         attempt.detail, shortened(line));
        }
    }
    return progress;
}

// The outbox without the lines a round is done with, plus what was appended
// since it read `snapshot`.
std::string remaining_text(const std::vector<std::string_view>& lines, std::size_t done,
                           std::string_view appended) {
    std::string kept;
    for (std::size_t i = done; i < lines.size(); ++i)
        if (!lines[i].empty()) kept.append(lines[i]).append("\n");
    if (!appended.empty() && appended.front() == '\n') appended.remove_prefix(1);  // after a cut-off line
    kept += appended;
    return kept;
}

} // namespace

RoundResult Outbox::deliver(const std::function<DeliveryAttempt(const std::string&)>& send,
                            std::chrono::milliseconds budget) {
    std::lock_guard round(round_lock());
    std::string snapshot;
    {
        std::lock_guard lock(file_lock());
        snapshot = read_all(file());
    }
    // Sending happens unlocked, so failed reports can be appended meanwhile.
    const auto lines = split_lines(snapshot);
    RoundResult result;
    const Progress progress = send_in_order(lines, set_aside_file(), send, budget, result);

    std::lock_guard lock(file_lock());
    if (progress.done > 0) {
        const std::string current = read_all(file());
        if (current.compare(0, snapshot.size(), snapshot) != 0) {
            // Changed behind this round's back (another program?): leave it; a report
            // sent now may be sent again later, which the service recognises.
            named_logger("orvane")->error("outbox: {} changed during delivery; not rewritten", file().string());
        } else {
            if (!progress.damaged.empty()) append_to_file(set_aside_file(), progress.damaged);  // before they leave
            const std::string kept =
                remaining_text(lines, progress.done, std::string_view(current).substr(snapshot.size()));
            if (kept.empty()) fs::remove(file());
            else replace_file(file(), kept);
        }
    }
    result.remaining = shape_of(file()).lines;
    return result;
}

} // namespace orvane

#pragma once

// Scan reports that could not be delivered yet, kept on disk until the
// service takes them: outbox.jsonl in the settings folder, one report body
// (the one-line JSON of the original request) per line, oldest first. Lines
// that are not a JSON object go to outbox-damaged.jsonl, never lost.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace orvane {

// How one attempt to report a scan ended.
enum class ReportOutcome {
    accepted,  // answered below 400
    refused,   // a 4xx that will not change on a retry: the service does not want this scan
    failed,    // may pass later: no connection, time-out, TLS error, 5xx, 408, 429
};

// `status` is the HTTP status of the answer, 0 when none came. A status that
// came with a broken body still counts: the service has the report.
ReportOutcome classify_status(long status);

struct DeliveryAttempt {
    ReportOutcome outcome;
    std::string detail;  // the error text or the status, for the log
};

struct RoundResult {
    std::size_t delivered = 0;  // accepted by the service
    std::size_t refused = 0;    // dropped on the service's refusal
    std::size_t set_aside = 0;  // damaged lines moved to the set-aside file
    std::size_t remaining = 0;  // still queued afterwards
    bool failed = false;        // stopped at a report that failed
};

class Outbox {
public:
    static constexpr std::size_t kMaxReports = 50'000;

    explicit Outbox(std::filesystem::path folder);

    std::filesystem::path file() const { return folder_ / "outbox.jsonl"; }
    std::filesystem::path set_aside_file() const { return folder_ / "outbox-damaged.jsonl"; }

    // Appends one report body (a single line), flushed to disk. Throws when the
    // outbox is full (OutboxFull) or cannot be written (filesystem_error).
    void append(const std::string& report_line);

    // Reports queued now (damaged lines included until a round sets them aside).
    std::size_t size() const;

    // Sends queued reports oldest first until one fails, the outbox is empty
    // or `budget` is used up; then removes what the service answered (an
    // atomic rewrite) and keeps reports appended meanwhile.
    RoundResult deliver(const std::function<DeliveryAttempt(const std::string& report_line)>& send,
                        std::chrono::milliseconds budget);

private:
    std::filesystem::path folder_;
};

struct OutboxFull : std::runtime_error {
    OutboxFull() : std::runtime_error("outbox full") {}
};

} // namespace orvane

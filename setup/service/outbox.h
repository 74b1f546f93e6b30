#pragma once

// Scan reports that could not be delivered yet, kept on disk until the
// service takes them: outbox.jsonl in the settings folder, one report body
// (the one-line JSON of the original request) per line, oldest first. A live
// report is written ahead to outbox-inflight.jsonl before it is sent and
// leaves it once the service answered, so a crash at any moment loses none.
// Lines that are not a report go to outbox-damaged.jsonl (bounded in size).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane {

// How one attempt to report a scan ended.
enum class ReportOutcome {
    accepted,  // answered 2xx
    refused,   // a 4xx that will not change on a retry: the service does not want this scan
    failed,    // may pass later: no answer, 1xx, 3xx (never followed), 5xx, 408, 429
};

// `status` is the HTTP status of the answer, 0 when none came. A status that
// came with a broken body still counts: the service has the report.
ReportOutcome classify_status(long status);

// A report named for the log without its body: its timestamp and the last
// two bytes of its UID ("2026-12-20T07:58:12, UID …:B2:C3").
std::string report_label(std::string_view report_line);
// A UID with all but its last two bytes hidden ("…:B2:C3").
std::string masked_uid(std::string_view uid);

struct DeliveryAttempt {
    ReportOutcome outcome;
    std::string detail;  // the error text or the status, for the log
};

struct RoundResult {
    std::size_t delivered = 0;  // accepted by the service
    std::size_t refused = 0;    // dropped on the service's refusal
    std::size_t set_aside = 0;  // damaged lines moved to the set-aside file
    std::size_t cut = 0;        // of them, lines too long to keep whole
    std::size_t dropped_aside = 0;  // older damaged lines dropped to keep the set-aside file bounded
    std::size_t remaining = 0;  // still queued afterwards
    bool failed = false;        // stopped at a report that failed
};

class Outbox {
public:
    static constexpr std::size_t kMaxReports = 50'000;
    // A report is well under 1 KiB; a longer line is damaged and never parsed.
    static constexpr std::size_t kMaxLine = 64 * 1024;
    // outbox-damaged.jsonl keeps the newest damaged lines up to this size.
    static constexpr std::uintmax_t kMaxSetAside = 10 * 1024 * 1024;

    explicit Outbox(std::filesystem::path folder);

    std::filesystem::path file() const { return folder_ / "outbox.jsonl"; }
    std::filesystem::path set_aside_file() const { return folder_ / "outbox-damaged.jsonl"; }
    std::filesystem::path in_flight_file() const { return folder_ / "outbox-inflight.jsonl"; }

    // Appends one report body (a single line), flushed to disk. Throws when the
    // outbox is full (OutboxFull) or cannot be written (filesystem_error).
    void append(const std::string& report_line);

    // Reports queued now (damaged lines included until a round sets them aside).
    std::size_t size() const;

    // Puts a live report on disk, flushed, before it is sent (throws when it
    // cannot). Reports left in flight by an earlier run are taken in first.
    void write_ahead(const std::string& report_line);
    // The live report's attempt ended: with `keep` it moves into the outbox
    // (throws as append does, and is then gone all the same), otherwise it leaves.
    void settle(const std::string& report_line, bool keep);
    // Moves the reports an earlier run left in flight (a crash or a kill
    // during their request) to the end of the outbox; once per folder and
    // process, so never one this process is still sending. How many it moved.
    std::size_t take_in();

    // Sends queued reports oldest first until one fails, the outbox is empty
    // or `budget` is used up; then removes what the service answered (an
    // atomic rewrite) and keeps reports appended meanwhile. Reads one bounded
    // line at a time; damaged lines are set aside, never sent.
    RoundResult deliver(const std::function<DeliveryAttempt(const std::string& report_line)>& send,
                        std::chrono::milliseconds budget);

private:
    std::filesystem::path folder_;
};

struct OutboxFull : std::runtime_error {
    OutboxFull() : std::runtime_error("outbox full") {}
};

} // namespace orvane

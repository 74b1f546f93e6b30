#pragma once

// Scan reports kept on disk until the service takes them: outbox.db in the
// settings folder (SQLite), one row per report holding the exact body of its
// request, oldest first. A report is written ahead before its request starts
// and leaves once the service answered 2xx or refused it; each change is one
// transaction, so a crash or a power cut at any moment loses none. Rows still
// there at the next start (written ahead, then killed) count as queued.
// The earlier format (outbox.jsonl, outbox-inflight.jsonl) is taken in at
// the first start.

#include "setup/attendance/answers.h"
#include "setup/delivery/sqlite_db.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// A report named for the log without its body: its timestamp and the last
// two bytes of its UID ("2026-12-20T07:58:12, UID …:B2:C3").
std::string report_label(std::string_view report_line);
// A UID with all but its last two bytes hidden ("…:B2:C3").
std::string masked_uid(std::string_view uid);

// Which journal SQLite keeps. WAL where it works (one fsync per change, and
// readers never wait); a rollback journal where it cannot, such as a folder
// on a network share, which has no shared memory for the WAL index.
enum class Journal { wal, rollback_delete, rollback_truncate, rollback_persist };

// What the first start took in from the earlier format.
struct TakenOver {
    std::size_t reports = 0;        // queued in their order
    std::size_t set_aside = 0;      // damaged lines kept in the set_aside table
    std::size_t cut = 0;            // of them, lines too long to keep whole
    std::size_t dropped_aside = 0;  // older damaged lines dropped to keep set_aside bounded
};

struct Row {
    std::int64_t id;
    std::string body;
};

class Outbox {
public:
    // Rows at most, queued and set aside together: neither table grows without bound.
    static constexpr std::size_t kMaxReports = 50'000;
    // A report is well under 1 KiB; a longer line of the earlier format is damaged.
    static constexpr std::size_t kMaxLine = 64 * 1024;
    // Damaged lines of the earlier format kept, newest first, up to this many bytes.
    static constexpr std::uintmax_t kMaxSetAside = 10 * 1024 * 1024;
    static constexpr int kBusyTimeoutMs = 5000;

    // Opens (creating) outbox.db in `folder`, which must be the user's private
    // settings folder; takes in files of the earlier format. A database SQLite
    // finds damaged is renamed aside (logged) and a fresh one started. Throws
    // when no usable database can be had.
    explicit Outbox(std::filesystem::path folder, Journal journal = Journal::wal);
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    static constexpr const char* kFileName = "outbox.db";
    static std::filesystem::path file_in(const std::filesystem::path& folder) { return folder / kFileName; }
    std::filesystem::path file() const { return file_in(folder_); }
    const std::filesystem::path& folder() const { return folder_; }
    // The journal mode SQLite answered ("wal", "delete", ...).
    const std::string& journal_mode() const { return journal_mode_; }
    const TakenOver& taken_over() const { return taken_over_; }

    // Writes one report ahead, durably; its id. The row is claimed (no round
    // sends it) until released. Throws OutboxFull beyond kMaxReports (the
    // rows set aside counted), and
    // sqlite::SqliteError when the disk refuses.
    std::int64_t write_ahead(const std::string& body);
    // Queues one report at once (write_ahead, unclaimed); throws as write_ahead does.
    void append(const std::string& body);
    // Delivered or refused: the row leaves (one transaction). Throws when it cannot.
    void remove(std::int64_t id);
    // Moves the row to the set_aside table (one transaction): a refusal nobody
    // vouched for, kept for a person to look at. Throws when it cannot.
    void set_aside(std::int64_t id);
    // A report the service answered whose row could not be removed: never sent
    // again by this process; removing is tried again by retry_removals().
    void removal_pending(std::int64_t id);
    // Removes what removal_pending() holds; how many are still pending. Also
    // done after every write that succeeds.
    std::size_t retry_removals();
    // A claimed row's live attempt failed in a way that may pass: it queues.
    void release(std::int64_t id);

    // Up to `limit` unclaimed rows after `after_id`, oldest first.
    std::vector<Row> next_rows(std::int64_t after_id, std::size_t limit);
    // Reports waiting, not counting the claimed ones; cheap (no disk access).
    std::size_t queued() const;
    // Counts the rows afresh (another program may have changed the file).
    void resync();
    // Every row's body, oldest first, read from the file now (claimed ones too).
    std::vector<std::string> bodies();
    // The damaged lines of the earlier format that were set aside, oldest first.
    std::vector<std::string> set_aside_lines();

    // An operation found the file damaged: the next user opens it afresh.
    bool broken() const;

private:
    void open_store(Journal journal);
    void open_or_set_aside(Journal journal);
    void take_over_earlier_format();
    // Runs one row operation; damage it finds marks the outbox broken.
    template <typename Operation> decltype(auto) noting_damage(Operation&& operation);
    void remove_locked(std::int64_t id);
    void forget_row(std::int64_t id);
    // Both tables' rows counted afresh.
    void count_rows();

    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::unique_ptr<sqlite::Database> db_;
    std::string journal_mode_;
    TakenOver taken_over_;
    std::size_t rows_ = 0;
    std::size_t aside_ = 0;  // rows of set_aside
    std::set<std::int64_t> claimed_;
    std::set<std::int64_t> removal_pending_;
    bool broken_ = false;
};

struct OutboxFull : std::runtime_error {
    OutboxFull() : std::runtime_error("outbox full") {}
};

} // namespace orvane

#include "setup/delivery/outbox.h"

#include "nfc_reader/common/json_line.h"
#include "nfc_reader/common/log.h"
#include "nfc_reader/common/platform.h"
#include "setup/files/durable_file.h"

#include <optional>

namespace orvane {

namespace fs = std::filesystem;
using sqlite::Database;
using sqlite::SqliteError;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

// Where WAL cannot work. PERSIST measured fastest of the rollback journals
// (bench/outbox.sh): it neither creates nor deletes the journal file on each
// change, which also spares a network share those round trips.
constexpr Journal kRollback = Journal::rollback_persist;

const char* pragma_for(Journal journal) {
    switch (journal) {
    case Journal::wal: return "PRAGMA journal_mode=WAL";
    case Journal::rollback_delete: return "PRAGMA journal_mode=DELETE";
    case Journal::rollback_truncate: return "PRAGMA journal_mode=TRUNCATE";
    case Journal::rollback_persist: return "PRAGMA journal_mode=PERSIST";
    }
    return "PRAGMA journal_mode=DELETE";
}

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS reports (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT NOT NULL);"
    // Damaged lines of the earlier format, kept for a person to look at.
    "CREATE TABLE IF NOT EXISTS set_aside (id INTEGER PRIMARY KEY AUTOINCREMENT, line BLOB NOT NULL);"
    // Files of the earlier format already taken in, so that a crash before
    // their removal never takes them in twice.
    "CREATE TABLE IF NOT EXISTS taken_over (file TEXT PRIMARY KEY, size INTEGER NOT NULL, checksum INTEGER NOT NULL);";

std::string stamp_now() { return local_time_text("%Y%m%d-%H%M%S"); }

// SQLite opens its companion files by name, as it finds them: each is
// checked as outbox.db is, and one that fails is renamed aside. False when
// one of the WAL's stays in the way, so that the WAL is not used.
bool set_aside_unusable_companions(const PrivateFolder& folder) {
    bool wal_usable = true;
    for (const std::string suffix : {"-wal", "-shm", "-journal"}) {
        const std::string name = Outbox::kFileName + suffix;
        const std::string problem = folder.file_problem(name);
        if (problem.empty()) continue;
        const std::string aside = "outbox-unusable-" + stamp_now() + ".db" + suffix;
        try {
            folder.rename(name, aside);
            app_log()->error("outbox: {} is {}; renamed to {}", name, problem, aside);
        } catch (const fs::filesystem_error& e) {
            const bool of_the_wal = suffix != "-journal";
            app_log()->warn("outbox: {} is {} and cannot be renamed ({}){}", name, problem, e.what(),
                            of_the_wal ? "; a rollback journal is used" : "");
            if (of_the_wal) wal_usable = false;
        }
    }
    return wal_usable;
}

} // namespace

std::string masked_uid(std::string_view uid) {
    std::size_t colons = 0, from = uid.size();
    while (from > 0 && colons < 2) {
        --from;
        if (uid[from] == ':') ++colons;
    }
    if (colons < 2) return "…";  // two bytes or less: nothing to show
    return "…" + std::string(uid.substr(from));
}

std::string report_label(std::string_view report_line) {
    const auto report = report_line.size() <= Outbox::kMaxLine ? parse_json(report_line) : std::nullopt;
    if (!report || !report->is_object()) return "a damaged report";
    return text_member(*report, "timestamp").value_or("?") + ", UID " +
           masked_uid(text_member(*report, "uid").value_or(""));
}

Outbox::Outbox(fs::path folder, Journal journal) : folder_(std::move(folder)) {
    open_or_set_aside(journal);
    take_over_earlier_format();
}

void Outbox::open_store(Journal journal) {
    db_.reset();
    const auto folder = private_folder(folder_);
    // 0600, never through a planted link, never a FIFO; SQLite's journals take its mode.
    folder->open_for_append(kFileName);
    const bool wal_usable = set_aside_unusable_companions(*folder);
    const fs::path path = folder->library_path(kFileName);
    db_ = std::make_unique<Database>(path, kBusyTimeoutMs);
    // A WAL left from before is then read with its index in memory, never in outbox.db-shm.
    if (!wal_usable) db_->text_of("PRAGMA locking_mode=EXCLUSIVE");
    if (journal == Journal::wal && wal_usable) {
        try {
            journal_mode_ = db_->text_of(pragma_for(journal));
        } catch (const SqliteError& e) {
            if (e.damaged()) throw;
            journal_mode_.clear();  // no shared memory here: reopened with a rollback journal
            db_ = std::make_unique<Database>(path, kBusyTimeoutMs);
        }
        if (journal_mode_ != "wal") journal_mode_ = db_->text_of(pragma_for(kRollback));
    } else {
        journal_mode_ = db_->text_of(pragma_for(journal == Journal::wal ? kRollback : journal));
    }
    if (!wal_usable) db_->text_of("PRAGMA locking_mode=NORMAL");
    db_->exec("PRAGMA synchronous=FULL");
    db_->exec(kSchema);
    if (const std::string problem = db_->quick_check(); !problem.empty())
        throw SqliteError::corrupt("outbox.db is damaged: " + problem);
    count_rows();
}

void Outbox::count_rows() {
    Statement reports(*db_, "SELECT count(*) FROM reports");
    rows_ = reports.step() ? static_cast<std::size_t>(reports.int_at(0)) : rows_;
    Statement aside(*db_, "SELECT count(*) FROM set_aside");
    aside_ = aside.step() ? static_cast<std::size_t>(aside.int_at(0)) : aside_;
}

void Outbox::open_or_set_aside(Journal journal) {
    try {
        open_store(journal);
        return;
    } catch (const SqliteError& e) {
        if (!e.damaged()) throw;
        db_.reset();  // closed before the rename: Windows renames no open file
        const auto folder = private_folder(folder_);
        const std::string aside = "outbox-damaged-" + stamp_now() + ".db";
        for (const std::string companion : {"", "-wal", "-journal"}) {
            const std::string from = kFileName + companion;
            if (folder->entry(from).kind == FolderEntry::Kind::missing) continue;
            folder->rename(from, aside + companion);
        }
        try {
            folder->remove(kFileName + std::string("-shm"));
        } catch (const fs::filesystem_error&) {}  // SQLite makes it afresh
        app_log()->error("outbox: {} is damaged ({}); renamed to {}, a new one is started",
                         file().filename().string(), e.what(), aside);
    }
    open_store(journal);
}

template <typename Operation> decltype(auto) Outbox::noting_damage(Operation&& operation) {
    try {
        return operation();
    } catch (const SqliteError& e) {
        if (e.damaged()) broken_ = true;
        throw;
    }
}

std::int64_t Outbox::write_ahead(const std::string& body) {
    std::lock_guard lock(mutex_);
    if (rows_ + aside_ >= kMaxReports) throw OutboxFull();
    noting_damage([&] {
        Statement(*db_, "INSERT INTO reports (body) VALUES (?)").bind(1, body).run();  // autocommit: one transaction
    });
    const std::int64_t id = db_->last_insert_id();
    ++rows_;
    claimed_.insert(id);
    // The disk takes writes again: deletions it refused go now, before a restart could send those reports again.
    try {
        while (!removal_pending_.empty()) remove_locked(*removal_pending_.begin());
    } catch (const SqliteError&) {
        // Still refused: tried again at the next write or round.
    }
    return id;
}

void Outbox::append(const std::string& body) { release(write_ahead(body)); }

void Outbox::remove(std::int64_t id) {
    std::lock_guard lock(mutex_);
    remove_locked(id);
}

void Outbox::remove_locked(std::int64_t id) {
    // With WAL, a deletion is not synced on its own: it is on disk at the next
    // write-ahead's sync. A kill loses none; a power cut in between sends those
    // reports once more (at least once), and never a damaged file. Unsynced, a
    // round delivers twice as fast. A rollback journal syncs every change.
    const bool relaxed = journal_mode_ == "wal";
    noting_damage([&] {
        try {
            if (relaxed) db_->exec("PRAGMA synchronous=NORMAL");
            Statement(*db_, "DELETE FROM reports WHERE id = ?").bind(1, id).run();
            if (relaxed) db_->exec("PRAGMA synchronous=FULL");
        } catch (const SqliteError&) {
            if (relaxed) db_->exec_quietly("PRAGMA synchronous=FULL");
            throw;
        }
    });
    forget_row(id);
}

void Outbox::forget_row(std::int64_t id) {
    if (db_->changes() > 0 && rows_ > 0) --rows_;
    claimed_.erase(id);
    removal_pending_.erase(id);
}

void Outbox::set_aside(std::int64_t id) {
    std::lock_guard lock(mutex_);
    noting_damage([&] {
        Transaction move(*db_);
        Statement(*db_, "INSERT INTO set_aside (line) SELECT body FROM reports WHERE id = ?").bind(1, id).run();
        const bool moved = db_->changes() > 0;
        Statement(*db_, "DELETE FROM reports WHERE id = ?").bind(1, id).run();
        move.commit();
        aside_ += moved;
    });
    forget_row(id);
}

void Outbox::removal_pending(std::int64_t id) {
    std::lock_guard lock(mutex_);
    claimed_.insert(id);
    removal_pending_.insert(id);
}

std::size_t Outbox::retry_removals() {
    std::vector<std::int64_t> ids;
    {
        std::lock_guard lock(mutex_);
        ids.assign(removal_pending_.begin(), removal_pending_.end());
    }
    for (const std::int64_t id : ids) remove(id);  // throws at the first that still fails
    std::lock_guard lock(mutex_);
    return removal_pending_.size();
}

void Outbox::release(std::int64_t id) {
    std::lock_guard lock(mutex_);
    claimed_.erase(id);
}

std::vector<Row> Outbox::next_rows(std::int64_t after_id, std::size_t limit) {
    std::lock_guard lock(mutex_);
    return noting_damage([&] {
        std::vector<Row> rows;
        Statement select(*db_, "SELECT id, body FROM reports WHERE id > ? ORDER BY id LIMIT ?");
        select.bind(1, after_id).bind(2, static_cast<std::int64_t>(limit + claimed_.size()));
        while (rows.size() < limit && select.step()) {
            const std::int64_t id = select.int_at(0);
            if (!claimed_.count(id)) rows.push_back({id, select.text_at(1)});
        }
        return rows;
    });
}

std::size_t Outbox::queued() const {
    std::lock_guard lock(mutex_);
    return rows_ > claimed_.size() ? rows_ - claimed_.size() : 0;
}

void Outbox::resync() {
    std::lock_guard lock(mutex_);
    noting_damage([&] { count_rows(); });
}

std::vector<std::string> Outbox::bodies() {
    std::lock_guard lock(mutex_);
    return noting_damage([&] { return db_->texts_of("SELECT body FROM reports ORDER BY id"); });
}

std::vector<std::string> Outbox::set_aside_lines() {
    std::lock_guard lock(mutex_);
    return noting_damage([&] { return db_->texts_of("SELECT line FROM set_aside ORDER BY id"); });
}

bool Outbox::broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
}

} // namespace orvane

/*
 * Wraps the SQLite C interface so that handles free themselves and checked calls throw
 * SqliteError. Database owns the connection; Statement compiles SQL against it, takes bindings and
 * steps through rows, whose columns are read before the next step. Transaction brackets writes on
 * that connection and rolls back unless commit() succeeded. Both work through the Database they
 * were given, so it must outlive them.
 */
#include "setup/delivery/sqlite_db.h"

#include <sqlite3.h>

namespace orvane::sqlite {

bool SqliteError::damaged() const { return code() == SQLITE_CORRUPT || code() == SQLITE_NOTADB; }

SqliteError SqliteError::corrupt(const std::string& what) { return SqliteError(SQLITE_CORRUPT, what); }

Database::Database(const std::filesystem::path& file, int busy_timeout_ms) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    // SQLite takes UTF-8 names on every platform.
    const auto name = file.u8string();
    const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The text belongs to the handle, so it is copied before the close. A failed open usually
        // still leaves a handle, and the destructor does not run when the constructor throws.
        const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError(rc, "cannot open " + file.string() + ": " + message);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busy_timeout_ms);
}

Database::~Database() { sqlite3_close_v2(db_); }

void Database::fail(int code, std::string_view what) const {
    throw SqliteError(code, std::string(what) + ": " + sqlite3_errmsg(db_));
}

void Database::exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        const std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw SqliteError(rc, text);
    }
}

void Database::exec_quietly(const char* sql) noexcept { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

std::string Database::text_of(const char* sql) {
    Statement statement(*this, sql);
    return statement.step() ? statement.text_at(0) : std::string();
}

std::vector<std::string> Database::texts_of(const char* sql) {
    std::vector<std::string> out;
    for (Statement statement(*this, sql); statement.step();) out.push_back(statement.text_at(0));
    return out;
}

std::string Database::quick_check() {
    const std::string answer = text_of("PRAGMA quick_check");
    // An empty result means no damage was found, so a missing answer gets words of its own;
    // otherwise it would pass for a good one.
    if (answer == "ok") return "";
    return answer.empty() ? "no answer to PRAGMA quick_check" : answer;
}

std::int64_t Database::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

Statement::Statement(Database& db, const char* sql) : db_(db) {
    const int rc = sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) db.fail(rc, "cannot prepare a statement");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) db_.fail(rc, "cannot bind");
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before
    // step().
    const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) db_.fail(rc, "cannot bind");
    return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
    const int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) db_.fail(rc, "cannot bind");
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The reset reports the failed step's error again, so fail() still finds its message; fail()
    // always throws, hence no return after it.
    sqlite3_reset(stmt_);
    db_.fail(rc, "statement failed");
}

void Statement::run() {
    while (step()) {}
    reset();
}

void Statement::reset() {
    // A reset alone keeps the bound values; clearing them makes a parameter left unbound in the
    // next use NULL instead of stale.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::int_at(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text_at(int column) const {
    // Read as bytes with their length, so text with embedded zero bytes comes back whole.
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return bytes ? std::string(bytes, static_cast<std::size_t>(size)) : std::string();
}

// IMMEDIATE takes the write lock here, so a competing writer shows up before any work is done
// rather than midway.
Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (!open_) return;
    // Nothing to do if it fails: SQLite has rolled back by itself then.
    db_.exec_quietly("ROLLBACK");
}

void Transaction::commit() {
    db_.exec("COMMIT");
    // Cleared only after COMMIT succeeded: when exec throws, the destructor still rolls back.
    open_ = false;
}

} // namespace orvane::sqlite

#pragma once

// The SQLite C API behind a few RAII handles: one connection, prepared
// statements, transactions. Failures throw SqliteError with SQLite's code and
// message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::sqlite {

class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    // The primary result code (SQLITE_FULL, SQLITE_CORRUPT, ...).
    int code() const { return code_ & 0xff; }
    // The file is no database SQLite can read: set it aside, start afresh.
    bool damaged() const;
    // SQLITE_CORRUPT, for a file a check found damaged rather than a failing call.
    static SqliteError corrupt(const std::string& what);

private:
    int code_;
};

class Statement;

class Database {
public:
    // Opens (creating) `file` read-write, never through a symbolic link, with
    // `busy_timeout_ms` to wait for another connection's lock.
    Database(const std::filesystem::path& file, int busy_timeout_ms);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void exec(const char* sql);
    // For a cleanup after a failure: nothing to do when it fails as well.
    void exec_quietly(const char* sql) noexcept;
    // The first column of the first row of `sql` as text ("" without one).
    std::string text_of(const char* sql);
    // The first column of every row of `sql` as text, in order.
    std::vector<std::string> texts_of(const char* sql);
    // What PRAGMA quick_check finds wrong with the file; "" when nothing is.
    std::string quick_check();
    std::int64_t last_insert_id() const;
    // Rows the last statement changed.
    std::int64_t changes() const;
    [[noreturn]] void fail(int code, std::string_view what) const;

private:
    friend class Statement;
    sqlite3* handle() const { return db_; }

    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(Database& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind_blob(int index, std::string_view bytes);
    // True while a row is there to read; false once done.
    bool step();
    // Steps to the end, for statements that return no rows.
    void run();
    void reset();

    std::int64_t int_at(int column) const;
    std::string text_at(int column) const;

private:
    Database& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE … COMMIT; rolled back unless committed.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& db_;
    bool open_ = true;
};

} // namespace orvane::sqlite

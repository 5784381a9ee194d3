#pragma once
// A thin owner of one SQLite connection and its prepared statements for the
// daemon's small stores. Every value reaches SQL through a bound parameter;
// statement texts are fixed strings of the stores themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace pemu::engine::control::sqlite {

class Statement;

// Once, before the process opens its first connection: connections take
// their page cache a page at a time instead of a first bulk of twenty pages
// each. Every session keeps a connection to its small attention store, so
// the bulk, written through at once, was most of an idle session's memory.
// False when SQLite was already in use (the setting is then left alone).
bool configure_process();

class Connection {
  public:
    Connection() = default;
    explicit Connection(sqlite3* db) : db_(db) {}
    ~Connection();
    Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }
    // Runs a batch of statements; false on any failure.
    bool exec(const char* sql);
    // Whether a transaction is open (the connection is not in autocommit).
    bool in_transaction() const;
    // Rolls an open transaction back, ignoring a failure of that.
    void rollback_if_open();

  private:
    sqlite3* db_ = nullptr;
};

class Statement {
  public:
    Statement(const Connection& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return ok_; }
    Statement& bind(int index, std::string_view text);
    // SQLITE_ROW, SQLITE_DONE or an error code; an earlier failure gives an error.
    int step();
    // The column as text; none for a NULL or a failed read.
    std::optional<std::string> text(int column) const;
    std::int64_t integer(int column) const;

  private:
    sqlite3_stmt* stmt_ = nullptr;
    bool ok_ = false;
};

}  // namespace pemu::engine::control::sqlite

/*
 * Wraps a SQLite connection and a prepared statement so that both are released on scope exit. A
 * Statement keeps its first failure in ok_, so bind calls can be chained and the error surfaces
 * from step.
 */
#include "pemu/engine/store/sqlite.hpp"

#include <sqlite3.h>

namespace pemu::engine::control::sqlite {

// SQLite accepts this only before it is initialised, so it has to run before the first connection
// opens; afterwards it returns false.
bool configure_process() {
    return sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
}

Connection::~Connection() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

bool Connection::exec(const char* sql) {
    return db_ != nullptr && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Connection::in_transaction() const {
    return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

void Connection::rollback_if_open() {
    if (in_transaction()) (void)exec("ROLLBACK");
}

Statement::Statement(const Connection& db, const char* sql) {
    ok_ =
        db.get() != nullptr && sqlite3_prepare_v2(db.get(), sql, -1, &stmt_, nullptr) == SQLITE_OK;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
    if (ok_) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away
        // afterwards.
        ok_ = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8) == SQLITE_OK;
    }
    return *this;
}

int Statement::step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }

std::optional<std::string> Statement::text(int column) const {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (bytes == nullptr) return std::nullopt;
    // The byte count keeps embedded NULs, and is read after the text conversion it depends on.
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

}  // namespace pemu::engine::control::sqlite

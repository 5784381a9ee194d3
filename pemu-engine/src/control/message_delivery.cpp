/*
 * Opens the SQLite store for message receipts and computes digests of JSON values. Opening checks
 * the file, resolves its folder, prepares the schema and syncs the folder; a failure at any step
 * returns an error instead of a connection.
 */
#include "pemu/engine/control/message_delivery.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <filesystem>

#include "pemu/json/json.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"

namespace pemu::engine::control::message_delivery {

namespace {

// Shares its code with `unavailable`, so only the message tells a path or file problem from a
// SQLite one.
proto::ControlError unsafe() {
    return {"message_receipts_unavailable",
            "cannot safely open message receipt storage; nothing was sent"};
}

proto::ControlError unavailable() {
    return {
        "message_receipts_unavailable",
        "message receipt storage is unavailable; delivery must not be retried with a new identity"};
}

// The primary key allows one receipt per identity. `synchronous` belongs to the connection, so
// this text runs at each open, and `IF NOT EXISTS` lets it run again on an existing store.
constexpr const char* receipts_schema =
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS message_receipts_v1 (identity TEXT PRIMARY KEY, fingerprint TEXT "
    "NOT "
    "NULL, outcome TEXT NOT NULL CHECK (outcome IN ('unknown', 'sent')));";

}  // namespace

std::expected<sqlite::Connection, proto::ControlError> open(const std::string& path) {
    {
        // Checks the file and creates it owner-only; closed again at the end of this block.
        auto fd = platform::security::open_private_rw(path);
        if (!fd) return std::unexpected(unsafe());
    }
    const std::filesystem::path p(path);
    // A bare name such as `receipts.db` has no parent path and is refused.
    if (!p.has_parent_path() || !p.has_filename()) return std::unexpected(unsafe());
    auto folder = platform::canonical_path(p.parent_path().string());
    if (!folder) return std::unexpected(unsafe());
    // `SQLITE_OPEN_NOFOLLOW` refuses symbolic links in the path, so the folder is resolved first.
    // The file name is added unresolved, so a link in its place is still refused.
    const std::string file = *folder + "/" + p.filename().string();

    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // Wrapped before the result is checked, because SQLite can return a handle that needs closing
    // even when the open fails.
    sqlite::Connection db(raw);
    if (rc != SQLITE_OK) return std::unexpected(unavailable());
    if (sqlite3_busy_timeout(db.get(), 2000) != SQLITE_OK) return std::unexpected(unavailable());
    if (!db.exec(receipts_schema)) return std::unexpected(unavailable());
    if (!platform::sync_folder(*folder)) return std::unexpected(unsafe());
    return db;
}

std::string digest(const json::Value& value) {
    const std::string text = json::to_text(value);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), out, &size, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: the byte 0xaf becomes `a`, then `f`.
        hex.push_back(digits[out[i] >> 4]);
        hex.push_back(digits[out[i] & 0x0f]);
    }
    return hex;
}

}  // namespace pemu::engine::control::message_delivery

/*
 * Delivers a message to a session at most once per identity, using a SQLite table of receipts as
 * the memory of what was tried. deliver() commits an 'unknown' row before it runs the action and
 * upgrades it to 'sent' afterwards, so a crash in between leaves a row that blocks a second send.
 * A repeated request is answered from its row without running the action. That order, reserve,
 * commit, act, update, is what the guarantee rests on.
 */
#include "pemu/engine/store/message_delivery.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>

#include "pemu/json/json.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/sha256.hpp"

namespace pemu::engine::control::message_delivery {

// The wording steers callers away from a fresh message_id, which would hash to a new identity and
// could send the same text twice.
proto::ControlError storage_error() {
    return {
        proto::ControlCode::message_receipts_unavailable,
        "message receipt storage is unavailable; delivery must not be retried with a new identity"};
}

namespace {

proto::ControlError unsafe() {
    return {proto::ControlCode::message_receipts_unavailable,
            "cannot safely open message receipt storage; nothing was sent"};
}

proto::ControlError unavailable() { return storage_error(); }

// Counts rows, and nothing here deletes them: with 99,999 stored one more is accepted, with
// 100,000 a new identity is refused.
constexpr std::int64_t receipt_cap = 100'000;

// synchronous=FULL makes SQLite sync at commit, so a reservation is on disk before the action
// runs.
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
    if (!p.has_parent_path() || !p.has_filename()) return std::unexpected(unsafe());
    // SQLITE_OPEN_NOFOLLOW rejects a path containing symbolic links, so the folder is resolved
    // first and only the file name itself is still subject to that check.
    auto folder = platform::canonical_path(p.parent_path().string());
    if (!folder) return std::unexpected(unsafe());
    const std::string file = *folder + "/" + p.filename().string();

    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // SQLite can hand back a handle even when opening fails, so it is wrapped before rc is
    // checked.
    sqlite::Connection db(raw);
    if (rc != SQLITE_OK) return std::unexpected(unavailable());
    if (sqlite3_busy_timeout(db.get(), 2000) != SQLITE_OK) return std::unexpected(unavailable());
    if (!db.exec(receipts_schema)) return std::unexpected(unavailable());
    // Syncing the folder makes the directory entry of a newly created database durable too, not
    // just its contents.
    if (!platform::sync_folder(*folder)) return std::unexpected(unsafe());
    return db;
}

std::string digest(const json::Value& value) { return platform::sha256_hex(json::to_text(value)); }

// Any outcome other than "sent" is reported as "unknown", the cautious answer. duplicate is true
// when the reply comes from an earlier row.
json::Value receipt(std::string_view message_id, std::string_view delivery, bool duplicate) {
    const bool sent = delivery == "sent";
    return json::Value(json::Object{
        {"message_id", json::Value(std::string(message_id))},
        {"delivery", json::Value(sent ? "sent" : "unknown")},
        {"duplicate", json::Value(duplicate)},
        {"note", json::Value(sent ? "Input was sent once. This is not an acknowledgement that the "
                                    "agent has started or finished."
                                  : "Input may have reached the agent. Do not resend with a new "
                                    "message_id; inspect the target session.")},
    });
}

// Length is in bytes: 256 passes, 257 fails. Control characters are refused, including two-byte
// ones such as U+0085 (C2 85), while U+00A0 (C2 A0) passes.
bool valid_identity_part(std::string_view part) {
    if (part.empty() || part.size() > 256) return false;
    for (std::size_t i = 0; i < part.size(); ++i) {
        const auto byte = static_cast<unsigned char>(part[i]);
        if (byte < 0x20 || byte == 0x7f) return false;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (byte == 0xc2 && i + 1 < part.size()) {
            const auto next = static_cast<unsigned char>(part[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    return true;
}

std::expected<json::Value, proto::ControlError> deliver(const std::string& store_path,
                                                        const proto::DeliverMessageParams& message,
                                                        const DeliveryAction& action) {
    if (!valid_identity_part(message.sender_id) || !valid_identity_part(message.message_id) ||
        !valid_identity_part(message.session_id.value)) {
        return std::unexpected(
            proto::ControlError(proto::ControlCode::bad_request, "invalid message identity"));
    }
    // Hashing a JSON array keeps the field boundaries, so "ab","c" and "a","bc" differ. Sender and
    // session are part of the key, so two senders may use the same message_id.
    const std::string identity = digest(json::Value(json::Array{
        json::Value(message.sender_id), json::Value(message.session_id.value),
        json::Value(message.message_id)}));
    const std::string fingerprint =
        digest(json::Value(json::Array{json::Value(message.text), json::Value(message.submit)}));

    auto db = open(store_path);
    if (!db) return std::unexpected(std::move(db.error()));
    // Takes the write lock before the lookup, so two callers with one identity cannot both find it
    // free; the second waits up to the busy timeout and then sees the first one's row.
    if (!db->exec("BEGIN IMMEDIATE")) return std::unexpected(storage_error());

    {
        sqlite::Statement lookup(
            *db, "SELECT fingerprint, outcome FROM message_receipts_v1 WHERE identity = ?1");
        lookup.bind(1, identity);
        const int found = lookup.step();
        if (found == SQLITE_ROW) {
            const auto stored_fingerprint = lookup.text(0);
            const auto outcome = lookup.text(1);
            db->rollback_if_open();
            if (!stored_fingerprint || !outcome) return std::unexpected(storage_error());
            // Same identity but other content is a conflict, not a retry; changing only submit is
            // enough to trigger it.
            if (*stored_fingerprint != fingerprint) {
                return std::unexpected(proto::ControlError(
                    proto::ControlCode::message_id_conflict,
                    "message_id was already used for different text or submit mode; nothing was "
                    "sent"));
            }
            return receipt(message.message_id, *outcome, true);
        }
        if (found != SQLITE_DONE) {
            db->rollback_if_open();
            return std::unexpected(storage_error());
        }
    }
    {
        // Counted after the lookup, so known identities still get their answer when the table is
        // full.
        sqlite::Statement count(*db, "SELECT COUNT(*) FROM message_receipts_v1");
        if (count.step() != SQLITE_ROW) {
            db->rollback_if_open();
            return std::unexpected(storage_error());
        }
        if (count.integer(0) >= receipt_cap) {
            db->rollback_if_open();
            return std::unexpected(
                proto::ControlError(proto::ControlCode::message_receipts_full,
                                    "message receipt storage is full; nothing was sent"));
        }
    }
    {
        sqlite::Statement reserve(*db,
                                  "INSERT INTO message_receipts_v1 (identity, fingerprint, outcome) "
                                  "VALUES (?1, ?2, 'unknown')");
        reserve.bind(1, identity).bind(2, fingerprint);
        if (reserve.step() != SQLITE_DONE) {
            db->rollback_if_open();
            return std::unexpected(storage_error());
        }
    }
    // The action must not run unless this commit succeeds. Committing first also releases the
    // write lock, so a slow action does not hold up other deliveries.
    if (!db->exec("COMMIT")) {
        db->rollback_if_open();
        return std::unexpected(storage_error());
    }

    // From here on the identity is spent: whatever happens, a retry is
    // answered from this row.
    if (!action()) return receipt(message.message_id, "unknown", false);
    sqlite::Statement sent(*db, "UPDATE message_receipts_v1 SET outcome = 'sent' WHERE identity = ?1");
    sent.bind(1, identity);
    // The input did go out, but the row still says 'unknown', so the reply matches what a later
    // retry will be told.
    if (sent.step() != SQLITE_DONE) return receipt(message.message_id, "unknown", false);
    return receipt(message.message_id, "sent", false);
}

std::string receipts_path(const DaemonPaths& paths) {
    return (paths.runtime_dir / "message-receipts-v1.sqlite").string();
}

}  // namespace pemu::engine::control::message_delivery

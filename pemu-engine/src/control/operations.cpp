// session.spawn_tracked and its store. The reservation is committed before
// anything launches, so a lost answer, a retry from another connection or
// a daemon that stops mid-launch never leads to a second launch: the row
// answers every repeat.

#include "pemu/engine/control/operations.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <utility>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/store/message_delivery.hpp"
#include "pemu/engine/store/sqlite.hpp"
#include "pemu/proto/methods/session_spawn.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::control::operations {

namespace {

// One row per operation: the digest that identifies it, the digest of what was asked, the session
// id given to it and how it ended. The insert in reserve names no columns, so their order here
// must match its values.
constexpr const char* create_table =
    "CREATE TABLE IF NOT EXISTS spawn_operations_v1 (\n"
    "        identity TEXT PRIMARY KEY, fingerprint TEXT NOT NULL,\n"
    "        resource TEXT NOT NULL, outcome TEXT NOT NULL\n"
    "    );";

// Leaves no transaction open on any way out of a reservation.
struct RollbackOnExit {
    // A reference, so the guard must be declared after the connection: locals are destroyed in
    // reverse order, and the rollback needs the connection alive.
    sqlite::Connection& db;
    ~RollbackOnExit() { db.rollback_if_open(); }
};

}  // namespace

// Claims an operation for its sender, or returns what an earlier claim stored. Lookup, count and
// insert share one write transaction, so of two callers with the same identity one inserts and the
// other finds that row. The caller may launch only when the last field, fresh, is true.
std::expected<SpawnReservation, proto::ControlError> reserve(const std::string& store_path,
                                                             std::string_view sender_id,
                                                             std::string_view operation_id,
                                                             const json::Value& fingerprint_value) {
    if (!message_delivery::valid_identity_part(sender_id) ||
        !message_delivery::valid_identity_part(operation_id)) {
        return std::unexpected(
            proto::ControlError(proto::ControlCode::bad_request, "invalid operation identity"));
    }
    // Digesting a JSON array keeps the border between the two parts. Sender "ab" with operation
    // "c" differs from "a" with "bc", which plain joining would turn into the same "abc".
    const std::string identity = message_delivery::digest(json::Value(
        json::Array{json::Value(std::string(sender_id)), json::Value(std::string(operation_id))}));
    const std::string fingerprint = message_delivery::digest(fingerprint_value);

    auto db = message_delivery::open(store_path);
    if (!db) return std::unexpected(std::move(db.error()));
    RollbackOnExit rollback{*db};
    // BEGIN IMMEDIATE takes SQLite's write lock at once. With a plain BEGIN, two callers could
    // both look, both find no row, and only then compete for the insert.
    if (!db->exec(create_table) || !db->exec("BEGIN IMMEDIATE")) {
        return std::unexpected(storage_error());
    }
    {
        sqlite::Statement lookup(
            *db, "SELECT fingerprint, resource, outcome FROM spawn_operations_v1 WHERE identity=?1");
        lookup.bind(1, identity);
        const int found = lookup.step();
        if (found == SQLITE_ROW) {
            auto stored = lookup.text(0);
            auto resource = lookup.text(1);
            auto outcome = lookup.text(2);
            if (!stored || !resource || !outcome) return std::unexpected(storage_error());
            // The same identity with a different request is a misuse of the id, not a retry, so it
            // is refused and the stored row stays as it was.
            if (*stored != fingerprint) {
                return std::unexpected(proto::ControlError(
                    proto::ControlCode::operation_id_conflict,
                    "operation_id already identifies a different spawn; nothing was launched"));
            }
            // The repeat gets the session id and outcome of the first claim. The outcome may still
            // be "unknown" if that launch is under way or its end was not saved.
            return SpawnReservation{identity, std::move(*resource), std::move(*outcome), false};
        }
        // Anything other than "no more rows" is an error. Taking it for an absent row would carry
        // on towards a new launch without knowing whether there had been one.
        if (found != SQLITE_DONE) return std::unexpected(storage_error());
    }
    {
        sqlite::Statement count(*db, "SELECT COUNT(*) FROM spawn_operations_v1");
        if (count.step() != SQLITE_ROW) return std::unexpected(storage_error());
        // Comes after the lookup, so known operations are still answered when the table is full.
        // At max_rows a new one is refused; with one row fewer it still fits.
        if (count.integer(0) >= max_rows) {
            return std::unexpected(
                proto::ControlError(proto::ControlCode::operation_storage_full,
                                    "operation storage is full; nothing was launched"));
        }
    }
    // The session id is fixed and stored before the launch, so a retry can look for the session
    // even if the first answer was lost.
    std::string resource = next_session_id().value;
    {
        sqlite::Statement insert(*db,
                                 "INSERT INTO spawn_operations_v1 VALUES (?1, ?2, ?3, 'unknown')");
        insert.bind(1, identity).bind(2, fingerprint).bind(3, resource);
        if (insert.step() != SQLITE_DONE) return std::unexpected(storage_error());
    }
    // Until this succeeds the claim does not count: on failure the caller gets an error instead of
    // a reservation, and so does not launch.
    if (!db->exec("COMMIT")) return std::unexpected(storage_error());
    return SpawnReservation{identity, std::move(resource), "unknown", true};
}

// Writes the outcome over the "unknown" that reserve stored. It opens its own connection, and the
// single statement commits by itself. SQLITE_DONE says that the update ran, not that a row
// matched.
std::expected<void, proto::ControlError> finish(const std::string& store_path,
                                                std::string_view identity,
                                                std::string_view outcome) {
    auto db = message_delivery::open(store_path);
    if (!db) return std::unexpected(std::move(db.error()));
    sqlite::Statement update(*db, "UPDATE spawn_operations_v1 SET outcome=?1 WHERE identity=?2");
    update.bind(1, outcome).bind(2, identity);
    if (update.step() != SQLITE_DONE) return std::unexpected(storage_error());
    return {};
}

std::string store_path(const DaemonPaths& paths) {
    return (paths.runtime_dir / "operations-v1.sqlite").string();
}

}  // namespace pemu::engine::control::operations

namespace pemu::engine::control {

namespace {

constexpr std::string_view receipt_note =
    "This operation never launches twice. Reuse operation_id on retries. Unknown or failed may "
    "have left a session or worktree; inspect session_id before recovery.";

// Whether the sender may spawn under `parent`: its own child, or a
// note's.
bool owned_by_sender(const HandlerContext& server, const std::optional<proto::SessionId>& parent,
                     std::string_view sender) {
    // A spawn without a parent belongs to no one and is refused.
    if (!parent) return false;
    if (parent->value == sender) return true;
    // Reached only when the parent is not the sender. A poisoned registry counts as a refusal,
    // because it cannot be shown that the parent is a note.
    auto registry = server.registry()->lock_unless_poisoned();
    return registry && (*registry)->is_note(parent->value);
}

// The registry's record of `id`, encoded; none when it has none.
std::optional<json::Value> registered_record(const HandlerContext& server, const std::string& id) {
    auto registry = server.registry()->lock_unless_poisoned();
    // A registry that cannot be taken reads as "no record": the caller still has a receipt to give
    // and reports the session as not present.
    if (!registry) return std::nullopt;
    for (const proto::SessionRecord& entry : (*registry)->records()) {
        if (entry.id.value != id) continue;
        json::Value encoded = record::write_value(entry);
        // The caller adds keys to this value, so anything but an object is of no use to it.
        if (!encoded.is_object()) return std::nullopt;
        return encoded;
    }
    return std::nullopt;
}

}  // namespace

// Claims the operation, launches if the claim is new, stores how that ended and answers with the
// session plus a receipt. A launch that fails is not returned as an error: it comes back as an
// answer with ok false and the error inside the receipt, so the caller still learns the session
// id.
MethodResult session_spawn_tracked(const HandlerContext& server,
                                   const proto::SessionSpawnTrackedParams& request) {
    // Decoding and the ownership check come before the reservation, so a request refused here uses
    // up neither a row nor its operation_id.
    auto spawn = decode<proto::SessionSpawnParams>(request.spawn);
    if (!spawn) return std::unexpected(std::move(spawn.error()));
    if (!owned_by_sender(server, spawn->parent, request.sender_id)) {
        return fail(proto::ControlCode::bad_request,
                    "tracked spawn must belong to its sender or to a note");
    }
    const std::string path = operations::store_path(server.paths());

    // The placement is where the session shows, not what it is: a retry
    // that asks for another pane is still the same spawn.
    json::Value fingerprint = request.spawn;
    // Erased from a copy; the launch parameters below are taken from the request and keep their
    // pane. Parameters in array form have no such key and are digested whole.
    if (json::Object* object = fingerprint.if_object()) object->erase("pane");

    auto reservation =
        operations::reserve(path, request.sender_id, request.operation_id, fingerprint);
    if (!reservation) return std::unexpected(std::move(reservation.error()));

    json::Value launch = request.spawn;
    std::optional<std::string> branch;
    if (spawn->new_worktree.value_or(false)) {
        // The default name is built from the reserved session id, so a repeat reports the same
        // branch: id "s1" gives "pemu/mcp-s1". It is set after the fingerprint was taken and does
        // not affect the comparison.
        branch = spawn->worktree_branch.value_or("pemu/mcp-" + reservation->resource);
        // The array form has no key to set: the launch gets the same
        // parameters as an object.
        if (!launch.is_object()) launch = record::write_value(*spawn);
        launch.as_object().insert_or_assign("worktreeBranch", json::Value(*branch));
    }

    std::string outcome = reservation->outcome;
    std::optional<json::Value> session;
    // Both null unless this call launched and the launch failed: the
    // message says what the caller can do (a dialog to answer, a session
    // to inspect), which the code alone does not.
    json::Value error_code;
    json::Value error;
    // A repeat skips the launch whatever the stored outcome is, "failed" and "unknown" included.
    if (reservation->fresh) {
        // Held until the end of this block, so it covers both the launch and the saving of its
        // outcome. The row is already committed here, so if this fails the outcome stays
        // "unknown".
        auto guard = SessionOperation::reserve(server, reservation->resource);
        if (!guard) return std::unexpected(std::move(guard.error()));
        auto launched = session_spawn_identified(server, launch,
                                                 proto::SessionId{reservation->resource});
        std::string_view finished = "completed";
        if (launched) {
            // A successful reply that is not an object is left out, and the registry lookup
            // further down supplies the session instead.
            if (launched->is_object()) session = std::move(*launched);
        } else {
            finished = "failed";
            error_code = json::Value(launched.error().code);
            error = json::Value(launched.error().message);
        }
        // The answer changes only once the row has. If the save fails it keeps saying "unknown",
        // which is what a retry would read as well.
        if (operations::finish(path, reservation->identity, finished)) {
            outcome = std::string(finished);
        }
    }
    // The launch reply comes first, then the registry's record, which also serves repeats and
    // failed launches that left a session behind.
    if (!session) session = registered_record(server, reservation->resource);
    // Must be read before the stand-by object below is filled in, or the receipt would report a
    // session that neither source had.
    const bool present = session.has_value();
    if (!session) {
        session = json::Value(json::Object{{"id", json::Value(reservation->resource)}});
    }

    // The receipt goes into the session object itself, and insert_or_assign replaces a key of the
    // same name. ok follows the stored outcome, so a repeat of a completed spawn is ok too.
    json::Object& answer = session->as_object();
    answer.insert_or_assign("ok", json::Value(outcome == "completed"));
    answer.insert_or_assign("spawn_receipt",
                            json::Value(json::Object{
                                {"operation_id", json::Value(request.operation_id)},
                                {"session_id", json::Value(reservation->resource)},
                                {"outcome", json::Value(outcome)},
                                {"duplicate", json::Value(!reservation->fresh)},
                                {"session_present", json::Value(present)},
                                {"error_code", std::move(error_code)},
                                {"error", std::move(error)},
                                {"worktree_branch", branch ? json::Value(*branch) : json::Value()},
                                {"note", json::Value(std::string(receipt_note))},
                            }));
    return std::move(*session);
}

}  // namespace pemu::engine::control

#pragma once
// What every small store of the daemon shares with the message receipts:
// the safe opener of a store file and the digest that names identities and
// fingerprints.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "pemu/engine/store/sqlite.hpp"
#include "pemu/engine/paths/daemon_paths.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/methods/terminal_input.hpp"

namespace pemu::engine::control::message_delivery {

// Opens (creating owner-only) the store file beside the control socket:
// the file must be the user's own regular file and is set to 0600, SQLite
// opens it through its canonical folder and never through a link, waits up
// to 2 s for another writer, writes with synchronous=FULL, and the folder is
// synced so that a new file survives a crash.
std::expected<sqlite::Connection, proto::ControlError> open(const std::string& path);

// SHA-256 of the value's compact JSON text (keys in byte order), as 64
// lower-case hexadecimal digits.
std::string digest(const json::Value& value);

// "message_receipts_unavailable" with the sentence that tells the caller
// not to retry under a new identity; what SQLite said is not passed on.
proto::ControlError storage_error();

// The answer to a delivery: the caller's message id, "sent" or "unknown",
// whether it comes from an earlier request, and the note that says what
// the outcome means.
json::Value receipt(std::string_view message_id, std::string_view delivery, bool duplicate);

// One part of a message's identity: 1 to 256 bytes, no C0 or C1 control
// character and no DEL.
bool valid_identity_part(std::string_view part);

// Writes the message into the terminal; true when the terminal took it.
using DeliveryAction = std::function<bool()>;

// Delivers one message at most once per (sender, session, message id):
// the identity is reserved as "unknown" and committed before `action` runs,
// a repeat is answered from its receipt without running anything, and the
// action's failure is an "unknown" receipt, never an error.
std::expected<json::Value, proto::ControlError> deliver(const std::string& store_path,
                                                        const proto::DeliverMessageParams& message,
                                                        const DeliveryAction& action);

// The receipt store in the daemon's runtime folder.
std::string receipts_path(const DaemonPaths& paths);

}  // namespace pemu::engine::control::message_delivery

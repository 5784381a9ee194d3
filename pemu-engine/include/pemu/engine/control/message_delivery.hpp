#pragma once
// What every small store of the daemon shares with the message receipts:
// the safe opener of a store file and the digest that names identities and
// fingerprints.

#include <expected>
#include <string>

#include "pemu/engine/control/sqlite.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/control/control_error.hpp"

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

}  // namespace pemu::engine::control::message_delivery

#pragma once

// Who this installation is to the telemetry service, and whether the user
// agreed to uploads: `install.json` (made once, never replaced) and
// `config.json` (the desktop app writes it; we only read it), both in the
// "telemetry" folder of the state folder next to the spool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/platform/error.hpp"
#include "pemu/record/record.hpp"

namespace pemu::telemetry {

// The "telemetry" folder of the state folder.
std::string telemetry_dir(const std::string& state_dir);

struct Identity {
    // 32 lower-case hex digits of 16 random bytes, grouped 8-4-4-4-12.
    std::string install_id;
    std::uint64_t created_ms = 0;

    // The identity of `install.json`, made on first use. An existing file is
    // never replaced, even one that does not parse: every call then fails
    // until it is removed by hand, so an installation never changes its id.
    static platform::Result<Identity> load_or_create(const std::string& state_dir);

    friend bool operator==(const Identity&, const Identity&) = default;
};
PEMU_RECORD(Identity);

struct Config {
    bool upload = false;
    std::optional<std::string> name;

    // The settings of `config.json`; a missing, unreadable or invalid file
    // is the absent configuration (no uploads, no name).
    static Config load(const std::string& state_dir);
    // The display name sent with each batch: the configured name, else the
    // login name; control characters removed, at most 64 characters, trimmed.
    std::optional<std::string> effective_name() const;

    friend bool operator==(const Config&, const Config&) = default;
};
PEMU_RECORD(Config);

// The ten-character id a user can read out to support: "P-" and 8 digits of
// Crockford's base 32 from the first ten hex digits of the install id.
std::string support_id(std::string_view install_id);

// "<pid>-<n>", n counting up per process: keeps temporary names apart
// between threads and processes.
std::string unique_suffix();

// Owner-only atomic write: a 0600 temporary file beside the path, synced,
// renamed over it; the parent folder made 0700 when missing.
platform::Result<void> write_private(const std::string& path, std::string_view bytes);
// Creates the file with these bytes only if it does not exist yet, complete
// at once; of concurrent callers exactly one succeeds, the others get the
// kind already_exists.
platform::Result<void> publish_exclusive(const std::string& path, std::string_view bytes);

}  // namespace pemu::telemetry

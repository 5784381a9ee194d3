#pragma once

// Versions of agent programs, asked with "--version" on background threads
// and kept per program file, so a decision that depends on a program's
// version never waits for the program to run. A file that changes (size or
// modification time) is asked again.

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pemu/engine/control/thread_set.hpp"
#include "pemu/engine/session/named_mutex.hpp"

namespace pemu::engine::cli_version {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // False when the text carried a "-" pre-release suffix; a pre-release
    // orders below the release of the same three numbers.
    bool release = true;

    // The first white-space separated token that reads as a version.
    static std::optional<Version> parse(std::string_view text);

    friend auto operator<=>(const Version&, const Version&) = default;
    friend bool operator==(const Version&, const Version&) = default;
};

// Which file a probe answered for: the canonical path, its size and its
// modification time (nanoseconds; none when the file system gives none).
struct Identity {
    std::string path;
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified_ns;
    friend bool operator==(const Identity&, const Identity&) = default;
};

// Only a regular file reached through every link has an identity.
std::optional<Identity> identify(const std::string& program);

struct Pending {
    Identity identity;
};
struct Known {
    Identity identity;
    std::optional<Version> version;
};
using Entry = std::variant<Pending, Known>;

// How long a probe waits for the program's answer before killing it.
inline constexpr std::chrono::seconds probe_limit{10};

class CliVersions : public std::enable_shared_from_this<CliVersions> {
  public:
    // The probes are members of `threads` (the server's, so that the
    // engine's exit waits for them); a table of its own has a set of its own.
    // They run in `temporary_folder` (the daemon's TMPDIR).
    static std::shared_ptr<CliVersions> create(
        std::shared_ptr<control::ThreadSet> threads = control::ThreadSet::make(),
        std::string temporary_folder = "/tmp") {
        return std::shared_ptr<CliVersions>(
            new CliVersions(std::move(threads), std::move(temporary_folder)));
    }
    const std::shared_ptr<control::ThreadSet>& threads() const { return threads_; }

    // The program's version as the file is now; none while nothing current
    // is known, in which case a probe is started for next time. Never waits
    // for a program.
    std::optional<Version> get(const std::string& program);
    // Runs the program now (blocking up to about ten seconds), stores the
    // answer and returns it.
    std::optional<Version> record(const std::string& canonical, const Identity& identity);

    // The entry of a canonical path, for tests.
    std::optional<Entry> entry(const std::string& canonical);

  private:
    CliVersions(std::shared_ptr<control::ThreadSet> threads, std::string temporary_folder)
        : threads_(std::move(threads)), temporary_folder_(std::move(temporary_folder)) {}
    std::shared_ptr<control::ThreadSet> threads_;
    std::string temporary_folder_;
    NamedMutex<std::map<std::string, Entry, std::less<>>> entries_{"cli versions"};
};

// What a probe reads: the first line of the program's answer to
// "--version", when it exited with status 0.
std::optional<Version> probe(const std::string& program, const std::string& folder);

}  // namespace pemu::engine::cli_version

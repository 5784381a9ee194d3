/*
 * Finds out which version a command line program reports by running it with --version, and
 * remembers the answer per canonical path. A lookup never waits for that run: it answers from the
 * shared map, or leaves a pending entry, starts a background thread and returns none. The thread
 * then replaces the pending entry with a known one, which later lookups read. Each entry carries
 * the file's identity (path, size, modification time), so a program that was replaced is probed
 * again.
 */
#include "pemu/engine/mcp_http/cli_version.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <thread>
#include <vector>

#include "pemu/platform/child_run.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::cli_version {

namespace {

constexpr std::size_t output_limit = 4096;
// A program being replaced cannot be started for a moment (ETXTBSY).
constexpr int busy_retries = 20;
constexpr auto busy_pause = std::chrono::milliseconds(10);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::optional<std::uint64_t> number(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Accepts exactly three dotted numbers. For "v1.20.3-rc.1" the v goes, the cut falls at the
// hyphen, the core "1.20.3" gives 1, 20 and 3, and release is false; "1.20.3+b7" keeps release
// true, since what follows a plus is only build data.
std::optional<Version> parse_token(std::string_view token) {
    while (token.starts_with('v')) token.remove_prefix(1);
    const auto cut = token.find_first_of("-+");
    const std::string_view core = token.substr(0, cut);
    const bool release = cut == std::string_view::npos || token[cut] == '+';
    std::uint64_t parts[3] = {};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = core.find('.', start);
        const std::string_view part = core.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (count == 3) return std::nullopt;
        const auto value = number(part);
        if (!value) return std::nullopt;
        parts[count++] = *value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != 3) return std::nullopt;
    return Version{parts[0], parts[1], parts[2], release};
}

}  // namespace

// The first word that parses wins, so in "tool-cli 0.9.2" the name is passed over and 0.9.2 is
// returned. A word must be a version as a whole: "(0.9.2)" does not count.
std::optional<Version> Version::parse(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i > start) {
            if (auto version = parse_token(text.substr(start, i - start))) return version;
        }
    }
    return std::nullopt;
}

std::optional<Identity> identify(const std::string& program) {
    auto canonical = platform::canonical_path(program);
    if (!canonical) return std::nullopt;
    auto facts = platform::files::facts_following(*canonical);
    if (!facts || !facts->regular) return std::nullopt;
    Identity identity;
    identity.path = std::move(*canonical);
    identity.size = facts->size;
    identity.modified_ns = facts->modified_s * 1'000'000'000 + facts->modified_ns;
    return identity;
}

std::optional<Version> probe(const std::string& program, const std::string& folder) {
    platform::ChildCommand command;
    command.program = program;
    command.args = {"--version"};
    command.cwd = folder;
    // A group of its own, so that a program which hangs is ended with
    // whatever it started and no helper keeps the output pipe open.
    command.new_session = true;
    platform::ChildRunOptions options;
    options.stdout_cap = output_limit;
    options.stderr_cap = 0;
    options.time_limit = probe_limit;
    platform::Result<platform::ChildRun> run;
    // Only ETXTBSY is tried again: at most 21 starts with 20 pauses of 10 ms, about 200 ms of
    // waiting.
    for (int attempt = 0;; ++attempt) {
        run = platform::run_child(command, options);
        const bool busy = !run && run.error().os_error == ETXTBSY;
        if (!busy || attempt == busy_retries) break;
        std::this_thread::sleep_for(busy_pause);
    }
    if (!run || !run->succeeded()) return std::nullopt;
    std::string_view text = run->out;
    // Output that is not UTF-8 reads as no text at all.
    if (!platform::utf8::valid(text)) return std::nullopt;
    text = text.substr(0, text.find('\n'));
    if (text.ends_with('\r')) text.remove_suffix(1);
    return Version::parse(text);
}

std::optional<Version> CliVersions::get(const std::string& program) {
    const auto identity = identify(program);
    if (!identity) return std::nullopt;
    {
        auto guard = entries_.lock_unless_poisoned();
        if (!guard) return std::nullopt;
        auto& entries = **guard;
        auto found = entries.find(identity->path);
        if (found != entries.end()) {
            if (const auto* pending = std::get_if<Pending>(&found->second);
                pending != nullptr && pending->identity == *identity) {
                return std::nullopt;
            }
            if (const auto* known = std::get_if<Known>(&found->second);
                known != nullptr && known->identity == *identity) {
                // This may be none: a failed probe is remembered too and is not repeated while the
                // file stays the same.
                return known->version;
            }
        }
        // Written under the same lock as the lookup above, so that two callers cannot both find
        // nothing and start a probe each.
        entries.insert_or_assign(identity->path, Pending{*identity});
    }
    bool started = false;
    try {
        // shared_from_this keeps this object alive until the thread is done, and it requires that
        // the object is owned by a shared_ptr.
        started = threads_->start(
            "pemu-cli-version", [self = shared_from_this(), identity = *identity](std::stop_token) {
                (void)run_guarded([&] { (void)self->record(identity.path, identity); });
            });
    } catch (const std::system_error&) {
    }
    if (!started) {
        // Without the probe no pending entry may stay, or the program would
        // never be asked again.
        if (auto guard = entries_.lock_unless_poisoned()) {
            std::erase_if(**guard, [](const auto& item) { return std::holds_alternative<Pending>(item.second); });
        }
    }
    return std::nullopt;
}

// The lock is not held while the program runs, only to store the result. The identity was taken
// before the run, so if the file is replaced meanwhile the entry no longer matches and the next
// get probes again.
std::optional<Version> CliVersions::record(const std::string& canonical, const Identity& identity) {
    std::optional<Version> version = probe(canonical, temporary_folder_);
    if (auto guard = entries_.lock_unless_poisoned()) {
        (**guard).insert_or_assign(canonical, Known{identity, version});
    }
    return version;
}

std::optional<Entry> CliVersions::entry(const std::string& canonical) {
    auto guard = entries_.lock_unless_poisoned();
    if (!guard) return std::nullopt;
    auto found = (**guard).find(canonical);
    if (found == (**guard).end()) return std::nullopt;
    return found->second;
}

}  // namespace pemu::engine::cli_version

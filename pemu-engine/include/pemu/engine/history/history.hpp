#pragma once
// What the agents' own conversation stores say about their conversations.
// The daemon reads these files but does not own them: every file opened for
// a decision must be a regular file of this user, not reached through a link
// at its last component, inside the store it is looked for in. Nothing here
// fails loudly: a refused, missing or damaged file is simply no answer, and
// every read is bounded.

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/fd.hpp"
#include "pemu/proto/accounts/accounts.hpp"

namespace pemu::engine::history {

// 1 to 128 bytes, each an ASCII letter, digit, "-" or "_": only such ids are
// ever joined into a path.
bool conversation_id_allowed(std::string_view id) noexcept;

// The Claude Code conversation that can be resumed: `conversation_id` when
// "<id>.jsonl" is a non-empty regular file (a link is not followed) in a
// project folder of one of `roots` (each a ".claude/projects" folder), else
// the stem of `transcript_path` when that is such a file named
// "<id>.jsonl", else none.
std::optional<std::string> claude_resumable_conversation(
    const std::vector<std::filesystem::path>& roots,
    const std::optional<std::string>& conversation_id,
    const std::optional<std::string>& transcript_path);

// ---------------------------------------------------------------------------
// Trusted opens.

// Read-only, no link at the last component, never blocking on a FIFO; only
// a regular file owned by the effective user.
std::optional<platform::UniqueFd> open_regular_readonly(const std::filesystem::path& path);

// `open_regular_readonly`, and the file the path names now (same device and
// inode, no link) must lie inside the canonical `root` once links are
// resolved.
std::optional<platform::UniqueFd> open_trusted_regular_file(const std::filesystem::path& root,
                                                            const std::filesystem::path& path);

// The canonical `candidate` when it lies inside the canonical `root` (the
// root itself counts).
std::optional<std::filesystem::path> confined_dir(const std::filesystem::path& root,
                                                  const std::filesystem::path& candidate);

// The same folder: equal text, equal components, or equal canonical paths
// (the last only when both exist).
bool same_cwd(const std::filesystem::path& a, const std::filesystem::path& b);

// What the first line of a Codex transcript (its "session_meta" record)
// says. Read from offset 0, at most 512 KiB.
struct CodexMetadata {
    std::string id;
    std::string cwd;
    std::optional<std::string> parent_thread_id;
    bool subagent = false;
};
std::optional<CodexMetadata> codex_metadata_from(int fd);

// A transcript that passed the checks: the path as the caller gave it and
// the open file, closed with this value.
struct TrustedTranscript {
    std::string path;
    platform::UniqueFd file;
};

// The transcript of `conversation_id` for "claude-code" or "codex", inside
// the profile's store (a profile of this machine for the same agent) or the
// home store: Claude Code's file must be named "<id>.jsonl"; Codex's first
// line must name the id and, when `expected_cwd` is given, that folder.
std::optional<TrustedTranscript> validate_transcript_in(
    const proto::AgentAccountProfile* profile, const std::filesystem::path& home,
    std::string_view provider, std::string_view conversation_id,
    const std::optional<std::string>& expected_cwd, const std::filesystem::path& transcript);

// ---------------------------------------------------------------------------
// Codex lookups: only the 8 newest day folders, at most 1024 entries a
// lookup, so the cost stays bounded however large the store grows.

// Child folders (links not followed) named by exactly `digits` decimal
// digits within [low, high], largest first, at most `keep`; only the first
// 1024 entries of the listing are looked at.
std::vector<std::filesystem::path> numeric_child_dirs(const std::filesystem::path& folder,
                                                      std::size_t digits, unsigned low,
                                                      unsigned high, std::size_t keep);
// At most 8 "YYYY/MM/DD" folders of a Codex sessions folder, newest first.
std::vector<std::filesystem::path> newest_codex_date_dirs(const std::filesystem::path& sessions);

// The newest transcript of Codex conversation `conversation_id` (in the
// profile's store or the home's), optionally of one working folder.
std::optional<TrustedTranscript> find_codex_transcript_in(
    const proto::AgentAccountProfile* profile, const std::filesystem::path& home,
    std::string_view conversation_id, const std::optional<std::string>& expected_cwd);

// The root conversation a Codex sub-agent thread was spawned from, with
// its transcript; none when `conversation_id` is a root itself, the chain
// breaks, loops or runs past 16 links.
std::optional<std::pair<std::string, TrustedTranscript>> codex_root_conversation(
    const proto::AgentAccountProfile* profile, const std::filesystem::path& home,
    std::string_view conversation_id, const std::optional<std::string>& expected_cwd,
    const std::optional<std::string>& transcript_path);

// The root thread a Codex launch in `cwd` started: created no earlier than
// 5 s before `launched`, the closest to it, not among `skip`. Its id and its
// path as listed.
std::optional<std::pair<std::string, std::string>> find_codex_thread_for_launch(
    const std::filesystem::path& sessions, const std::filesystem::path& cwd,
    std::chrono::system_clock::time_point launched, const std::set<std::string>& skip);

// ---------------------------------------------------------------------------
// Titles.

// The newest "custom-title" of the last 16 KiB of a Claude Code transcript,
// else its newest "ai-title"; not cleaned.
std::optional<std::string> latest_claude_title_from(int fd);

// White space runs become one space, ends trimmed, at most 160 characters;
// none when nothing is left. Control characters count as white space here.
std::optional<std::string> clean_provider_title(std::string_view text);

// ---------------------------------------------------------------------------
// The conversations a new session could resume.

enum class HistoryKind { claude_code, codex };

struct HistoryEntry {
    std::string id;
    std::string cwd;
    std::string transcript_path;
    std::optional<std::string> title;
    std::chrono::system_clock::time_point last_active;
    std::optional<std::chrono::system_clock::time_point> created;
    HistoryKind kind = HistoryKind::claude_code;
    bool cwd_exists = false;
};

// Both stores of `home`, without the ids in `leave_out` or repeated ids,
// newest first, at most 500.
std::vector<HistoryEntry> scan(const std::filesystem::path& home,
                               const std::vector<std::string>& leave_out);
std::vector<HistoryEntry> scan_roots(const std::filesystem::path& claude_root,
                                     const std::filesystem::path& codex_root,
                                     const std::vector<std::string>& leave_out);

}  // namespace pemu::engine::history

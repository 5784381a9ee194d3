#pragma once
// The Cursor agent's conversations: its transcripts under a folder named
// after the project, its metadata files in a separate chats folder. The
// daemon is never told a Cursor conversation's id, so the one that belongs
// to a session is the known one or the one created closest to its launch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pemu::engine::history {

// The working folder's pieces of ASCII letters and digits joined by "-".
std::string cursor_project_slug(std::string_view cwd);

// Child folders (links not followed) among the first `limit` entries.
std::vector<std::filesystem::path> bounded_child_dirs(const std::filesystem::path& folder,
                                                      std::size_t limit);

std::optional<std::filesystem::path> cursor_transcripts_dir(const std::filesystem::path& home,
                                                            std::string_view cwd);
std::optional<std::filesystem::path> cursor_transcript_path(const std::filesystem::path& home,
                                                            std::string_view cwd, std::string_view id);

struct CursorMetadata {
    std::optional<double> created_at_ms;
    std::optional<std::string> title;  // never empty
};
std::optional<CursorMetadata> read_cursor_metadata(const std::filesystem::path& chats_root,
                                                   const std::filesystem::path& meta);

struct CursorConversation {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> transcript_path;
};
std::optional<CursorConversation> cursor_conversation(const std::filesystem::path& home,
                                                      std::string_view cwd,
                                                      const std::optional<std::string>& known_id,
                                                      double launch_ms,
                                                      const std::set<std::string>& claimed);

// Whether the agent's turn has ended, judged by the transcript's last
// record, and the transcript's size.
std::optional<std::pair<bool, std::uint64_t>> cursor_transcript_turn(const std::filesystem::path& path);

}  // namespace pemu::engine::history

/*
 * Finds out whether a Claude conversation can be resumed by looking for its non-empty ".jsonl"
 * transcript on disk, and returns the id to resume. A known id is tried first, in the folders
 * directly below each root. Failing that, the id is taken from the file name of the given
 * transcript path. Either way the id must pass the character check before it is used.
 */
#include "pemu/engine/agent/history.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::history {

namespace {

namespace fs = std::filesystem;

// Links are not followed, so a link to a transcript does not count as one.
bool non_empty_regular(const fs::path& path) {
    auto facts = platform::files::facts_no_follow(path.string());
    return facts && facts->regular && facts->size > 0;
}

}  // namespace

// With neither "." nor "/" allowed, an id joined to a folder names an entry in that folder and
// can't lead out of it. The length must be 1 to 128 bytes.
bool conversation_id_allowed(std::string_view id) noexcept {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

std::optional<std::string> claude_resumable_conversation(
    const std::vector<fs::path>& roots, const std::optional<std::string>& conversation_id,
    const std::optional<std::string>& transcript_path) {
    if (conversation_id && conversation_id_allowed(*conversation_id)) {
        const std::string file = *conversation_id + ".jsonl";
        for (const fs::path& root : roots) {
            std::error_code ec;
            // The error code keeps a missing or unreadable root from throwing: the loop ends and
            // the next root is tried.
            for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
                if (non_empty_regular(it->path() / file)) return conversation_id;
            }
        }
    }
    if (transcript_path) {
        const fs::path path(*transcript_path);
        const std::string name = path.filename().string();
        static constexpr std::string_view suffix = ".jsonl";
        // The name must be longer than the suffix, as ".jsonl" alone would leave an empty id.
        if (platform::utf8::valid(name) && name.size() > suffix.size() && name.ends_with(suffix)) {
            std::string stem = name.substr(0, name.size() - suffix.size());
            if (conversation_id_allowed(stem) && non_empty_regular(path)) return stem;
        }
    }
    return std::nullopt;
}

}  // namespace pemu::engine::history

// Folder decisions of the spawn and continue paths that derive a path from
// an optional account profile.

#include <cstdint>

#include "pemu/platform/utf8.hpp"
#include "pemu/proto/accounts/accounts.hpp"

namespace pemu::proto {
namespace {

// Counted in bytes, and the limit itself passes: an id of 200 bytes is usable, one of 201 is not.
constexpr std::size_t kMaxConversationIdBytes = 200;

// Appends `part` the way a path join does: an absolute part replaces the
// base, otherwise one "/" separates them.
std::string join(std::string_view base, std::string_view part) {
    if (!part.empty() && part.front() == '/') return std::string(part);
    std::string out(base);
    // An empty base gets no separator, so the result stays relative instead of turning into a path
    // from the root.
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(part);
    return out;
}

}  // namespace

// Flattens the working folder into one folder name: "/work/my.app" becomes "-work-my-app". No "/"
// is left, so join() cannot take the slug for an absolute path and drop its base.
std::string claude_project_slug(std::string_view cwd) {
    std::string slug(cwd);
    for (char& c : slug) {
        if (c == '.' || c == '/') c = '-';
    }
    return slug;
}

// The id becomes a file name, so "/" is refused and ".." may not occur anywhere: "a.b" passes,
// "a..b" does not.
bool conversation_id_usable(std::string_view id) {
    if (id.empty() || id.size() > kMaxConversationIdBytes) return false;
    if (id.find("..") != std::string_view::npos) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// For home "/h", folder "/w/x" and id "abc" the result is "/h/.claude/projects/-w-x/abc.jsonl".
std::expected<std::string, std::string_view> claude_transcript_path(
    std::string_view home, std::string_view cwd, std::string_view conversation_id) {
    if (!conversation_id_usable(conversation_id)) {
        return std::unexpected(account_text::bad_conversation_id);
    }
    std::string path = join(join(home, ".claude/projects"), claude_project_slug(cwd));
    return join(path, std::string(conversation_id) + ".jsonl");
}

std::expected<std::string, std::string_view> spawn_transcript_path(
    const AgentAccountProfile* profile, std::string_view home, std::string_view cwd,
    std::string_view conversation_id) {
    // Checked before the branch, so a bad id gives the same error with or without a profile.
    if (!conversation_id_usable(conversation_id)) {
        return std::unexpected(account_text::bad_conversation_id);
    }
    if (profile) {
        // A profile's config_home stands in for "<home>/.claude"; `home` is not used on this
        // branch.
        std::string path = join(join(profile->config_home, "projects"), claude_project_slug(cwd));
        return platform::utf8::lossy(join(path, std::string(conversation_id) + ".jsonl"));
    }
    auto path = claude_transcript_path(platform::utf8::lossy(home), cwd, conversation_id);
    if (!path) return path;
    return platform::utf8::lossy(*path);
}

std::expected<std::string, std::string_view> continue_source_folder(
    const std::vector<std::pair<std::string, std::string>>& environment,
    const AgentAccountProfile* current, const AgentAccountProfile& target) {
    // Points into `environment`. The loop does not stop at a match, so the last HOME entry wins.
    const std::string* home = nullptr;
    for (const auto& [name, value] : environment) {
        if (name == "HOME") home = &value;
    }
    // HOME is required even when `current` supplies the source folder.
    if (!home) return std::unexpected(account_text::no_home);
    std::string source = current ? current->config_home : join(*home, ".claude");
    // The folders are compared as plain strings, with no normalising: "/a" and "/a/" count as
    // different.
    if (source == target.config_home) return std::unexpected(account_text::same_folder);
    return source;
}

}  // namespace pemu::proto

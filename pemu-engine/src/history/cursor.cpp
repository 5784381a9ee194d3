/*
 * Finds the Cursor conversation that belongs to a working folder and tells whether its last turn
 * has ended. A known id is looked up directly; otherwise transcript folders for the working folder
 * are matched by time against a launch, using creation times from the chats store where available.
 * Transcripts and chat metadata live in separate trees under .cursor and are joined by the
 * conversation id, which names a folder in both. Paths are resolved and must stay inside their
 * root before they are used. Folder scans and file reads are bounded, so a large store costs
 * limited work.
 */
#include "pemu/engine/history/cursor.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "pemu/engine/history/history.hpp"
#include "pemu/engine/history/store_files.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::history {

namespace {

namespace fs = std::filesystem;

// A larger metadata file is refused outright, since a cut JSON document would not parse.
constexpr std::size_t metadata_cap = 65536;
constexpr std::uint64_t turn_tail = 65536;
// The tail plus 4096 bytes, which leaves room for lines appended after the size was taken.
constexpr std::size_t turn_read = 69632;
constexpr std::size_t chats_folders = 256;
constexpr std::size_t transcript_folders = 1024;
// One budget shared by the chats folders together, not granted to each of them.
constexpr std::size_t chats_entries = 4096;
constexpr double launch_tolerance_ms = 2000;

bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Accepts 32 to 79 hex digits and dashes, so a 36-character UUID passes. Without slashes or dots,
// such an id is a single plain path component.
bool cursor_shape(std::string_view id) {
    if (id.size() < 32 || id.size() > 79) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    });
}

// Prefers the creation time and falls back to the modification time: 12 s and 500,000,000 ns give
// 12500 ms. If neither is usable the result is 0, which lies before any present-day launch.
double folder_time_ms(const fs::path& folder) {
    if (auto born = platform::birth_time_seconds(folder.string()); born && *born >= 0) {
        return static_cast<double>(*born) * 1000.0;
    }
    auto facts = platform::files::facts_following(folder.string());
    if (!facts || facts->modified_s < 0) return 0;
    return (static_cast<double>(facts->modified_s) + static_cast<double>(facts->modified_ns) / 1e9) * 1000.0;
}

bool regular_following(const fs::path& path) {
    auto facts = platform::files::facts_following(path.string());
    return facts && facts->regular;
}

}  // namespace

// Joins runs of ASCII letters and digits with single dashes: "/home/dev/my_app" becomes
// "home-dev-my-app". Leading and trailing separators leave no dash. Different folders can share a
// slug, as "/a/b" and "/a_b" both give "a-b".
std::string cursor_project_slug(std::string_view cwd) {
    std::string slug;
    std::string piece;
    const auto flush = [&] {
        if (piece.empty()) return;
        if (!slug.empty()) slug += '-';
        slug += piece;
        piece.clear();
    };
    for (char c : cwd) {
        if (ascii_alnum(c)) {
            piece += c;
        } else {
            flush();
        }
    }
    flush();
    return slug;
}

// The limit counts entries read, not folders returned, so plain files use it up too. Order is that
// of the folder listing.
std::vector<fs::path> bounded_child_dirs(const fs::path& folder, std::size_t limit) {
    std::vector<fs::path> out;
    auto reader = platform::files::FolderReader::open(folder.string());
    if (!reader) return out;
    for (std::size_t seen = 0; seen < limit; ++seen) {
        auto entry = reader->next();
        if (!entry) continue;  // an entry that fails to read still counts
        if (!*entry) break;
        if ((*entry)->kind == platform::files::FolderEntry::Kind::directory) out.push_back(folder / (*entry)->name);
    }
    return out;
}

std::optional<fs::path> cursor_transcripts_dir(const fs::path& home, std::string_view cwd) {
    return confined_dir(home / ".cursor",
                        home / ".cursor/projects" / cursor_project_slug(cwd) / "agent-transcripts");
}

// The file check follows links, so the confinement check afterwards resolves the path and rejects
// a target outside .cursor. The resolved path is what callers get.
std::optional<fs::path> cursor_transcript_path(const fs::path& home, std::string_view cwd, std::string_view id) {
    auto folder = cursor_transcripts_dir(home, cwd);
    if (!folder) return std::nullopt;
    const fs::path path = *folder / std::string(id) / (std::string(id) + ".jsonl");
    if (!regular_following(path)) return std::nullopt;
    return confined_dir(home / ".cursor", path);
}

// A file that parses gives a result even with neither field present; the caller then falls back to
// the folder time and no title.
std::optional<CursorMetadata> read_cursor_metadata(const fs::path& chats_root, const fs::path& meta) {
    auto fd = open_trusted_regular_file(chats_root, meta);
    if (!fd) return std::nullopt;
    auto facts = platform::files::facts(fd->get());
    if (!facts || facts->size > metadata_cap) return std::nullopt;
    auto value = json::parse(read_window(fd->get(), 0, metadata_cap));
    if (!value) return std::nullopt;
    CursorMetadata out;
    if (const json::Value* title = value->find("title"); title && title->is_string()) {
        const std::string text(platform::utf8::trim_white_space(platform::utf8::lossy(title->as_string())));
        // A title of nothing but white space counts as absent.
        if (!text.empty()) out.title = text;
    }
    if (const json::Value* created = value->find("createdAtMs"); created && created->is_number()) {
        out.created_at_ms = created->as_number().to_f64();
    }
    return out;
}

// Returns the conversation for a known id, or else the unclaimed one whose time lies closest to
// the launch.
std::optional<CursorConversation> cursor_conversation(const fs::path& home, std::string_view cwd,
                                                      const std::optional<std::string>& known_id,
                                                      double launch_ms, const std::set<std::string>& claimed) {
    const fs::path chats = home / ".cursor/chats";
    const auto path_text = [](const fs::path& p) { return platform::utf8::lossy(p.string()); };
    // A well-formed known id is returned even if no transcript or metadata is found, with those
    // fields left empty. An id of another shape falls through to the search by time.
    if (known_id && cursor_shape(*known_id)) {
        CursorConversation found{*known_id, std::nullopt, std::nullopt};
        if (auto path = cursor_transcript_path(home, cwd, *known_id); path && regular_following(*path)) {
            found.transcript_path = path_text(*path);
        }
        for (const fs::path& folder : bounded_child_dirs(chats, chats_folders)) {
            // The first chats folder with readable metadata for the id ends the search, whether or
            // not it holds a title.
            if (auto meta = read_cursor_metadata(chats, folder / *known_id / "meta.json")) {
                found.title = meta->title;
                break;
            }
        }
        return found;
    }
    auto transcripts = cursor_transcripts_dir(home, cwd);
    if (!transcripts) return std::nullopt;
    std::vector<std::pair<std::string, double>> candidates;
    for (const fs::path& child : bounded_child_dirs(*transcripts, transcript_folders)) {
        std::string name = platform::utf8::lossy(child.filename().string());
        // Claimed ids are passed over, so a conversation already assigned elsewhere is not picked
        // again.
        if (claimed.contains(name) || !cursor_shape(name)) continue;
        candidates.emplace_back(std::move(name), folder_time_ms(child));
    }
    if (candidates.empty()) return std::nullopt;
    std::map<std::string, CursorMetadata> metadata;
    std::size_t examined = 0;
    for (const fs::path& folder : bounded_child_dirs(chats, chats_folders)) {
        // Stops early once each candidate has its metadata, or when the shared entry budget is
        // spent.
        if (examined >= chats_entries || metadata.size() == candidates.size()) break;
        auto reader = platform::files::FolderReader::open(folder.string());
        if (!reader) continue;
        while (examined < chats_entries && metadata.size() < candidates.size()) {
            auto entry = reader->next();
            // Counted before the entry is checked, so entries that fail to read cannot keep the
            // loop running.
            ++examined;
            if (!entry) continue;
            if (!*entry) break;
            const std::string& name = (*entry)->name;
            const bool wanted = std::any_of(candidates.begin(), candidates.end(),
                                            [&](const auto& c) { return c.first == name; });
            if (!wanted) continue;
            if (auto meta = read_cursor_metadata(chats, folder / name / "meta.json")) metadata[name] = *meta;
        }
    }
    std::optional<CursorConversation> choice;
    double choice_distance = 0;
    for (const auto& [name, folder_ms] : candidates) {
        auto meta = metadata.find(name);
        // The recorded creation time is preferred; the folder time stands in when metadata is
        // missing or lacks it.
        const double time = meta != metadata.end() && meta->second.created_at_ms ? *meta->second.created_at_ms
                                                                                 : folder_ms;
        // For a launch at 10000 ms, a time of 7999 is dropped and 8000 is kept. There is no upper
        // limit.
        if (time < launch_ms - launch_tolerance_ms) continue;
        const double distance = std::fabs(time - launch_ms);
        // With the launch at 10000, times 9000 and 10500 lie 1000 and 500 away, so the second
        // wins. On a tie the earlier candidate stays.
        if (choice && !(distance < choice_distance)) continue;
        CursorConversation found{name, std::nullopt, std::nullopt};
        if (auto path = cursor_transcript_path(home, cwd, name)) found.transcript_path = path_text(*path);
        if (meta != metadata.end()) found.title = meta->second.title;
        choice = std::move(found);
        choice_distance = distance;
    }
    return choice;
}

// Gives whether the turn has ended, together with the file size measured before reading. None
// means the file is unreadable, empty, or ends in a record that settles nothing.
std::optional<std::pair<bool, std::uint64_t>> cursor_transcript_turn(const fs::path& path) {
    auto fd = open_regular_readonly(path);
    if (!fd) return std::nullopt;
    auto size = platform::file_size(fd->get());
    if (!size || *size == 0) return std::nullopt;
    const std::uint64_t offset = *size > turn_tail ? *size - turn_tail : 0;
    const std::string text = platform::utf8::lossy(read_window(fd->get(), offset, turn_read));
    std::optional<json::Value> last;
    // If the read starts inside the file, the first non-empty piece may be a cut line and is
    // discarded.
    bool skip_first = offset > 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view piece(text.data() + start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        if (skip_first) {
            skip_first = false;
            continue;
        }
        // Lines that do not parse, such as a half-written last one, leave the previous good record
        // in place.
        if (auto value = json::parse(piece)) last = std::move(*value);
    }
    if (!last) return std::nullopt;
    const json::Value* type = last->find("type");
    if (type && type->is_string() && type->as_string() == "turn_ended") return std::pair{true, *size};
    const json::Value* role = last->find("role");
    if (role && role->is_string() && role->as_string() == "assistant") {
        const json::Value* message = last->find("message");
        const json::Value* content = message ? message->find("content") : nullptr;
        bool tool = false;
        if (content && content->is_array()) {
            for (const json::Value& part : content->as_array()) {
                const json::Value* kind = part.find("type");
                // A tool call in the assistant's last message means work is still going on, so the
                // turn is not reported as ended.
                if (kind && kind->is_string() && kind->as_string() == "tool_use") tool = true;
            }
        }
        return std::pair{!tool, *size};
    }
    // A user message at the end means the reply is still due.
    if (role && role->is_string() && role->as_string() == "user") return std::pair{false, *size};
    return std::nullopt;
}

}  // namespace pemu::engine::history

/*
 * Locates and checks stored conversation files for Claude and Codex, and supplies the file-opening
 * and path helpers that the other history code shares. A transcript is opened first and then
 * judged through its open descriptor, which is handed on to the caller so that later reads concern
 * the same file. Codex lookups walk the newest dated folders, filter by file name, and confirm the
 * id from the first line of the file. On top of that, one function climbs from a subagent thread
 * to its root and another matches a thread to a launch. Failures come back as empty results.
 */
#include "pemu/engine/history/history.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <set>
#include <system_error>

#include "pemu/engine/history/store_files.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::history {

namespace {

namespace fs = std::filesystem;

// Links are not followed, so a link to a transcript does not count, and neither does an empty
// file.
bool non_empty_regular(const fs::path& path) {
    auto facts = platform::files::facts_no_follow(path.string());
    return facts && facts->regular && facts->size > 0;
}

}  // namespace

// Allows 1 to 128 letters, digits, dashes and underscores. Having no slash or dot, an allowed id
// can be put into a file name without changing the folder.
bool conversation_id_allowed(std::string_view id) noexcept {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// Tries the given id in the subfolders of each root first, then falls back to the transcript path.
// In the fallback the id comes from the file name and can differ from the one passed in.
std::optional<std::string> claude_resumable_conversation(
    const std::vector<fs::path>& roots, const std::optional<std::string>& conversation_id,
    const std::optional<std::string>& transcript_path) {
    if (conversation_id && conversation_id_allowed(*conversation_id)) {
        const std::string file = *conversation_id + ".jsonl";
        for (const fs::path& root : roots) {
            std::error_code ec;
            // The error code keeps the iterator from throwing: an unreadable root or a failed step
            // ends this root, and the search moves on to the next.
            for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
                if (non_empty_regular(it->path() / file)) return conversation_id;
            }
        }
    }
    if (transcript_path) {
        const fs::path path(*transcript_path);
        const std::string name = path.filename().string();
        static constexpr std::string_view suffix = ".jsonl";
        // The name must be longer than the suffix, so a file called just ".jsonl" does not yield
        // an empty id.
        if (platform::utf8::valid(name) && name.size() > suffix.size() && name.ends_with(suffix)) {
            std::string stem = name.substr(0, name.size() - suffix.size());
            if (conversation_id_allowed(stem) && non_empty_regular(path)) return stem;
        }
    }
    return std::nullopt;
}


// ---------------------------------------------------------------------------
// Trusted opens.

namespace {

// The canonical form, or none.
std::optional<fs::path> resolved_path(const fs::path& path) {
    auto resolved = platform::canonical_path(path.string());
    if (!resolved) return std::nullopt;
    return fs::path(std::move(*resolved));
}

}  // namespace

// Compares whole components, so "/a/bc" is not within "/a/b", while a path is within itself.
// Nothing is resolved here: both arguments should already be canonical, or links and ".." would go
// unnoticed.
bool path_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Loops because a read may return fewer bytes than asked. A read error ends the loop like the end
// of the file, so callers get what was read up to then and cannot tell the two apart.
std::string read_window(int fd, std::uint64_t offset, std::size_t limit) {
    std::string bytes;
    std::array<char, 65536> buffer{};
    while (bytes.size() < limit) {
        const std::size_t want = std::min(buffer.size(), limit - bytes.size());
        auto got = platform::read_at(fd, buffer.data(), want, offset + bytes.size());
        if (!got || *got == 0) break;
        bytes.append(buffer.data(), *got);
    }
    return bytes;
}

// Type and owner are taken from the open descriptor, so they describe the very file that will be
// read. Where the file lies is not checked here.
std::optional<platform::UniqueFd> open_regular_readonly(const fs::path& path) {
    auto fd = platform::files::open_read_no_follow(path.string());
    if (!fd) return std::nullopt;
    auto facts = platform::files::facts(fd->get());
    if (!facts || !facts->regular || facts->owner != platform::files::effective_uid()) {
        return std::nullopt;
    }
    return std::move(*fd);
}

// Adds a location check to open_regular_readonly: the resolved path must lie under the resolved
// root. The order matters, since the path is examined after the open and can then be compared with
// the file held.
std::optional<platform::UniqueFd> open_trusted_regular_file(const fs::path& root,
                                                            const fs::path& path) {
    const auto canonical_root = resolved_path(root);
    if (!canonical_root) return std::nullopt;
    auto fd = open_regular_readonly(path);
    if (!fd) return std::nullopt;
    const auto opened = platform::files::facts(fd->get());
    const auto named = platform::files::facts_no_follow(path.string());
    if (!opened || !named || !named->regular) return std::nullopt;
    const auto resolved = resolved_path(path);
    if (!resolved || !path_within(*resolved, *canonical_root)) return std::nullopt;
    // The file opened is the one the path names now: a swap after the open
    // shows here.
    if (opened->device != named->device || opened->inode != named->inode) return std::nullopt;
    return fd;
}

// Works for files as well as folders; the Cursor lookup passes a transcript file. Both paths must
// resolve, and the canonical candidate is returned so that callers go on with the path that was
// checked.
std::optional<fs::path> confined_dir(const fs::path& root, const fs::path& candidate) {
    const auto canonical_root = resolved_path(root);
    const auto canonical_candidate = resolved_path(candidate);
    if (!canonical_root || !canonical_candidate) return std::nullopt;
    if (!path_within(*canonical_candidate, *canonical_root)) return std::nullopt;
    return canonical_candidate;
}

// Goes from cheap to costly: identical text, then equal components, then resolved paths. "/a/b/"
// and "/a/./b" match in the second step without touching the disk; folders reached through links
// match in the last, which needs both to resolve.
bool same_cwd(const fs::path& a, const fs::path& b) {
    if (a.native() == b.native()) return true;
    const auto components = [](const fs::path& p) {
        std::vector<std::string> parts;
        for (const auto& part : p) {
            if (part.empty() || part == ".") continue;
            parts.push_back(part.string());
        }
        return parts;
    };
    if (a.is_absolute() == b.is_absolute() && components(a) == components(b)) return true;
    const auto ca = resolved_path(a);
    const auto cb = resolved_path(b);
    return ca && cb && components(*ca) == components(*cb);
}

// Reads the first line, up to 512 KiB, and accepts it only as a session_meta record with a string
// id and a non-empty cwd. The id is not checked for allowed characters here.
std::optional<CodexMetadata> codex_metadata_from(int fd) {
    constexpr std::size_t cap = 512 * 1024;
    std::string bytes;
    std::array<char, 65536> buffer{};
    std::size_t newline = std::string::npos;
    while (bytes.size() < cap && newline == std::string::npos) {
        const std::size_t want = std::min(buffer.size(), cap - bytes.size());
        // Reads by offset from the start, so repeated calls on one descriptor give the same line.
        auto got = platform::read_at(fd, buffer.data(), want, bytes.size());
        if (!got || *got == 0) break;
        const std::size_t before = bytes.size();
        bytes.append(buffer.data(), *got);
        // Searches from the start of the new chunk, as the earlier bytes are known to hold no
        // newline.
        newline = bytes.find('\n', before);
    }
    if (bytes.empty()) return std::nullopt;
    // Without a newline, whatever was read is parsed. A line cut at the cap is normally incomplete
    // JSON and ends in none.
    if (newline != std::string::npos) bytes.resize(newline);
    auto line = json::parse(platform::utf8::lossy(bytes));
    if (!line) return std::nullopt;
    const json::Value* type = line->find("type");
    const json::Value* payload = line->find("payload");
    if (type == nullptr || type->if_string() == nullptr || *type->if_string() != "session_meta" ||
        payload == nullptr) {
        return std::nullopt;
    }
    const json::Value* id = payload->find("id");
    const json::Value* cwd = payload->find("cwd");
    if (id == nullptr || !id->is_string() || cwd == nullptr || !cwd->is_string() ||
        cwd->as_string().empty()) {
        return std::nullopt;
    }
    CodexMetadata meta{id->as_string(), cwd->as_string(), std::nullopt, false};
    if (const json::Value* source = payload->find("source")) {
        // The source marks a subagent either as an object with a "subagent" key or as that plain
        // string.
        meta.subagent = source->find("subagent") != nullptr ||
                        (source->is_string() && source->as_string() == "subagent");
    }
    if (const json::Value* parent = payload->find("parent_thread_id"); parent && parent->is_string()) {
        meta.parent_thread_id = parent->as_string();
    } else {
        const json::Value* at = payload->find("source");
        // Without a direct parent field, follows source, subagent, thread_spawn, parent_thread_id.
        // A missing level turns the pointer null, and the remaining steps keep it null.
        for (const char* key : {"subagent", "thread_spawn", "parent_thread_id"}) {
            at = at ? at->find(key) : nullptr;
        }
        if (at != nullptr && at->is_string()) meta.parent_thread_id = at->as_string();
    }
    return meta;
}

// Opens the transcript under the store of the provider and checks that it belongs to the
// conversation. Codex files prove it by the id in their first line, Claude files by their name.
// The expected folder is compared for Codex only.
std::optional<TrustedTranscript> validate_transcript_in(
    const proto::AgentAccountProfile* profile, const fs::path& home, std::string_view provider,
    std::string_view conversation_id, const std::optional<std::string>& expected_cwd,
    const fs::path& transcript) {
    if (!conversation_id_allowed(conversation_id)) return std::nullopt;
    const bool codex = provider == "codex";
    if (!codex && provider != "claude-code") return std::nullopt;
    fs::path root;
    if (profile != nullptr) {
        // A profile's own store or none: the home store is not tried instead.
        if (profile->agent != provider || profile->host) return std::nullopt;
        root = fs::path(profile->config_home) / (codex ? "sessions" : "projects");
    } else {
        root = home / (codex ? ".codex/sessions" : ".claude/projects");
    }
    auto file = open_trusted_regular_file(root, transcript);
    if (!file) return std::nullopt;
    if (codex) {
        const auto meta = codex_metadata_from(file->get());
        if (!meta || meta->id != conversation_id) return std::nullopt;
        if (expected_cwd && !same_cwd(meta->cwd, *expected_cwd)) return std::nullopt;
    } else if (transcript.filename().string() != std::string(conversation_id) + ".jsonl") {
        return std::nullopt;
    }
    // Hands over the open descriptor along with the path, so the caller need not open the path
    // again.
    return TrustedTranscript{transcript.string(), std::move(*file)};
}


// ---------------------------------------------------------------------------
// Codex lookups.

namespace {

// Applies per folder when listing date folders, but to the days together when searching
// transcripts.
constexpr std::size_t codex_entry_budget = 1024;

std::chrono::system_clock::time_point modified_time(int fd) {
    auto facts = platform::files::facts(fd);
    // Failed facts give the epoch, which loses against a later time.
    if (!facts) return {};
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(facts->modified_s) + std::chrono::nanoseconds(facts->modified_ns)));
}

}  // namespace

// Returns subfolders whose names are exactly the given number of digits and within range, highest
// number first, at most keep of them.
std::vector<fs::path> numeric_child_dirs(const fs::path& folder, std::size_t digits, unsigned low,
                                         unsigned high, std::size_t keep) {
    std::vector<std::pair<unsigned, fs::path>> found;
    auto reader = platform::files::FolderReader::open(folder.string());
    if (!reader) return {};
    for (std::size_t seen = 0; seen < codex_entry_budget; ++seen) {
        auto entry = reader->next();
        if (!entry || !*entry) break;
        const auto& [name, kind] = **entry;
        if (kind != platform::files::FolderEntry::Kind::directory || name.size() != digits) continue;
        // Checked before the conversion because std::stoul throws on text without digits and
        // ignores trailing letters.
        if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        const unsigned value = static_cast<unsigned>(std::stoul(name));
        if (value > 65535 || value < low || value > high) continue;
        found.emplace_back(value, folder / name);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < found.size() && i < keep; ++i) out.push_back(std::move(found[i].second));
    return out;
}

// Collects day folders and keeps the newest eight that exist, which need not be consecutive dates.
std::vector<fs::path> newest_codex_date_dirs(const fs::path& sessions) {
    std::vector<fs::path> days;
    for (const fs::path& year : numeric_child_dirs(sessions, 4, 1970, 9999, 8)) {
        for (const fs::path& month : numeric_child_dirs(year, 2, 1, 12, 12)) {
            for (fs::path& day : numeric_child_dirs(month, 2, 1, 31, 31)) days.push_back(std::move(day));
        }
    }
    // Names are zero-padded to a fixed width, so path order is date order: 2025/01/01 sorts ahead
    // of 2024/12/31.
    std::sort(days.begin(), days.end(), std::greater<>());
    if (days.size() > 8) days.resize(8);
    return days;
}

// Returns the most recently modified transcript of the conversation among the newest day folders,
// already opened and validated.
std::optional<TrustedTranscript> find_codex_transcript_in(
    const proto::AgentAccountProfile* profile, const fs::path& home, std::string_view conversation_id,
    const std::optional<std::string>& expected_cwd) {
    if (!conversation_id_allowed(conversation_id)) return std::nullopt;
    const fs::path codex_home = profile ? fs::path(profile->config_home) : home / ".codex";
    // The name is just a first filter. Ids may contain dashes, so "-b.jsonl" also ends a file of
    // conversation "a-b"; the id inside the file decides.
    std::string suffix(1, '-');
    suffix.append(conversation_id);
    suffix.append(".jsonl");
    std::optional<TrustedTranscript> best;
    std::chrono::system_clock::time_point best_time{};
    std::size_t examined = 0;
    for (const fs::path& day : newest_codex_date_dirs(codex_home / "sessions")) {
        auto reader = platform::files::FolderReader::open(day.string());
        if (!reader) continue;
        while (examined < codex_entry_budget) {
            auto entry = reader->next();
            if (!entry || !*entry) break;
            ++examined;
            const std::string name = platform::utf8::lossy((*entry)->name);
            if (!name.starts_with("rollout-") || !name.ends_with(suffix)) continue;
            // The path uses the raw entry name, because the lossy text used for matching could
            // name a different file.
            auto found = validate_transcript_in(profile, home, "codex", conversation_id, expected_cwd,
                                                day / (*entry)->name);
            if (!found) continue;
            const auto time = modified_time(found->file.get());
            // A strict comparison keeps the first match on equal times, which comes from the newer
            // day folder if the days differ.
            if (!best || time > best_time) {
                best = std::move(found);
                best_time = time;
            }
        }
        if (examined >= codex_entry_budget) break;
    }
    return best;
}

// Climbs from a subagent thread to the thread that started it and returns that root with its
// transcript. None is returned if the conversation is itself a root, or if the chain breaks.
std::optional<std::pair<std::string, TrustedTranscript>> codex_root_conversation(
    const proto::AgentAccountProfile* profile, const fs::path& home, std::string_view conversation_id,
    const std::optional<std::string>& expected_cwd, const std::optional<std::string>& transcript_path) {
    std::optional<TrustedTranscript> current;
    if (transcript_path) {
        current = validate_transcript_in(profile, home, "codex", conversation_id, expected_cwd, *transcript_path);
    }
    // A given path that fails validation is not final; the search by id is tried next.
    if (!current) current = find_codex_transcript_in(profile, home, conversation_id, expected_cwd);
    if (!current) return std::nullopt;
    std::set<std::string> visited{std::string(conversation_id)};
    // The first pass examines the conversation itself, so a root up to 15 levels above it can be
    // found.
    for (int step = 0; step < 16; ++step) {
        const auto meta = codex_metadata_from(current->file.get());
        if (!meta) return std::nullopt;
        if (!meta->parent_thread_id && !meta->subagent) {
            if (meta->id == conversation_id) return std::nullopt;
            return std::pair{meta->id, std::move(*current)};
        }
        // A subagent without a recorded parent ends the climb. So does a parent seen before, which
        // keeps threads that name each other from looping.
        if (!meta->parent_thread_id || !visited.insert(*meta->parent_thread_id).second) return std::nullopt;
        auto parent = find_codex_transcript_in(profile, home, *meta->parent_thread_id, expected_cwd);
        if (!parent) return std::nullopt;
        current = std::move(parent);
    }
    return std::nullopt;
}

// Finds the root thread in the given folder whose start fits the launch best, and returns its id
// and path. Ids in skip are passed over.
std::optional<std::pair<std::string, std::string>> find_codex_thread_for_launch(
    const fs::path& sessions, const fs::path& cwd, std::chrono::system_clock::time_point launched,
    const std::set<std::string>& skip) {
    using namespace std::chrono;
    // Allows five seconds before the launch. The creation time is in whole seconds, so a file made
    // at 100.9 s reads as 100 and would otherwise appear to precede a launch at 100.5.
    const auto threshold = launched - seconds(5);
    std::optional<std::pair<std::string, std::string>> best;
    system_clock::duration best_distance{};
    std::size_t examined = 0;
    for (const fs::path& day : newest_codex_date_dirs(sessions)) {
        auto reader = platform::files::FolderReader::open(day.string());
        if (!reader) continue;
        while (examined < codex_entry_budget) {
            auto entry = reader->next();
            if (!entry || !*entry) break;
            ++examined;
            const std::string name = platform::utf8::lossy((*entry)->name);
            if (name.size() < 8 || !name.starts_with("rollout-") || !name.ends_with(".jsonl")) continue;
            const fs::path path = day / (*entry)->name;
            auto fd = open_trusted_regular_file(sessions, path);
            if (!fd) continue;
            auto facts = platform::files::facts(fd->get());
            if (!facts) continue;
            system_clock::time_point time = modified_time(fd->get());
            // Creation time is preferred, since the modification time moves on as the transcript
            // grows.
            if (auto born = platform::birth_time_seconds(path.string())) {
                time = system_clock::time_point(seconds(*born));
            }
            if (time < threshold) continue;
            const auto meta = codex_metadata_from(fd->get());
            // Subagent threads are left out, and the id in the file must match the end of its
            // name, so a copy under another id does not count.
            if (!meta || meta->parent_thread_id || meta->subagent || !same_cwd(meta->cwd, cwd) ||
                !conversation_id_allowed(meta->id) || skip.contains(meta->id) ||
                !name.ends_with("-" + meta->id + ".jsonl")) {
                continue;
            }
            // Times within the slack before the launch count as distance zero. For a launch at 100
            // s, files from 97 and 103 score 0 and 3, so the first wins; on a tie the one met
            // first stays.
            const auto distance = time > launched ? time - launched : system_clock::duration::zero();
            if (best && !(distance < best_distance)) continue;
            best = std::pair{meta->id, path.string()};
            best_distance = distance;
        }
        if (examined >= codex_entry_budget) break;
    }
    return best;
}

}  // namespace pemu::engine::history

// The conversations a new session could resume, read straight from the two
// stores on the calling thread, and the titles the agents keep for them.

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "pemu/engine/history/history.hpp"
#include "pemu/engine/history/store_files.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::history {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Applied in scan_roots after the sort by last activity, so the conversations cut are the oldest
// ones.
constexpr std::size_t max_entries = 500;
// Upper bound on what scan_claude holds of one transcript while it looks for the working folder.
// With reads of 65536 bytes, 8388608 is reached after 128 full reads.
constexpr std::size_t head_cap = 8 * 1024 * 1024;

// Facts are taken through symbolic links, so a link to a folder counts as one; a path whose facts
// can't be had does not.
bool is_folder(const fs::path& path) {
    auto facts = platform::files::facts_following(path.string());
    return facts && facts->directory;
}

// A folder that can't be listed gives an empty list, the same as one without subfolders, so the
// scans simply pass over a missing store.
std::vector<fs::path> child_folders(const fs::path& folder) {
    std::vector<fs::path> out;
    auto entries = platform::files::list_folder(folder.string());
    if (!entries) return out;
    for (const auto& entry : *entries) {
        fs::path child = folder / entry.name;
        if (is_folder(child)) out.push_back(std::move(child));
    }
    return out;
}

// Seconds and nanoseconds are added before the cast, which then cuts the sum to the tick of the
// system clock. Keeping the fraction lets two files changed within the same second still sort in
// order.
Clock::time_point modified_of(const platform::files::Facts& facts) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(facts.modified_s) + std::chrono::nanoseconds(facts.modified_ns)));
}

// Whole seconds only, and empty when no birth time can be read, so a creation time is optional for
// an entry.
std::optional<Clock::time_point> created_of(const fs::path& path) {
    auto seconds = platform::birth_time_seconds(path.string());
    if (!seconds) return std::nullopt;
    return Clock::time_point(std::chrono::seconds(*seconds));
}

// Null both when the key is absent and when its value is not a string. The pointer refers into v
// and is good only while v lives.
const std::string* string_at(const json::Value& v, std::string_view key) {
    const json::Value* member = v.find(key);
    return member ? member->if_string() : nullptr;
}

// The first prompt a user line offers: its content string, or the first
// non-empty text part.
std::optional<std::string> user_prompt(const json::Value& line) {
    const json::Value* message = line.find("message");
    const json::Value* content = message ? message->find("content") : nullptr;
    if (content == nullptr) return std::nullopt;
    if (const std::string* text = content->if_string()) {
        if (!text->empty()) return *text;
        return std::nullopt;
    }
    if (const json::Array* parts = content->if_array()) {
        for (const json::Value& part : *parts) {
            // Parts of other types are passed over, as are text parts that are empty, so a message
            // may open with something else and still yield a prompt.
            const std::string* type = string_at(part, "type");
            const std::string* text = string_at(part, "text");
            if (type && *type == "text" && text && !text->empty()) return *text;
        }
    }
    return std::nullopt;
}

// A title from the first prompt: its first line that is not blank, at most
// 60 characters, trimmed.
std::string prompt_title(std::string_view prompt) {
    std::size_t start = 0;
    // The bound is inclusive so that an empty prompt, or one ending in a newline, gets a last pass
    // over an empty line; substr accepts a start equal to the size. After that pass start is size
    // + 1 and the loop ends.
    while (start <= prompt.size()) {
        std::size_t end = prompt.find('\n', start);
        if (end == std::string_view::npos) end = prompt.size();
        std::string_view line = prompt.substr(start, end - start);
        // Lines ending in CRLF keep their carriage return after the split at '\n', so it is taken
        // off here. For "\r\nFix build\r\nmore" the first line is then empty and the title is "Fix
        // build".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string clean = platform::utf8::lossy(line);
        if (!platform::utf8::trim_white_space(clean).empty()) {
            // The cut is made on decoded code points, not bytes, so it can't split a multibyte
            // character. Trimming comes after it because the 60th character may be a space.
            std::u32string chars = platform::utf8::decode_lossy(clean);
            if (chars.size() > 60) chars.resize(60);
            return std::string(platform::utf8::trim_white_space(platform::utf8::encode_all(chars)));
        }
        start = end + 1;
    }
    return {};
}

// Looks one level down: each folder under root is a project and its files are the transcripts. An
// entry is added only when the file opens and a line in its head gives a non-empty "cwd".
void scan_claude(const fs::path& root, std::vector<HistoryEntry>& out) {
    for (const fs::path& project : child_folders(root)) {
        auto entries = platform::files::list_folder(project.string());
        if (!entries) continue;
        for (const auto& entry : *entries) {
            const fs::path path = project / entry.name;
            // The stem becomes the conversation id, and files whose stem is shorter than 32 bytes
            // are taken not to be conversations.
            if (path.extension() != ".jsonl" || path.stem().string().size() < 32) continue;
            HistoryEntry item;
            item.id = path.stem().string();
            item.kind = HistoryKind::claude_code;
            item.transcript_path = platform::utf8::lossy(path.string());
            if (auto facts = platform::files::facts_following(path.string())) {
                item.last_active = modified_of(*facts);
                item.created = created_of(path);
            }
            auto fd = open_regular_readonly(path);
            if (!fd) continue;
            // The head, only as far as the first complete line naming "cwd".
            std::string head;
            std::array<char, 65536> buffer{};
            while (head.size() < head_cap) {
                auto got = platform::read_at(fd->get(), buffer.data(),
                                             std::min(buffer.size(), head_cap - head.size()),
                                             head.size());
                if (!got || *got == 0) break;
                head.append(buffer.data(), *got);
                const std::size_t key = head.find("\"cwd\"");
                // The key alone is not enough: without a newline after it the line may still be
                // cut off, and half a JSON line would not parse.
                if (key != std::string::npos && head.find('\n', key) != std::string::npos) break;
            }
            const std::string text = platform::utf8::lossy(head);
            std::optional<std::string> prompt;
            std::size_t start = 0;
            while (start < text.size()) {
                std::size_t end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                const std::string_view piece(text.data() + start, end - start);
                start = end + 1;
                if (piece.empty()) continue;
                auto line = json::parse(piece);
                // A line that is not valid JSON is skipped rather than ending the scan; the last
                // line of a capped head is often such a fragment.
                if (!line) continue;
                const std::string* type = string_at(*line, "type");
                // Taken before the check for "cwd" because one user line can carry both, and the
                // loop stops at the line that gives the folder. The first usable prompt is kept.
                if (!prompt && type && *type == "user") prompt = user_prompt(*line);
                const std::string* cwd = string_at(*line, "cwd");
                if (cwd && !cwd->empty()) {
                    item.cwd = *cwd;
                    break;
                }
            }
            if (item.cwd.empty()) continue;
            // A title stored in the transcript's tail comes first; the prompt seen in the head is
            // only the fallback. With neither, the title stays unset.
            if (auto again = open_regular_readonly(path)) item.title = latest_claude_title_from(again->get());
            if (!item.title && prompt) item.title = prompt_title(*prompt);
            // A folder that is gone does not drop the conversation; the entry only records the
            // fact.
            item.cwd_exists = platform::files::facts_following(item.cwd).has_value();
            out.push_back(std::move(item));
        }
    }
}

// Walks three folder levels, year, month and day, and reads the identity of each rollout file from
// its own metadata rather than from its name. Titles are left unset here.
void scan_codex(const fs::path& root, std::vector<HistoryEntry>& out) {
    for (const fs::path& year : child_folders(root)) {
        for (const fs::path& month : child_folders(year)) {
            for (const fs::path& day : child_folders(month)) {
                auto entries = platform::files::list_folder(day.string());
                if (!entries) continue;
                for (const auto& entry : *entries) {
                    if (!entry.name.starts_with("rollout-") || !entry.name.ends_with(".jsonl")) continue;
                    const fs::path path = day / entry.name;
                    auto fd = open_regular_readonly(path);
                    if (!fd) continue;
                    auto meta = codex_metadata_from(fd->get());
                    // A session with a parent thread or a subagent mark was started by another
                    // session, so it is not offered for resuming on its own.
                    if (!meta || meta->parent_thread_id || meta->subagent) continue;
                    // Asked of the open descriptor, so the time belongs to the same file the
                    // metadata came from even if the path has since been replaced.
                    auto facts = platform::files::facts(fd->get());
                    if (!facts) continue;
                    HistoryEntry item;
                    item.id = meta->id;
                    item.cwd = meta->cwd;
                    item.kind = HistoryKind::codex;
                    item.transcript_path = platform::utf8::lossy(path.string());
                    item.last_active = modified_of(*facts);
                    item.created = created_of(path);
                    item.cwd_exists = platform::files::facts_following(item.cwd).has_value();
                    out.push_back(std::move(item));
                }
            }
        }
    }
}

}  // namespace

// Makes a stored title fit for one line: runs of white space and control characters become one
// space, and the ends lose theirs. Returns nothing when no visible text is left.
std::optional<std::string> clean_provider_title(std::string_view text) {
    std::u32string chars = platform::utf8::decode_lossy(text);
    std::u32string joined;
    bool pending_space = false;
    for (char32_t c : chars) {
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        if (control || platform::utf8::is_white_space(c)) {
            // A gap is only remembered here and written once another character follows, so a
            // trailing gap never appears; with nothing joined yet, a leading gap is forgotten. "
            // Fix\n\n bug " becomes "Fix bug".
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) joined.push_back(U' ');
        pending_space = false;
        joined.push_back(c);
    }
    if (joined.size() > 160) joined.resize(160);
    if (joined.empty()) return std::nullopt;
    return platform::utf8::encode_all(joined);
}

// Reads just the tail of the transcript, where the newest titles are. Later lines overwrite
// earlier ones within each type, so the last non-empty title of each type in the window wins.
std::optional<std::string> latest_claude_title_from(int fd) {
    auto size = platform::file_size(fd);
    if (!size) return std::nullopt;
    const std::uint64_t offset = *size > 16384 ? *size - 16384 : 0;
    // The window is 4096 bytes longer than the tail measured, which leaves room for lines appended
    // since the size was read. For a file of 50000 bytes it starts at 33616 and may reach 54096.
    // Its first line can be a fragment, which fails to parse and is skipped.
    const std::string text = platform::utf8::lossy(read_window(fd, offset, 20480));
    std::optional<std::string> ai;
    std::optional<std::string> custom;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        // A cheap text search that spares the JSON parse for most lines. It may match the words
        // inside other text, so the parsed "type" still decides below.
        if (line.find("\"ai-title\"") == std::string_view::npos &&
            line.find("\"custom-title\"") == std::string_view::npos) {
            continue;
        }
        auto value = json::parse(line);
        if (!value) continue;
        const std::string* type = string_at(*value, "type");
        if (type == nullptr) continue;
        if (*type == "ai-title") {
            if (const std::string* t = string_at(*value, "aiTitle"); t && !t->empty()) ai = *t;
        } else if (*type == "custom-title") {
            if (const std::string* t = string_at(*value, "customTitle"); t && !t->empty()) custom = *t;
        }
    }
    // A custom title beats a generated one even when the generated one was written later.
    return custom ? custom : ai;
}

std::vector<HistoryEntry> scan_roots(const fs::path& claude_root, const fs::path& codex_root,
                                     const std::vector<std::string>& leave_out) {
    std::vector<HistoryEntry> found;
    scan_claude(claude_root, found);
    scan_codex(codex_root, found);
    // Starting the set with the ids to leave out lets one insert test handle both those and
    // duplicates. Claude entries come first in found, so on a shared id the Claude entry is kept.
    std::unordered_set<std::string> seen(leave_out.begin(), leave_out.end());
    std::vector<HistoryEntry> kept;
    for (HistoryEntry& entry : found) {
        if (seen.insert(entry.id).second) kept.push_back(std::move(entry));
    }
    // Newest first. The stable sort keeps the scan order for entries with equal times, and it must
    // come before the cut to max_entries.
    std::stable_sort(kept.begin(), kept.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
        return a.last_active > b.last_active;
    });
    if (kept.size() > max_entries) kept.resize(max_entries);
    return kept;
}

std::vector<HistoryEntry> scan(const fs::path& home, const std::vector<std::string>& leave_out) {
    return scan_roots(home / ".claude/projects", home / ".codex/sessions", leave_out);
}

}  // namespace pemu::engine::history

#pragma once

// The notes folder: one Markdown file a note ("<id>.md", 0600), ".lock"
// serialising every writer across programs, ".trash" and ".history" (0700).
// A NoteStore holds only the folder's path; every call goes to the disk
// afresh, so any number of them in any number of processes share a folder.
// Readers take no lock and rely on atomic replacement.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/notes/doc.hpp"
#include "pemu/notes/history.hpp"
#include "pemu/notes/markdown.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::notes {

struct Note {
    FrontMatter front;
    Document doc;

    std::string to_markdown() const { return markdown::write(front, doc); }
    bool operator==(const Note&) const = default;
};

Note parse_note(std::string_view text);

struct NoteMeta {
    std::string id;
    std::filesystem::path path;
    std::string title;
    std::string snippet;
    std::vector<std::pair<std::uint64_t, std::string>> open_todos;
    std::vector<MentionTarget> mentions;
    std::string search_text;
    std::optional<std::string> project;
    std::optional<std::string> session;
    std::uint64_t created_secs = 0;
    std::uint64_t modified_ms = 0;
    std::uint64_t todos_done = 0;
    std::uint64_t todos_total = 0;
    bool pinned = false;
    bool archived = false;

    static NoteMeta from_note(std::string id, std::filesystem::path path, const Note& note,
                              std::uint64_t modified_ms);
    // The title, or "Untitled" when it is empty or only white space.
    std::string display_title() const;
};

struct Resolution {
    enum Kind : std::uint8_t { Found, NotFound, Ambiguous };
    Kind kind = NotFound;
    std::vector<NoteMeta> notes;  // Found: one; Ambiguous: the candidates
};

// By exact id, then the one exact title (case-insensitive), then the
// non-archived titles that contain the reference.
Resolution resolve(const std::vector<NoteMeta>& notes, std::string_view reference);

// Puts back "id" (forced to `id`) and the store's keys that `front` lost
// and `earlier` had; true when anything changed.
bool repair_front(FrontMatter& front, std::string_view id, const FrontMatter& earlier);

// Appends the fragment's blocks; empty paragraphs go, the blocks are
// numbered afresh.
void append_markdown(Note& note, std::string_view fragment);

bool is_valid_id(std::string_view id);
// "YYYYMMDD-HHMMSS-xxxx" of the time (UTC) and a random suffix.
std::string new_id(std::chrono::system_clock::time_point when);
// 8 lower-case hexadecimal digits from the system's entropy.
std::string nonce();
// The id a file name stands for ("<id>.md"), or none.
std::optional<std::string> note_id(const std::filesystem::path& path);
std::optional<std::uint64_t> parse_timestamp(std::string_view text);
// "YYYY-MM-DDTHH:MM:SSZ".
std::string format_timestamp(std::chrono::system_clock::time_point when);

class NoteStore {
  public:
    explicit NoteStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // PEMU_NOTES_DIR, else PEMUTAL_APP_SUPPORT/notes, else the home folder's
    // application-support root joined with "notes"; none without a home.
    static std::optional<std::filesystem::path> resolve_dir();

    const std::filesystem::path& dir() const { return dir_; }
    Result<std::filesystem::path> path_for(std::string_view id) const;
    std::filesystem::path history_root() const { return dir_ / ".history"; }
    History history() const { return History(history_root()); }

    // The folder's writer lock, held until the descriptor closes.
    Result<platform::UniqueFd> lock() const;
    Result<Note> load(std::string_view id) const;
    Result<NoteMeta> meta(std::string_view id) const;
    // Newest first; unreadable, oversized or oddly named entries skipped.
    Result<std::vector<NoteMeta>> list() const;
    // Replaces the note file atomically; the caller holds the lock.
    Result<void> write(std::string_view id, std::string_view text) const;
    Result<void> save(std::string_view id, const Note& note) const;
    Result<std::pair<std::string, Note>> create_for_session(Document doc, std::optional<std::string_view> project,
                                                            std::optional<std::string_view> session,
                                                            const Author& author) const;
    Result<std::filesystem::path> trash(std::string_view id) const;
    // Moves a trashed note back; a live note of that id is never replaced.
    Result<void> restore(std::string_view id) const;

    // Adds the Markdown at the end of the note through the locked cycle;
    // the note as it stands afterwards.
    Result<Note> append(std::string_view id, std::string_view markdown, const Author& author) const;
    // Makes a stored version the note's text again (its own front matter
    // kept), the text it replaces recorded first. Always writes.
    Result<Note> restore_version(std::string_view id, std::uint64_t version, const Author& author) const;

    // Reconciles an edit made by another program; the caller holds the lock.
    Result<std::string> notice_locked(std::string_view id) const;

    // The locked cycle: notice, parse, change a copy, and only when it
    // differs write it and record the versions before and after. The change
    // gets the note to change in place and returns Result<T>.
    template <typename T, typename Change>
    Result<std::pair<Note, T>> update(std::string_view id, const Author& author, Change&& change) const {
        auto held = lock();
        if (!held) return std::unexpected(held.error());
        auto text = notice_locked(id);
        if (!text) return std::unexpected(text.error());
        const Note before = parse_note(*text);
        Note after = before;
        Result<T> value = change(after);
        if (!value) return std::unexpected(value.error());
        if (!(after == before)) {
            if (auto written = commit_locked(id, author, before, after); !written) {
                return std::unexpected(written.error());
            }
        }
        return std::pair<Note, T>{std::move(after), std::move(*value)};
    }

  private:
    Result<void> commit_locked(std::string_view id, const Author& author, const Note& before,
                               const Note& after) const;
    std::filesystem::path dir_;
};

}  // namespace pemu::notes

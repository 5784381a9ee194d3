/*
 * Keeps notes as Markdown files named after their ids in one folder, and derives ids, timestamps
 * and list entries for them. Text read from a file goes through parse_note; a change goes back
 * through write, which replaces the file in one step and then tells the history what was last
 * written. notice_locked compares that mark with the file to detect edits made outside the store.
 * save and restore_version take the folder lock themselves, while write, notice_locked and
 * commit_locked take none and rely on the caller to hold it. Failures to record history are
 * ignored, so they do not fail the change to the note.
 */
#include "pemu/notes/store.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "markdown_text.hpp"
#include "note_files.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/proto/core/unicode.hpp"
#include "pemu/proto/files/paths.hpp"

namespace pemu::notes {

namespace {

// Store keys put back from the earlier front matter when an edit lost them.
constexpr std::string_view kKeptKeys[] = {"created", "project", "session", "pinned", "archived"};

constexpr std::size_t kSnippetChars = 140;

// Times before 1970 become 0, as the result is unsigned. 12 s and 345,678,901 ns give 12345.
std::uint64_t modified_ms_of(const platform::files::Facts& facts) {
    if (facts.modified_s < 0) return 0;
    return static_cast<std::uint64_t>(facts.modified_s) * 1000 +
           static_cast<std::uint64_t>(facts.modified_ns) / 1'000'000;
}

// Treats a key with an empty value like a missing one.
std::optional<std::string> non_empty(std::optional<std::string_view> v) {
    if (!v || v->empty()) return std::nullopt;
    return std::string(*v);
}

// Timestamp fields are not range-checked, so their arithmetic is done wide
// enough for any 64-bit values.
__extension__ using Wide = __int128;

// The same steps as files::days_from_civil in a wider type; a change to one belongs in the other
// as well.
Wide wide_days_from_civil(Wide y, Wide m, Wide d) {
    if (m < 3) y -= 1;
    const Wide era = (y >= 0 ? y : y - 399) / 400;
    const Wide yoe = y - era * 400;
    const Wide doy = (153 * ((m + 9) % 12) + 2) / 5 + d - 1;
    const Wide doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    Wide v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        // Stops long digit strings before `v` can overflow. 2^63 itself must pass here, because
        // with a minus sign it is the smallest 64-bit value; without one it is refused below.
        if (v > (static_cast<Wide>(1) << 63)) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

// Empty pieces are kept: "a--b" gives "a", "" and "b", and an empty string gives one empty piece.
// The pieces are views into `s` and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char at) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    while (true) {
        const std::size_t p = s.find(at, from);
        out.push_back(s.substr(from, p == std::string_view::npos ? std::string_view::npos : p - from));
        if (p == std::string_view::npos) break;
        from = p + 1;
    }
    return out;
}

// Clamped at 0 so that the divisions and remainders by 86400 in the callers do not meet negative
// numbers.
std::int64_t unix_seconds(std::chrono::system_clock::time_point when) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    return s < 0 ? 0 : s;
}

}  // namespace

bool is_valid_id(std::string_view id) { return files::valid_id(id); }

Note parse_note(std::string_view text) {
    auto parsed = markdown::parse(text);
    return Note{std::move(parsed.front), std::move(parsed.doc)};
}

// Computes everything a list or search needs from the parsed note, so that later lookups need not
// parse the text again.
NoteMeta NoteMeta::from_note(std::string id, std::filesystem::path path, const Note& note,
                             std::uint64_t modified_ms) {
    NoteMeta m;
    m.id = std::move(id);
    m.path = std::move(path);
    m.modified_ms = modified_ms;
    m.title = note.doc.title;
    for (std::size_t i = 0; i < note.doc.blocks.size(); ++i) {
        const Block& b = note.doc.blocks[i];
        if (b.kind.type != BlockKind::Todo) continue;
        ++m.todos_total;
        if (b.kind.checked) {
            ++m.todos_done;
        } else if (!b.text.empty()) {
            m.open_todos.emplace_back(i, b.text);
        }
    }
    const std::string plain = note.doc.plain_text();
    std::string snippet;
    // Joins the non-blank lines with a middle dot, so "Buy milk", an empty line and "Pay rent"
    // become one line with a single dot between. The cut to kSnippetChars comes last and counts
    // characters, so it does not split a UTF-8 sequence.
    for (std::string_view piece : split(plain, '\n')) {
        piece = proto::unicode::trim(piece);
        if (piece.empty()) continue;
        if (!snippet.empty()) snippet += " \xc2\xb7 ";
        snippet += piece;
    }
    m.snippet = std::string(text::first_chars(snippet, kSnippetChars));
    m.mentions = note.doc.mentions();
    // Already lower-cased, so a query has to be lower-cased the same way before it is compared.
    m.search_text = proto::unicode::to_lower(m.title + "\n" + plain);
    m.project = non_empty(note.front.get("project"));
    m.session = non_empty(note.front.get("session"));
    const auto created = note.front.get("created");
    const auto secs = created ? parse_timestamp(*created) : std::nullopt;
    // A missing or unreadable "created" falls back to the file's modification time, brought from
    // milliseconds to seconds.
    m.created_secs = secs ? *secs : modified_ms / 1000;
    // The value must be exactly "true"; "True" or "yes" counts as false.
    m.pinned = note.front.get("pinned") == "true";
    m.archived = note.front.get("archived") == "true";
    return m;
}

std::string NoteMeta::display_title() const {
    return proto::unicode::is_blank(title) ? std::string("Untitled") : title;
}

// Tries the exact id, then the whole title without case, then a part of the title. Archived notes
// can be found by the first two steps but not by the third.
Resolution resolve(const std::vector<NoteMeta>& notes, std::string_view reference) {
    for (const NoteMeta& m : notes) {
        if (m.id == reference) return Resolution{Resolution::Found, {m}};
    }
    const std::string wanted = proto::unicode::to_lower(reference);
    std::vector<NoteMeta> exact;
    for (const NoteMeta& m : notes) {
        if (proto::unicode::to_lower(m.title) == wanted) exact.push_back(m);
    }
    // Several equal titles are not yet ambiguous: if one live and one archived note are both
    // called "Plan", the search below drops the archived one and can still settle on the live one.
    if (exact.size() == 1) return Resolution{Resolution::Found, std::move(exact)};
    std::vector<NoteMeta> candidates;
    for (const NoteMeta& m : notes) {
        if (!m.archived && proto::unicode::to_lower(m.title).find(wanted) != std::string::npos) {
            candidates.push_back(m);
        }
    }
    if (candidates.empty()) return Resolution{Resolution::NotFound, {}};
    if (candidates.size() == 1) return Resolution{Resolution::Found, std::move(candidates)};
    return Resolution{Resolution::Ambiguous, std::move(candidates)};
}

// Forces the id to the one given and puts back store keys missing from the edited text. A key that
// is still present keeps its edited value. The result tells the caller whether the note has to be
// written again.
bool repair_front(FrontMatter& front, std::string_view id, const FrontMatter& earlier) {
    bool changed = false;
    if (front.get("id") != id) {
        front.set("id", id);
        changed = true;
    }
    for (std::string_view key : kKeptKeys) {
        if (front.has(key)) continue;
        if (auto value = earlier.get(key)) {
            front.set(key, std::string(*value));
            changed = true;
        }
    }
    return changed;
}

void append_markdown(Note& note, std::string_view fragment) {
    // Only the parsed blocks are used below, so anything the parser took for front matter would be
    // lost. The added line break keeps the fragment off the first line, where front matter would
    // begin.
    std::string text(1, '\n');
    text.append(fragment);
    auto parsed = markdown::parse(text);
    std::vector<Block> blocks;
    for (Block& b : note.doc.blocks) {
        if (b.kind.type == BlockKind::Paragraph && b.text.empty()) continue;
        blocks.push_back(std::move(b));
    }
    for (Block& b : parsed.doc.blocks) {
        // A divider has no text of its own and is therefore let through by its kind.
        if (!b.text.empty() || b.kind.type == BlockKind::Divider) blocks.push_back(std::move(b));
    }
    note.doc = Document::make(std::move(note.doc.title), std::move(blocks));
}

// Gives eight hex digits. If no random bytes can be had, the clock's nanoseconds below one billion
// stand in, which fit into 32 bits.
std::string nonce() {
    unsigned char bytes[4];
    if (!platform::random_bytes(bytes, sizeof bytes)) {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto ns = since.count() < 0 ? 0u
                                          : static_cast<std::uint32_t>(
                                                std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() %
                                                1'000'000'000);
        // Low byte first, so the fastest-changing digits lead; new_id keeps just the first four
        // digits of the result.
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(ns >> (8 * i));
    }
    char out[9];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    return out;
}

// UTC date and time plus four hex digits: second 90061 gives "19700102-010101-" and the suffix.
// Ids with four-digit years therefore sort by time, and they use no character that valid_id
// refuses.
std::string new_id(std::chrono::system_clock::time_point when) {
    const std::int64_t secs = unix_seconds(when);
    const auto c = files::civil_from_days(secs / 86400);
    const std::int64_t day = secs % 86400;
    char out[32];
    std::snprintf(out, sizeof out, "%04lld%02u%02u-%02lld%02lld%02lld-%.4s", static_cast<long long>(c.year), c.month,
                  c.day, static_cast<long long>(day / 3600), static_cast<long long>(day % 3600 / 60),
                  static_cast<long long>(day % 60), nonce().c_str());
    return out;
}

// UTC in whole seconds, in the form parse_timestamp reads back: second 90061 is
// "1970-01-02T01:01:01Z".
std::string format_timestamp(std::chrono::system_clock::time_point when) {
    const std::int64_t secs = unix_seconds(when);
    const auto c = files::civil_from_days(secs / 86400);
    const std::int64_t day = secs % 86400;
    char out[32];
    std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(c.year), c.month,
                  c.day, static_cast<long long>(day / 3600), static_cast<long long>(day % 3600 / 60),
                  static_cast<long long>(day % 60));
    return out;
}

// The extension must be ".md" in lower case. "a.b.md" is refused because its stem contains a dot.
std::optional<std::string> note_id(const std::filesystem::path& path) {
    if (path.extension() != ".md") return std::nullopt;
    const std::string stem = path.stem().string();
    if (!files::valid_id(stem)) return std::nullopt;
    return stem;
}

// Demands the closing 'Z' and whole numbers, so a fraction such as "01.5" fails. Fields are not
// held to their usual ranges: "1970-01-01T00:00:90Z" yields 90. Results before 1970 or beyond 64
// bits give nothing.
std::optional<std::uint64_t> parse_timestamp(std::string_view s) {
    s = proto::unicode::trim(s);
    if (!s.ends_with('Z')) return std::nullopt;
    s.remove_suffix(1);
    const std::size_t t = s.find('T');
    if (t == std::string_view::npos) return std::nullopt;
    const auto date = split(s.substr(0, t), '-');
    const auto time = split(s.substr(t + 1), ':');
    if (date.size() < 3 || time.size() < 3) return std::nullopt;
    std::int64_t v[6];
    for (int i = 0; i < 3; ++i) {
        const auto d = parse_i64(date[static_cast<std::size_t>(i)]);
        const auto h = parse_i64(time[static_cast<std::size_t>(i)]);
        if (!d || !h) return std::nullopt;
        v[i] = *d;
        v[3 + i] = *h;
    }
    const Wide days = wide_days_from_civil(v[0], v[1], v[2]);
    const Wide seconds = days * 86400 + static_cast<Wide>(v[3]) * 3600 + static_cast<Wide>(v[4]) * 60 + v[5];
    if (seconds < 0 || seconds > static_cast<Wide>(UINT64_MAX)) return std::nullopt;
    return static_cast<std::uint64_t>(seconds);
}

// The first setting found decides. PEMU_NOTES_DIR is used as the folder itself, the others get
// "notes" appended. The first two count as unset when empty.
std::optional<std::filesystem::path> NoteStore::resolve_dir() {
    const auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
    if (auto dir = env("PEMU_NOTES_DIR"); dir && !dir->empty()) return std::filesystem::path(*dir);
    if (auto support = env("PEMUTAL_APP_SUPPORT"); support && !support->empty()) {
        return std::filesystem::path(*support) / "notes";
    }
    auto home = env("HOME");
    if (!home) home = env("USERPROFILE");
    if (!home) return std::nullopt;
    return proto::paths::app_support(*home) / "notes";
}

// The id becomes a file name, so it is checked first: with neither '/' nor '.' in it, the path
// stays directly inside dir_.
Result<std::filesystem::path> NoteStore::path_for(std::string_view id) const {
    if (!files::valid_id(id)) return std::unexpected(files::invalid_id());
    return dir_ / (std::string(id) + ".md");
}

// The lock lasts as long as the returned descriptor stays open, so the caller must keep it until
// the work is done. It sits on a file of its own because write replaces the note files, and a lock
// on a replaced file would no longer keep others out.
Result<platform::UniqueFd> NoteStore::lock() const {
    const std::string path = (dir_ / ".lock").string();
    auto fd = platform::open_file(path, O_WRONLY | O_CREAT, 0600);
    if (!fd) return std::unexpected(fd.error());
    if (auto r = platform::private_files::restrict(fd->get()); !r) return std::unexpected(r.error());
    if (auto l = platform::lock_exclusive(fd->get()); !l) return std::unexpected(l.error());
    return fd;
}

Result<Note> NoteStore::load(std::string_view id) const {
    auto path = path_for(id);
    if (!path) return std::unexpected(path.error());
    auto text = files::read_regular(*path);
    if (!text) return std::unexpected(text.error());
    return parse_note(*text);
}

Result<NoteMeta> NoteStore::meta(std::string_view id) const {
    auto path = path_for(id);
    if (!path) return std::unexpected(path.error());
    auto note = load(id);
    if (!note) return std::unexpected(note.error());
    // Follows links because read_regular does; the time then belongs to the file whose text was
    // read.
    auto facts = platform::files::facts_following(path->string());
    if (!facts) return std::unexpected(facts.error());
    return NoteMeta::from_note(std::string(id), *path, *note, modified_ms_of(*facts));
}

// A file that cannot be examined or read is left out instead of failing the whole list; only an
// unreadable folder is an error.
Result<std::vector<NoteMeta>> NoteStore::list() const {
    auto entries = platform::files::list_folder(dir_.string());
    if (!entries) return std::unexpected(entries.error());
    std::vector<NoteMeta> out;
    for (const auto& entry : *entries) {
        const std::filesystem::path path = dir_ / entry.name;
        auto id = note_id(path);
        if (!id) continue;
        // Looks at the entry itself, so a symbolic link is not listed, although load would follow
        // it. The size test avoids opening files that read_regular would refuse.
        auto facts = platform::files::facts_no_follow(path.string());
        if (!facts || !facts->regular || facts->size > files::kMaxNoteBytes) continue;
        auto text = files::read_regular(path);
        if (!text) continue;
        out.push_back(NoteMeta::from_note(std::move(*id), path, parse_note(*text), modified_ms_of(*facts)));
    }
    // Newest first. Equal times fall back to the larger id, which gives a fixed order whatever
    // order the folder was read in.
    std::stable_sort(out.begin(), out.end(), [](const NoteMeta& a, const NoteMeta& b) {
        if (a.modified_ms != b.modified_ms) return a.modified_ms > b.modified_ms;
        return a.id > b.id;
    });
    return out;
}

// Expects the caller to hold the lock. The text goes to a temporary file in the same folder, which
// is then renamed over the note, so a reader sees either the old text or the new one.
Result<void> NoteStore::write(std::string_view id, std::string_view text) const {
    auto target = path_for(id);
    if (!target) return std::unexpected(target.error());
    std::string name(1, '.');
    name.append(id).append(1, '.').append(nonce()).append(".tmp");
    const std::string temporary = (dir_ / name).string();
    // O_EXCL makes a name that is already taken an error instead of overwriting what is there.
    auto fd = platform::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return std::unexpected(fd.error());
    const auto fail = [&](platform::Error e) -> Result<void> {
        fd->reset();
        platform::files::remove_quietly(temporary);
        return std::unexpected(std::move(e));
    };
    if (auto w = platform::write_all(fd->get(), text); !w) return fail(w.error());
    // Must come before the rename; otherwise a crash could leave the note's name on a file whose
    // contents had not reached the disk.
    if (auto s = platform::data_sync(fd->get()); !s) return fail(s.error());
    if (auto r = platform::rename_file(temporary, target->string()); !r) return fail(r.error());
    // The mark follows the rename, since it must name text that is really in place. If it cannot
    // be stored the write still counts, but notice_locked would then compare the file with an
    // older mark.
    fd->reset();
    (void)history().set_last_written(id, text);
    return {};
}

// Takes the lock itself; code that already holds it calls write directly, as restore_version does.
Result<void> NoteStore::save(std::string_view id, const Note& note) const {
    auto held = lock();
    if (!held) return std::unexpected(held.error());
    return write(id, note.to_markdown());
}

Result<std::pair<std::string, Note>> NoteStore::create_for_session(Document doc, std::optional<std::string_view> project,
                                                                   std::optional<std::string_view> session,
                                                                   const Author& author) const {
    const auto now = std::chrono::system_clock::now();
    // Ids rest on the second and a random suffix; a taken one draws again
    // rather than replace another note.
    std::string id = new_id(now);
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto facts = platform::files::facts_no_follow((dir_ / (id + ".md")).string());
        // Only a definite "not found" shows that the id is free. Other errors lead to a new draw,
        // and because links are not followed, a dangling one also counts as taken.
        if (!facts && facts.error().kind == platform::ErrorKind::not_found) break;
        id = new_id(now);
    }
    Note note;
    note.front.set("id", id);
    note.front.set("created", format_timestamp(now));
    if (project) note.front.set("project", *project);
    if (session) note.front.set("session", *session);
    note.doc = std::move(doc);
    if (auto saved = save(id, note); !saved) return std::unexpected(saved.error());
    (void)history().record(id, note.to_markdown(), author, VersionKind{VersionKind::Write, 0}, now_ms());
    return std::pair<std::string, Note>{std::move(id), std::move(note)};
}

// The file is moved, not deleted, under the same name, so restore can find it by id. A note
// trashed earlier under that id is replaced.
Result<std::filesystem::path> NoteStore::trash(std::string_view id) const {
    auto path = path_for(id);
    if (!path) return std::unexpected(path.error());
    const auto trash_dir = dir_ / ".trash";
    if (auto made = platform::private_files::create_dir_all(trash_dir.string()); !made) {
        return std::unexpected(made.error());
    }
    const auto target = trash_dir / (std::string(id) + ".md");
    if (auto moved = platform::rename_file(path->string(), target.string()); !moved) {
        return std::unexpected(moved.error());
    }
    return target;
}

Result<void> NoteStore::restore(std::string_view id) const {
    auto path = path_for(id);
    if (!path) return std::unexpected(path.error());
    const auto from = dir_ / ".trash" / (std::string(id) + ".md");
    // Must not replace: a note may have been created under this id since, and it stays untouched
    // while the trashed copy remains where it is.
    auto moved = platform::rename_no_replace(from.string(), path->string());
    if (!moved && moved.error().kind == platform::ErrorKind::already_exists) {
        return platform::fail(platform::ErrorKind::already_exists, "note " + std::string(id) + " already exists");
    }
    return moved;
}

// Expects the caller to hold the lock. Returns the text that is in the file at the end, which
// differs from what was read if the front matter had to be repaired.
Result<std::string> NoteStore::notice_locked(std::string_view id) const {
    auto path = path_for(id);
    if (!path) return std::unexpected(path.error());
    auto text = files::read_regular(*path, files::kUnlimited);
    if (!text) return std::unexpected(text.error());
    const History h = history();
    const auto mark = h.last_written(id);
    // Without a mark there is nothing to compare with, and with an equal one nobody else changed
    // the file; either way nothing is recorded.
    if (!mark || *mark == *text) return text;
    const std::uint64_t now = now_ms();
    (void)h.record(id, *mark, Author::user(), VersionKind{VersionKind::BeforeWrite, 0}, now);
    Note edited = parse_note(*text);
    const Note earlier = parse_note(*mark);
    // The move has to follow the parse above, which still reads `*text`.
    std::string final_text = std::move(*text);
    // If an editor dropped "created", its value comes back from the marked text and the file is
    // rewritten. write sets the new mark itself; with nothing to repair, the other branch sets it,
    // or the same edit would be noticed again next time.
    if (repair_front(edited.front, id, earlier.front)) {
        final_text = edited.to_markdown();
        if (auto written = write(id, final_text); !written) return std::unexpected(written.error());
    } else {
        (void)h.set_last_written(id, final_text);
    }
    (void)h.record(id, final_text, Author::file(), VersionKind{VersionKind::Write, 0}, now);
    return final_text;
}

// The callback's bool merely fills update's result type; the changed note is the first half of the
// pair.
Result<Note> NoteStore::append(std::string_view id, std::string_view markdown, const Author& author) const {
    auto appended = update<bool>(id, author, [&](Note& note) -> Result<bool> {
        append_markdown(note, markdown);
        return true;
    });
    if (!appended) return std::unexpected(appended.error());
    return std::move(appended->first);
}

// The lock is held from reading the version to recording the result. The note must still have a
// readable file, because its current front matter is needed.
Result<Note> NoteStore::restore_version(std::string_view id, std::uint64_t version, const Author& author) const {
    auto held = lock();
    if (!held) return std::unexpected(held.error());
    const History h = history();
    auto stored = h.read(id, version);
    if (!stored) return std::unexpected(stored.error());
    const Note earlier = parse_note(*stored);
    auto current = load(id);
    if (!current) return std::unexpected(current.error());
    // The current text is recorded before it is replaced, so the restore can itself be undone.
    // Both records share one time.
    const std::uint64_t now = now_ms();
    (void)h.record(id, current->to_markdown(), Author::user(), VersionKind{VersionKind::BeforeRestore, 0}, now);
    // Title and blocks come from the old version, the front matter from the current one: a note
    // archived since then stays archived.
    Note restored{current->front, earlier.doc};
    const std::string text = restored.to_markdown();
    if (auto written = write(id, text); !written) return std::unexpected(written.error());
    (void)h.record(id, text, author, VersionKind{VersionKind::Restore, version}, now);
    return restored;
}

// Expects the caller to hold the lock. The text before the change is recorded first; if the write
// then fails, that record remains and the new text is not recorded.
Result<void> NoteStore::commit_locked(std::string_view id, const Author& author, const Note& before,
                                      const Note& after) const {
    const std::uint64_t now = now_ms();
    const History h = history();
    (void)h.record(id, before.to_markdown(), Author::user(), VersionKind{VersionKind::BeforeWrite, 0}, now);
    const std::string text = after.to_markdown();
    if (auto written = write(id, text); !written) return written;
    (void)h.record(id, text, author, VersionKind{VersionKind::Write, 0}, now);
    return {};
}

}  // namespace pemu::notes

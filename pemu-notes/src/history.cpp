/*
 * Stores old versions of notes as files, one folder per note under root_, and describes how each
 * version differs from the one before it. There is no index: time, author and kind live in the
 * file name, which record() builds and files() parses back, so the two formats must change
 * together. record() skips unchanged bodies, writes through write_private() and then calls
 * prune(), which deletes what retained() rejects. list(), read() and prune() all start from
 * files(), whose oldest-first order they and retained() rely on. The file "last" in the same
 * folder holds the last written text and is not a version.
 */
#include "pemu/notes/history.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "note_files.hpp"
#include "pemu/notes/markdown.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::notes {

namespace {

// Ages and bucket widths for retained(), in milliseconds; kMonth is a flat 30 days. kMaxBytes is
// 20 MiB.
constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kTenMinutes = 600'000;
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kWeek = 604'800'000;
constexpr std::uint64_t kMonth = 2'592'000'000;
constexpr std::size_t kMaxVersions = 200;
constexpr std::uint64_t kMaxBytes = 20'971'520;

// Read in both directions by from_tag() and tag(). Restore is absent because its tag carries a
// time and is built separately.
constexpr std::pair<VersionKind::Kind, std::string_view> kKindTags[] = {
    {VersionKind::Edit, "edit"},
    {VersionKind::Write, "write"},
    {VersionKind::BeforeWrite, "before-write"},
    {VersionKind::BeforeRestore, "before-restore"},
};

// Accepts one leading "+", which from_chars itself refuses. The whole rest must be digits, so
// "12a", "-1", an empty string and a value past 64 bits all give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string count_of(std::uint64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The views point into `text`, so the caller must keep it alive. Blank lines and a final CR are
// dropped, which keeps spacing and line-ending changes out of the counts in summary().
std::vector<std::string_view> body_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    const std::string_view b = body(text);
    std::size_t from = 0;
    while (from <= b.size()) {
        const std::size_t nl = b.find('\n', from);
        std::string_view line = b.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!proto::unicode::is_blank(line)) lines.push_back(line);
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    return lines;
}

// The lines of `a` that equal none of the lines of `b`, each repeat counted.
std::uint64_t unmatched(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    // A set ignores how often a line occurs in `b`: with x, x in `a`, the result is 2 if `b` lacks
    // x and 0 if `b` has it even once.
    const std::set<std::string_view> others(b.begin(), b.end());
    return static_cast<std::uint64_t>(std::count_if(a.begin(), a.end(), [&](std::string_view l) { return !others.contains(l); }));
}

std::pair<std::uint64_t, std::uint64_t> todos(const Document& doc) {
    std::uint64_t total = 0, checked = 0;
    for (const Block& b : doc.blocks) {
        if (b.kind.type != BlockKind::Todo) continue;
        ++total;
        if (b.kind.checked) ++checked;
    }
    return {total, checked};
}

// Compares the parsed documents for title and to-dos, then the raw body lines for the rest. With
// old lines A, B and new lines A, C, D, two are added and one is removed, which reads "changed 1
// line, added 1 line".
std::string summary(const Version& v, const std::optional<std::string>& previous, const std::string& text) {
    std::vector<std::string> parts;
    if (auto lead = v.kind.lead(); !lead.empty()) parts.push_back(std::move(lead));
    if (!previous) {
        parts.emplace_back("first version");
        std::string out;
        for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
        return out;
    }
    const Document before = markdown::parse(*previous).doc;
    const Document after = markdown::parse(text).doc;
    if (before.title != after.title) parts.push_back("renamed to \"" + after.title + "\"");
    const auto [t0, c0] = todos(before);
    const auto [t1, c1] = todos(after);
    // The counts are unsigned, so a drop in to-dos must become 0 here instead of wrapping round.
    const std::uint64_t x = t1 > t0 ? t1 - t0 : 0;
    const std::uint64_t w = c1 > c0 ? c1 - c0 : 0;
    if (x > 0) parts.push_back(count_of(x, "new to-do", "new to-dos"));
    if (w > 0) parts.push_back(count_of(w, "to-do", "to-dos") + " done");
    const auto old_lines = body_lines(*previous);
    const auto new_lines = body_lines(text);
    const std::uint64_t added = unmatched(new_lines, old_lines);
    const std::uint64_t removed = unmatched(old_lines, new_lines);
    // A line added and a line removed are paired off as one changed line; only the surplus on
    // either side is reported as added or removed.
    const std::uint64_t n = std::min(added, removed);
    // Ticking a to-do alters its line, so it shows up once as added and once as removed. Taking
    // `w` off keeps it from being told twice: "- [ ] a" becoming "- [x] a" gives n = 1 and w = 1,
    // hence only "1 to-do done".
    if (n > w) parts.push_back("changed " + count_of(n - w, "line", "lines"));
    // New to-dos are added lines too and were already named above, so `x` comes off. The
    // comparison also guards the unsigned subtraction.
    if (added - n > x) parts.push_back("added " + count_of(added - n - x, "line", "lines"));
    if (removed > added) parts.push_back("removed " + count_of(removed - added, "line", "lines"));
    // Reached when nothing countable differs, for example when lines were only reordered or blank
    // lines were added.
    if (parts.empty()) return "formatting";
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out;
}

}  // namespace

// Without the variable, or with a value that breaks the id rule, the author is the command line. A
// session taken from here can therefore go into a file name.
Author Author::from_env() {
    const char* value = std::getenv("PEMUTAL_SESSION_ID");
    if (value == nullptr) return cli();
    // The note id rule: 1 to 128 ASCII letters, digits, "-" and "_".
    const std::string_view id(value);
    return files::valid_id(id) ? of_session(std::string(id)) : cli();
}

// The three fixed words come first because they satisfy the id rule themselves and would otherwise
// be read as session names.
std::optional<Author> Author::from_tag(std::string_view tag) {
    if (tag == "cli") return cli();
    if (tag == "user") return user();
    if (tag == "file") return file();
    if (files::valid_id(tag)) return of_session(std::string(tag));
    return std::nullopt;
}

// Becomes the middle part of a version's file name, so from_tag() must be able to read back each
// result.
std::string Author::tag() const {
    switch (kind) {
        case User: return "user";
        case Session: return session;
        case Cli: return "cli";
        case File: return "file";
    }
    return "user";
}

std::string Author::describe() const {
    switch (kind) {
        case User: return "you";
        case Session: return session;
        case Cli: return "the command line";
        case File: return "a direct file edit";
    }
    return "you";
}

// Inverse of tag(). "restore-1700" gives Restore with restored = 1700; the 8 below is the length
// of "restore-". A "+" is refused here because parse_u64() would let it through, and tag() does
// not write one.
std::optional<VersionKind> VersionKind::from_tag(std::string_view tag) {
    for (const auto& [k, name] : kKindTags) {
        if (tag == name) return VersionKind{k, 0};
    }
    if (tag.starts_with("restore-")) {
        const std::string_view digits = tag.substr(8);
        if (!digits.empty() && digits.front() != '+') {
            if (auto t = parse_u64(digits)) return VersionKind{Restore, *t};
        }
    }
    return std::nullopt;
}

std::string VersionKind::tag() const {
    if (kind == Restore) return "restore-" + std::to_string(restored);
    for (const auto& [k, name] : kKindTags) {
        if (k == kind) return std::string(name);
    }
    return "write";
}

// An empty result means the kind adds nothing to the summary, which then rests on the comparison
// of the texts alone.
std::string VersionKind::lead() const {
    switch (kind) {
        case BeforeWrite: return "before an outside change";
        case BeforeRestore: return "before a restore";
        case Restore: return "restored the version from " + describe_time(restored);
        case Edit:
        case Write: return {};
    }
    return {};
}

// The id is checked before it becomes part of a path, so that a caller's string cannot name a
// place outside the note's own folder.
Result<std::filesystem::path> History::note_folder(std::string_view id) const {
    if (!files::valid_id(id)) return std::unexpected(files::invalid_id());
    return root_ / std::string(id);
}

// Lists the versions oldest first, with empty summaries. Names look like
// "1700000000000~cli~edit.md"; entries that don't parse are skipped without an error, which also
// passes over "last" and the ".tmp" files of write_private().
Result<std::vector<Version>> History::files(std::string_view id) const {
    auto folder = note_folder(id);
    if (!folder) return std::unexpected(folder.error());
    auto entries = platform::files::list_folder(folder->string());
    if (!entries) {
        // A note without a folder has no history yet, which is an empty list and not an error.
        if (entries.error().kind == platform::ErrorKind::not_found) return std::vector<Version>{};
        return std::unexpected(entries.error());
    }
    std::vector<Version> out;
    for (const auto& entry : *entries) {
        std::string_view name = entry.name;
        if (!platform::utf8::valid(name) || !name.ends_with(".md")) continue;
        name.remove_suffix(3);
        const std::size_t first = name.find('~');
        if (first == std::string_view::npos) continue;
        const std::string_view rest = name.substr(first + 1);
        const std::size_t second = rest.find('~');
        if (second == std::string_view::npos) continue;
        const auto time = parse_u64(name.substr(0, first));
        const auto author = Author::from_tag(rest.substr(0, second));
        const auto kind = VersionKind::from_tag(rest.substr(second + 1));
        if (!time || !author || !kind) continue;
        Version v{*time, *author, *kind, {}, *folder / entry.name, 0};
        // If the facts can't be read the size stays 0, and the version then adds nothing to the
        // byte total in retained().
        if (auto facts = platform::files::facts_no_follow(v.path.string())) v.size = facts->size;
        out.push_back(std::move(v));
    }
    // record() takes back() as the newest, list() compares neighbours and retained() walks from
    // the end, so all three depend on this order.
    std::stable_sort(out.begin(), out.end(), [](const Version& a, const Version& b) { return a.time_ms < b.time_ms; });
    return out;
}

// Returns the time under which the version was stored, or an empty optional when the body equals
// that of the newest version. Only bodies are compared, so a change to the front block alone makes
// no version.
Result<std::optional<std::uint64_t>> History::record(std::string_view id, std::string_view text,
                                                     const Author& author, VersionKind kind,
                                                     std::uint64_t now) const {
    auto versions = files(id);
    if (!versions) return std::unexpected(versions.error());
    if (!versions->empty()) {
        // A newest version that can't be read counts as empty text, so a text with a non-empty
        // body is still recorded.
        const std::string newest = files::read_regular(versions->back().path).value_or(std::string{});
        if (body(newest) == body(text)) return std::optional<std::uint64_t>{};
    }
    if (auto made = files::private_folder(root_); !made) return std::unexpected(made.error());
    const auto folder = root_ / std::string(id);
    if (auto made = files::private_folder(folder); !made) return std::unexpected(made.error());
    std::uint64_t time = now;
    // The time is both sort key and identity, so it must exceed the newest one even if the clock
    // stood still or went back: with the newest at 5000 and now = 4990, the version gets 5001.
    if (!versions->empty()) time = std::max(time, versions->back().time_ms + 1);
    const auto taken = [&](std::uint64_t t) {
        return std::any_of(versions->begin(), versions->end(), [t](const Version& v) { return v.time_ms == t; });
    };
    while (taken(time)) ++time;
    // files() splits at the first two "~", so the author's tag must not contain one.
    const std::string name = std::to_string(time) + "~" + author.tag() + "~" + kind.tag() + ".md";
    if (auto written = write_private(folder / name, text); !written) return std::unexpected(written.error());
    // The new version is the newest, which retained() keeps whatever its size. If pruning fails,
    // the error is returned although the version is already stored.
    if (auto pruned = prune(id, now); !pruned) return std::unexpected(pruned.error());
    return std::optional<std::uint64_t>{time};
}

// Walks oldest to newest because each summary needs the preceding text, then reverses, so callers
// get the newest first. After pruning, the preceding text is that of the nearest version still
// stored.
Result<std::vector<Version>> History::list(std::string_view id) const {
    auto versions = files(id);
    if (!versions) return std::unexpected(versions.error());
    std::optional<std::string> previous;
    for (Version& v : *versions) {
        std::string text = files::read_regular(v.path).value_or(std::string{});
        v.summary = summary(v, previous, text);
        previous = std::move(text);
    }
    std::reverse(versions->begin(), versions->end());
    return versions;
}

// Finds the file by its time through files(), since the caller doesn't know the author and kind
// that are also part of the name.
Result<std::string> History::read(std::string_view id, std::uint64_t time_ms) const {
    auto versions = files(id);
    if (!versions) return std::unexpected(versions.error());
    for (const Version& v : *versions) {
        if (v.time_ms == time_ms) return files::read_regular(v.path);
    }
    return std::unexpected(platform::Error::make(
        platform::ErrorKind::not_found, "note " + std::string(id) + " has no version " + std::to_string(time_ms)));
}

// `facts` has the same order as `versions`, so keep[i] speaks of versions[i]. The first failed
// removal ends the loop; files removed before it stay removed.
Result<void> History::prune(std::string_view id, std::uint64_t now) const {
    auto versions = files(id);
    if (!versions) return std::unexpected(versions.error());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> facts;
    facts.reserve(versions->size());
    for (const Version& v : *versions) facts.emplace_back(v.time_ms, v.size);
    const std::vector<bool> keep = retained(facts, now);
    for (std::size_t i = 0; i < versions->size(); ++i) {
        if (keep[i]) continue;
        if (auto removed = platform::remove_file((*versions)[i].path.string()); !removed) return removed;
    }
    return {};
}

// An invalid id and any read failure both give nullopt, so callers can't tell them from a text
// that was never set.
std::optional<std::string> History::last_written(std::string_view id) const {
    if (!files::valid_id(id)) return std::nullopt;
    auto text = files::read_regular(root_ / std::string(id) / "last");
    if (!text) return std::nullopt;
    return std::move(*text);
}

Result<void> History::set_last_written(std::string_view id, std::string_view text) const {
    if (!files::valid_id(id)) return std::unexpected(files::invalid_id());
    if (auto made = files::private_folder(root_); !made) return made;
    const auto folder = root_ / std::string(id);
    if (auto made = files::private_folder(folder); !made) return made;
    // write_private() creates its temporary file with O_EXCL and would refuse a "last.tmp" left by
    // an interrupted run. This name is the same for every write, so the leftover has to go first.
    platform::files::remove_quietly((folder / "last.tmp").string());
    return write_private(folder / "last", text);
}

// Takes (time, size) pairs, oldest first, and returns one flag for each. Both passes run from
// newest to oldest: the first thins by age, the second applies the limits on count and bytes.
// Versions under an hour old all pass the first; then one is kept per ten minutes up to a day, one
// per day up to 30 days, and one per week beyond.
std::vector<bool> retained(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& versions,
                           std::uint64_t now) {
    std::vector<bool> keep(versions.size(), false);
    std::optional<std::pair<int, std::uint64_t>> bucket;
    for (std::size_t k = versions.size(); k-- > 0;) {
        const std::uint64_t time = versions[k].first;
        // A time in the future counts as age 0 and does not wrap to a huge age.
        const std::uint64_t age = now > time ? now - time : 0;
        if (age < kHour) {
            keep[k] = true;
            continue;
        }
        // The first number is the tier, so that equal quotients from different tiers don't match.
        // Times 1,200,000 and 1,500,000 both give {1, 2} in the ten-minute tier, and only the
        // later one is kept.
        std::pair<int, std::uint64_t> mine;
        if (age <= kDay - 1) {
            mine = {1, time / kTenMinutes};
        } else if (age >= kMonth) {
            mine = {3, time / kWeek};
        } else {
            mine = {2, time / kDay};
        }
        const bool newest = k + 1 == versions.size();
        // Remembering a single bucket is enough because the input is sorted, which puts the
        // members of a bucket next to each other.
        if (!newest && bucket == mine) continue;
        keep[k] = true;
        bucket = mine;
    }
    std::size_t count = 0;
    std::uint64_t total = 0;
    for (std::size_t k = versions.size(); k-- > 0;) {
        if (!keep[k]) continue;
        const std::uint64_t size = versions[k].second;
        const bool newest = k + 1 == versions.size();
        // The newest version is exempt from both limits. A version that doesn't fit is not added
        // to the total, so a smaller, older one may still be kept: after 15 MiB, one of 10 MiB is
        // dropped and a next one of 2 MiB stays.
        if (!newest && (count >= kMaxVersions || total + size > kMaxBytes)) {
            keep[k] = false;
            continue;
        }
        ++count;
        total += size;
    }
    return keep;
}

// Formats in UTC, without a zone mark. For 90,061,000 ms the day is 1 and the seconds are 3661,
// giving "1970-01-02 01:01".
std::string describe_time(std::uint64_t ms) {
    const auto c = files::civil_from_days(static_cast<std::int64_t>(ms / kDay));
    const std::uint64_t seconds = (ms / 1000) % 86400;
    char out[64];
    std::snprintf(out, sizeof out, "%04lld-%02u-%02u %02llu:%02llu", static_cast<long long>(c.year), c.month,
                  c.day, static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>((seconds % 3600) / 60));
    return out;
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old content or the whole new one. Each failure goes through `fail`, which removes the
// temporary file.
Result<void> write_private(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temporary = path;
    temporary.replace_extension("tmp");
    const std::string tmp = temporary.string();
    const auto fail = [&](platform::Error e) -> Result<void> {
        platform::files::remove_quietly(tmp);
        return std::unexpected(std::move(e));
    };
    auto fd = platform::open_file(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return fail(fd.error());
    if (auto w = platform::write_all(fd->get(), bytes); !w) return fail(w.error());
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file. Closing is checked as well, because a write error may surface only then.
    if (auto s = platform::data_sync(fd->get()); !s) return fail(s.error());
    if (auto c = platform::close_checked(std::move(*fd)); !c) return fail(c.error());
    if (auto r = platform::rename_file(tmp, path.string()); !r) return fail(r.error());
    return {};
}

// Skips the front block. In "---\nk: v\n---\nHi" the closing fence is found at 8, so the body
// starts at 13 with "Hi". Text without a complete front block is returned whole. The result is a
// view into `text`.
std::string_view body(std::string_view text) {
    if (text.size() < 4 || !text.starts_with("---\n")) return text;
    const std::size_t end = text.find("\n---\n", 4);
    if (end == std::string_view::npos) return text;
    return text.substr(end + 5);
}

// A clock set before 1970 gives 0, since the stored times are unsigned.
std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace pemu::notes

/*
 * Keeps a text file of patterns, one per line, where blank lines and lines starting with '#' do
 * not count. Writers serialize on a lock file beside the target: store takes the lock and hands
 * over to store_locked, while add_patterns holds it across its whole read, merge and write, so no
 * other caller of these functions can write in between. Reading through load takes no lock. Text
 * must be UTF-8 to be written, and blank text is represented by having no file.
 */
#include "pemu/proto/files/include_file.hpp"
#include "pemu/proto/core/unicode.hpp"

#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "pemu/platform/files.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::proto::include {

namespace fs = std::filesystem;

namespace {

// Trims Unicode white space at both ends; bytes that are not UTF-8 stop the
// trim like any other non-space character.
std::string_view trim(std::string_view s) { return unicode::trim(s); }

// Expects trimmed text, since a '#' behind leading spaces would not be seen; the empty test must
// come first because front() needs at least one character.
bool is_pattern(std::string_view trimmed) { return !trimmed.empty() && trimmed.front() != '#'; }

// Appends to the whole name and does not replace an extension: "a/list.txt" becomes
// "a/list.txt.lock".
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    return fs::path(path.native() + std::string(suffix));
}

}  // namespace

// Key for the duplicate check only: "src", "src/" and "src//" all give "src", while the file keeps
// the spelling it was given.
std::string pattern_key(std::string_view pattern) {
    while (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
    return std::string(pattern);
}

std::vector<std::string> pattern_lines(std::string_view content) {
    std::vector<std::string> out;
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        const std::string_view line = content.substr(0, end);
        // A carriage return before the line feed is white space to trim.
        const std::string_view trimmed = trim(line);
        if (is_pattern(trimmed)) out.emplace_back(trimmed);
        // The last line may lack a line feed: for "a\nb" the second pass finds none, substr has
        // already taken "b", and the loop ends here. A final line feed leaves content empty and
        // ends it above.
        if (end == std::string_view::npos) break;
        content.remove_prefix(end + 1);
    }
    return out;
}

// A missing, unreadable or non-UTF-8 file gives an empty string, so the result cannot tell a
// failure from an empty file and is no basis for writing back.
std::string load(const fs::path& path) {
    auto content = platform::read_file(path.string());
    if (!content || !platform::utf8::valid(*content)) return {};
    return std::move(*content);
}

std::expected<Lock, IoError> lock(const fs::path& path) {
    const fs::path parent = path.parent_path();
    // A bare file name has an empty parent, which create_directories would report as an error.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return std::unexpected(
                IoError::from_errno(ec.value(), "cannot create folder " + parent.string()));
    }
    // The lock sits on a sibling file because store_locked may remove the target itself while the
    // lock is held.
    auto fd = platform::lock_file(with_suffix(path, ".lock").string());
    if (!fd) return std::unexpected(std::move(fd.error()));
    return Lock(std::move(*fd));
}

std::expected<void, IoError> store(const fs::path& path, std::string_view text) {
    auto held = lock(path);
    if (!held) return std::unexpected(std::move(held.error()));
    return store_locked(path, text);
}

// The caller must already hold the lock from lock(); add_patterns calls this under its own.
std::expected<void, IoError> store_locked(const fs::path& path, std::string_view text) {
    if (!platform::utf8::valid(text))
        return std::unexpected(IoError::invalid_input("the include file text is not UTF-8"));
    // Blank text deletes the file, and a file already gone counts as success. A lone comment line
    // is not blank, so it is written.
    if (trim(text).empty()) {
        if (auto removed = platform::remove_file(path.string());
            !removed && removed.error().os_error != ENOENT) {
            return std::unexpected(removed.error().in_context("cannot remove " + path.string()));
        }
        return {};
    }
    return platform::replace_durably(path.string(), path.string(), text);
}

std::expected<IncludeUpdate, IoError> add_patterns(const fs::path& path,
                                                   const std::vector<std::string>& patterns) {
    // Checked before anything is touched: one pattern with a line break
    // would write several lines and slip past the duplicate check.
    for (const auto& pattern : patterns) {
        if (!platform::utf8::valid(pattern)) {
            return std::unexpected(IoError::invalid_input("an include pattern must be UTF-8 text"));
        }
        // Trimmed first, so "src\n" is accepted and "a\nb" is refused. The explicit length 3 keeps
        // the NUL in the search set, where a plain literal would end before it.
        if (trim(pattern).find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
            return std::unexpected(IoError::invalid_input(
                "an include pattern cannot contain a line break or a NUL byte"));
        }
    }

    auto held = lock(path);
    if (!held) return std::unexpected(std::move(held.error()));

    std::string content;
    if (auto read = platform::read_file(path.string()); !read) {
        // Only a missing file may count as empty; going on after another error would overwrite
        // patterns that could not be read.
        if (read.error().os_error != ENOENT)
            return std::unexpected(read.error().in_context("cannot read " + path.string()));
    } else if (content = std::move(*read); !platform::utf8::valid(content)) {
        return std::unexpected(
            IoError::invalid_data(path.string() + ": stream did not contain valid UTF-8"));
    }

    std::unordered_set<std::string> keys;
    for (const auto& line : pattern_lines(content)) keys.insert(pattern_key(line));

    IncludeUpdate update;
    update.path = path;
    for (const auto& pattern : patterns) {
        const std::string_view trimmed = trim(pattern);
        if (!is_pattern(trimmed)) continue;
        // A repeat later in the same call is skipped too.
        if (!keys.insert(pattern_key(trimmed)).second) continue;
        // Without this, adding "b" to a file ending in "a" with no line feed would produce the
        // single pattern "ab".
        if (!content.empty() && content.back() != '\n') content += '\n';
        content.append(trimmed);
        content += '\n';
        update.added.emplace_back(trimmed);
    }

    if (!update.added.empty()) {
        if (auto stored = store_locked(path, content); !stored)
            return std::unexpected(std::move(stored.error()));
    }
    update.patterns = pattern_lines(content);
    update.text = std::move(content);
    return update;
}

}  // namespace pemu::proto::include

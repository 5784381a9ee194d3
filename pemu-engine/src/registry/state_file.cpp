/*
 * Keeps one JSON object on disk as a map from each top-level key to the raw text of its value, so
 * changing one section leaves the text of the others as it stood. Section reads and edits go
 * through current(), which returns a cached image while the file's stamp is unchanged and parses
 * again otherwise; read() parses the file afresh. Writers take the lock file first, build a
 * StateDocument from the current image, edit it, then replace the file through a temporary one and
 * a rename. The cache and the per-writer generations sit in Inner, each under its own mutex.
 */
#include "pemu/engine/registry/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "pemu/json/json.hpp"
#include "pemu/json/reader.hpp"
#include "pemu/json/writer.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"

namespace pemu::engine {

namespace {

using platform::Error;
using platform::ErrorKind;
using platform::Result;

constexpr std::string_view root_not_object = "state file root is not a JSON object";

// The result is never empty, because callers create, sync and build paths from it: "state.json"
// gives ".", "/state.json" gives "/" and "/a/state.json" gives "/a".
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string leaf_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path with the extension of its last component replaced (or added
// when it has none).
std::string with_extension(const std::string& path, std::string_view extension) {
    // Only a dot inside the last component counts. In "/a.b/state" the last dot stands before
    // leaf_start, so the result is "/a.b/state.lock" and the folder name stays whole.
    const auto slash = path.rfind('/');
    const std::size_t leaf_start = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = path.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot != std::string::npos && dot > leaf_start) {
        return path.substr(0, dot + 1) + std::string(extension);
    }
    return path + "." + std::string(extension);
}

// Device and inode tell a file replaced by rename from the old one; size and modification time
// show an edit in place.
StateStamp stamp_of(const platform::files::Facts& st) {
    return StateStamp{st.device, st.inode, st.size, st.modified_s, st.modified_ns};
}

std::unexpected<Error> invalid_data(const json::Error& err) {
    return std::unexpected(Error::invalid_data(err.display()));
}

// The top-level object as raw section texts: each value exactly as it
// stands in the file, inner blanks included. Of a repeated key the last
// stays, as the whole-file reader keeps it.
Result<StateSections> parse_sections(std::string_view text) {
    json::TextReader reader(text);
    json::Error err;
    if (reader.skip_ws() != '{') {
        // Tell "not JSON at all" from "JSON, but not an object".
        if (auto whole = json::parse(text); !whole) return invalid_data(whole.error());
        return std::unexpected(Error::invalid_data(std::string(root_not_object)));
    }
    reader.eat();
    StateSections sections;
    bool first = true;
    for (;;) {
        const auto step = reader.next_key(first, err);
        if (step == json::TextReader::Step::failed) return invalid_data(err);
        if (step == json::TextReader::Step::done) break;
        reader.eat();  // the key's opening quote
        std::string_view key_view;
        if (!reader.parse_string(key_view, err)) return invalid_data(err);
        std::string key(key_view);
        if (!reader.parse_colon(err)) return invalid_data(err);
        reader.skip_ws();
        // The slice runs from the value's first byte to just past its last, leaving out the blanks
        // before it and the comma after it. In {"a": [1, 2]} it starts at index 6, ends at 12 and
        // stores "[1, 2]".
        const std::size_t start = reader.index();
        if (!reader.skip_value(err)) return invalid_data(err);
        sections.insert_or_assign(std::move(key),
                                  std::string(text.substr(start, reader.index() - start)));
    }
    if (!reader.end_map(err) || !reader.finish(err)) return invalid_data(err);
    return sections;
}

// Facts, bytes and the kept descriptor all come from one open, so they describe the same file even
// if the path is renamed over meanwhile. Both pointers may be null; keep is filled only after the
// read succeeds.
Result<std::string> read_whole(const std::string& path, platform::files::Facts* st, platform::UniqueFd* keep) {
    auto fd = platform::open_file(path, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    if (st != nullptr) {
        auto facts = platform::files::facts(fd->get());
        if (!facts) return std::unexpected(facts.error());
        *st = *facts;
    }
    auto bytes = platform::read_all(fd->get());
    if (!bytes) return std::unexpected(bytes.error());
    if (keep != nullptr) *keep = std::move(*fd);
    return bytes;
}

std::string serialise(const StateSections& sections) {
    // Two braces, plus two quotes, a colon and a comma for each section. This is only a
    // reservation: escaping can make a key longer, and the string then grows by itself.
    std::size_t size = 2;
    for (const auto& [key, raw] : sections) size += key.size() + raw.size() + 4;
    std::string out;
    out.reserve(size);
    out.push_back('{');
    bool first = true;
    for (const auto& [key, raw] : sections) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        json::append_escaped(out, key);
        out += "\":";
        // The raw text is copied in as it is, so a section must already hold exactly one valid
        // JSON value or the whole file stops parsing.
        out += raw;
    }
    out.push_back('}');
    return out;
}

// Carries the open file and its stamp back to write, which can then fill the cache without reading
// the file again.
struct Written {
    platform::UniqueFd file;
    StateStamp stamp;
};

Result<Written> write_sections(const std::string& path, const StateSections& sections,
                               bool durable) {
    const std::string bytes = serialise(sections);
    std::string name = leaf_of(path);
    if (name.empty()) name = "state.json";
    const std::string folder = folder_of(path);
    // The temporary file sits in the same folder as the target, since a rename is atomic only
    // within one file system.
    auto temporary = platform::create_temporary(folder + "/." + name);
    if (!temporary) return std::unexpected(temporary.error());
    auto put_in_place = [&]() -> Result<void> {
        if (auto w = platform::write_all(temporary->fd.get(), bytes); !w) {
            return std::unexpected(w.error().in_context("cannot write " + temporary->path));
        }
        // The bytes must reach the disk before the rename. Otherwise a crash could leave the final
        // name on a file whose contents were never stored.
        if (auto s = platform::full_sync(temporary->fd.get()); !s) {
            return std::unexpected(s.error().in_context("cannot sync " + temporary->path));
        }
        if (auto r = platform::rename_file(temporary->path, path); !r) {
            return std::unexpected(
                r.error().in_context("cannot rename " + temporary->path + " to " + path));
        }
        return {};
    }();
    if (!put_in_place) {
        // A failure in any of the three steps ends here, so the temporary file is removed in one
        // place and the old state file is still untouched.
        temporary->fd.reset();
        ::unlink(temporary->path.c_str());
        return std::unexpected(put_in_place.error());
    }
    // Syncing the folder makes the rename itself last through a crash. An error at this point
    // comes after the new file has already taken the name.
    if (durable) {
        if (auto s = platform::sync_folder(folder); !s) return std::unexpected(s.error());
    }
    // Taken after the last write and through the descriptor. The rename keeps device, inode, size
    // and modification time, so this stamp equals the one current() will see at the path.
    auto facts = platform::files::facts(temporary->fd.get());
    if (!facts) return std::unexpected(facts.error());
    return Written{std::move(temporary->fd), stamp_of(*facts)};
}

}  // namespace

// Compares text, not meaning: putting back identical text leaves changed_ alone and saves a write,
// while "[1,2]" over "[1, 2]" counts as a change.
void StateDocument::insert_raw(std::string_view key, std::string raw) {
    auto it = sections_.find(key);
    if (it != sections_.end()) {
        if (it->second == raw) return;
        it->second = std::move(raw);
    } else {
        sections_.emplace(std::string(key), std::move(raw));
    }
    changed_ = true;
}

platform::Result<void> StateDocument::insert(const json::Value& value) {
    insert_raw("workspaceState", json::to_text(value));
    return {};
}

platform::Result<StateFileLock> StateFileLock::exclusive(const std::string& state_path) {
    auto fd = platform::lock_file(state_lock_path(state_path));
    if (!fd) return std::unexpected(fd.error());
    return StateFileLock(std::move(*fd));
}

// The two mutexes are never held together, so they need no order between them. The mutex on the
// cache covers only the pointer; the image behind it is const and can be read without a lock.
struct JsonStateFile::Inner {
    std::string path;
    mutable std::mutex cache_mutex;
    std::shared_ptr<const StateImage> cache;
    mutable std::mutex generations_mutex;
    std::map<std::string, std::uint64_t, std::less<>> generations;

    void set_cache(std::shared_ptr<const StateImage> image) {
        std::lock_guard lock(cache_mutex);
        cache = std::move(image);
    }

    // A missing file yields an empty document rather than an error. An existing one hands over its
    // sections from the const image, so edits never reach readers who share that image.
    Result<StateDocument> start_document(const JsonStateFile& file) const {
        auto image = file.current();
        if (!image) return std::unexpected(image.error());
        if (!*image) return StateDocument({}, true);
        return StateDocument((*image)->sections, false);
    }

    Result<void> write(const StateDocument& document, bool durable) {
        auto written = write_sections(path, document.sections(), durable);
        // Dropped before the result is checked, because a failed folder sync leaves the new file
        // in place and the old image would no longer match it.
        set_cache(nullptr);
        if (!written) return std::unexpected(written.error());
        auto image = std::make_shared<StateImage>();
        image->stamp = written->stamp;
        image->sections = document.sections();
        image->file = std::move(written->file);
        set_cache(std::move(image));
        return {};
    }
};

JsonStateFile::JsonStateFile(std::string path) : inner_(std::make_shared<Inner>()) {
    inner_->path = std::move(path);
}

const std::string& JsonStateFile::path() const noexcept { return inner_->path; }

// Returns a null pointer inside a successful result when the file does not exist, so callers must
// test the result first and the pointer second.
platform::Result<std::shared_ptr<const StateImage>> JsonStateFile::current() const {
    const std::string& path = inner_->path;
    auto current_facts = platform::files::facts_following(path);
    if (!current_facts) {
        const int err = current_facts.error().os_error;
        if (err == ENOENT) {
            inner_->set_cache(nullptr);
            return std::shared_ptr<const StateImage>();
        }
        return std::unexpected(Error::from_errno(err, "cannot read " + path));
    }
    {
        std::lock_guard lock(inner_->cache_mutex);
        if (inner_->cache && inner_->cache->stamp == stamp_of(*current_facts)) return inner_->cache;
    }
    // The stamp is taken again from the opened file. The path may have been replaced since the
    // first look, and the earlier facts would then label the new bytes wrongly.
    platform::files::Facts opened;
    platform::UniqueFd fd;
    auto bytes = read_whole(path, &opened, &fd);
    if (!bytes) {
        // The file can also vanish between the first look and the open, which counts as missing
        // just the same.
        if (bytes.error().os_error == ENOENT) {
            inner_->set_cache(nullptr);
            return std::shared_ptr<const StateImage>();
        }
        return std::unexpected(bytes.error().in_context("cannot read " + path));
    }
    auto sections = parse_sections(*bytes);
    if (!sections) return std::unexpected(sections.error());
    auto image = std::make_shared<StateImage>();
    image->stamp = stamp_of(opened);
    image->sections = std::move(*sections);
    // While the image holds the file open, the system cannot give its inode number to a new file,
    // so an equal stamp cannot come from a recycled inode.
    image->file = std::move(fd);
    std::shared_ptr<const StateImage> shared = image;
    inner_->set_cache(shared);
    return shared;
}

// Parses every value in full, where current() only finds the bounds of each section, and neither
// uses nor fills the cache.
platform::Result<std::optional<json::Object>> JsonStateFile::read() const {
    auto bytes = read_whole(inner_->path, nullptr, nullptr);
    if (!bytes) {
        if (bytes.error().os_error == ENOENT) return std::optional<json::Object>();
        return std::unexpected(bytes.error().in_context("cannot read " + inner_->path));
    }
    auto value = json::parse(*bytes);
    if (!value) return invalid_data(value.error());
    json::Object* object = value->if_object();
    if (object == nullptr)
        return std::unexpected(Error::invalid_data(std::string(root_not_object)));
    return std::optional<json::Object>(std::move(*object));
}

// A missing file and a missing key both give an empty optional; the text found is returned raw,
// not parsed.
platform::Result<std::optional<std::string>> JsonStateFile::read_section(
    std::string_view key) const {
    auto image = current();
    if (!image) return std::unexpected(image.error());
    if (!*image) return std::optional<std::string>();
    auto it = (*image)->sections.find(key);
    if (it == (*image)->sections.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

platform::Result<void> JsonStateFile::verify_editable() const {
    // The lock file lives beside the state file, so the folder has to exist before the lock can be
    // taken.
    if (auto made = platform::create_private_folders(folder_of(inner_->path)); !made) return made;
    auto lock = StateFileLock::exclusive(inner_->path);
    if (!lock) return std::unexpected(lock.error());
    auto image = current();
    if (!image) return std::unexpected(image.error());
    return {};
}

// Merges the given sections into whatever the file holds now, keeping sections it does not name.
// Within one writer, generations must rise: after 7 is recorded, 6 and 7 succeed without writing
// and 8 goes through.
platform::Result<void> JsonStateFile::commit_sections(std::string_view writer,
                                                      std::uint64_t generation,
                                                      const SectionList& sections) const {
    if (auto made = platform::create_private_folders(folder_of(inner_->path)); !made) return made;
    auto lock = StateFileLock::exclusive(inner_->path);
    if (!lock) return std::unexpected(lock.error());
    {
        std::lock_guard guard(inner_->generations_mutex);
        auto it = inner_->generations.find(writer);
        if (it != inner_->generations.end() && it->second >= generation) return {};
    }
    auto document = inner_->start_document(*this);
    if (!document) return std::unexpected(document.error());
    for (const auto& [key, raw] : sections) document->insert_raw(key, raw);
    // Not durable: the contents are synced, but the folder is not.
    if (document->changed()) {
        if (auto w = inner_->write(*document, false); !w) return w;
    }
    // Recorded only after the write succeeded, so a failed commit can be tried again with the same
    // generation. The comparison keeps the number from going backwards.
    std::lock_guard guard(inner_->generations_mutex);
    auto it = inner_->generations.find(writer);
    if (it == inner_->generations.end()) {
        inner_->generations.emplace(std::string(writer), generation);
    } else if (it->second < generation) {
        it->second = generation;
    }
    return {};
}

// Runs the change on a document read under the lock, so it works on the latest contents. If the
// change reports an error, nothing is written.
platform::Result<void> JsonStateFile::update_durable(const Change& change) const {
    const std::string folder = folder_of(inner_->path);
    if (auto made = platform::create_private_folders(folder); !made) return made;
    auto lock = StateFileLock::exclusive(inner_->path);
    if (!lock) return std::unexpected(lock.error());
    auto document = inner_->start_document(*this);
    if (!document) return std::unexpected(document.error());
    if (auto changed = change(*document); !changed) return changed;
    if (document->changed()) return inner_->write(*document, true);
    // Nothing new to write, but an earlier rename may not be durable yet.
    return platform::sync_folder(folder);
}

// The lock needs a file of its own, since each write puts a new inode under the state file's name
// and a lock on the old one would no longer guard it. "/a/state.json" gives "/a/state.lock".
std::string state_lock_path(const std::string& state_path) {
    return with_extension(state_path, "lock");
}

platform::Result<std::string> quarantine_state_file(const std::string& state_path) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    std::string candidate = with_extension(state_path, "json.corrupt");
    // The plain name is tried first, then numbered ones: "state.json.corrupt", then
    // "state.json.corrupt.<ms>.1", ".2" and so on, so an earlier quarantined file is not
    // overwritten. The loop stops at the first name whose facts cannot be read.
    for (std::uint64_t n = 1; platform::files::facts_following(candidate); ++n) {
        candidate = with_extension(state_path,
                                   "json.corrupt." + std::to_string(ms) + "." + std::to_string(n));
    }
    if (auto moved = platform::rename_file(state_path, candidate); !moved) {
        return std::unexpected(moved.error());
    }
    return candidate;
}

}  // namespace pemu::engine

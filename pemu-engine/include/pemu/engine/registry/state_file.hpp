#pragma once
// `state.json`: the daemon's one durable JSON document and its access layer.
//
// The file is an object of independent top-level sections, each with one
// writer (the registry writes `version`, `projects` and `sessions`; the
// workspace store writes its own). Sections are held as raw JSON text and
// never re-parsed here, so every write puts back the sections it was not
// given byte for byte, keys in byte order, compact, without a final newline.
//
// Every read-merge-write cycle holds an exclusive flock on `state.lock`
// beside the file, so two writers (threads or processes) never tear it or
// drop each other's sections. Each writer's commits carry a generation: a
// batch prepared earlier never overwrites one prepared later. Writes go
// through a new 0600 temporary sibling that is synced and renamed over the
// file. The parsed file is cached and re-validated against its device,
// inode, size and modification time on every use.
//
// Lock order: the image cache and the generation map are leaves, held only
// for lookups, never across I/O and never both at once.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::engine {

// The identity of one version of the file.
struct StateStamp {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    friend bool operator==(const StateStamp&, const StateStamp&) = default;
};

// Section key → raw JSON text, in byte order of the keys.
using StateSections = std::map<std::string, std::string, std::less<>>;

// One parsed version of the file. The descriptor stays open while the image
// lives, so the inode cannot be reused under a cached stamp.
struct StateImage {
    StateStamp stamp;
    StateSections sections;
    platform::UniqueFd file;
};

// The working copy of one read-modify-write cycle.
class StateDocument {
  public:
    StateDocument(StateSections sections, bool changed)
        : sections_(std::move(sections)), changed_(changed) {}

    // Inserts or replaces a section; a byte-identical one is left alone.
    void insert_raw(std::string_view key, std::string raw);
    // Stores the value, compact, as the `workspaceState` section.
    platform::Result<void> insert(const json::Value& value);

    const StateSections& sections() const noexcept { return sections_; }
    bool changed() const noexcept { return changed_; }

  private:
    StateSections sections_;
    bool changed_;
};

// An exclusive flock on `state.lock`; released when the object goes.
class StateFileLock {
  public:
    static platform::Result<StateFileLock> exclusive(const std::string& state_path);

  private:
    explicit StateFileLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::UniqueFd fd_;
};

// A cheap, shareable handle: copies share the cache and the generations.
class JsonStateFile {
  public:
    using Change = std::function<platform::Result<void>(StateDocument&)>;
    using SectionList = std::vector<std::pair<std::string, std::string>>;

    // No I/O.
    explicit JsonStateFile(std::string path);

    const std::string& path() const noexcept;

    // The current image, null when the file does not exist. An unchanged
    // stamp reuses the cached image without parsing.
    platform::Result<std::shared_ptr<const StateImage>> current() const;
    // The whole file parsed, bypassing the cache; none when missing.
    platform::Result<std::optional<json::Object>> read() const;
    // A copy of one section's raw text; none when the file or the section is absent.
    platform::Result<std::optional<std::string>> read_section(std::string_view key) const;
    // Creates the folder, takes the lock and loads the file: proves that
    // the file can be locked and read before a change that must not go
    // ahead on a broken state file.
    platform::Result<void> verify_editable() const;
    // Merges the sections into the file under the lock. A generation not
    // newer than this writer's last committed one writes and reads nothing.
    platform::Result<void> commit_sections(std::string_view writer, std::uint64_t generation,
                                           const SectionList& sections) const;
    // Runs the change on the file's document under the lock and writes it
    // durably (the folder synced too); the change's error writes nothing.
    platform::Result<void> update_durable(const Change& change) const;

  private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

// `state.lock` for a state path: its extension replaced by "lock".
std::string state_lock_path(const std::string& state_path);

// Moves a file that did not parse aside, to `state.json.corrupt` or, when
// that exists, `state.json.corrupt.<ms>.<n>`, and answers where it went. A
// file that cannot be moved is an error: a state file left in place would
// make every later write fail while the log claimed it was set aside.
platform::Result<std::string> quarantine_state_file(const std::string& state_path);

}  // namespace pemu::engine

/*
 * Keeps scan results on disk, so that a later run can go on from where the last one stopped.
 * Loading is forgiving: a file that can't be read, can't be decoded or has another version gives
 * an empty cache, and the usage is then gathered again. Saving is strict: it writes a temporary
 * file beside the target and renames it over the old one only after a full flush, so a reader
 * finds either the old cache or the new one. The record descriptions fix the key names used in
 * both directions.
 */
#include "pemu/usage/cache.hpp"

#include <fcntl.h>

#include <atomic>

#include "pemu/json/writer.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"

namespace pemu::usage {
namespace rec = pemu::record;

PEMU_RECORD(UsageFileEntry) {
    using E = UsageFileEntry;
    // offset and tail_hash let a grown file be continued, and model and codex_total carry the
    // parser's state across that break. The fields marked optional can be missing, and an entry
    // without device or inode is matched without them.
    static const rec::RecordDesc d = rec::Record<E>("UsageFileEntry")
                                         .field("size", &E::size)
                                         .field("offset", &E::offset)
                                         .field("modified_ns", &E::modified_ns)
                                         .field("device", &E::device, rec::optional | rec::null_when_absent)
                                         .field("inode", &E::inode, rec::optional | rec::null_when_absent)
                                         .field("tail_hash", &E::tail_hash)
                                         .field("hours", &E::hours)
                                         .field("details", &E::details)
                                         .field("model", &E::model, rec::optional | rec::null_when_absent)
                                         .field("codex_total", &E::codex_total,
                                                rec::optional | rec::null_when_absent);
    return d;
}

PEMU_RECORD(CursorFetchWindow) {
    using W = CursorFetchWindow;
    static const rec::RecordDesc d = rec::Record<W>("CursorFetchWindow")
                                         .field("start_ms", &W::start_ms)
                                         .field("end_ms", &W::end_ms)
                                         .field("next_page", &W::next_page)
                                         .field("newest_event_ms", &W::newest_event_ms);
    return d;
}

PEMU_RECORD(CursorLedger) {
    using L = CursorLedger;
    // Every field but pending is defaulted, so a ledger that lacks some of them can still be read.
    static const rec::RecordDesc d = rec::Record<L>("CursorLedger")
                                         .field("last_event_ms", &L::last_event_ms, rec::defaulted)
                                         .field("pending", &L::pending, rec::optional | rec::null_when_absent)
                                         .field("hours", &L::hours, rec::defaulted)
                                         .field("seen", &L::seen, rec::defaulted)
                                         .field("details", &L::details, rec::defaulted);
    return d;
}

PEMU_RECORD(UsageCacheFile) {
    using C = UsageCacheFile;
    // version, files and seen carry no default, unlike cursor.
    static const rec::RecordDesc d = rec::Record<C>("UsageCacheFile")
                                         .field("version", &C::version)
                                         .field("files", &C::files)
                                         .field("seen", &C::seen)
                                         .field("cursor", &C::cursor, rec::defaulted);
    return d;
}

namespace {
// Keeps temporary names apart when one process saves more than once, even from several threads;
// the process id does the same between processes.
std::atomic<std::uint64_t> save_counter{0};
}  // namespace

UsageCacheFile load_usage_cache(const std::string& path) {
    auto bytes = platform::read_file(path);
    // A missing file, as on a first run, is handled like any other read error: the caller gets an
    // empty cache and no message.
    if (!bytes) return {};
    return parse_usage_cache(*bytes);
}

UsageCacheFile parse_usage_cache(std::string_view bytes) {
    auto cache = rec::read_bytes<UsageCacheFile>(bytes);
    // No migration is tried. Entries of another version are dropped as a whole, which costs one
    // full rescan.
    if (!cache || cache->version != usage_cache_version) return {};
    return std::move(*cache);
}

Result<> save_usage_cache(const std::string& path, const UsageCacheFile& cache) {
    const auto slash = path.rfind('/');
    // The folder of "/a/b.json" is "/a" and that of "/b.json" is "/", kept as one character so it
    // isn't mistaken for no folder. A bare "b.json" gives an empty folder and stays relative to
    // the working directory.
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) name = "usage-cache.json";
    if (!folder.empty()) {
        if (auto made = platform::private_files::create_dir_all(folder); !made) return made;
    }
    // The temporary file sits in the target's own folder because rename can't move a file between
    // file systems.
    const std::string temporary = (folder.empty() ? std::string() : (folder == "/" ? folder : folder + "/")) + name +
                                  "." + std::to_string(platform::files::own_pid()) + "-" +
                                  std::to_string(save_counter.fetch_add(1)) + ".tmp";
    // O_EXCL and O_NOFOLLOW refuse a name that already exists or is a link, so nothing else gets
    // overwritten. Mode 0600 limits the file to its owner from the moment it is created.
    auto fd = platform::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!fd) return std::unexpected(fd.error());
    // Used only once the temporary file is ours; a failed open above returns directly, since that
    // name may belong to someone else.
    const auto abandon = [&](platform::Error error) -> Result<> {
        platform::files::remove_quietly(temporary);
        return std::unexpected(std::move(error));
    };
    {
        json::FileSink sink(fd->get());
        json::SinkWriter writer(sink);
        rec::write_to(writer, cache);
        // Write errors such as a full disk are picked up here. The rename must not come before
        // this check, or a cut-off file would replace a good cache.
        if (const int failed = sink.flush(); failed != 0) return abandon(platform::Error::from_errno(failed));
    }
    if (auto renamed = platform::rename_file(temporary, path); !renamed) return abandon(renamed.error());
    return {};
}

}  // namespace pemu::usage

/*
 * Keeps the newest part of an output stream in one file, as a ring of fixed-size pages addressed
 * by stream offsets that keep growing. A slot holds one page's data and two header copies; append
 * writes the data, then the header copy not in use, so an interrupted append can fall back on the
 * older header. open rebuilds the page list from the headers whose digests match, and read_from
 * maps stream offsets back to slots through that list. append also needs running_ to hold the
 * digest state of the newest page, which open restores. Version 1 files are one flat run of bytes
 * and can only be read.
 */
#include "pemu/remote/output_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/remote/state.hpp"

namespace pemu::remote {
namespace {

namespace L = output_log_layout;

constexpr std::string_view log_magic = "PMLG";
constexpr std::string_view page_magic = "PMCM";

// Stores the highest byte first, filling from the back. With put_u32, which works the same way,
// 258 becomes the bytes 0, 0, 1, 2.
void put_u64(char* out, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
}

void put_u32(char* out, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) {
        out[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
}

std::uint64_t get_u64(const char* in) {
    std::uint64_t value = 0;
    // The cast matters where char is signed: a byte of 0xff would otherwise extend to all ones and
    // overwrite the higher bytes already gathered.
    for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(in[i]);
    return value;
}

std::uint32_t get_u32(const char* in) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(in[i]);
    return value;
}

// The digest of a page covers these eight bytes before the data, so the same data under a
// different start does not match.
std::string start_bytes(std::uint64_t start) {
    std::string out(8, '\0');
    put_u64(out.data(), start);
    return out;
}

// Reads exactly `size` bytes at `offset`: false when the file ends first.
Result<bool> read_exact_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
    std::size_t got = 0;
    // One read may return fewer bytes than asked, so the loop goes on until the buffer is full or
    // a read of zero bytes marks the end of the file.
    while (got < size) {
        auto n = platform::read_at(fd, buffer + got, size - got, offset + got);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return false;
        got += *n;
    }
    return true;
}

Result<> create_log(const std::string& path) {
    // O_EXCL makes creation fail if the path has appeared in the meantime, so an existing log is
    // not overwritten.
    auto opened = platform::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!opened) return std::unexpected(opened.error());
    const platform::UniqueFd fd = std::move(*opened);
    // The zero fill matters: open requires the word at byte 8 to be 0 in a log of the current
    // version.
    std::array<char, L::file_header> header{};
    std::memcpy(header.data(), log_magic.data(), 4);
    put_u32(header.data() + 4, L::version);
    if (auto ok = platform::write_all(fd.get(), std::string_view(header.data(), header.size()));
        !ok) {
        return ok;
    }
    // The file is synced first and its folder below, because the new name in the folder needs a
    // sync of its own to survive a crash.
    if (auto ok = platform::full_sync(fd.get()); !ok) return ok;
    if (path.empty() || path == "/") {
        return fail(ErrorKind::invalid_data, "missing output log parent");
    }
    // A bare file name lives in the current folder.
    const std::string parent =
        path.find('/') == std::string::npos ? std::string(".") : parent_path(path);
    return platform::sync_folder(parent);
}

// One header copy of a slot, when it proves its page: the fields, the slot
// it sits in, and the digest over the data it covers.
Result<std::optional<RemoteOutputLog::PageEntry>> check_copy(int fd, std::uint64_t slot, int copy,
                                                             std::vector<char>& data) {
    // A header holds the start in bytes 0 to 7, the length in 8 to 11, the magic in 12 to 15 and
    // the digest from 16 to 47. A copy that does not prove its page gives an empty entry, and only
    // a failing read gives an error.
    std::array<char, L::page_header> header{};
    auto read = read_exact_at(fd, header.data(), header.size(), L::header_offset(slot, copy));
    if (!read) return std::unexpected(read.error());
    using Entry = std::optional<RemoteOutputLog::PageEntry>;
    if (!*read) return Entry{};
    const std::uint64_t start = get_u64(header.data());
    const std::uint32_t len = get_u32(header.data() + 8);
    // The length must be checked before the body is read, as data has room for just one page. A
    // length of 0 marks no page.
    if (start % L::page_size != 0 || len == 0 || len > L::page_size) return Entry{};
    if (std::string_view(header.data() + 12, 4) != page_magic) return Entry{};
    if (L::slot_of(start) != slot) return Entry{};
    // Keeps start + len from wrapping wherever page ends are computed later.
    if (start > UINT64_MAX - len) return Entry{};
    auto body = read_exact_at(fd, data.data(), len, L::data_offset(slot));
    if (!body) return std::unexpected(body.error());
    if (!*body) return Entry{};
    Sha256 digest;
    digest.update(start_bytes(start));
    // Only the first len bytes count. If a page of 100 bytes gets 50 more but the new header is
    // not finished, the older copy still matches its 100 bytes.
    digest.update(std::string_view(data.data(), len));
    if (digest.digest() != std::string_view(header.data() + 16, 32)) return Entry{};
    return Entry{RemoteOutputLog::PageEntry{start, len, copy}};
}

}  // namespace

Result<RemoteOutputLog> RemoteOutputLog::open(const std::string& path) {
    if (auto ok = reject_symlink(path); !ok) return std::unexpected(ok.error());
    // Creation is followed by the same open and checks as for an existing log, so both cases share
    // one path.
    if (!platform::files::facts_following(path)) {
        if (auto created = create_log(path); !created) return std::unexpected(created.error());
    }
    auto opened = platform::open_file(path, O_RDWR | O_NOFOLLOW);
    if (!opened) return std::unexpected(opened.error());
    RemoteOutputLog log{std::move(*opened)};
    const int fd = log.file_.get();
    auto facts = platform::files::facts(fd);
    if (!facts) return std::unexpected(facts.error());
    const std::uint64_t size = facts->size;
    if (!facts->regular)
        return fail(ErrorKind::invalid_data, "output log is not a regular file");

    std::array<char, L::file_header> header{};
    auto read = read_exact_at(fd, header.data(), header.size(), 0);
    if (!read) return std::unexpected(read.error());
    // A file shorter than its header is an error and is not treated as a new log.
    if (!*read) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
    if (std::string_view(header.data(), 4) != log_magic) {
        return fail(ErrorKind::invalid_data, "output log magic is invalid");
    }
    const std::uint32_t version = get_u32(header.data() + 4);
    const std::uint64_t word = get_u64(header.data() + 8);
    if (version == 1) {
        // In version 1 the header word is the stream offset of the first stored byte, and the data
        // fills the rest of the file. A word of 1000 and 50 bytes of data cover offsets 1000 up to
        // 1050, so the check below keeps that sum from wrapping.
        const std::uint64_t len = size - L::file_header;
        if (len > L::legacy_max_data || word > UINT64_MAX - len) {
            return fail(ErrorKind::invalid_data, "legacy output log exceeds its bounds");
        }
        log.legacy_ = true;
        log.legacy_base_ = word;
        log.legacy_len_ = len;
        return log;
    }
    if (version != L::version || size > L::max_file_size || word != 0) {
        return fail(ErrorKind::invalid_data, "output log version or size is invalid");
    }

    std::vector<char> data(L::page_size);
    std::vector<PageEntry> found;
    for (std::uint64_t slot = 0; slot < L::slot_count; ++slot) {
        // A log that has not filled its ring has fewer slots on disk, so the scan ends where the
        // file does.
        if (L::file_header + slot * L::slot_size >= size) break;
        auto first = check_copy(fd, slot, 0, data);
        if (!first) return std::unexpected(first.error());
        // Both checks use data as scratch space, so its contents mean nothing after the loop and
        // the newest page is read again below.
        auto second = check_copy(fd, slot, 1, data);
        if (!second) return std::unexpected(second.error());
        std::optional<PageEntry> page = *first;
        // The copy that reaches further in the stream is the later one: with lengths 100 and 150
        // for the same start, the second wins. Ends are compared because a reused slot may still
        // hold a header for an older page.
        if (*second && (!page || (*second)->start + (*second)->len > page->start + page->len)) {
            page = *second;
        }
        if (page) found.push_back(*page);
    }
    // Once the ring has wrapped, slot order is no longer stream order.
    std::sort(found.begin(), found.end(),
              [](const PageEntry& a, const PageEntry& b) { return a.start < b.start; });
    // Each page but the newest must be full, and the next must start right after it. read_from
    // depends on this, as it walks the pages as one unbroken range. Writing i + 1 avoids a wrap
    // when found is empty.
    for (std::size_t i = 0; i + 1 < found.size(); ++i) {
        if (found[i].len != L::page_size || found[i + 1].start != found[i].start + L::page_size) {
            return fail(ErrorKind::invalid_data, "output log has a gap or corrupt interior page");
        }
    }
    log.pages_.assign(found.begin(), found.end());
    if (!log.pages_.empty()) {
        const PageEntry& newest = log.pages_.back();
        // Feeds the digest in the order check_copy uses, start and then data, so that append can
        // continue a partly filled page without reading it back.
        log.running_.update(start_bytes(newest.start));
        auto body =
            read_exact_at(fd, data.data(), newest.len, L::data_offset(L::slot_of(newest.start)));
        if (!body) return std::unexpected(body.error());
        if (!*body) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
        log.running_.update(std::string_view(data.data(), newest.len));
    }
    return log;
}

// Gives the stream offset just past the last byte, counted from the start of the stream even after
// old pages have been dropped.
std::uint64_t RemoteOutputLog::end_offset() const noexcept {
    if (legacy_) return legacy_base_ + legacy_len_;
    if (pages_.empty()) return 0;
    return pages_.back().start + pages_.back().len;
}

Result<> RemoteOutputLog::write_at(std::string_view bytes, std::uint64_t offset) const {
    return platform::write_all_at(file_.get(), bytes, offset);
}

// Returns the stream offset of the first byte written. If a later page fails, pages finished
// before it stay in the log although the call returns an error.
Result<std::uint64_t> RemoteOutputLog::append(std::string_view bytes) {
    if (legacy_) return fail(ErrorKind::unsupported, "version 1 output logs are read-only");
    const std::uint64_t first = end_offset();
    if (bytes.size() > UINT64_MAX - first) {
        return fail(ErrorKind::invalid_data, "output offset overflow");
    }
    while (!bytes.empty()) {
        std::uint64_t start;
        std::uint64_t length;
        int copy;
        const bool continued = !pages_.empty() && pages_.back().len < L::page_size;
        if (continued) {
            start = pages_.back().start;
            length = pages_.back().len;
            // The copy that currently proves the page is left alone, so the older state can still
            // be read if this write is cut short.
            copy = 1 - pages_.back().header_copy;
        } else {
            start = pages_.empty() ? 0 : pages_.back().start + L::page_size;
            length = 0;
            copy = 0;
            // A new page needs a digest of its own, beginning with its start offset.
            running_.reset();
            running_.update(start_bytes(start));
        }
        const std::uint64_t slot = L::slot_of(start);
        // A run ends at the page boundary. With 30 bytes free and 100 to write, the first pass
        // writes 30 and the next opens a new page for the other 70.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(L::page_size - length, bytes.size()));
        const std::string_view run = bytes.substr(0, n);
        // The data goes before the header that vouches for it. A header that reaches the disk
        // without its data fails the digest check in open.
        if (auto ok = write_at(run, L::data_offset(slot) + length); !ok) {
            return std::unexpected(ok.error());
        }
        running_.update(run);
        // The digest is taken in mid-stream, so this relies on digest() leaving running_ open for
        // the next run.
        const std::string digest = running_.digest();
        // The length check also guards the copy of 32 bytes into the header below.
        if (digest.size() != 32) return fail(ErrorKind::other, "SHA-256 is unavailable");
        std::array<char, L::page_header> header{};
        put_u64(header.data(), start);
        put_u32(header.data() + 8, static_cast<std::uint32_t>(length + n));
        std::memcpy(header.data() + 12, page_magic.data(), 4);
        std::memcpy(header.data() + 16, digest.data(), 32);
        if (auto ok = write_at(std::string_view(header.data(), header.size()),
                               L::header_offset(slot, copy));
            !ok) {
            return std::unexpected(ok.error());
        }
        // The page list changes only after both writes have succeeded, so read_from does not offer
        // bytes whose header failed to be written.
        if (continued) {
            pages_.back() = PageEntry{start, length + n, copy};
        } else {
            // With every slot in use, the new page has taken the slot of the oldest one, whose
            // entry must go.
            if (pages_.size() == L::slot_count) pages_.pop_front();
            pages_.push_back(PageEntry{start, length + n, copy});
        }
        bytes.remove_prefix(n);
    }
    return first;
}

// The returned chunk names its own start, which can differ from offset, so callers must continue
// from the chunk's start plus its length.
Result<RemoteOutputLog::Chunk> RemoteOutputLog::read_from(std::uint64_t offset,
                                                          std::size_t max) const {
    const std::uint64_t end = end_offset();
    std::uint64_t first_retained;
    if (legacy_) {
        first_retained = legacy_base_;
    } else {
        if (pages_.empty()) return Chunk{0, {}};
        first_retained = pages_.front().start;
    }
    // Older output may be gone. If offset 200 is asked for and 500 is the oldest one kept, the
    // chunk starts at 500.
    const std::uint64_t from = std::max(offset, first_retained);
    // With nothing to return, the chunk is empty and stands at the end of the log, even if offset
    // lies beyond it.
    if (max == 0 || from >= end) return Chunk{end, {}};
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, end - from));
    Chunk chunk{from, std::string(n, '\0')};
    if (legacy_) {
        auto read = read_exact_at(file_.get(), chunk.bytes.data(), n,
                                  L::file_header + (from - legacy_base_));
        if (!read) return std::unexpected(read.error());
        if (!*read) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
        return chunk;
    }
    std::uint64_t position = from;
    const std::uint64_t stop = from + n;
    for (const PageEntry& page : pages_) {
        if (position >= stop) break;
        const std::uint64_t page_end = page.start + page.len;
        // Pages that end at or before position hold nothing wanted. As pages adjoin, the first one
        // not skipped contains position, and each later piece begins at the start of its page.
        if (page_end <= position) continue;
        const std::uint64_t piece_end = std::min(stop, page_end);
        auto read = read_exact_at(file_.get(), chunk.bytes.data() + (position - from),
                                  static_cast<std::size_t>(piece_end - position),
                                  L::data_offset(L::slot_of(page.start)) + (position - page.start));
        if (!read) return std::unexpected(read.error());
        if (!*read) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
        position = piece_end;
    }
    return chunk;
}

// append does not sync by itself, so a caller that needs the output to survive a crash must call
// this afterwards.
Result<> RemoteOutputLog::sync_data() const {
    return platform::data_sync(file_.get());
}

}  // namespace pemu::remote

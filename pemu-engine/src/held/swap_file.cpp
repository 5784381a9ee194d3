/*
 * Keeps payloads out of memory in a per-object file of AES-256-GCM sealed records. Storing
 * allocates an extent, seals the payload under a process-wide key and a fresh counter, and writes
 * it; the returned byte offset is the slot that loading and releasing take back. One mutex guards
 * the extent bookkeeping, another the held reader and its one-record cache. The file appears with
 * the first store and is unlinked when its last record is released or the object goes away.
 * Folders left behind by processes that are gone are removed by sweep_stale.
 */
#include "pemu/engine/held/swap_file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine {

namespace history_swap {

namespace {

bool random_bytes(void* out, std::size_t count) {
    return platform::random_bytes(static_cast<unsigned char*>(out), count);
}

std::mutex seal_mutex;
// Guarded by seal_mutex. An inner nullopt records that drawing the key failed, and that outcome is
// as final as a key: later calls do not try again.
std::optional<std::optional<Seal>> chosen_seal;  // outer: fixed yet

// The reference is used after the lock is dropped. That holds because chosen_seal is never
// assigned again once it is set; replacing it would also make records already written unreadable.
const std::optional<Seal>& fixed_seal() {
    const std::lock_guard lock(seal_mutex);
    if (!chosen_seal) {
        Seal drawn;
        if (random_bytes(drawn.key.data(), drawn.key.size()) &&
            random_bytes(drawn.nonce_prefix.data(), drawn.nonce_prefix.size())) {
            chosen_seal.emplace(drawn);
        } else {
            chosen_seal.emplace(std::nullopt);
        }
    }
    return *chosen_seal;
}

// Shared by all swap files of the process because they share one key: GCM breaks down if a nonce
// repeats under the same key, so a counter per file would not do.
std::atomic<std::uint64_t> counter{1};

}  // namespace

const std::optional<Seal>& seal() { return fixed_seal(); }

// Has to run before anything calls seal(). Once a seal is fixed, even as a failed draw, the call
// changes nothing and returns false.
bool install_seal(const Seal& chosen) {
    const std::lock_guard lock(seal_mutex);
    if (chosen_seal) return false;
    chosen_seal.emplace(chosen);
    return true;
}

std::uint64_t next_counter() { return counter.fetch_add(1); }

// Made once per process, as the process id, a dash and 16 hex digits, such as
// 4242-00000000000000ff. instance_number parses this form, so the two must change together.
const std::optional<std::string>& instance() {
    static const std::optional<std::string> name = []() -> std::optional<std::string> {
        std::uint64_t suffix = 0;
        if (!random_bytes(&suffix, sizeof suffix)) return std::nullopt;
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(suffix));
        return std::to_string(::getpid()) + "-" + hex;
    }();
    return name;
}

// Only a swap value of exactly "0" turns paging out off, which nullopt stands for. An idle text of
// "250" gives 250 ms; "", "250ms" and "-1" fall back to the default, while "0" is a valid idle
// time of zero.
std::optional<std::chrono::milliseconds> parse_page_out_idle(const char* swap, const char* idle_ms) {
    if (swap != nullptr && std::string_view(swap) == "0") return std::nullopt;
    if (idle_ms == nullptr) return default_idle;
    const std::string_view text(idle_ms);
    std::uint64_t ms = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // The whole text must be digits, and the upper bound keeps the cast to a signed 64-bit count
    // below from turning negative.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return default_idle;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::optional<std::chrono::milliseconds> page_out_idle() {
    // The environment is read on the first call only; later changes to it have no effect.
    static const auto idle =
        parse_page_out_idle(std::getenv("PEMU_HISTORY_SWAP"), std::getenv("PEMU_HISTORY_SWAP_IDLE_MS"));
    return idle;
}

}  // namespace history_swap

namespace {

// Most significant byte first whatever the machine's order: 0x0102 ends in the bytes 01 02.
void put_be64(std::uint8_t* out, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

// Ties a record to its file, place and length without storing any of them. Bytes copied to another
// offset or file, or read with another length, then fail the tag check in open_in_place.
std::array<std::uint8_t, 24> aad_for(std::uint64_t id, std::uint64_t offset, std::uint64_t length) {
    std::array<std::uint8_t, 24> aad{};
    put_be64(aad.data(), id);
    put_be64(aad.data() + 8, offset);
    put_be64(aad.data() + 16, length);
    return aad;
}

// Four bytes of prefix, then the eight counter bytes as they stand in the record. Loading can
// therefore rebuild the nonce from the record itself.
std::array<std::uint8_t, 12> nonce_for(const history_swap::Seal& seal, const std::uint8_t* counter) {
    std::array<std::uint8_t, 12> nonce{};
    std::memcpy(nonce.data(), seal.nonce_prefix.data(), 4);
    std::memcpy(nonce.data() + 4, counter, 8);
    return nonce;
}

// Owns the OpenSSL context, so each early return frees it. Copying is off because two owners would
// free it twice. The pointer may be null after a failed allocation, which users check before the
// first call.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
    CipherContext() = default;
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
};

// Callers pass at most 1 << 30, which fits an int; a larger size would be narrowed.
int as_int(std::size_t n) { return static_cast<int>(n); }

// Seals `data` in place; the tag goes to `tag`.
bool seal_in_place(const history_swap::Seal& seal, const std::array<std::uint8_t, 12>& nonce,
                   const std::array<std::uint8_t, 24>& aad, std::uint8_t* data, std::size_t length,
                   std::uint8_t* tag) {
    CipherContext c;
    int out = 0;
    if (c.ctx == nullptr ||
        EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, seal.key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &out, aad.data(), as_int(aad.size())) != 1) {
        return false;
    }
    std::size_t done = 0;
    // The EVP calls take an int length, so data goes through in steps of at most 1 GiB. GCM is a
    // stream mode: each step yields as many bytes as it takes, and data + done stays right for
    // input and output.
    while (done < length) {
        const std::size_t step = std::min<std::size_t>(length - done, 1 << 30);
        if (EVP_EncryptUpdate(c.ctx, data + done, &out, data + done, as_int(step)) != 1) return false;
        done += step;
    }
    // The tag exists only after the final call. That call writes no data bytes in GCM, so data +
    // length is not written to.
    return EVP_EncryptFinal_ex(c.ctx, data + length, &out) == 1 &&
           EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
}

// Decrypts before the tag is checked in the final step. When this returns false, the buffer may
// already hold unverified plaintext and must be discarded.
bool open_in_place(const history_swap::Seal& seal, const std::array<std::uint8_t, 12>& nonce,
                   const std::array<std::uint8_t, 24>& aad, std::uint8_t* data, std::size_t length,
                   std::uint8_t* tag) {
    CipherContext c;
    int out = 0;
    if (c.ctx == nullptr ||
        EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, seal.key.data(), nonce.data()) != 1 ||
        EVP_DecryptUpdate(c.ctx, nullptr, &out, aad.data(), as_int(aad.size())) != 1) {
        return false;
    }
    std::size_t done = 0;
    while (done < length) {
        const std::size_t step = std::min<std::size_t>(length - done, 1 << 30);
        if (EVP_DecryptUpdate(c.ctx, data + done, &out, data + done, as_int(step)) != 1) return false;
        done += step;
    }
    return EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
           EVP_DecryptFinal_ex(c.ctx, data + length, &out) == 1;
}

platform::Error no_key() { return platform::Error::make(platform::ErrorKind::other, "no sealing key"); }
platform::Error no_randomness() {
    return platform::Error::make(platform::ErrorKind::other, "no OS randomness");
}

// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; links in the
// folders above it are still followed.
platform::Result<platform::UniqueFd> open_no_follow(const std::string& path, int flags, mode_t mode = 0) {
    return platform::open_file(path, flags | O_NOFOLLOW, mode);
}

platform::Result<void> write_at(int fd, const std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
    return platform::write_all_at(
        fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), offset);
}

term::ColdStoreError cold_error(const platform::Error& error) {
    return term::ColdStoreError{error.os_error, error.message};
}

}  // namespace

// ---------------------------------------------------------------------------
// Extents.

std::uint64_t Extents::allocate(std::uint64_t size) {
    // First fit in offset order: the lowest hole that is large enough is used and its remainder
    // stays free. Taking 30 bytes from a hole of 50 at offset 100 returns 100 and leaves 20 at
    // 130. Without a fitting hole the file grows at its end.
    live += size;
    for (auto it = free.begin(); it != free.end(); ++it) {
        if (it->second < size) continue;
        const std::uint64_t offset = it->first;
        const std::uint64_t rest = it->second - size;
        free.erase(it);
        if (rest > 0) free.emplace(offset + size, rest);
        return offset;
    }
    const std::uint64_t offset = end;
    end += size;
    return offset;
}

// Joins the freed range with the holes touching it on either side, so no two holes stay adjacent.
// With holes 0..10 and 30..40, releasing 20 bytes at 10 leaves a single hole 0..40.
Extents::Released Extents::release(std::uint64_t offset, std::uint64_t size) {
    live = live >= size ? live - size : 0;
    std::uint64_t start = offset;
    std::uint64_t length = size;
    auto after = free.lower_bound(offset);
    if (after != free.begin()) {
        auto before = std::prev(after);
        if (before->first + before->second == offset) {
            start = before->first;
            length += before->second;
            free.erase(before);
        }
    }
    if (auto next = free.find(start + length); next != free.end()) {
        length += next->second;
        free.erase(next);
    }
    // Only a hole that reaches the end and is large enough shortens the file. Smaller ones stay in
    // the free map for reuse, which spares a truncation on each release.
    if (length >= history_swap::tail_cut_bytes && start + length == end) {
        end = start;
        return {true, start};
    }
    free.emplace(start, length);
    return {false, start};
}

// ---------------------------------------------------------------------------
// The swap file.

platform::Result<std::shared_ptr<SwapFile>> SwapFile::create(const std::string& folder) {
    // Nothing is written to disk here; only the path and id are chosen. The id names the file and
    // also enters each record's authenticated data.
    if (!history_swap::seal()) return std::unexpected(no_key());
    const auto& name = history_swap::instance();
    if (!name) return std::unexpected(no_randomness());
    std::uint64_t id = 0;
    if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
        return std::unexpected(no_randomness());
    }
    char file[24];
    std::snprintf(file, sizeof file, "%016llx.swap", static_cast<unsigned long long>(id));
    const std::string path = folder + "/history-swap/" + *name + "/" + file;
    return std::shared_ptr<SwapFile>(new SwapFile(path, id));
}

SwapFile::~SwapFile() {
    bool created = true;
    // Does not wait for the lock. If it is taken, the file is assumed to exist, since unlinking a
    // path that is not there merely fails.
    if (extents_mutex_.try_lock()) {
        created = extents_.created;
        extents_mutex_.unlock();
    }
    if (created) (void)::unlink(path_.c_str());
}

Extents SwapFile::extents() const {
    const std::lock_guard lock(extents_mutex_);
    return extents_;
}

platform::Result<std::vector<std::uint64_t>> SwapFile::store_records(
    std::span<const std::span<const std::uint8_t>> payloads) {
    // A record stored where a released one was must not be read from the
    // cache of the old one.
    auto stored = store_locked(payloads);
    forget_cached_record();
    return stored;
}

platform::Result<std::vector<std::uint64_t>> SwapFile::store_locked(
    std::span<const std::span<const std::uint8_t>> payloads) {
    const auto& seal = history_swap::seal();
    if (!seal) return std::unexpected(no_key());
    const std::lock_guard lock(extents_mutex_);

    platform::UniqueFd fd;
    // First store, or first after the file was removed. The outer folder is made and checked
    // before the one of this instance. O_EXCL makes a file already at this path an error, and
    // created is set only once the open succeeded, so a failed attempt is repeated in full by the
    // next store.
    if (!extents_.created) {
        const auto instance_folder = std::filesystem::path(path_).parent_path();
        if (auto made = ensure_private_directory(instance_folder.parent_path().string()); !made) {
            return std::unexpected(made.error());
        }
        if (auto made = ensure_private_directory(instance_folder.string()); !made) {
            return std::unexpected(made.error());
        }
        auto opened = open_no_follow(path_, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (!opened) return std::unexpected(opened.error());
        fd = std::move(*opened);
        extents_.created = true;
    } else {
        auto opened = open_no_follow(path_, O_RDWR);
        if (!opened) return std::unexpected(opened.error());
        fd = std::move(*opened);
    }

    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint8_t> buffer;
    std::uint64_t buffer_at = 0;
    // Makes the store all or nothing: each extent taken by this call is given back, including
    // those already written, and the file length is set to match the bookkeeping. It runs with
    // extents_mutex_ still held.
    auto failed = [&](platform::Error error) -> platform::Result<std::vector<std::uint64_t>> {
        for (std::size_t i = 0; i < offsets.size(); ++i) (void)extents_.release(offsets[i], sizes[i]);
        (void)::ftruncate(fd.get(), static_cast<off_t>(extents_.end));
        return std::unexpected(std::move(error));
    };
    for (const auto payload : payloads) {
        const std::uint64_t n = payload.size();
        const std::uint64_t size = n + history_swap::record_overhead;
        const std::uint64_t offset = extents_.allocate(size);
        offsets.push_back(offset);
        sizes.push_back(size);
        // Neighbouring records share one write. If the first fills a hole at 100..130 and the next
        // lands at 500, the run is broken and the first has to be written before buffer_at can
        // move.
        const bool contiguous = buffer.empty() || buffer_at + buffer.size() == offset;
        if (!buffer.empty() && (!contiguous || buffer.size() + size > history_swap::write_buffer_bytes)) {
            if (auto wrote = write_at(fd.get(), buffer, buffer_at); !wrote) return failed(wrote.error());
            buffer.clear();
        }
        if (buffer.empty()) buffer_at = offset;
        const std::size_t at = buffer.size();
        buffer.resize(at + static_cast<std::size_t>(size));
        std::uint8_t* record = buffer.data() + at;
        // A record is the 8-byte counter, then n sealed bytes, then the 16-byte tag, and
        // record_overhead has to cover the counter and the tag. The counter must be in place first
        // because nonce_for reads it from the record.
        put_be64(record, history_swap::next_counter());
        if (n > 0) std::memcpy(record + 8, payload.data(), payload.size());
        if (!seal_in_place(*seal, nonce_for(*seal, record), aad_for(id_, offset, n), record + 8,
                           payload.size(), record + 8 + n)) {
            return failed(platform::Error::make(platform::ErrorKind::other, "seal failed"));
        }
    }
    if (!buffer.empty()) {
        if (auto wrote = write_at(fd.get(), buffer, buffer_at); !wrote) return failed(wrote.error());
    }
    // In the order of the payloads, so the caller can pair them up by index.
    return offsets;
}

void SwapFile::forget_cached_record() {
    // store_locked and release_locked have let go of extents_mutex_ by the time this runs, so the
    // two mutexes are not nested.
    const std::lock_guard lock(reading_mutex_);
    if (reader_) reader_->cache.reset();
}

platform::Result<std::vector<std::uint8_t>> SwapFile::load_record(std::uint64_t offset,
                                                                  std::uint64_t length) {
    const auto& seal = history_swap::seal();
    if (!seal) return std::unexpected(no_key());
    // Held through the read and the decryption, so loads from one file run one at a time and the
    // held descriptor cannot be closed during a read.
    const std::lock_guard lock(reading_mutex_);
    auto attempt = [&]() -> platform::Result<std::vector<std::uint8_t>> {
        // Offset and length must both match, as an offset is reused once its record is released.
        if (reader_ && reader_->cache && reader_->cache->first == offset &&
            reader_->cache->second.size() == length) {
            return reader_->cache->second;
        }
        // Without a held reader the descriptor lives in own and closes when the attempt ends;
        // otherwise fd is only borrowed from reader_.
        platform::UniqueFd own;
        int fd = -1;
        if (reader_) {
            fd = reader_->fd.get();
        } else {
            auto opened = open_no_follow(path_, O_RDONLY);
            if (!opened) return std::unexpected(opened.error());
            own = std::move(*opened);
            fd = own.get();
        }
        std::vector<std::uint8_t> record(static_cast<std::size_t>(length + history_swap::record_overhead));
        if (auto read = platform::read_exact_at(fd, record.data(), record.size(), offset); !read) {
            return std::unexpected(read.error());
        }
        if (!open_in_place(*seal, nonce_for(*seal, record.data()), aad_for(id_, offset, length),
                           record.data() + 8, static_cast<std::size_t>(length),
                           record.data() + 8 + length)) {
            return platform::fail(platform::ErrorKind::invalid_data, "swap record failed to open");
        }
        std::vector<std::uint8_t> plain(record.begin() + 8,
                                        record.begin() + 8 + static_cast<std::ptrdiff_t>(length));
        // The plaintext is kept only while a Reading is held, and just for the latest record.
        if (reader_) reader_->cache.emplace(offset, plain);
        return plain;
    };
    auto loaded = attempt();
    // Reports the kind of error and the size, not the path or any content.
    if (!loaded && pemu::telemetry::is_enabled()) {
        pemu::telemetry::record("session.history_swap_read_failed", pemu::telemetry::Level::warn,
                          {{"io", pemu::telemetry::Value::fields(
                                      {{"kind", pemu::telemetry::Value::text(std::string(
                                                    platform::kind_name(loaded.error().kind)))}})},
                           {"bytes", pemu::telemetry::Value::u64(length)}});
    }
    return loaded;
}

void SwapFile::release_record(std::uint64_t offset, std::uint64_t length) {
    release_locked(offset, length);
    forget_cached_record();
}

void SwapFile::release_locked(std::uint64_t offset, std::uint64_t length) {
    const std::lock_guard lock(extents_mutex_);
    // The length is that of the payload, as in load_record. The overhead is added here to give
    // back exactly what store_locked allocated.
    const auto released = extents_.release(offset, length + history_swap::record_overhead);
    // With the last record gone the whole file goes too. Resetting the extents clears created, so
    // the next store makes a new file at the same path and starts at offset 0.
    if (extents_.live == 0 && extents_.created) {
        (void)::unlink(path_.c_str());
        extents_ = Extents{};
        return;
    }
    // Failure to open or truncate is ignored: end is already lowered, so the leftover bytes take
    // up space until later records overwrite them.
    if (released.end_moved) {
        if (auto fd = open_no_follow(path_, O_RDWR)) {
            (void)::ftruncate(fd->get(), static_cast<off_t>(extents_.end));
        }
    }
}

std::expected<std::vector<std::uint64_t>, term::ColdStoreError> SwapFile::store(
    std::span<const std::span<const std::uint8_t>> payloads) {
    auto stored = store_records(payloads);
    // This and load only translate errors for the term interface: the OS error and the message
    // survive, the error kind does not.
    if (!stored) return std::unexpected(cold_error(stored.error()));
    return std::move(*stored);
}

std::expected<std::vector<std::uint8_t>, term::ColdStoreError> SwapFile::load(std::uint64_t slot,
                                                                              std::uint64_t len) {
    auto loaded = load_record(slot, len);
    if (!loaded) return std::unexpected(cold_error(loaded.error()));
    return std::move(*loaded);
}

void SwapFile::release(std::uint64_t slot, std::uint64_t len) { release_record(slot, len); }

// While it lives, loads share one open descriptor and the record cache. If the file is null, not
// yet created or cannot be opened, no reader is set and each load opens the file for itself.
SwapFile::Reading::Reading(std::shared_ptr<SwapFile> file) : file_(std::move(file)) {
    if (!file_) return;
    bool created = false;
    {
        const std::lock_guard lock(file_->extents_mutex_);
        created = file_->extents_.created;
    }
    if (!created) return;
    auto opened = open_no_follow(file_->path_, O_RDONLY);
    if (!opened) return;
    const std::lock_guard lock(file_->reading_mutex_);
    file_->reader_ = HeldReader{std::move(*opened), std::nullopt};
}

SwapFile::Reading::~Reading() {
    if (!file_) return;
    const std::lock_guard lock(file_->reading_mutex_);
    // Closes the descriptor and drops the cached plaintext. The file has a single reader_, so with
    // overlapping Readings the first to end clears it for the others, and loads go back to opening
    // the file themselves.
    file_->reader_.reset();
}

// ---------------------------------------------------------------------------
// Folders.

platform::Result<void> ensure_private_directory(const std::string& path) {
    std::error_code ec;
    std::filesystem::path built;
    // Creates each level in turn: for /a/b it tries /, /a and /a/b. A level that exists is
    // accepted as it is, and only the last one is checked below.
    for (const auto& part : std::filesystem::path(path)) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return platform::last_os_error();
    }
    // EEXIST also covers a file, a link or a folder of another user, so what stands at the path is
    // examined without following a link.
    auto facts = platform::files::facts_no_follow(path);
    if (!facts) return std::unexpected(facts.error());
    if (!facts->directory || facts->owner != ::geteuid()) {
        return platform::fail(platform::ErrorKind::permission_denied,
                              "swap directory is not a private directory");
    }
    // Only takes rights away: 0755 becomes 0700, and owner bits that were missing stay missing.
    if ((facts->mode & 077) != 0 && ::chmod(path.c_str(), facts->mode & 0700) != 0) {
        return platform::last_os_error();
    }
    return {};
}

namespace {

// "<decimal>-<hex>"; the number when it fits 32 bits.
std::optional<std::uint32_t> instance_number(std::string_view name) {
    const auto dash = name.find('-');
    // Both sides of the dash must be non-empty: "42-ff" gives 42, while "-ff" and "42-" are
    // rejected. Sweeping leaves folders with other names alone.
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
    const auto digits = name.substr(0, dash);
    const auto hex = name.substr(dash + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) return std::nullopt;
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

}  // namespace

// Best effort: an entry that cannot be examined or removed is passed over, and the counts cover
// only what was really removed, plus the folders whose process still runs.
SwapSweep sweep_stale(const std::string& logs_folder) {
    SwapSweep counts;
    const std::string root = logs_folder + "/history-swap";
    std::error_code ec;
    std::filesystem::directory_iterator listing(root, ec);
    // Also the ordinary case where nothing was ever swapped and the folder does not exist.
    if (ec) return counts;
    const auto& own = history_swap::instance();
    for (const auto& entry : listing) {
        const std::string name = entry.path().filename().string();
        const auto number = instance_number(name);
        if (!number) continue;
        if (own && name == *own) continue;
        auto facts = platform::files::facts_no_follow(entry.path().string());
        if (!facts) continue;
        // Removes the link itself; its target is never entered.
        if (facts->symlink) {
            (void)::unlink(entry.path().c_str());
            continue;
        }
        if (!facts->directory) continue;
        const auto pid = static_cast<std::int32_t>(*number);
        // This process's id with another suffix is left from an earlier process that had the same
        // id, as its own folder was skipped above. A number above 2147483647 turns negative in the
        // cast, 4294967295 into -1, and cannot belong to a process.
        bool stale = pid == ::getpid() || pid < 0;
        if (!stale) {
            if (platform::processes::process_exists(pid)) {
                ++counts.live;
                continue;
            }
            stale = true;
        }
        std::error_code list_error;
        for (const auto& inner : std::filesystem::directory_iterator(entry.path(), list_error)) {
            auto inner_facts = platform::files::facts_no_follow(inner.path().string());
            if (!inner_facts) continue;
            const bool regular = inner_facts->regular;
            // Subfolders are not descended into. One that is present makes the rmdir below fail,
            // and the folder stays.
            if (!regular && !inner_facts->symlink) continue;
            if (::unlink(inner.path().c_str()) != 0) continue;
            // Removed links count neither as files nor as bytes.
            if (regular) {
                ++counts.files;
                counts.bytes += inner_facts->size;
            }
        }
        // rmdir succeeds only on an empty folder, so anything that could not be unlinked keeps it
        // in place and uncounted.
        if (::rmdir(entry.path().c_str()) == 0) ++counts.folders;
    }
    return counts;
}

}  // namespace pemu::engine

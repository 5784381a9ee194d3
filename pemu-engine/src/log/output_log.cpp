#include "pemu/engine/log/output_log.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"

namespace pemu::engine {

namespace platform = pemu::platform;
using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::UniqueFd;

namespace {

constexpr std::string_view magic = "PEMT";

std::array<char, OutputLog::header_size> header_bytes(std::uint64_t base) {
    std::array<char, OutputLog::header_size> header{};
    std::memcpy(header.data(), magic.data(), magic.size());
    const std::uint32_t version = OutputLog::format_version;
    for (std::size_t i = 0; i < 4; ++i) {
        header[4 + i] = static_cast<char>((version >> (8 * (3 - i))) & 0xffU);
    }
    for (std::size_t i = 0; i < 8; ++i) {
        header[8 + i] = static_cast<char>((base >> (8 * (7 - i))) & 0xffU);
    }
    return header;
}

std::uint64_t big_endian(const char* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

// Reads until `size` bytes are in or the file ends; the count read.
Result<std::size_t> read_fully_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        auto n = platform::read_at(fd, buffer + done, size - done, offset + done);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        done += *n;
    }
    return done;
}

struct Header {
    std::uint32_t version = 0;
    std::uint64_t base = 0;
};

// The header of an open log; a short file or a foreign magic is invalid data.
Result<Header> read_header(int fd) {
    std::array<char, OutputLog::header_size> bytes{};
    auto n = read_fully_at(fd, bytes.data(), bytes.size(), 0);
    if (!n) return std::unexpected(n.error());
    if (*n < bytes.size()) {
        return platform::fail(ErrorKind::unexpected_eof, "output log header is incomplete");
    }
    if (std::string_view(bytes.data(), magic.size()) != magic) {
        return platform::fail(ErrorKind::invalid_data, "invalid output log magic");
    }
    return Header{static_cast<std::uint32_t>(big_endian(bytes.data() + 4, 4)),
                  big_endian(bytes.data() + 8, 8)};
}

std::string join(std::string_view folder, std::string_view leaf) {
    std::string path(folder);
    if (!path.empty() && path.back() != '/') path += '/';
    path += leaf;
    return path;
}

}  // namespace

namespace log {

Result<UniqueFd> open_for_append(const std::string& path) {
    return platform::open_file(path, O_WRONLY | O_APPEND);
}

}  // namespace log

OutputLog OutputLog::view(std::string_view folder, std::string_view session_id,
                          std::uint64_t tail_capacity, std::uint64_t file_capacity,
                          bool read_only) {
    OutputLog record;
    record.path_ = join(folder, std::string(session_id) + ".bin");
    record.tail_capacity_ = tail_capacity;
    record.file_capacity_ = file_capacity;
    record.read_only_ = read_only;
    record.last_sync_ = std::chrono::steady_clock::now();
    return record;
}

Result<OutputLog> OutputLog::writer(std::string_view folder, std::string_view session_id) {
    if (auto made = platform::private_files::create_dir_all(std::string(folder)); !made) {
        return std::unexpected(made.error());
    }
    OutputLog record = view(folder, session_id, daemon_tail_capacity, daemon_file_capacity, false);
    if (auto opened = record.open_or_recover(); !opened) return std::unexpected(opened.error());
    return record;
}

Result<OutputLog> OutputLog::reader_before_launch(std::string_view folder,
                                                  std::string_view session_id) {
    OutputLog record = view(folder, session_id, daemon_tail_capacity, daemon_file_capacity, true);
    if (auto opened = record.open_or_recover(); !opened) {
        if (opened.error().kind != ErrorKind::not_found) return std::unexpected(opened.error());
    }
    return record;
}

Result<void> OutputLog::open_or_recover() {
    auto checked = [&]() -> Result<UniqueFd> {
        auto fd = platform::open_file(path_, O_RDONLY);
        if (!fd) return std::unexpected(fd.error());
        auto header = read_header(fd->get());
        if (!header) return std::unexpected(header.error());
        if (read_only_ && header->version != format_version) {
            return platform::fail(ErrorKind::invalid_data, "unsupported output log version");
        }
        auto size = platform::file_size(fd->get());
        if (!size) return std::unexpected(size.error());
        base_ = header->base;
        file_length_ = *size > header_size ? *size - header_size : 0;
        end_ = base_ + file_length_;
        tail_start_ = end_;
        tail_head_ = 0;
        tail_len_ = 0;
        return std::move(*fd);
    }();
    if (read_only_) {
        if (!checked) return std::unexpected(checked.error());
        read_fd_ = std::move(*checked);
        return {};
    }
    if (checked) {
        checked->reset();
        auto fd = log::open_for_append(path_);
        if (!fd) return std::unexpected(fd.error());
        write_fd_ = std::move(*fd);
        restart_pending_ = false;
        return {};
    }
    // Whatever was there is not a log we can continue: start a new one.
    auto created = platform::private_files::create(path_);
    if (!created) return std::unexpected(created.error());
    const auto header = header_bytes(0);
    if (auto written = platform::write_all(created->get(), {header.data(), header.size()});
        !written) {
        return std::unexpected(written.error());
    }
    created->reset();
    base_ = 0;
    file_length_ = 0;
    end_ = 0;
    tail_start_ = 0;
    tail_head_ = 0;
    tail_len_ = 0;
    auto fd = log::open_for_append(path_);
    if (!fd) return std::unexpected(fd.error());
    write_fd_ = std::move(*fd);
    restart_pending_ = false;
    return {};
}

void OutputLog::record_clear(std::uint64_t offset) {
    if (!clear_offsets_.empty() && clear_offsets_.back() >= offset) return;
    clear_offsets_.push_back(offset);
    if (clear_offsets_.size() > max_clear_offsets) {
        clear_offsets_.erase(clear_offsets_.begin(),
                             clear_offsets_.end() - static_cast<std::ptrdiff_t>(max_clear_offsets));
    }
}

void OutputLog::note_clears(std::string_view chunk, std::uint64_t start) {
    constexpr char esc = '\x1b';
    constexpr std::string_view long_clear = "[2J";
    // The carry's ESCs, completed by bytes of the chunk.
    const std::size_t k = carry_.size();
    const std::size_t total = k + chunk.size();
    auto at = [&](std::size_t j) { return j < k ? carry_[j] : chunk[j - k]; };
    for (std::size_t j = 0; j < k; ++j) {
        if (carry_[j] != esc || j + 1 >= total) continue;
        bool clear = at(j + 1) == 'c';
        if (!clear && j + 3 < total) {
            clear = at(j + 1) == long_clear[0] && at(j + 2) == long_clear[1] &&
                    at(j + 3) == long_clear[2];
        }
        if (clear) record_clear(start - k + j);
    }
    // ESC is rare in output: jump between them.
    for (const char* p = static_cast<const char*>(std::memchr(chunk.data(), esc, chunk.size()));
         p != nullptr;) {
        const auto i = static_cast<std::size_t>(p - chunk.data());
        if (i + 1 >= chunk.size()) break;
        const bool clear =
            chunk[i + 1] == 'c' || (i + 3 < chunk.size() && chunk.substr(i + 1, 3) == long_clear);
        if (clear) record_clear(start + i);
        p = static_cast<const char*>(std::memchr(p + 1, esc, chunk.size() - i - 1));
    }
    std::string joined = carry_;
    joined.append(chunk.substr(chunk.size() > 3 ? chunk.size() - 3 : 0));
    carry_ = joined.substr(joined.size() > 3 ? joined.size() - 3 : 0);
}

void OutputLog::push_tail(std::string_view chunk) {
    const std::size_t capacity = static_cast<std::size_t>(tail_capacity_);
    if (capacity == 0) {
        tail_start_ += chunk.size();
        return;
    }
    if (tail_size_ != capacity) {
        tail_ = std::make_unique_for_overwrite<char[]>(capacity);
        tail_size_ = capacity;
        tail_head_ = 0;
        // Nothing older survives a resize; the offsets stay right.
        tail_start_ += tail_len_;
        tail_len_ = 0;
    }
    if (chunk.size() >= capacity) {
        const std::size_t skipped = chunk.size() - capacity;
        tail_start_ += tail_len_ + skipped;
        std::memcpy(tail_.get(), chunk.data() + skipped, capacity);
        tail_head_ = 0;
        tail_len_ = capacity;
        return;
    }
    if (tail_len_ + chunk.size() > capacity) {
        const std::size_t dropped = tail_len_ + chunk.size() - capacity;
        tail_head_ = (tail_head_ + dropped) % capacity;
        tail_len_ -= dropped;
        tail_start_ += dropped;
    }
    std::size_t position = (tail_head_ + tail_len_) % capacity;
    const std::size_t first = std::min(chunk.size(), capacity - position);
    std::memcpy(tail_.get() + position, chunk.data(), first);
    std::memcpy(tail_.get(), chunk.data() + first, chunk.size() - first);
    tail_len_ += chunk.size();
}

void OutputLog::copy_tail(std::uint64_t from, std::size_t count, std::string& out) const {
    const std::size_t capacity = tail_size_;
    const std::size_t position =
        (tail_head_ + static_cast<std::size_t>(from - tail_start_)) % capacity;
    const std::size_t first = std::min(count, capacity - position);
    out.append(tail_.get() + position, first);
    out.append(tail_.get(), count - first);
}

void OutputLog::drop_clears_below(std::uint64_t offset) {
    std::erase_if(clear_offsets_, [&](std::uint64_t clear) { return clear < offset; });
}

Result<LogRange> OutputLog::append(std::string_view bytes) {
    const std::uint64_t start = end_;
    if (bytes.empty()) return LogRange{start, start};
    note_clears(bytes, start);
    push_tail(bytes);
    end_ += bytes.size();
    if (read_only_) return LogRange{start, end_};
    if (auto written = write_to_file(bytes, start); !written) {
        return std::unexpected(written.error());
    }
    return LogRange{start, end_};
}

Result<void> OutputLog::write_to_file(std::string_view chunk, std::uint64_t start) {
    if (restart_pending_) {
        if (auto restarted = start_file_at(start); !restarted) return restarted;
    }
    if (!write_fd_) return {};
    if (auto written = platform::write_all(write_fd_.get(), chunk); !written) {
        // Part of the chunk may be in the file; nothing after it may follow.
        write_fd_.reset();
        restart_pending_ = true;
        return std::unexpected(written.error().in_context("cannot write " + path_));
    }
    file_length_ += chunk.size();
    const auto now = std::chrono::steady_clock::now();
    if (now - last_sync_ > sync_interval) {
        last_sync_ = now;
        if (auto synced = platform::full_sync(write_fd_.get()); !synced) {
            return std::unexpected(synced.error().in_context("cannot sync " + path_));
        }
    }
    if (file_length_ > file_capacity_) {
        if (auto cut_done = cut(); !cut_done) {
            write_fd_.reset();
            restart_pending_ = true;
            return cut_done;
        }
    }
    return {};
}

std::string OutputLog::temporary_path() const {
    return path_.substr(0, path_.size() - std::string_view(".bin").size()) + ".tmp";
}

Result<void> OutputLog::start_file_at(std::uint64_t new_base) {
    read_fd_.reset();
    write_fd_.reset();
    const std::string temporary = temporary_path();
    auto created = platform::private_files::create(temporary);
    if (!created) return std::unexpected(created.error().in_context("cannot create " + temporary));
    const auto header = header_bytes(new_base);
    auto done = platform::write_all(created->get(), {header.data(), header.size()});
    if (done) done = platform::full_sync(created->get());
    created->reset();
    if (done) done = platform::rename_file(temporary, path_);
    if (!done) {
        (void)platform::remove_file(temporary);
        return std::unexpected(done.error().in_context("cannot restart " + path_));
    }
    auto fd = log::open_for_append(path_);
    if (!fd) return std::unexpected(fd.error().in_context("cannot open " + path_));
    write_fd_ = std::move(*fd);
    base_ = new_base;
    file_length_ = 0;
    drop_clears_below(new_base);
    restart_pending_ = false;
    return {};
}

Result<void> OutputLog::cut() {
    read_fd_.reset();
    const std::uint64_t keep = file_capacity_ / 8;
    const std::uint64_t cut_bytes = file_length_ - keep;
    auto source = platform::open_file(path_, O_RDONLY);
    if (!source) return std::unexpected(source.error().in_context("cannot open " + path_));
    write_fd_.reset();
    const std::uint64_t new_base = base_ + cut_bytes;
    const std::string temporary = temporary_path();
    auto target = platform::private_files::create(temporary);
    if (!target) return std::unexpected(target.error().in_context("cannot create " + temporary));

    // Room for the kept bytes is taken before they are written: replacing
    // the log by rename then has no data left for the file system to place
    // first, which would stall the append that cuts.
    platform::reserve_space(target->get(), header_size + file_length_ - cut_bytes);
    auto copy = [&]() -> Result<std::uint64_t> {
        const auto header = header_bytes(new_base);
        if (auto w = platform::write_all(target->get(), {header.data(), header.size()}); !w) {
            return std::unexpected(w.error());
        }
        // No sync here: the write handle reopened on this file is synced
        // within 2 seconds like every append, which covers the copy too.
        return platform::copy_file_range_at(source->get(), header_size + cut_bytes, target->get(),
                                            std::numeric_limits<std::uint64_t>::max());
    }();
    target->reset();
    if (copy) {
        if (auto renamed = platform::rename_file(temporary, path_); !renamed) {
            copy = std::unexpected(renamed.error());
        }
    }
    // Held open across the rename, the replaced file is freed when this
    // last descriptor closes, on another thread than the one appending.
    platform::close_in_background(std::move(*source));
    if (!copy) {
        (void)platform::remove_file(temporary);
        return std::unexpected(copy.error().in_context("cannot cut " + path_));
    }
    base_ = new_base;
    file_length_ = *copy;
    auto fd = log::open_for_append(path_);
    if (!fd) return std::unexpected(fd.error().in_context("cannot open " + path_));
    write_fd_ = std::move(*fd);
    drop_clears_below(new_base);
    return {};
}

Result<void> OutputLog::open_read_handle() {
    if (read_fd_) return {};
    auto fd = platform::open_file(path_, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    read_fd_ = std::move(*fd);
    return {};
}

platform::Result<void> OutputLog::sync() {
    if (read_only_ || !write_fd_) return {};
    if (auto synced = platform::full_sync(write_fd_.get()); !synced) {
        return std::unexpected(synced.error().in_context("cannot sync " + path_));
    }
    last_sync_ = std::chrono::steady_clock::now();
    return {};
}

LogRead OutputLog::read(std::uint64_t offset, std::size_t limit) {
    const std::uint64_t oldest = read_only_ ? base_ : std::min(base_, tail_start_);
    const std::uint64_t start = std::max(offset, oldest);
    if (start >= end_) return LogRead{end_, {}};
    const std::uint64_t stop = start + std::min<std::uint64_t>(limit, end_ - start);
    LogRead result{start, {}};
    if (!read_only_ && start >= tail_start_ && stop - tail_start_ <= tail_len_) {
        result.bytes.reserve(static_cast<std::size_t>(stop - start));
        if (stop > start) copy_tail(start, static_cast<std::size_t>(stop - start), result.bytes);
        return result;
    }
    if (!open_read_handle()) return LogRead{end_, {}};
    const std::uint64_t position = std::max(start, base_);
    if (stop <= position) return LogRead{position, {}};
    const auto wanted = static_cast<std::size_t>(stop - position);
    result.offset = position;
    result.bytes.resize(wanted);
    auto n =
        read_fully_at(read_fd_.get(), result.bytes.data(), wanted, header_size + position - base_);
    if (!n) return LogRead{end_, {}};
    result.bytes.resize(*n);
    return result;
}

bool OutputLog::refresh_from_disk() {
    if (!read_only_) return false;
    if (!open_read_handle()) return false;
    auto header = read_header(read_fd_.get());
    if (!header) return false;
    auto size = platform::file_size(read_fd_.get());
    const std::uint64_t bytes = size ? *size : 0;
    const std::uint64_t old_end = end_;
    const std::uint64_t old_base = base_;
    base_ = header->base;
    file_length_ = bytes > header_size ? bytes - header_size : 0;
    end_ = base_ + file_length_;
    drop_clears_below(base_);
    return end_ != old_end || base_ != old_base;
}

platform::Result<void> OutputLog::sync_now() {
    if (read_only_) return {};
    if (!write_fd_) {
        last_sync_ = std::chrono::steady_clock::now();
        return {};
    }
    if (auto synced = platform::full_sync(write_fd_.get()); !synced) {
        return std::unexpected(synced.error().in_context("cannot sync " + path_));
    }
    last_sync_ = std::chrono::steady_clock::now();
    return {};
}

}  // namespace pemu::engine

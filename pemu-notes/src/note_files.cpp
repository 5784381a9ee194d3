/*
 * Holds the low-level rules for note files: which ids may name one, how its text is read within a
 * limit, how a folder is made private, and how day numbers and calendar dates convert into each
 * other. The two calendar functions are inverses and count days from 1970-01-01.
 */
#include "note_files.hpp"

#include <fcntl.h>

#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::notes::files {

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 128 || id.front() == '.') return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

platform::Error invalid_id() { return platform::Error::invalid_input("invalid note id"); }

platform::Result<std::string> read_regular(const std::filesystem::path& path, std::uint64_t limit) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    auto fd = platform::open_file(path.string(), O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(fd.error());
    auto facts = platform::files::facts(fd->get());
    if (!facts) return std::unexpected(facts.error());
    if (!facts->regular) return std::unexpected(platform::Error::invalid_data("note is not a regular file"));
    if (facts->size > limit) return std::unexpected(platform::Error::invalid_data("note is too large to open"));
    // The file may have grown since its size was taken, so one byte more than allowed is requested
    // and the length tested again below. kUnlimited needs its own branch, as adding 1 would wrap
    // it to 0.
    auto text = limit == kUnlimited ? platform::read_all(fd->get())
                                    : platform::files::read_up_to(fd->get(), static_cast<std::size_t>(limit) + 1);
    if (!text) return std::unexpected(text.error());
    if (text->size() > limit) return std::unexpected(platform::Error::invalid_data("note is too large to open"));
    if (!platform::utf8::valid(*text)) {
        return std::unexpected(platform::Error::invalid_data("stream did not contain valid UTF-8"));
    }
    return text;
}

platform::Result<void> private_folder(const std::filesystem::path& path) {
    if (auto made = platform::private_files::create_dir_all(path.string()); !made) return made;
    // Set explicitly so that a folder which was already there ends up with the same mode.
    return platform::change_mode(path.string(), 0700);
}

// Counts years from March, which puts the leap day last. Day 0 becomes 719468: era 4, day 135080
// of the era, year 369, day 306 of that year, and so 1970-01-01.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return Civil{m <= 2 ? y + 1 : y, m, d};
}

// Does no range check. For 1970-01-01 the year drops to 1969, giving 4 * 146097 + 135080 - 719468
// = 0.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    if (m < 3) y -= 1;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * ((m + 9) % 12) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace pemu::notes::files

/*
 * Replaces a file in a private folder as a whole. The folder is created first, the new content is
 * then built in memory, and platform::replace_durably receives it with a temporary path and the
 * final one. Both paths lie in the same folder, the temporary one being the file's name with a dot
 * in front.
 */
#include "pemu/proto/files/atomic_write.hpp"

#include "pemu/platform/files.hpp"

namespace pemu::proto {

namespace fs = std::filesystem;

std::expected<void, IoError> create_private_directory(const fs::path& folder) {
    return platform::create_private_folders(folder.string());
}

std::expected<void, IoError> write_atomic(const fs::path& folder, std::string_view file_name,
                                          const AtomicContentWriter& content) {
    if (auto made = create_private_directory(folder); !made) return made;
    std::string buffer;
    buffer.reserve(128);
    // A content writer that fails ends the call before the target is touched, though the folder
    // may already have been created.
    if (auto filled = content(buffer); !filled) return filled;
    // Appended rather than written as "." + std::string(file_name): g++ 12's
    // -O3 inlining of that operator+ raises a false -Wrestrict overlap.
    std::string temporary_name;
    temporary_name.reserve(file_name.size() + 1);
    temporary_name += '.';
    temporary_name += file_name;
    return platform::replace_durably((folder / temporary_name).string(),
                                     (folder / file_name).string(), buffer);
}

std::expected<void, IoError> write_bytes_atomic(const fs::path& folder, std::string_view file_name,
                                                std::string_view bytes) {
    // The lambda runs before write_atomic returns, so bytes need only stay valid during this call.
    return write_atomic(folder, file_name,
                        [bytes](std::string& buffer) -> std::expected<void, IoError> {
                            buffer.assign(bytes);
                            return {};
                        });
}

namespace detail {
std::uint64_t peek_atomic_write_counter() { return platform::peek_temporary_counter(); }
}  // namespace detail

}  // namespace pemu::proto

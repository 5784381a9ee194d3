#pragma once

// The names of the files in the holders folder, and the rule that keeps the
// folder's path short enough for a socket address. The daemon and the holder
// program both name their files through here, so they meet in one folder.

#include <string>
#include <string_view>

#include "pemu/engine/holder/protocol.hpp"

namespace pemu::engine {

// The longest holders folder kept as it is.
inline constexpr std::size_t holders_folder_max_bytes = 53;
// Where a longer folder goes instead, followed by "/" and its hash.
inline constexpr std::string_view holders_fallback_parent = "/tmp/pemutal-holders";

// The folder without trailing "/" (a lone "/" stays), or, when longer than 53
// bytes, the fallback parent, "/" and the 64-bit FNV-1a hash of the folder in
// lower-case hexadecimal. Bytes that are not UTF-8 become U+FFFD first.
std::string safe_directory(std::string_view folder);

// The 64-bit FNV-1a hash.
std::uint64_t fnv1a_64(std::string_view bytes);

// Makes the holders folder ready: `safe_directory` of `folder`, created with
// its parents owner-only; a fallback folder is created 0700 below a shared
// sticky parent (01777) and both are checked before use: the parent a real
// folder of root or the effective user, the folder itself a real folder of
// the effective user with mode 0700. A failed check is the transport error
// "create holders directory: directory ownership or permissions are unsafe"
// naming the folder. Returns the folder to use.
HolderResult<std::string> prepare_holders_directory(std::string_view folder);

// The files of one held session.
class HolderPaths {
  public:
    HolderPaths(std::string_view holders_folder, std::string session_id);

    const std::string& directory() const { return directory_; }
    const std::string& session_id() const { return session_id_; }
    // The session id and ".pid".
    std::string pid_file() const;
    // The session id and ".child".
    std::string child_record() const;

  private:
    std::string directory_;
    std::string session_id_;
};

// The files of the holder manager.
class HolderManagerPaths {
  public:
    explicit HolderManagerPaths(std::string_view holders_folder);

    const std::string& directory() const { return directory_; }
    // "manager-v2.sock", "manager-v2.pid", "manager-v2.lock".
    std::string socket() const;
    std::string pid_file() const;
    std::string lock_file() const;

    // A manager's socket of any version: extension exactly "sock" and a UTF-8
    // stem of at least 9 bytes beginning "manager-v".
    static bool is_manager_socket(std::string_view path);

  private:
    std::string directory_;
};

}  // namespace pemu::engine

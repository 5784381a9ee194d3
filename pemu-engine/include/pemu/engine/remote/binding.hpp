#pragma once

// The remote bindings: one small file per remote session in a private
// folder of the state directory, saying which host and Helper build hold the
// session, the token that lets the daemon attach, the session's incarnation
// and how far the daemon has checkpointed its output. A daemon restarted
// later finds its remote sessions again from these files. The store keeps no
// lock and no cache: every call goes to the files, and every save replaces
// the file with one rename, so a reader sees the old or the new whole file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::remote {

struct RemoteBinding {
    std::string session_id;  // also the file name
    std::string host_id;
    std::string helper_build_id;
    proto::ProtocolVersion protocol;
    proto::SessionToken session_token;
    std::string session_incarnation;
    std::uint64_t last_output_offset = 0;
    friend bool operator==(const RemoteBinding&, const RemoteBinding&) = default;
};
PEMU_RECORD(RemoteBinding);

// A binding file holds at most this many bytes.
inline constexpr std::size_t remote_binding_limit = 65536;

class RemoteBindingStore {
  public:
    // Makes the folder owner-only (0700), creating it and its parents.
    static platform::Result<RemoteBindingStore> open(const std::string& folder);
    // The store on a folder as it is (nothing created).
    explicit RemoteBindingStore(std::string folder) : folder_(std::move(folder)) {}

    const std::string& folder() const { return folder_; }
    std::string path_of(std::string_view session_id) const;

    platform::Result<void> save(const RemoteBinding& binding) const;
    platform::Result<RemoteBinding> load_one(const std::string& path) const;
    // Every readable binding, in listing order; an unusable file is named on
    // standard error and left in place.
    platform::Result<std::vector<RemoteBinding>> load_all() const;
    // A missing file is success.
    platform::Result<void> remove(std::string_view session_id) const;
    // Raises the stored offset of this incarnation of the session; a smaller
    // or equal offset changes nothing.
    platform::Result<void> update_output_offset_for_incarnation(std::string_view session_id,
                                                                std::string_view incarnation,
                                                                std::uint64_t offset) const;

    // A link at the path fails; a missing path is fine.
    static platform::Result<void> reject_symlink(const std::string& path);

  private:
    std::string folder_;
};

}  // namespace pemu::engine::remote

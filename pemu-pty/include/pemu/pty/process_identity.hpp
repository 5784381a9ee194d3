#pragma once

// The identity of a live process (its pid and its birth: boot id, start ticks
// and tick rate), read from the kernel, and facts read under that identity so
// that a reused pid never yields another process's facts.

#include <sys/types.h>

#include <string_view>
#include <type_traits>
#include <utility>

#include "pemu/platform/error.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/proto/process/process_identity.hpp"

namespace pemu::pty {

using platform::Error;
using platform::ErrorKind;
using platform::Result;

namespace process_identity {

inline constexpr std::string_view identity_changed = "process birth identity changed";

// The identity of the process with this pid now.
Result<proto::ProcessIdentity> observe(pid_t pid, const platform::ProcFs& procfs);
Result<proto::ProcessIdentity> observe(pid_t pid);

// Runs `inspector(pid)` between two observations of the expected identity;
// kind not found "process birth identity changed" when the process is not, or
// is no longer, the expected one (the inspector's result is then dropped).
template <typename Inspector>
auto inspect_with(const proto::ProcessIdentity& expected, Inspector&& inspector,
                  const platform::ProcFs& procfs)
    -> Result<std::invoke_result_t<Inspector&, pid_t>> {
    auto changed = [] {
        return platform::fail(ErrorKind::not_found, std::string(identity_changed));
    };
    auto before = observe(expected.pid, procfs);
    if (!before) return std::unexpected(before.error());
    if (*before != expected) return changed();
    auto result = inspector(static_cast<pid_t>(expected.pid));
    auto after = observe(expected.pid, procfs);
    if (!after) return std::unexpected(after.error());
    if (*after != expected) return changed();
    return result;
}

template <typename Inspector>
auto inspect_with(const proto::ProcessIdentity& expected, Inspector&& inspector) {
    return inspect_with(expected, std::forward<Inspector>(inspector), platform::ProcFs());
}

}  // namespace process_identity

}  // namespace pemu::pty

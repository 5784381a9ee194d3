#pragma once

// Facts about one process: executable, working folder, user ids, account,
// process group and foreground group. Each fact is read on its own; one that
// cannot be read is reported unavailable with its reason and the others still
// stand.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pemu/platform/error.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/proto/process/process_facts.hpp"

namespace pemu::pty {

using platform::Error;
using platform::ErrorKind;
using platform::Result;

namespace process_facts {

// The reason a failed read becomes.
proto::UnavailableReason reason_for(ErrorKind kind) noexcept;

template <typename T>
proto::ProcessValue<T> value(const Result<T>& result) {
    if (result) return proto::ProcessValue<T>::available(*result);
    return proto::ProcessValue<T>::unavailable(reason_for(result.error().kind));
}

struct Groups {
    std::uint32_t process_group = 0;
    std::optional<std::uint32_t> foreground_group;  // none without a controlling terminal
};

Result<std::string> executable(pid_t pid, const platform::ProcFs& procfs);
Result<std::string> working_directory(pid_t pid, const platform::ProcFs& procfs);
Result<Groups> groups(pid_t pid, const platform::ProcFs& procfs);
Result<proto::ProcessUserIds> user_ids(pid_t pid, const platform::ProcFs& procfs);
// The text of a native path: cut at the first NUL, absolute, UTF-8.
Result<std::string> path_text(std::string_view bytes);

struct InspectSettings {
    std::string account_worker;  // the program answering --account-facts
    platform::Deadline deadline;
};

// The facts of the expected process, read between two identity observations.
Result<proto::ProcessFacts> inspect(const proto::ProcessIdentity& expected,
                                    const InspectSettings& settings,
                                    const platform::ProcFs& procfs);
Result<proto::ProcessFacts> inspect(const proto::ProcessIdentity& expected,
                                    const InspectSettings& settings);

}  // namespace process_facts

}  // namespace pemu::pty

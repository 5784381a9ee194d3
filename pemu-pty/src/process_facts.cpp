#include "pemu/pty/process_facts.hpp"

#include <algorithm>

#include "pemu/platform/utf8.hpp"
#include "pemu/pty/account_lookup.hpp"
#include "pemu/pty/process_identity.hpp"

namespace pemu::pty::process_facts {
namespace {

using platform::fail;

constexpr std::size_t native_path_bound = 4096;
constexpr auto account_share = std::chrono::milliseconds(250);

}  // namespace

Result<std::string> path_text(std::string_view bytes) {
    if (auto nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);
    if (bytes.empty() || bytes.front() != '/') {
        return fail(ErrorKind::invalid_data, "native process path is not absolute");
    }
    if (!platform::utf8::valid(bytes)) {
        return fail(ErrorKind::invalid_data, "native process path is not UTF-8");
    }
    return std::string(bytes);
}

Result<std::string> executable(pid_t pid, const platform::ProcFs& procfs) {
    auto target = procfs.executable(pid);
    if (!target) {
        if (target.error().kind == ErrorKind::invalid_data) {
            return fail(ErrorKind::invalid_data, "native executable path exceeds bound");
        }
        return target;
    }
    if (target->size() >= native_path_bound) {
        return fail(ErrorKind::invalid_data, "native executable path exceeds bound");
    }
    return path_text(*target);
}

Result<std::string> working_directory(pid_t pid, const platform::ProcFs& procfs) {
    auto target = procfs.working_directory(pid);
    if (!target) return target;
    return path_text(*target);
}

Result<Groups> groups(pid_t pid, const platform::ProcFs& procfs) {
    auto stat = procfs.stat(pid);
    if (!stat) return std::unexpected(stat.error());
    if (stat->pid != pid || stat->pgrp <= 0) {
        return fail(ErrorKind::invalid_data, "invalid native process group");
    }
    Groups result;
    result.process_group = static_cast<std::uint32_t>(stat->pgrp);
    // The kernel reports -1 (and never 0) for a process without a terminal.
    if (stat->tpgid > 0) {
        result.foreground_group = static_cast<std::uint32_t>(stat->tpgid);
    } else if (stat->tpgid < -1) {
        return fail(ErrorKind::invalid_data, "invalid foreground process group");
    }
    return result;
}

Result<proto::ProcessUserIds> user_ids(pid_t pid, const platform::ProcFs& procfs) {
    auto ids = procfs.user_ids(pid);
    if (!ids) return std::unexpected(ids.error());
    return proto::ProcessUserIds{ids->real, ids->effective};
}

Result<proto::ProcessFacts> inspect(const proto::ProcessIdentity& expected,
                                    const InspectSettings& settings,
                                    const platform::ProcFs& procfs) {
    auto inspector = [&](pid_t pid) {
        proto::ProcessFacts facts;
        facts.identity = expected;
        auto ids = user_ids(pid, procfs);
        if (!ids) {
            const auto reason = reason_for(ids.error().kind);
            facts.user_ids = proto::ProcessValue<proto::ProcessUserIds>::unavailable(reason);
            facts.account = proto::ProcessValue<proto::ProcessAccount>::unavailable(reason);
        } else {
            facts.user_ids = proto::ProcessValue<proto::ProcessUserIds>::available(*ids);
            const auto deadline =
                std::min(settings.deadline, platform::Clock::now() + account_share);
            facts.account =
                account::lookup_until(settings.account_worker, ids->effective, deadline);
            if (const auto* account = facts.account.value();
                account != nullptr && account->uid != ids->effective) {
                facts.account = proto::ProcessValue<proto::ProcessAccount>::unavailable(
                    proto::UnavailableReason::invalid_data);
            }
        }
        auto group_facts = groups(pid, procfs);
        if (group_facts) {
            facts.process_group =
                proto::ProcessValue<std::uint32_t>::available(group_facts->process_group);
            facts.foreground_process_group =
                proto::ProcessValue<std::optional<std::uint32_t>>::available(
                    group_facts->foreground_group);
        } else {
            const auto reason = reason_for(group_facts.error().kind);
            facts.process_group = proto::ProcessValue<std::uint32_t>::unavailable(reason);
            facts.foreground_process_group =
                proto::ProcessValue<std::optional<std::uint32_t>>::unavailable(reason);
        }
        facts.executable = value(executable(pid, procfs));
        facts.working_directory = value(working_directory(pid, procfs));
        return facts;
    };
    return process_identity::inspect_with(expected, inspector, procfs);
}

Result<proto::ProcessFacts> inspect(const proto::ProcessIdentity& expected,
                                    const InspectSettings& settings) {
    return inspect(expected, settings, platform::ProcFs());
}

}  // namespace pemu::pty::process_facts

/*
 * Gathers what Linux's /proc tells about one process: executable, working directory, process
 * groups, user IDs and the account behind the effective user. Small readers each take one /proc
 * entry and return a value or an error, with malformed content reported as invalid_data. The
 * inspect function runs them from a callback given to process_identity::inspect_with. Inside that
 * callback a failed reader marks just its own facts unavailable, so one unreadable entry does not
 * lose the rest.
 */
#include "pemu/pty/process_facts.hpp"

#include <unistd.h>

#include <algorithm>

#include "pemu/platform/utf8.hpp"
#include "pemu/pty/account_lookup.hpp"
#include "pemu/pty/process_identity.hpp"
#include "proc_text.hpp"

namespace pemu::pty::process_facts {
namespace {

using platform::fail;

// Upper limit on the account lookup's time, so a slow lookup cannot use up a caller's much longer
// deadline.
constexpr auto account_share = std::chrono::milliseconds(250);

}  // namespace

// Keeps the bytes before the first NUL, then requires a leading slash and UTF-8. For example
// "/bin/sh" followed by a NUL and more bytes gives "/bin/sh", while an empty or relative text is
// invalid_data.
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

namespace {

// The link bound: a target that fills the whole buffer may have been cut.
constexpr std::size_t link_buffer = 16384;
// Both bounds are inclusive: read_bounded asks for one byte more, so a record of exactly 4096
// bytes passes and one of 4097 is refused instead of being parsed cut short.
constexpr std::size_t stat_bound = 4096;
constexpr std::size_t status_bound = 65536;

Result<std::string> native_link(const std::string& path) {
    std::string target(link_buffer, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return platform::last_os_error();
    // readlink cuts a long target without reporting it, so a full buffer is indistinguishable from
    // a cut one. The longest target accepted is therefore 16383 bytes.
    if (static_cast<std::size_t>(n) >= link_buffer) {
        return fail(ErrorKind::invalid_data, "native process path exceeds bound");
    }
    // readlink writes no terminator; the count it returned is the length, and the unused zero
    // bytes must go.
    target.resize(static_cast<std::size_t>(n));
    return path_text(target);
}

}  // namespace

Result<std::string> executable(pid_t pid, const platform::ProcFs& procfs) {
    return native_link(procfs.entry_path(pid, "exe"));
}

Result<std::string> working_directory(pid_t pid, const platform::ProcFs& procfs) {
    return native_link(procfs.entry_path(pid, "cwd"));
}

// Splits the stat record around the command name, which may itself hold spaces and parentheses.
// From "42 (a) b) S 1 42 42 34816 57" the text after the last parenthesis gives S, 1, 42, 42,
// 34816, 57, so the process group is piece 2 (42) and the foreground group is piece 5 (57).
Result<Groups> groups(pid_t pid, const platform::ProcFs& procfs) {
    auto stat = proc_text::read_bounded(procfs.entry_path(pid, "stat"), stat_bound,
                                        "oversized process stat", "invalid process stat encoding");
    if (!stat) return std::unexpected(stat.error());
    const std::string_view text = *stat;
    const auto open = text.find('(');
    if (open == std::string_view::npos)
        return fail(ErrorKind::invalid_data, "missing process comm");
    // Searching from the end matters: the first closing parenthesis may belong to the command name
    // and would shift every later field.
    const auto close = text.rfind(')');
    if (close == std::string_view::npos || close <= open) {
        return fail(ErrorKind::invalid_data, "invalid process comm");
    }
    // The number before the name must equal the requested PID, otherwise the record is refused.
    const auto recorded = proc_text::parse_decimal<std::uint32_t>(
        platform::utf8::trim_white_space(text.substr(0, open)));
    if (!recorded || *recorded != static_cast<std::uint32_t>(pid)) {
        return fail(ErrorKind::invalid_data, "process stat PID mismatch");
    }
    const auto pieces = proc_text::split_white(text.substr(close + 1));
    if (pieces.size() < 6) return fail(ErrorKind::invalid_data, "process group fields missing");
    const auto group = proc_text::parse_decimal<std::uint32_t>(pieces[2]);
    if (!group || *group == 0) return fail(ErrorKind::invalid_data, "invalid process group");
    // Parsed as signed because the kernel writes -1 for a process without a controlling terminal.
    // Both -1 and 0 leave foreground_group empty; anything lower is an error.
    const auto foreground = proc_text::parse_decimal<std::int32_t>(pieces[5]);
    if (!foreground || *foreground < -1) {
        return fail(ErrorKind::invalid_data, "invalid foreground process group");
    }
    Groups result;
    result.process_group = *group;
    if (*foreground > 0) result.foreground_group = static_cast<std::uint32_t>(*foreground);
    return result;
}

// Takes the four numbers of the "Uid:" line, which are the real, effective, saved and filesystem
// IDs, and returns the first two.
Result<proto::ProcessUserIds> user_ids(pid_t pid, const platform::ProcFs& procfs) {
    auto status =
        proc_text::read_bounded(procfs.entry_path(pid, "status"), status_bound,
                                "oversized process status", "invalid process status encoding");
    if (!status) return std::unexpected(status.error());
    std::optional<std::string_view> uid_line;
    bool repeated = false;
    std::string_view rest = *status;
    while (true) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("Uid:")) {
            // A second "Uid:" line is remembered, not used to overwrite the first, and makes the
            // whole record invalid below.
            if (uid_line)
                repeated = true;
            else
                uid_line = line.substr(4);
        }
        // Tested after the line is handled, so a last line without a newline is still examined.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (!uid_line) return fail(ErrorKind::invalid_data, "process UID missing");
    const auto pieces = proc_text::split_white(*uid_line);
    if (pieces.size() != 4 || repeated) {
        return fail(ErrorKind::invalid_data, "invalid process UID fields");
    }
    std::uint32_t ids[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        // All four are parsed although two are returned, so a malformed saved or filesystem ID
        // also rejects the record.
        const auto id = proc_text::parse_decimal<std::uint32_t>(pieces[i]);
        if (!id) return fail(ErrorKind::invalid_data, "invalid process UID");
        ids[i] = *id;
    }
    return proto::ProcessUserIds{ids[0], ids[1]};
}

Result<proto::ProcessFacts> inspect(const proto::ProcessIdentity& expected,
                                    const InspectSettings& settings,
                                    const platform::ProcFs& procfs) {
    auto inspector = [&](pid_t pid) {
        proto::ProcessFacts facts;
        facts.identity = expected;
        auto ids = user_ids(pid, procfs);
        if (!ids) {
            // Without an effective ID there is nothing to look an account up by, so the account
            // takes the same reason.
            const auto reason = reason_for(ids.error().kind);
            facts.user_ids = proto::ProcessValue<proto::ProcessUserIds>::unavailable(reason);
            facts.account = proto::ProcessValue<proto::ProcessAccount>::unavailable(reason);
        } else {
            facts.user_ids = proto::ProcessValue<proto::ProcessUserIds>::available(*ids);
            // The earlier of the two limits wins: with 2 s left the lookup gets 250 ms, with 100
            // ms left it gets 100 ms.
            const auto deadline =
                std::min(settings.deadline, platform::Clock::now() + account_share);
            facts.account =
                account::lookup_until(settings.account_worker, ids->effective, deadline);
            // An account that answers for another user ID is dropped as invalid_data, so the facts
            // cannot pair an ID with someone else's account.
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
            // Both groups come from the same stat record, so they fail together with one reason.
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

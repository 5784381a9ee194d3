/*
 * Builds an identity for a running process that outlasts its PID, which the kernel may hand to
 * another process later. It joins the PID with the boot ID, the start time in clock ticks and the
 * tick rate. Any source that is missing, oversized or malformed fails the whole observation, so no
 * partial identity is returned.
 */
#include "pemu/pty/process_identity.hpp"

#include "proc_text.hpp"

namespace pemu::pty::process_identity {
namespace {

using platform::fail;

// The kernel's boot ID is a 36-character UUID and a newline, well inside this bound.
constexpr std::size_t boot_id_bound = 64;
constexpr std::size_t stat_bound = 4096;
// Field 22 of the record is the 20th piece after the command name.
constexpr std::size_t start_ticks_piece = 19;

platform::Result<std::string> read_source(const std::string& path, std::size_t bound) {
    return proc_text::read_bounded(path, bound, "oversized process identity source",
                                   "invalid process identity encoding");
}

Result<proto::BootId> read_boot_id(const platform::ProcFs& procfs) {
    auto text = read_source(procfs.boot_id_path(), boot_id_bound);
    if (!text) return std::unexpected(text.error());
    // The trim removes the trailing newline before parsing; a parse failure becomes invalid_data
    // with the parser's own text.
    auto parsed = proto::BootId::parse(platform::utf8::trim_white_space(*text));
    if (!parsed) return fail(ErrorKind::invalid_data, std::string(parsed.error()));
    return *parsed;
}

}  // namespace

Result<proto::ProcessIdentity> observe(pid_t pid, const platform::ProcFs& procfs) {
    // A bad argument is invalid_input, unlike the invalid_data used for bad records.
    if (pid <= 0) return fail(ErrorKind::invalid_input, "invalid process PID");
    auto boot = read_boot_id(procfs);
    if (!boot) return std::unexpected(boot.error());
    auto stat = read_source(procfs.entry_path(pid, "stat"), stat_bound);
    if (!stat) return std::unexpected(stat.error());
    const std::string_view text = *stat;
    const auto open = text.find('(');
    if (open == std::string_view::npos)
        return fail(ErrorKind::invalid_data, "missing process name");
    // The last closing parenthesis ends the name, since the name may contain others.
    const auto close = text.rfind(')');
    if (close == std::string_view::npos || close <= open) {
        return fail(ErrorKind::invalid_data, "missing process name end");
    }
    const auto recorded = proc_text::parse_decimal<std::uint32_t>(
        platform::utf8::trim_white_space(text.substr(0, open)));
    if (!recorded || *recorded != static_cast<std::uint32_t>(pid)) {
        return fail(ErrorKind::invalid_data, "process stat PID mismatch");
    }
    const auto pieces = proc_text::split_white(text.substr(close + 1));
    if (pieces.size() <= start_ticks_piece) {
        return fail(ErrorKind::invalid_data, "missing process start ticks");
    }
    const auto ticks = proc_text::parse_decimal<std::uint64_t>(pieces[start_ticks_piece]);
    if (!ticks) return fail(ErrorKind::invalid_data, "invalid process start ticks");
    // Start ticks mean little without their rate: 12345 ticks at 100 per second is 123.45 s after
    // boot. The rate must be positive and fit the 32 bits it is stored in.
    const long rate = platform::clock_tick_setting();
    if (rate <= 0 || static_cast<unsigned long>(rate) > UINT32_MAX) {
        return fail(ErrorKind::invalid_data, "invalid process clock tick rate");
    }
    proto::ProcessIdentity identity;
    identity.pid = static_cast<std::int32_t>(pid);
    identity.birth.value = proto::LinuxBirth{*boot, *ticks, static_cast<std::uint32_t>(rate)};
    return identity;
}

Result<proto::ProcessIdentity> observe(pid_t pid) { return observe(pid, platform::ProcFs()); }

}  // namespace pemu::pty::process_identity

#include "pemu/pty/process_identity.hpp"

#include "pemu/platform/utf8.hpp"

namespace pemu::pty::process_identity {
namespace {

using platform::fail;

// The boot identifier file holds the UUID and a newline (37 bytes).
constexpr std::size_t boot_id_bound = 37;

Result<proto::BootId> read_boot_id(const platform::ProcFs& procfs) {
    auto text = procfs.boot_id_text(64);
    if (!text) return std::unexpected(text.error());
    std::string_view id = *text;
    if (id.ends_with('\n')) id.remove_suffix(1);
    if (id.empty() || id.size() > boot_id_bound) {
        return fail(ErrorKind::invalid_data, "invalid boot UUID length");
    }
    if (!platform::utf8::valid(id)) return fail(ErrorKind::invalid_data, "invalid boot UUID encoding");
    while (id.ends_with('\0')) id.remove_suffix(1);
    auto parsed = proto::BootId::parse(id);
    if (!parsed) return fail(ErrorKind::invalid_data, std::string(parsed.error()));
    return *parsed;
}

}  // namespace

Result<proto::ProcessIdentity> observe(pid_t pid, const platform::ProcFs& procfs) {
    if (pid < 1) return fail(ErrorKind::invalid_input, "invalid process PID");
    auto boot = read_boot_id(procfs);
    if (!boot) return std::unexpected(boot.error());
    auto stat = procfs.stat(pid);
    if (!stat) {
        if (stat.error().kind == ErrorKind::invalid_data) return std::unexpected(stat.error());
        return fail(ErrorKind::not_found, "process birth information unavailable");
    }
    if (stat->pid != pid) {
        return fail(ErrorKind::invalid_data, "process PID changed during observation");
    }
    proto::ProcessIdentity identity;
    identity.pid = pid;
    identity.birth.value =
        proto::LinuxBirth{*boot, stat->start_ticks, platform::clock_ticks_per_second()};
    return identity;
}

Result<proto::ProcessIdentity> observe(pid_t pid) { return observe(pid, platform::ProcFs()); }

}  // namespace pemu::pty::process_identity

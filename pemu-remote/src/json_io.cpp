#include "pemu/remote/json_io.hpp"

#include <unistd.h>

#include <cerrno>

#include "pemu/json/writer.hpp"
#include "pemu/platform/files.hpp"

namespace pemu::remote {
namespace rec = pemu::record;

PEMU_RECORD(HolderStart) {
    static const rec::RecordDesc d = rec::Record<HolderStart>("HolderStart")
                                         .field("request", &HolderStart::request)
                                         .field("incarnation", &HolderStart::incarnation);
    return d;
}

PEMU_RECORD(WitnessStart) {
    static const rec::RecordDesc d =
        rec::Record<WitnessStart>("WitnessStart").field("nonce", &WitnessStart::nonce);
    return d;
}

PEMU_RECORD(WitnessState) {
    static const rec::RecordDesc d =
        rec::Record<WitnessState>("WitnessState").field("pid", &WitnessState::pid);
    return d;
}

PEMU_RECORD(GcReport) {
    static const rec::RecordDesc d =
        rec::Record<GcReport>("GcReport")
            .field("removedSessions", &GcReport::removed_sessions)
            .field("retainedSessions", &GcReport::retained_sessions)
            .field("removedHelperBuilds", &GcReport::removed_helper_builds)
            .field("retainedHelperBuilds", &GcReport::retained_helper_builds);
    return d;
}

Result<std::string> read_request_bytes(int fd, std::size_t limit) {
    std::string bytes;
    char buffer[65536];
    // One byte past the limit is enough to know it was passed; reading no
    // further keeps an endless input from holding the command.
    while (bytes.size() <= limit) {
        const std::size_t want = std::min(sizeof buffer, limit + 1 - bytes.size());
        auto n = platform::read_some(fd, buffer, want);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        bytes.append(buffer, *n);
    }
    if (bytes.size() > limit)
        return fail(ErrorKind::invalid_data, "JSON request exceeds its size limit");
    return bytes;
}

void write_session_list(std::string& out, const std::vector<proto::SessionInspection>& sessions) {
    out += '[';
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (i > 0) out += ',';
        out += rec::write_text(sessions[i]);
    }
    out += "]\n";
}

std::string pretty_probe(const proto::HelperProbe& probe) {
    std::string out = rec::write_pretty(probe);
    out += '\n';
    return out;
}

std::string failure_line(const proto::RemoteManagementFailure& failure) {
    std::string out = rec::write_text(failure);
    out += '\n';
    return out;
}

Result<std::string> encode_holder_start(const proto::LaunchRequest& request,
                                        std::string_view incarnation) {
    std::string out;
    out.reserve(128);
    out += rec::write_text(HolderStart{request, std::string(incarnation)});
    return out;
}

}  // namespace pemu::remote

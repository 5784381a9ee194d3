#include "pemu/proto/remote_pty/host_requests.hpp"

#include "pemu/record/record.hpp"

namespace pemu::proto {
namespace rec = pemu::record;

PEMU_RECORD(ListDirRequest) {
    static const rec::RecordDesc d =
        rec::Record<ListDirRequest>("ListDirRequest")
            .flatten(&ListDirRequest::selector)
            .field("path", &ListDirRequest::path, rec::defaulted)
            .field("includeFiles", &ListDirRequest::include_files, rec::defaulted)
            .field("prefix", &ListDirRequest::prefix, rec::defaulted | rec::when_non_empty)
            .field("limit", &ListDirRequest::limit, rec::defaulted)
            .field("timeoutMs", &ListDirRequest::timeout_ms, rec::defaulted);
    return d;
}

PEMU_ENUM(DirectoryListMode) {
    static const rec::EnumDesc d =
        rec::case_enum("DirectoryListMode", {"directories", "executables"});
    return d;
}

PEMU_RECORD(DirectoryListRequest) {
    static const rec::RecordDesc d =
        rec::Record<DirectoryListRequest>("DirectoryListRequest")
            .field("path", &DirectoryListRequest::path)
            .field("mode", &DirectoryListRequest::mode, rec::defaulted);
    return d;
}

PEMU_RECORD(ExecutableQuery) {
    static const rec::RecordDesc d = rec::Record<ExecutableQuery>("ExecutableQuery")
                                         .field("id", &ExecutableQuery::id)
                                         .field("binary", &ExecutableQuery::binary)
                                         .field("configuredPath", &ExecutableQuery::configured_path,
                                                rec::optional | rec::may_end);
    return d;
}

// `timeout_millis` keeps the underscore the daemon has always sent.
PEMU_RECORD(ExecutableDiscoveryRequest) {
    static const rec::RecordDesc d =
        rec::Record<ExecutableDiscoveryRequest>("ExecutableDiscoveryRequest")
            .field("queries", &ExecutableDiscoveryRequest::queries)
            .field("cwd", &ExecutableDiscoveryRequest::cwd, rec::optional | rec::may_end)
            .field("timeout_millis", &ExecutableDiscoveryRequest::timeout_millis, rec::defaulted);
    return d;
}

PEMU_RECORD(EnvironmentCaptureRequest) {
    static const rec::RecordDesc d =
        rec::Record<EnvironmentCaptureRequest>("EnvironmentCaptureRequest")
            .field("cwd", &EnvironmentCaptureRequest::cwd)
            .field("timeoutMillis", &EnvironmentCaptureRequest::timeout_millis);
    return d;
}

PEMU_RECORD(TranscriptUsageDirectory) {
    static const rec::RecordDesc d =
        rec::Record<TranscriptUsageDirectory>("TranscriptUsageDirectory")
            .field("provider", &TranscriptUsageDirectory::provider)
            .field("configHome", &TranscriptUsageDirectory::config_home);
    return d;
}

PEMU_RECORD(TranscriptUsageRequest) {
    static const rec::RecordDesc d =
        rec::Record<TranscriptUsageRequest>("TranscriptUsageRequest")
            .field("profiles", &TranscriptUsageRequest::profiles, rec::defaulted);
    return d;
}

}  // namespace pemu::proto

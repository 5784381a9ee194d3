#pragma once
// The daemon's one entry to SSH hosts. Its first duty: exactly this build of
// the Helper, verified, on a host before anything else runs there: probe the
// platform, choose the packaged build, upload it under a temporary name,
// verify it, let it activate itself, verify the activated copy. A verified
// Helper is kept per host for the daemon's run and checked with one probe.
//
// Locks: the current Helper cache and the persistence cache each have their
// own mutex, held for one lookup or change, never across an ssh command and
// never together.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pemu/engine/remote/catalog.hpp"
#include "pemu/engine/remote/executor.hpp"
#include "pemu/engine/remote/ssh.hpp"
#include "pemu/proto/hosts/hosts.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/proto/remote_pty/host_requests.hpp"
#include "pemu/proto/remote_pty/session_requests.hpp"

namespace pemu::engine::remote {

struct InstalledHelper {
    std::string build_id;
    SshTransport transport;
    proto::ProtocolVersion protocol;
    RemoteTarget target = RemoteTarget::x86_64_linux_musl;
    friend bool operator==(const InstalledHelper&, const InstalledHelper&) = default;
};

struct CurrentHelper {
    InstalledHelper helper;
    RemoteTarget target = RemoteTarget::x86_64_linux_musl;
};

// Every command's standard output is bounded by this.
inline constexpr std::size_t helper_output_bound = 2 * 1024 * 1024;
inline constexpr std::uint64_t packaged_helper_limit = 64ull * 1024 * 1024;
inline constexpr std::chrono::seconds helper_command_limit{120};
inline constexpr std::chrono::seconds upload_limit{180};

// The folder of the control sockets: the given one, or for a path longer
// than 56 bytes a fixed short name under /tmp (socket paths are short).
std::string control_folder_for(const std::string& requested);
// Checks, creates, checks again and sets 0700.
Result<void> prepare_control_folder(const std::string& folder);
Result<void> validate_control_dir_if_present(const std::string& folder);

// The last line of a Helper's output that decodes as the expected record:
// whatever a login shell prints before the reply is harmless.
template <typename T>
Result<T> parse_json_line(std::string_view bytes) {
    std::size_t end = bytes.size();
    for (;;) {
        const std::size_t newline = end == 0 ? std::string_view::npos : bytes.rfind('\n', end - 1);
        const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
        std::string_view line = bytes.substr(start, end - start);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\n' ||
                                 line.front() == '\r' || line.front() == '\f')) {
            line.remove_prefix(1);
        }
        if (!line.empty()) {
            if (auto decoded = record::read_bytes<T>(line)) return std::move(*decoded);
        }
        if (newline == std::string_view::npos) break;
        end = newline;
    }
    return failed(platform::ErrorKind::invalid_data, "Helper JSON response is missing or invalid");
}
class RemoteManager {
  public:
    static Result<RemoteManager> make(ProcessExecutor executor, ArtifactCatalog catalog,
                                      const std::string& control_folder);

    // `path_label`, when given, receives "cached", "bootstrap" or "reinstall".
    Result<InstalledHelper> ensure_helper(const proto::HostEntry& host, std::string* path_label = nullptr) const;
    Result<InstalledHelper> existing_helper(const proto::HostEntry& host, std::string_view build_id,
                                            std::uint16_t protocol_major) const;
    Result<InstalledHelper> reinstall_helper(const proto::HostEntry& host) const;
    Result<InstalledHelper> bootstrap_helper(const proto::HostEntry& host, bool forced) const;

    SshTransport transport(const proto::HostEntry& host) const;
    std::string control_socket(std::string_view destination) const;
    Result<CommandOutput> run_ssh(const CommandSpec& command, std::string_view input, std::chrono::milliseconds limit,
                                  std::size_t stdout_limit) const;

    void remember_current_helper(const proto::HostEntry& host, RemoteTarget target, InstalledHelper helper) const;
    void forget_current_helper(const proto::HostEntry& host) const;
    std::optional<CurrentHelper> current_helper(const proto::HostEntry& host) const;

    // ---- Helper calls: one ssh command per call, the request as JSON on its
    // standard input, the reply the last JSON line of its standard output.
    template <typename Reply, typename Request>
    Result<Reply> rpc(const InstalledHelper& helper, HelperVerb verb, const Request& request,
                      std::chrono::milliseconds limit) const {
        return rpc_input<Reply>(helper, verb, record::write_text(request), limit);
    }
    template <typename Reply>
    Result<Reply> rpc_input(const InstalledHelper& helper, HelperVerb verb, std::string_view request,
                            std::chrono::milliseconds limit) const {
        auto output = rpc_output(helper, verb, request, limit);
        if (!output) return std::unexpected(output.error());
        return parse_json_line<Reply>(output->out);
    }
    // Runs the verb and checks its exit and the bound; the reply is not decoded.
    Result<CommandOutput> rpc_output(const InstalledHelper& helper, HelperVerb verb, std::string_view request,
                                     std::chrono::milliseconds limit) const;

    Result<proto::LaunchResult> launch(const InstalledHelper& helper, const proto::LaunchRequest& request) const;
    Result<proto::SessionInspection> kill(const InstalledHelper& helper, const proto::SessionSelector& selector) const;
    // Whether the host still keeps session `session_id` (a Holder, or what
    // its collection has not yet swept); false once it is gone for good.
    Result<bool> keeps_session(const InstalledHelper& helper, std::string_view session_id) const;
    Result<ProcessChannel> attach(const InstalledHelper& helper, std::string_view session_id) const;
    Result<proto::ProcessFacts> inspect_process_facts(const InstalledHelper& helper,
                                                      const proto::SessionSelector& selector,
                                                      platform::Deadline deadline) const;
    Result<proto::ListDirResult> list_dir(const InstalledHelper& helper, const proto::ListDirRequest& request,
                                          platform::Deadline deadline) const;
    Result<proto::DirectoryListResult> list_directories(const proto::HostEntry& host,
                                                        const proto::DirectoryListRequest& request) const;
    Result<proto::ExecutableDiscoveryResult> discover_executables(
        const proto::HostEntry& host, const proto::ExecutableDiscoveryRequest& request) const;
    Result<proto::EnvironmentCaptureResult> capture_environment(
        const InstalledHelper& helper, const proto::EnvironmentCaptureRequest& request) const;
    // The caller judges the script's exit status.
    Result<CommandOutput> run_fixed_script(const proto::HostEntry& host, std::string_view script,
                                           std::string_view input, std::chrono::milliseconds limit,
                                           std::size_t stdout_limit) const;

    // How the host keeps a session alive once its SSH connection is gone:
    // probed once per host and daemon run (native witness first, then one
    // under the user's service manager), then answered from the cache.
    Result<proto::PersistenceCapability> probe_persistence(const proto::HostEntry& host,
                                                           const InstalledHelper& helper) const;
    // Whether a witness started in that mode lived a second later.
    Result<bool> probe_persistence_mode(const InstalledHelper& helper, bool supervisor) const;
    // Token and cost totals of the agents' transcripts on the host, checked
    // before it is sent and on receipt. Never prompts for authentication;
    // with a cached Helper its check and the request are one ssh command.
    Result<proto::TranscriptUsageResult> transcript_usage(const proto::HostEntry& host,
                                                          const proto::TranscriptUsageRequest& request) const;
    // Ends one transport's SSH control master and waits for its socket to go.
    Result<void> close_control_master(const SshTransport& transport) const;
    // Every cached Helper's master; all are tried, the first error is kept.
    Result<void> close_control_masters() const;

    const ProcessExecutor& executor() const noexcept { return executor_; }
    const ArtifactCatalog& catalog() const noexcept { return catalog_; }
    const std::string& control_dir() const noexcept { return control_dir_; }
    bool batch_mode = false;

  private:
    struct HelperCache {
        std::mutex lock;
        std::map<std::string, CurrentHelper> entries;
    };
    struct PersistenceCache {
        std::mutex lock;
        std::map<std::string, proto::PersistenceCapability> entries;
    };
    Result<proto::HelperProbe> upload_sequence(const SshTransport& transport, const PackagedArtifact& artifact,
                                               const RemoteInstallLayout& layout, const std::string& bytes) const;

    ProcessExecutor executor_;
    std::string control_dir_;
    ArtifactCatalog catalog_;
    std::shared_ptr<PersistenceCache> persistence_ = std::make_shared<PersistenceCache>();
    std::shared_ptr<HelperCache> helpers_ = std::make_shared<HelperCache>();
};

Result<void> verify_required_helper_probe(const PackagedArtifact& artifact, const proto::HelperProbe& probe);
// The Helper's structured refusal becomes its own error; any other non-zero
// exit is the plain "remote Helper RPC" failure.
Result<CommandOutput> require_rpc_success(CommandOutput output);
// The verified identity of the selected session's running child.
Result<proto::ProcessIdentity> identity_from_inspection(std::string_view build_id,
                                                        const proto::SessionSelector& selector,
                                                        const proto::SessionInspection& inspection);

// The time limits of the verbs with a fixed one.
inline constexpr std::chrono::seconds launch_limit{180};
inline constexpr std::chrono::seconds kill_limit{120};
inline constexpr std::chrono::seconds environment_limit{12};
inline constexpr std::chrono::seconds listing_limit{120};
inline constexpr std::chrono::seconds usage_limit{45};
inline constexpr std::chrono::milliseconds launch_retry_pause{50};

// 32 lower-case hexadecimal digits from the secure random source.
Result<std::string> random_hex();
void record_helper_outcome(const proto::HostEntry& host, const Result<InstalledHelper>& result,
                           std::string_view path_label, std::chrono::nanoseconds elapsed, bool forced);

}  // namespace pemu::engine::remote

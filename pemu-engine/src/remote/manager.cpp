#include "pemu/engine/remote/manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "pemu/engine/telemetry/rpc.hpp"
#include "pemu/platform/child.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/hex.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/sha256.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine::remote {
namespace {

namespace tm = pemu::telemetry;
using Clock = std::chrono::steady_clock;
using platform::ErrorKind;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr std::size_t control_folder_max = 56;
constexpr auto limit_ms = duration_cast<milliseconds>(helper_command_limit);

// The first `count` bytes of the digest, two hexadecimal digits each.
std::string sha256_hex_prefix(std::string_view bytes, std::size_t count) {
    return platform::sha256_hex(bytes).substr(0, count * 2);
}

// The capabilities every installed Helper must offer, in the order checked.
constexpr std::pair<proto::RemoteCapability, std::string_view> required_capabilities[] = {
    {proto::RemoteCapability::full_snapshot, "full-snapshot"},
    {proto::RemoteCapability::incremental_grid, "incremental-grid"},
    {proto::RemoteCapability::process_exit, "process-exit"},
    {proto::RemoteCapability::signal, "signal"},
    {proto::RemoteCapability::controller_lease, "controller-lease"},
    {proto::RemoteCapability::scrollback, "scrollback"},
    {proto::RemoteCapability::session_management, "session-management"},
    {proto::RemoteCapability::environment_capture, "environment-capture"},
    {proto::RemoteCapability::directory_list, "directory-list"},
    {proto::RemoteCapability::executable_discovery, "executable-discovery"},
    {proto::RemoteCapability::transcript_usage, "transcript-usage"},
    {proto::RemoteCapability::persistence_probe, "persistence-probe"},
    {proto::RemoteCapability::atomic_activation, "atomic-activation"},
};

std::unexpected<Failure> mismatch(std::string_view field) {
    BootstrapError e;
    e.variant = BootstrapError::Variant::probe_mismatch;
    e.field = field;
    return std::unexpected(Failure::of(e));
}

Result<proto::HelperProbe> checked_probe(const PackagedArtifact& artifact, std::string_view out) {
    auto probe = parse_json_line<proto::HelperProbe>(out);
    if (!probe) return probe;
    if (auto ok = verify_required_helper_probe(artifact, *probe); !ok) return std::unexpected(ok.error());
    return probe;
}

std::string persistence_key(const proto::HostEntry& host) { return host.id + std::string(1, '\0') + host.ssh; }

tm::Value ms_value(std::chrono::nanoseconds elapsed) { return tm::Value::f64(telemetry::rounded_ms(elapsed)); }

}  // namespace

std::string control_folder_for(const std::string& requested) {
    if (requested.size() <= control_folder_max) return requested;
    return "/tmp/pemu-ssh-" + std::to_string(::geteuid()) + "-" + sha256_hex_prefix(requested, 8);
}

Result<void> validate_control_dir_if_present(const std::string& folder) {
    auto facts = platform::files::facts_no_follow(folder);
    if (!facts && facts.error().os_error == ENOENT) return {};
    // A link in the folder's place is reported as such by the creation step.
    if (facts && facts->symlink) return {};
    if (auto ok = platform::security::validate_directory(folder, 0); !ok) return std::unexpected(Failure(ok.error()));
    return {};
}

Result<void> prepare_control_folder(const std::string& folder) {
    if (auto ok = validate_control_dir_if_present(folder); !ok) return ok;
    if (auto ok = platform::security::private_dir_all(folder); !ok) return std::unexpected(Failure(ok.error()));
    if (auto ok = platform::security::validate_directory(folder, 0); !ok) return std::unexpected(Failure(ok.error()));
    if (auto ok = platform::security::owner_only(folder, true); !ok) return std::unexpected(Failure(ok.error()));
    return {};
}

Result<RemoteManager> RemoteManager::make(ProcessExecutor executor, ArtifactCatalog catalog,
                                          const std::string& control_folder) {
    RemoteManager manager;
    manager.executor_ = std::move(executor);
    manager.catalog_ = std::move(catalog);
    manager.control_dir_ = control_folder_for(control_folder);
    if (auto ok = prepare_control_folder(manager.control_dir_); !ok) return std::unexpected(ok.error());
    return manager;
}

std::string RemoteManager::control_socket(std::string_view destination) const {
    return control_dir_ + "/" + sha256_hex_prefix(destination, 12);
}

SshTransport RemoteManager::transport(const proto::HostEntry& host) const {
    SshTransport t(host, control_socket(host.ssh));
    t.program = executor_.program();
    t.batch_mode = batch_mode;
    return t;
}

Result<CommandOutput> RemoteManager::run_ssh(const CommandSpec& command, std::string_view input,
                                             std::chrono::milliseconds limit, std::size_t stdout_limit) const {
    if (auto ok = prepare_control_folder(control_dir_); !ok) return std::unexpected(ok.error());
    return executor_.run(command, input, limit, stdout_limit);
}

void RemoteManager::remember_current_helper(const proto::HostEntry& host, RemoteTarget target,
                                            InstalledHelper helper) const {
    std::lock_guard guard(helpers_->lock);
    helpers_->entries.insert_or_assign(host.ssh, CurrentHelper{std::move(helper), target});
}

void RemoteManager::forget_current_helper(const proto::HostEntry& host) const {
    std::lock_guard guard(helpers_->lock);
    helpers_->entries.erase(host.ssh);
}

std::optional<CurrentHelper> RemoteManager::current_helper(const proto::HostEntry& host) const {
    std::lock_guard guard(helpers_->lock);
    const auto found = helpers_->entries.find(host.ssh);
    if (found == helpers_->entries.end()) return std::nullopt;
    return found->second;
}

Result<InstalledHelper> RemoteManager::ensure_helper(const proto::HostEntry& host, std::string* path_label) const {
    const auto start = Clock::now();
    std::string label = "bootstrap";
    Result<InstalledHelper> result = [&]() -> Result<InstalledHelper> {
        if (auto cached = current_helper(host)) {
            const SshTransport t = transport(host);
            auto artifact = catalog_.artifact(cached->target);
            if (!artifact) return std::unexpected(artifact.error());
            if (auto ok = artifact->verify(); !ok) return std::unexpected(Failure::of(ok.error()));
            auto probe_command = t.helper_probe(artifact->build_id);
            if (!probe_command) return std::unexpected(probe_command.error());
            // A run that could not reach the host keeps the entry: the copy
            // there is not known to be wrong.
            auto ran = run_ssh(*probe_command, {}, limit_ms, helper_output_bound);
            if (!ran) return std::unexpected(ran.error());
            if (ran->exited_with(0) && !ran->out_dropped) {
                auto probe = checked_probe(*artifact, ran->out);
                if (probe && probe->holder_available) {
                    InstalledHelper helper{artifact->build_id, t, probe->protocol, artifact->target};
                    remember_current_helper(host, artifact->target, helper);
                    label = "cached";
                    return helper;
                }
            }
            forget_current_helper(host);
        }
        return bootstrap_helper(host, false);
    }();
    record_helper_outcome(host, result, label, Clock::now() - start, false);
    if (path_label != nullptr) *path_label = label;
    return result;
}

Result<InstalledHelper> RemoteManager::bootstrap_helper(const proto::HostEntry& host, bool forced) const {
    const SshTransport t = transport(host);
    auto platform_probe = executor_.run(t.channel(platform_probe_script), {}, limit_ms, helper_output_bound);
    if (!platform_probe) return std::unexpected(platform_probe.error());
    auto probed = require_success(std::move(*platform_probe), "remote platform probe");
    if (!probed) return std::unexpected(probed.error());
    if (probed->out_dropped) return failed(ErrorKind::invalid_data, "remote platform probe output was truncated");
    auto platform = PlatformProbe::parse(probed->out);
    if (!platform) return std::unexpected(Failure::of(platform.error()));

    auto artifact = catalog_.artifact(platform->target);
    if (!artifact) return std::unexpected(artifact.error());
    if (auto ok = artifact->verify(); !ok) return std::unexpected(Failure::of(ok.error()));

    if (!forced) {
        auto probe_command = t.helper_probe(artifact->build_id);
        if (!probe_command) return std::unexpected(probe_command.error());
        auto ran = run_ssh(*probe_command, {}, limit_ms, helper_output_bound);
        if (!ran) return std::unexpected(ran.error());
        if (ran->exited_with(0)) {
            auto probe = checked_probe(*artifact, ran->out);
            if (!probe) return std::unexpected(probe.error());
            if (!probe->holder_available) return failed(ErrorKind::invalid_data, "remote Helper does not provide a Holder");
            InstalledHelper helper{artifact->build_id, t, probe->protocol, artifact->target};
            remember_current_helper(host, artifact->target, helper);
            return helper;
        }
    }

    if (artifact->length > packaged_helper_limit) {
        return failed(ErrorKind::invalid_data, "packaged Helper exceeds 64 MiB");
    }
    auto nonce = random_hex();
    if (!nonce) return std::unexpected(nonce.error());
    auto layout = RemoteInstallLayout::make(artifact->build_id, *nonce);
    if (!layout) return std::unexpected(Failure::of(layout.error()));
    auto bytes = platform::read_file(artifact->path);
    if (!bytes) return std::unexpected(Failure(bytes.error()));

    const auto upload_start = Clock::now();
    auto sequence = upload_sequence(t, *artifact, *layout, *bytes);
    if (tm::is_enabled()) {
        tm::record("remote.helper_upload", tm::Level::info,
                   {{"host", tm::Value::text(tm::value::id(host.id))},
                    {"target", tm::Value::text(std::string(target_name(artifact->target)))},
                    {"bytes", tm::Value::u64(bytes->size())},
                    {"ok", tm::Value::boolean(sequence.has_value())},
                    {"ms", ms_value(Clock::now() - upload_start)}});
    }
    if (!sequence) {
        // Nothing half-uploaded stays behind on the host.
        (void)run_ssh(t.cleanup_upload(*layout), {}, limit_ms, helper_output_bound);
        return std::unexpected(sequence.error());
    }
    InstalledHelper helper{artifact->build_id, t, sequence->protocol, artifact->target};
    remember_current_helper(host, artifact->target, helper);
    return helper;
}

Result<proto::HelperProbe> RemoteManager::upload_sequence(const SshTransport& t, const PackagedArtifact& artifact,
                                                          const RemoteInstallLayout& layout,
                                                          const std::string& bytes) const {
    const auto step = [&](const CommandSpec& spec, std::string_view input, std::chrono::seconds limit,
                          std::string_view phase) -> Result<CommandOutput> {
        auto ran = executor_.run(spec, input, duration_cast<milliseconds>(limit), helper_output_bound);
        if (!ran) return ran;
        return require_success(std::move(*ran), phase);
    };
    if (auto up = step(t.upload(layout), bytes, upload_limit, "remote Helper upload"); !up) {
        return std::unexpected(up.error());
    }
    auto temporary = step(t.temporary_probe(layout), {}, helper_command_limit, "temporary Helper verification");
    if (!temporary) return std::unexpected(temporary.error());
    if (auto probe = checked_probe(artifact, temporary->out); !probe) return probe;
    auto activated = step(t.commit_upload(layout), {}, helper_command_limit, "Helper activation");
    if (!activated) return std::unexpected(activated.error());
    if (auto probe = checked_probe(artifact, activated->out); !probe) return probe;
    auto probe_command = t.helper_probe(artifact.build_id);
    if (!probe_command) return std::unexpected(probe_command.error());
    auto final_run = step(*probe_command, {}, helper_command_limit, "activated Helper verification");
    if (!final_run) return std::unexpected(final_run.error());
    auto probe = checked_probe(artifact, final_run->out);
    if (!probe) return probe;
    if (!probe->holder_available) {
        return failed(ErrorKind::invalid_data, "activated remote Helper does not provide a Holder");
    }
    return probe;
}

Result<InstalledHelper> RemoteManager::existing_helper(const proto::HostEntry& host, std::string_view build_id,
                                                       std::uint16_t protocol_major) const {
    const SshTransport t = transport(host);
    auto probe_command = t.helper_probe(build_id);
    if (!probe_command) return std::unexpected(probe_command.error());
    auto ran = executor_.run(*probe_command, {}, limit_ms, helper_output_bound);
    if (!ran) return std::unexpected(ran.error());
    auto ok = require_success(std::move(*ran), "existing remote Helper verification");
    if (!ok) return std::unexpected(ok.error());
    auto probe = parse_json_line<proto::HelperProbe>(ok->out);
    if (!probe) return std::unexpected(probe.error());
    if (probe->build_id != build_id || probe->protocol.major != protocol_major || !probe->holder_available) {
        return failed(ErrorKind::invalid_data, "existing remote Helper identity or protocol does not match");
    }
    auto target = target_from_artifact_name(probe->target);
    if (!target) return std::unexpected(Failure::of(target.error()));
    return InstalledHelper{std::string(build_id), t, proto::ProtocolVersion{protocol_major, probe->protocol.minor},
                           *target};
}

Result<InstalledHelper> RemoteManager::reinstall_helper(const proto::HostEntry& host) const {
    forget_current_helper(host);
    {
        std::lock_guard guard(persistence_->lock);
        persistence_->entries.erase(persistence_key(host));
    }
    const auto start = Clock::now();
    auto result = bootstrap_helper(host, true);
    record_helper_outcome(host, result, "reinstall", Clock::now() - start, true);
    return result;
}

Result<void> verify_required_helper_probe(const PackagedArtifact& artifact, const proto::HelperProbe& probe) {
    if (probe.protocol.major != artifact.protocol_major) return mismatch("protocol major");
    if (probe.build_id != artifact.build_id) return mismatch("build id");
    if (probe.artifact_sha256 != artifact.sha256) return mismatch("artifact SHA-256");
    if (probe.target != target_name(artifact.target)) return mismatch("target");
    if (!probe.supported) return mismatch("target support");
    for (const auto& [capability, name] : required_capabilities) {
        if (std::find(probe.capabilities.begin(), probe.capabilities.end(), capability) == probe.capabilities.end()) {
            return failed(ErrorKind::unsupported, "remote Helper is missing required capability " + std::string(name));
        }
    }
    return {};
}

Result<std::string> random_hex() {
    unsigned char bytes[16];
    if (!platform::random_bytes(bytes, sizeof bytes)) {
        return failed(ErrorKind::other, "secure random source failed: " + platform::Error::from_errno(errno).message);
    }
    return platform::hex_lower(bytes);
}

Result<bool> RemoteManager::probe_persistence_mode(const InstalledHelper& helper, bool supervisor) const {
    auto nonce = random_hex();
    if (!nonce) return std::unexpected(nonce.error());
    using Action = proto::PersistenceProbeAction;
    const auto step = [&](Action action) {
        return rpc<proto::PersistenceProbeResult>(helper, HelperVerb::persistence,
                                                  proto::PersistenceProbeRequest{*nonce, action}, limit_ms);
    };
    auto begun = step(supervisor ? Action::begin_supervisor : Action::begin_native);
    if (!begun) return std::unexpected(begun.error());
    bool alive = false;
    if (begun->alive) {
        // The step's own SSH connection has ended by now: a second later
        // tells whether its witness outlived it.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto checked = step(Action::check);
        if (!checked) return std::unexpected(checked.error());
        alive = checked->alive;
    }
    if (auto cleaned = step(Action::cleanup); !cleaned) {
        return failed(ErrorKind::other, "persistence probe cleanup failed: " + cleaned.error().message);
    }
    return alive;
}

Result<proto::PersistenceCapability> RemoteManager::probe_persistence(const proto::HostEntry& host,
                                                                      const InstalledHelper& helper) const {
    const std::string key = persistence_key(host);
    {
        std::lock_guard guard(persistence_->lock);
        if (auto found = persistence_->entries.find(key); found != persistence_->entries.end()) {
            return found->second;
        }
    }
    // A shared master would keep the witness's connection alive and make
    // every host look persistent.
    if (auto closed = close_control_master(helper.transport); !closed) return std::unexpected(closed.error());
    auto capability = proto::PersistenceCapability::non_persistent;
    auto native = probe_persistence_mode(helper, false);
    if (!native) return std::unexpected(native.error());
    if (*native) {
        capability = proto::PersistenceCapability::native_detach;
    } else {
        auto supervised = probe_persistence_mode(helper, true);
        if (!supervised) return std::unexpected(supervised.error());
        if (*supervised) capability = proto::PersistenceCapability::user_supervisor;
    }
    if (tm::is_enabled()) {
        std::string name = record::write_text(capability);
        if (name.size() >= 2) name = name.substr(1, name.size() - 2);
        tm::record("remote.persistence", tm::Level::info,
                   {{"host", tm::Value::text(tm::value::id(host.id))}, {"capability", tm::Value::text(name)}});
    }
    std::lock_guard guard(persistence_->lock);
    persistence_->entries[key] = capability;
    return capability;
}

Result<void> RemoteManager::close_control_master(const SshTransport& transport) const {
    if (transport.wsl_distribution) return {};
    constexpr auto close_limit = std::chrono::seconds(2);
    auto ran = run_ssh(transport.control_exit(), {}, close_limit, 4096);
    if (!ran) return std::unexpected(ran.error());
    const auto socket_exists = [&] { return platform::files::facts_no_follow(transport.control_path).has_value(); };
    if (ran->status != 0 && socket_exists()) {
        return failed(ErrorKind::other, "SSH control-master teardown failed with " +
                                            platform::describe_wait_status(ran->wait_status) + ": " +
                                            platform::utf8::lossy(ran->err));
    }
    const auto until = Clock::now() + close_limit;
    while (socket_exists() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
    if (socket_exists()) {
        return failed(ErrorKind::timed_out, "SSH control master did not close before the persistence probe");
    }
    return {};
}

Result<void> RemoteManager::close_control_masters() const {
    std::vector<SshTransport> transports;
    {
        std::lock_guard guard(helpers_->lock);
        for (const auto& [key, entry] : helpers_->entries) transports.push_back(entry.helper.transport);
    }
    Result<void> first{};
    for (const auto& transport : transports) {
        if (auto closed = close_control_master(transport); !closed && first) first = std::unexpected(closed.error());
    }
    return first;
}

void record_helper_outcome(const proto::HostEntry& host, const Result<InstalledHelper>& result,
                           std::string_view path_label, std::chrono::nanoseconds elapsed, bool forced) {
    if (!tm::is_enabled()) return;
    const tm::Value host_id = tm::Value::text(tm::value::id(host.id));
    if (result) {
        tm::record("remote.helper_ready", tm::Level::info,
                   {{"host", host_id},
                    {"path", tm::Value::text(std::string(path_label))},
                    {"target", tm::Value::text(std::string(target_name(result->target)))},
                    {"protocol", tm::Value::u64(result->protocol.major)},
                    {"ms", ms_value(elapsed)}});
    } else if (result.error().ssh) {
        tm::record("remote.helper_failed", tm::Level::warn,
                   {{"host", host_id},
                    {"forced", tm::Value::boolean(forced)},
                    {"io", tm::value::io_error(result.error())},
                    {"ssh", tm::Value::text(std::string(class_name(result.error().ssh->failure_class)))},
                    {"ms", ms_value(elapsed)}});
    } else {
        tm::record("remote.helper_failed", tm::Level::incident,
                   {{"host", host_id},
                    {"forced", tm::Value::boolean(forced)},
                    {"io", tm::value::io_error(result.error())},
                    {"ms", ms_value(elapsed)}});
    }
}

}  // namespace pemu::engine::remote

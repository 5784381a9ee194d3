// The host's transcript usage: the Helper's `usage` verb run without any
// authentication prompt, fused with the Helper's probe when one is cached.

#include "pemu/engine/remote/manager.hpp"

namespace pemu::engine::remote {

namespace {

using platform::ErrorKind;
using Clock = std::chrono::steady_clock;

// Turns a broken rule in the parsed summary into an ordinary failure, so usage_reply can pass it
// on like a transport error.
Result<void> checked_summary(const proto::TranscriptUsageResult& result) {
    if (auto ok = result.validate(); !ok) return failed(ErrorKind::other, std::string(ok.error()));
    return {};
}

// The tests go from the outside in: the ssh run, the RPC status, truncation, the JSON, then the
// summary's own rules. The first failure is what the caller gets.
Result<proto::TranscriptUsageResult> usage_reply(Result<CommandOutput> ran) {
    if (!ran) return std::unexpected(ran.error());
    auto output = require_rpc_success(std::move(*ran));
    if (!output) return std::unexpected(output.error());
    // Tested before parsing, so output that was cut short is reported as truncated and not as
    // malformed JSON.
    if (output->out_dropped) return failed(ErrorKind::invalid_data, "remote Helper response was truncated");
    auto result = parse_json_line<proto::TranscriptUsageResult>(output->out);
    if (!result) return result;
    if (auto ok = checked_summary(*result); !ok) return std::unexpected(ok.error());
    return result;
}

}  // namespace

Result<proto::TranscriptUsageResult> RemoteManager::transcript_usage(
    const proto::HostEntry& host, const proto::TranscriptUsageRequest& request) const {
    if (auto ok = request.validate(); !ok) return failed(ErrorKind::other, std::string(ok.error()));
    // Shares the executor, catalog and both caches; only its transports run
    // ssh in batch mode.
    RemoteManager batch = *this;
    batch.batch_mode = true;
    const std::string input = record::write_text(request);
    const auto start = Clock::now();

    // A cached Helper lets one ssh run carry both the probe and the verb. With nothing cached,
    // control goes straight to ensure_helper below.
    if (auto cached = batch.current_helper(host)) {
        auto artifact = batch.catalog().artifact(cached->target);
        if (!artifact) return std::unexpected(artifact.error());
        if (auto ok = artifact->verify(); !ok) return std::unexpected(Failure::of(ok.error()));
        const SshTransport t = batch.transport(host);
        auto fused = t.helper_probe_then(artifact->build_id, HelperVerb::usage);
        if (!fused) return std::unexpected(fused.error());
        auto ran = batch.run_ssh(*fused, input, usage_limit, helper_output_bound);
        if (!ran) return std::unexpected(ran.error());
        const std::string_view out = ran->out;
        // The probe is the first line and the usage reply follows it. With no newline, find gives
        // npos and the whole output is taken as the probe.
        const auto newline = out.find('\n');
        const std::string_view probe_line = out.substr(0, newline);
        auto probe = record::read_bytes<proto::HelperProbe>(probe_line);
        // The reply is used only if the probe parses, fits the artifact and reports a holder.
        // Otherwise this run's output is dropped and the verb is run again below.
        if (probe && verify_required_helper_probe(*artifact, *probe) && probe->holder_available) {
            InstalledHelper helper{artifact->build_id, t, probe->protocol, artifact->target};
            batch.remember_current_helper(host, artifact->target, helper);
            record_helper_outcome(host, Result<InstalledHelper>(helper), "fused", Clock::now() - start, false);
            // Copied before ran is moved from, because out is only a view into ran->out.
            std::string usage_out = newline == std::string_view::npos ? std::string() : std::string(out.substr(newline + 1));
            // The other fields, out_dropped among them, stay with the reply, so usage_reply still
            // judges the run as a whole.
            CommandOutput rest = std::move(*ran);
            rest.out = std::move(usage_out);
            return usage_reply(std::move(rest));
        }
        // The cached entry was not confirmed, so it goes before ensure_helper looks for a Helper.
        // An ssh failure above returns early and leaves the entry in place.
        batch.forget_current_helper(host);
    }

    auto helper = batch.ensure_helper(host);
    if (!helper) return std::unexpected(helper.error());
    auto command = helper->transport.helper_command(helper->build_id, HelperVerb::usage);
    if (!command) return std::unexpected(command.error());
    return usage_reply(batch.run_ssh(*command, input, usage_limit, helper_output_bound));
}

}  // namespace pemu::engine::remote

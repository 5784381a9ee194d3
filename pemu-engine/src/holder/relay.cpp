#include "pemu/engine/holder/relay.hpp"

#include <filesystem>
#include <system_error>

#include "pemu/engine/holder/launcher.hpp"
#include "pemu/platform/child.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/jobs.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/pty/detached.hpp"

namespace pemu::engine {
namespace {

std::string temporary_folder() {
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    return error ? std::string("/tmp") : folder.string();
}

}  // namespace

platform::Result<RelayJob> relay_job(const std::string& executable,
                                     const std::vector<std::string>& args) {
    if (args.empty()) return platform::fail(platform::ErrorKind::invalid_input, "relay needs a label");
    RelayJob job;
    job.label = args.front();
    job.arguments.push_back(executable);
    job.arguments.insert(job.arguments.end(), args.begin() + 1, args.end());
    for (auto& [name, value] : launcher_detail::job_environment()) {
        if (platform::utf8::valid(value)) job.environment.emplace_back(name, value);
    }
    job.folder = temporary_folder();
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] != "--manager") continue;
        if (i + 1 < args.size()) job.folder = args[i + 1];
        break;
    }
    return job;
}

platform::Result<void> run_relay(const std::string& executable,
                                 const std::vector<std::string>& args) {
    auto job = relay_job(executable, args);
    if (!job) return std::unexpected(job.error());
    // The label names the description's file: one that could name another
    // folder is never written, and the manager is served directly instead.
    auto submitted =
        platform::jobs::valid_label(job->label)
            ? pty::detached::bootstrap_job(job->label, job->arguments, job->environment,
                                           job->folder)
            : platform::fail(platform::ErrorKind::invalid_input, "the label is not a job label");
    if (submitted) return {};
    platform::diagnostic("relay could not submit " + job->label + " (" +
                         submitted.error().message + "); serving directly");
    std::vector<std::string> rest(job->arguments.begin() + 1, job->arguments.end());
    return platform::replace_image(executable, rest);
}

}  // namespace pemu::engine

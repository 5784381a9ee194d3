#pragma once

// The one call through which the git area runs its fixed scripts on an SSH
// host: a constant shell text, its variable values on standard input, a time
// limit and a cap on the captured standard output. The remote host client
// implements it over the host's connection; until then, and for tests,
// `LocalFixedScriptRunner` runs the same text with this machine's /bin/sh.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/remote/executor.hpp"
#include "pemu/platform/error.hpp"

namespace pemu::proto {
struct HostEntry;
}

namespace pemu::engine::remote {

// Standard error is kept up to this many bytes.
inline constexpr std::size_t fixed_script_stderr_cap = stderr_bound;

class FixedScriptRunner {
  public:
    virtual ~FixedScriptRunner() = default;
    // Runs `script` with the host's POSIX shell, writes `input` to its
    // standard input and collects both outputs. Past the time limit the
    // command is killed and the result is kind timed out. Errors are of the
    // transport, never of the script (its status is in the output).
    virtual platform::Result<CommandOutput> run_fixed_script(const proto::HostEntry& host,
                                                             std::string_view script,
                                                             std::string_view input,
                                                             std::chrono::seconds time_limit,
                                                             std::size_t stdout_cap) = 0;
};

// Runs the script with /bin/sh -c on this machine, in a process group of its
// own, with HOME set to `home` (the daemon's HOME when none is given) and
// started there as an SSH command starts in the home folder; the
// host entry is not used.
class LocalFixedScriptRunner final : public FixedScriptRunner {
  public:
    explicit LocalFixedScriptRunner(std::optional<std::string> home = std::nullopt);
    platform::Result<CommandOutput> run_fixed_script(const proto::HostEntry& host,
                                                     std::string_view script,
                                                     std::string_view input,
                                                     std::chrono::seconds time_limit,
                                                     std::size_t stdout_cap) override;

  private:
    std::optional<std::string> home_;
};

}  // namespace pemu::engine::remote

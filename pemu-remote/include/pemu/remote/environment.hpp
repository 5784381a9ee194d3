#pragma once
// The user's login environment: the login shell is run as a login shell,
// reads its startup files and execs this program's `__dump-environment`,
// which hands the environment and working folder back as a framed dump on
// standard output. Two runs: the first finds where the startup files leave
// the shell and what they set, the second starts from that environment in
// the folder asked for.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/proto/remote_pty/host_requests.hpp"
#include "pemu/remote/error.hpp"

namespace pemu::remote::environment {

inline constexpr std::string_view dump_marker{"PEMUENV1\0", 9};
inline constexpr std::size_t dump_header_bytes = 17;
inline constexpr std::size_t max_dump_body = 1048576;
inline constexpr std::size_t max_noise = 65536;
inline constexpr std::size_t max_stderr = 65536;
inline constexpr std::size_t max_diagnostics = 65536;
inline constexpr std::size_t max_value = 65536;
inline constexpr std::size_t max_variables = 4096;

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct ShellCapture {
    std::string cwd;
    Pairs environment;  // sorted by name
    std::string diagnostics;
    bool diagnostics_truncated = false;
};

struct DumpStream {
    std::string noise;
    std::string payload;
    bool noise_truncated = false;
    bool payload_exceeded = false;
};

// The effective user's login shell from the local user database ("/bin/sh"
// when the entry names none).
Result<std::string> login_shell(const std::string& database = "/etc/passwd");

// Splits one output stream into the dump (from its marker on) and the
// noise around it. Reads the descriptor to its end.
Result<DumpStream> read_dump_stream(int fd);
Result<std::pair<std::string, Pairs>> parse_environment_dump(std::string_view payload);
std::string merge_diagnostics(std::string_view first, std::string_view second);

Result<ShellCapture> run_login_shell(const std::string& shell, const std::string& program,
                                     const std::string& home, const std::optional<Pairs>& env,
                                     const std::optional<std::string>& target,
                                     std::chrono::milliseconds limit);

Result<proto::EnvironmentCaptureResult> capture_environment(
    const proto::EnvironmentCaptureRequest& request, const std::string& program,
    const std::string& shell);
Result<proto::EnvironmentCaptureResult> capture_login_environment(
    const proto::EnvironmentCaptureRequest& request, const std::string& program);

// `__dump-environment`: only when the capture asked for it.
Result<> dump_environment(int out_fd);

}  // namespace pemu::remote::environment

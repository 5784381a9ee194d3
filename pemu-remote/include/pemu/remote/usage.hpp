#pragma once
// `usage`: the token use and cost of the Claude Code and Codex sessions on
// this host, per provider, model and UTC day, from the agents' transcripts.
// Everything it keeps lives in usage-v1 under the state root: scan.lock,
// source-id, transcripts.json and login-environment.json. Only counts, model
// names and days leave the host.

#include <chrono>
#include <string>
#include <vector>

#include "pemu/proto/remote_pty/host_requests.hpp"
#include "pemu/remote/environment.hpp"
#include "pemu/remote/error.hpp"
#include "pemu/usage/store.hpp"

namespace pemu::remote::usage {

using pemu::usage::UsageRoot;

inline constexpr std::string_view usage_folder_name = "usage-v1";
inline constexpr std::size_t max_response_bytes = 2097151;
inline constexpr std::uint64_t max_cache_file_bytes = 67108864;
inline constexpr std::chrono::seconds scan_lock_wait{30};
inline constexpr std::chrono::milliseconds scan_lock_poll{100};

// The command: check the request, find the login environment's HOME and
// agent folders, scan.
Result<proto::TranscriptUsageResult> run(const std::string& program, const proto::TranscriptUsageRequest& request);

// The result as one line, or "remote usage response size limit exceeded"
// when its text is over 2,097,151 bytes (nothing is appended then).
Result<> write_response(std::string& out, const proto::TranscriptUsageResult& result);

// The built-in transcript folders under the home folder.
std::vector<UsageRoot> default_roots(const std::string& home);

// The defaults, the login environment's CLAUDE_CONFIG_DIR and CODEX_HOME and
// the request's profiles; sorted, repeats dropped, and no symbolic link on
// any root's path.
Result<std::vector<UsageRoot>> usage_roots(const std::string& home, const environment::Pairs& login_environment,
                                           const std::vector<proto::TranscriptUsageDirectory>& profiles);

// Lock, identify, refresh the store, summarise. A second scan waits up to
// 30 seconds for the lock.
Result<proto::TranscriptUsageResult> scan(const std::vector<UsageRoot>& roots, const std::string& usage_folder);

}  // namespace pemu::remote::usage

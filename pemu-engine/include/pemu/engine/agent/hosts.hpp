#pragma once
// Small blocking jobs on an execution host: this machine, or a host of
// hosts.json reached over SSH (or through wsl.exe). A program runs with a
// time limit and is killed and reaped at it; nothing is kept between calls.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/proto/hosts/host_methods.hpp"
#include "pemu/proto/hosts/hosts.hpp"

namespace pemu::engine::hosts {

// A program that ran to its end; streams that are not UTF-8 read as empty.
struct HostOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::int32_t code = 0;  // -1 when a signal ended it
    bool success = false;
};

// Every ssh started here, directly or under rsync: no prompt, a bounded
// connect, a new host key recorded on first contact and a changed one refused.
inline constexpr std::string_view ssh_options[] = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                                                   "StrictHostKeyChecking=accept-new"};

inline constexpr std::chrono::seconds origin_limit{20};
inline constexpr std::chrono::seconds mkdir_limit{30};
inline constexpr std::chrono::seconds rsync_limit{120};

// None when it could not start, its wait failed or it outlived the limit.
std::optional<HostOutput> run_argv(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit);
// /bin/sh -c here, ssh to the entry's destination, or wsl.exe.
std::optional<HostOutput> run_shell(const proto::HostEntry* host, const std::string& command,
                                    std::chrono::milliseconds limit);

// Quoted for a POSIX shell with a leading "~" left to expand.
std::string shell_quote_path(std::string_view path);
// The key under which two remote URLs of one repository compare equal.
std::string normalize_git_url(std::string_view url);

std::optional<std::string> origin_of_cwd(const std::string& folder, const proto::HostEntry* host);
std::optional<std::string> locate(const std::string& origin_url, const proto::HostEntry* host,
                                  const std::vector<std::string>& local_roots);

using proto::PrefsSyncToolReport;

// "claude" first, then "codex"; every failure is folded into its report.
std::vector<PrefsSyncToolReport> sync_prefs(const proto::HostEntry& host, const std::string& home);

}  // namespace pemu::engine::hosts

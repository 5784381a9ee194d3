#pragma once
// login-environment.json: the three login variables the usage scan needs,
// kept for up to an hour while nothing a login shell reads at start-up has
// changed. Reading never fails (any problem is "no cache") and writing is
// best effort.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pemu/proto/remote_pty/shared_values.hpp"
#include "pemu/record/record.hpp"
#include "pemu/remote/environment.hpp"
#include "pemu/remote/error.hpp"

namespace pemu::remote {

inline constexpr std::string_view login_cache_name = "login-environment.json";
inline constexpr std::size_t login_cache_limit = 65536;
inline constexpr std::uint64_t login_cache_fresh_seconds = 3600;

// A startup file's device, inode, modification seconds and nanoseconds and
// size; none when the path could not be examined.
struct StartupStamp {
    std::string path;
    std::optional<std::array<std::int64_t, 5>> stamp;
    friend bool operator==(const StartupStamp&, const StartupStamp&) = default;
};
PEMU_RECORD(StartupStamp);

struct LoginCache {
    std::uint32_t version = 1;
    std::string shell;
    std::string home;
    std::uint64_t captured_at = 0;
    std::vector<StartupStamp> startup_files;
    std::vector<proto::EnvironmentVariable> environment;
    friend bool operator==(const LoginCache&, const LoginCache&) = default;

    static std::optional<LoginCache> read(const std::string& path);
    bool is_fresh(const std::string& login_shell, const std::string& home, std::uint64_t now,
                  const std::vector<StartupStamp>& stamps) const;
    void write(const std::string& path) const;
};
PEMU_RECORD(LoginCache);

// The 27 startup files of the supported shells, stamped in a fixed order.
std::vector<StartupStamp> startup_stamps(const std::string& home);

// The cached HOME, CODEX_HOME and CLAUDE_CONFIG_DIR, or a fresh capture
// (whose failure is the only error) written back to the cache.
Result<environment::Pairs> login_environment(const std::string& usage_folder, const std::string& login_shell,
                                             const std::string& home, const std::string& program);

}  // namespace pemu::remote

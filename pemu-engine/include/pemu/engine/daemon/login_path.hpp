#pragma once
// The PATH of the user's login shell. The daemon is usually started with the
// system's bare PATH, while the agents live in folders that only the user's
// shell start files add; so start-up runs the login shell once, takes the
// PATH it prints and merges it into the agents' search PATH.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pemu::engine::daemon {

inline constexpr std::chrono::milliseconds login_capture_limit{5000};
inline constexpr std::chrono::milliseconds login_capture_poll{50};
inline constexpr std::size_t login_capture_max_bytes = 1024 * 1024;

struct LoginPathCapture {
    std::string shell;
    std::optional<std::string> path;
    std::chrono::nanoseconds elapsed{0};
};

// The password-database shell of the real user when it exists on disk, else
// SHELL when set, else "/bin/zsh". Sets SHELL to the answer.
std::string choose_login_shell();

// The last line of the shell's output that holds a "/", trimmed; lines end
// at a line feed, a carriage return before it is dropped.
std::optional<std::string> last_path_line(std::string_view output);

// Runs `shell -i -l -c "printenv PATH"` in a process group of its own, with
// its output in an unlinked owner-only file of the temporary folder and its
// input and errors on the null device; the group is killed when the shell
// is not done within `limit`. Never fails: every problem gives no PATH.
LoginPathCapture capture_login_path_with(const std::string& shell,
                                         std::chrono::milliseconds limit = login_capture_limit);

// choose_login_shell, then the capture.
LoginPathCapture capture_login_path();

}  // namespace pemu::engine::daemon

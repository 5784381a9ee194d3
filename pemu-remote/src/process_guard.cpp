#include "pemu/remote/process_guard.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/processes.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "pemu/pty/pty.hpp"

namespace pemu::remote::holder {
namespace {

constexpr auto exit_grace = std::chrono::seconds(1);
constexpr auto exit_poll = std::chrono::milliseconds(10);

}  // namespace

Result<GuardHandle> GuardHandle::spawn(const std::string& own_path, pid_t agent_pid) {
    platform::ChildCommand command;
    command.program = own_path;
    command.args = {"__process-guard", std::to_string(agent_pid)};
    command.stdin_mode = platform::Stdio::pipe;
    command.stdout_mode = platform::Stdio::null;
    command.stderr_mode = platform::Stdio::null;
    command.new_session = true;
    auto child = platform::child::spawn(command);
    if (!child) return std::unexpected(child.error());
    GuardHandle guard;
    guard.input_ = std::move(child->stdin_pipe());
    guard.child_ = std::move(*child);
    if (!guard.input_) {
        return fail(ErrorKind::broken_pipe, "process guard stdin is unavailable");
    }
    // On failure the handle goes, its pipe closes, and the new guard acts at once.
    auto pidfd = pty::pidfd_open(guard.child_->pid());
    if (!pidfd) return std::unexpected(pidfd.error());
    guard.pidfd_ = std::move(*pidfd);
    return guard;
}

// A moved-from handle must not end the guard it handed on: its child handle
// is emptied, not just moved from.
GuardHandle::GuardHandle(GuardHandle&& other) noexcept
    : child_(std::move(other.child_)),
      input_(std::move(other.input_)),
      pidfd_(std::move(other.pidfd_)) {
    other.child_.reset();
}

GuardHandle& GuardHandle::operator=(GuardHandle&& other) noexcept {
    if (this != &other) {
        end();
        child_ = std::move(other.child_);
        other.child_.reset();
        input_ = std::move(other.input_);
        pidfd_ = std::move(other.pidfd_);
    }
    return *this;
}

void GuardHandle::release() {
    input_.reset();
    pidfd_.reset();
}

Result<int> GuardHandle::wait() {
    if (!child_) return fail(ErrorKind::not_found, "process guard is not running");
    return child_->wait();
}

Result<std::optional<int>> GuardHandle::try_wait() {
    if (!child_) return fail(ErrorKind::not_found, "process guard is not running");
    return child_->try_wait();
}

void GuardHandle::end() noexcept {
    release();
    if (!child_) return;
    const auto deadline = std::chrono::steady_clock::now() + exit_grace;
    bool exited = false;
    while (true) {
        auto status = child_->try_wait();
        if (!status) break;
        if (*status) {
            exited = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(exit_poll);
    }
    if (!exited) {
        (void)child_->kill(SIGKILL);
        (void)child_->wait();
    }
    child_.reset();
}

Result<> run_process_guard(int input_fd, std::int64_t pid) {
    if (pid <= 1) return fail(ErrorKind::invalid_input, "guard process pid is invalid");
    const auto group = static_cast<pid_t>(pid);
    char byte = 0;
    while (true) {
        const auto n = platform::read_some(input_fd, &byte, 1);
        if (n && *n > 0) continue;  // nobody should write here; nothing changes if they do
        (void)platform::processes::signal_group(group, SIGKILL);
        if (!n) return std::unexpected(n.error());
        return {};
    }
}

}  // namespace pemu::remote::holder

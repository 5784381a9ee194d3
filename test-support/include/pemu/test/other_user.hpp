#pragma once

// What a test hands to another account (user 65534, the sshd fixture's
// account) must be reachable by that account. The build tree is not, in a
// clone that lies inside a folder only its owner may enter (mode 0700, as a
// home folder or `mktemp -d` is): programs go to a folder of their own first,
// and the test asks the account itself whether it reaches what it is given.
// A case that only an ordinary account meets runs in a child as one.

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pemu/test/temp_dir.hpp"

namespace pemu::test {

// Why the account `uid`:`gid` (without supplementary groups) cannot use
// `path` as `need` asks (an access(2) mode: R_OK, X_OK, or both): the first
// folder on the way that it cannot search, or the path itself. None when it
// can. The account itself is asked, in a child process, so modes, owners and
// ACLs all count as they will for the program run as it.
inline std::optional<std::string> unreachable_by(uid_t uid, gid_t gid, const std::string& path,
                                                 int need) {
    if (path.empty() || path.front() != '/') return "\"" + path + "\" is not an absolute path";
    // Every step is worked out before the fork: the child only asks.
    std::vector<std::string> steps;
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        steps.push_back(path.substr(0, at));
    }
    const std::size_t folders = steps.size();
    steps.push_back(path);
    const pid_t child = ::fork();
    if (child < 0) return "cannot fork to ask the account about " + path;
    if (child == 0) {
        // Our own account is asked as it is (only root may change who it is).
        const bool other = ::geteuid() != uid || ::getegid() != gid;
        if (other && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(255);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (::access(steps[i].c_str(), i < folders ? X_OK : need) != 0)
                ::_exit(static_cast<int>(i + 1));
        }
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return "cannot ask the account about " + path;
    }
    const int failed = WEXITSTATUS(status);
    if (failed == 0) return std::nullopt;
    const std::string account = "user " + std::to_string(uid);
    if (failed == 255) return "cannot become " + account + " to ask about " + path;
    const auto step = static_cast<std::size_t>(failed - 1);
    if (step >= steps.size()) return account + " cannot reach " + path;
    const std::string& blocked = steps[step];
    struct stat st {};
    std::string facts;
    if (::stat(blocked.c_str(), &st) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        facts = " (mode " + std::string(mode) + ", owner " + std::to_string(st.st_uid) + ")";
    } else {
        facts = " (it does not exist)";
    }
    if (step < folders)
        return account + " cannot enter " + blocked + facts + ", on the way to " + path;
    return account + " cannot " + std::string((need & X_OK) != 0 ? "run" : "read") + " " + path +
           facts;
}

// Runs a test's case as the ordinary account `uid`:`gid` (without
// supplementary groups), for the cases that only bind such an account, as
// folder modes do: root passes through them. `body` runs in a forked child
// and returns the number of the first check that failed, 0 when all held
// (assertions made in the child would not reach the test). The answer is
// that number, or why the case did not run to its end. Our own account runs
// the case as it is (only root may change who it is); the files the case
// uses must be that account's.
inline std::expected<int, std::string> case_as_account(uid_t uid, gid_t gid,
                                                       const std::function<int()>& body) {
    const bool other = ::geteuid() != uid || ::getegid() != gid;
    if (other && ::geteuid() != 0) {
        return std::unexpected("only root may run a case as user " + std::to_string(uid));
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return std::unexpected(std::string("cannot fork for the case"));
    if (child == 0) {
        if (other && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(255);
        const int failed = body();
        std::fflush(nullptr);
        ::_exit(failed < 0 || failed > 254 ? 254 : failed);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return std::unexpected(std::string("lost the case's child"));
    if (!WIFEXITED(status)) {
        return std::unexpected("the case ended by signal " + std::to_string(WTERMSIG(status)));
    }
    if (WEXITSTATUS(status) == 255)
        return std::unexpected("cannot become user " + std::to_string(uid));
    return WEXITSTATUS(status);
}

// A copy of a built program in a folder of its own that every account may
// enter and run it from, kept while the object lives.
class SharedProgram {
  public:
    explicit SharedProgram(const std::string& program) : dir_("pemu-shared-program") {
        ::chmod(dir_.path().c_str(), 0755);
        path_ = (dir_.path() / std::filesystem::path(program).filename()).string();
        std::error_code failed;
        std::filesystem::copy_file(program, path_, failed);
        if (failed) copy_error_ = "cannot copy " + program + ": " + failed.message();
        ::chmod(path_.c_str(), 0755);
    }
    SharedProgram(const SharedProgram&) = delete;
    SharedProgram& operator=(const SharedProgram&) = delete;

    const std::string& path() const { return path_; }
    // Why `uid`:`gid` cannot run the copy (the temporary folder itself may be
    // private); none when it can.
    std::optional<std::string> unreachable_by(uid_t uid, gid_t gid) const {
        if (!copy_error_.empty()) return copy_error_;
        return pemu::test::unreachable_by(uid, gid, path_, X_OK);
    }

  private:
    TempDir dir_;
    std::string path_;
    std::string copy_error_;
};

}  // namespace pemu::test

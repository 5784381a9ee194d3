// Session ownership on the host: the Holder's lock, the launch lock, the
// token digest and the socket path a new Holder binds.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/remote/digest.hpp"
#include "pemu/remote/state.hpp"

namespace pemu::remote {
namespace {

constexpr std::string_view already_owned = "a Holder already owns this session";
// A valid digest file is 65 bytes; anything past this bound cannot match and
// is never read whole (a link to /dev/zero or a huge file is refused early).
constexpr std::size_t digest_file_bound = 4096;

std::unexpected<Error> os_failure(int number) { return std::unexpected(Error::from_errno(number)); }

Result<platform::UniqueFd> open_lock_file(const std::string& path) {
    if (auto ok = reject_symlink(path); !ok) return std::unexpected(ok.error());
    return platform::open_file(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
}

// The stored digest text: nothing when the file is longer than any digest
// could be. A missing file is the system's not-found error.
Result<std::optional<std::string>> read_digest_file(const std::string& path) {
    if (auto ok = reject_symlink(path); !ok) return std::unexpected(ok.error());
    auto opened = platform::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!opened) return std::unexpected(opened.error());
    const platform::UniqueFd fd = std::move(*opened);
    std::string text(digest_file_bound + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        auto n = platform::read_some(fd.get(), text.data() + got, text.size() - got);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        got += *n;
    }
    if (got > digest_file_bound) return std::optional<std::string>{};
    text.resize(got);
    if (!platform::utf8::valid(text)) {
        return fail(ErrorKind::invalid_data, "stream did not contain valid UTF-8");
    }
    return std::optional<std::string>(std::move(text));
}

bool matches(const std::optional<std::string>& stored, const std::string& digest) {
    if (!stored) return false;
    return constant_time_equal(platform::utf8::trim_white_space(*stored), digest);
}

Result<> write_new_digest(const std::string& path, const std::string& digest) {
    if (auto ok = reject_symlink(path); !ok) return ok;
    auto opened = platform::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!opened) return std::unexpected(opened.error());
    const platform::UniqueFd fd = std::move(*opened);
    if (auto ok = platform::write_all(fd.get(), digest + "\n"); !ok) return ok;
    return platform::full_sync(fd.get());
}

}  // namespace

Result<platform::UniqueFd> lock_exclusive(const std::string& path) {
    auto fd = open_lock_file(path);
    if (!fd) return fd;
    if (auto locked = platform::try_lock_exclusive(fd->get()); !locked || !*locked) {
        return fail(ErrorKind::already_exists, std::string(already_owned));
    }
    if (::fchmod(fd->get(), 0600) != 0) return os_failure(errno);
    return fd;
}

Result<bool> probe_lock(const std::string& path) {
    auto fd = open_lock_file(path);
    if (!fd) return std::unexpected(fd.error());
    auto locked = platform::try_lock_exclusive(fd->get());
    if (!locked) return std::unexpected(locked.error());
    if (!*locked) return true;
    (void)::flock(fd->get(), LOCK_UN);
    return false;
}

Result<std::optional<platform::UniqueFd>> lock_until(const std::string& path,
                                                     platform::Deadline deadline) {
    auto fd = open_lock_file(path);
    if (!fd) return std::unexpected(fd.error());
    while (true) {
        const auto left = deadline - platform::Clock::now();
        if (left <= platform::Clock::duration::zero()) return std::optional<platform::UniqueFd>{};
        auto locked = platform::try_lock_exclusive(fd->get());
        if (!locked) return std::unexpected(locked.error());
        if (*locked) return std::optional<platform::UniqueFd>(std::move(*fd));
        std::this_thread::sleep_for(std::min<platform::Clock::duration>(left, std::chrono::milliseconds(10)));
    }
}

Result<platform::UniqueFd> lock_blocking(const std::string& path) {
    auto fd = open_lock_file(path);
    if (!fd) return fd;
    if (auto locked = platform::lock_exclusive(fd->get()); !locked) return std::unexpected(locked.error());
    return fd;
}

bool constant_time_equal(std::string_view stored, std::string_view digest) noexcept {
    std::size_t difference = stored.size() ^ digest.size();
    const std::size_t longer = std::max(stored.size(), digest.size());
    for (std::size_t i = 0; i < longer; ++i) {
        const auto a = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0U;
        const auto b = i < digest.size() ? static_cast<unsigned char>(digest[i]) : 0U;
        difference |= a ^ b;
    }
    return difference == 0;
}

Result<> bind_session_token(const SessionPaths& paths, const proto::SessionToken& token) {
    const std::string digest = sha256_hex(token.value());
    auto stored = read_digest_file(paths.auth_sha256);
    if (stored) {
        if (matches(*stored, digest)) return {};
        return fail(ErrorKind::permission_denied,
                    "session token does not match the existing Holder");
    }
    if (stored.error().os_error != ENOENT) return std::unexpected(stored.error());
    return write_new_digest(paths.auth_sha256, digest);
}

Result<bool> verify_session_token(const SessionPaths& paths, const proto::SessionToken& token) {
    auto stored = read_digest_file(paths.auth_sha256);
    if (!stored) return std::unexpected(stored.error());
    return matches(*stored, sha256_hex(token.value()));
}

Result<> remove_stale_socket(const std::string& path) {
    auto facts = platform::files::facts_no_follow(path);
    if (!facts) {
        if (facts.error().os_error == ENOENT) return {};
        return std::unexpected(facts.error());
    }
    if (!facts->socket) {
        return fail(ErrorKind::permission_denied, "refusing to replace a non-socket Holder path");
    }
    return platform::remove_file(path);
}

bool process_exists(int pid) noexcept {
    return platform::processes::process_exists(pid);
}

}  // namespace pemu::remote

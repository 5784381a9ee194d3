/*
 * Takes over sockets handed to the process at start through the LISTEN_* variables used by
 * systemd. The descriptors are numbered upwards from 3, and the name at the same position in the
 * list belongs to each. Those with the requested name are returned and the others closed, after
 * which the variables are removed. An accepted hand-over is therefore used up by a single call,
 * whichever name it asks for.
 */
#include "pemu/platform/socket_activation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

namespace pemu::platform {
namespace {

// The first number after standard input, output and error.
constexpr int first_activated_fd = 3;
// More descriptors than any socket unit declares: a value above this is not
// a hand-over we understand.
constexpr long most_activated_fds = 4096;

// Succeeds only if the number takes up the whole text: "12" passes, while "12x", " 12" and an
// empty text fail.
template <typename T>
bool parse_whole(std::string_view text, T& out) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

// Empty fields are kept so that positions still match the descriptors: "a::b" gives "a", "" and
// "b".
std::vector<std::string_view> split_names(std::string_view names) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = names.find(':', start);
        out.push_back(names.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) return out;
        start = colon + 1;
    }
}

void forget_variables() {
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
}

}  // namespace

std::vector<UniqueFd> activated_sockets(std::string_view name) {
    const char* pid_text = std::getenv("LISTEN_PID");
    const char* count_text = std::getenv("LISTEN_FDS");
    const char* names_text = std::getenv("LISTEN_FDNAMES");
    long pid = 0;
    long count = 0;
    // The variables may have been inherited from a parent that was activated
    // itself: only those naming this process are ours.
    if (pid_text == nullptr || count_text == nullptr || !parse_whole(pid_text, pid) ||
        pid != static_cast<long>(::getpid()) || !parse_whole(count_text, count) || count <= 0 ||
        count > most_activated_fds) {
        return {};
    }
    // These views point into the environment string, so the variables may be unset only after the
    // loop has finished with the names.
    const std::vector<std::string_view> names =
        names_text != nullptr ? split_names(names_text) : std::vector<std::string_view>{};
    std::vector<UniqueFd> kept;
    for (long i = 0; i < count; ++i) {
        // Ownership is taken before the name is looked at, so an unwanted or unnamed descriptor is
        // closed at the end of its round.
        UniqueFd fd(first_activated_fd + static_cast<int>(i));
        const bool wanted = static_cast<std::size_t>(i) < names.size() &&
                            names[static_cast<std::size_t>(i)] == name;
        if (!wanted) continue;  // closed as `fd` goes
        // Fails when the number is not an open descriptor. For an open one, close-on-exec is then
        // added so that programs started later do not inherit the socket.
        const int flags = ::fcntl(fd.get(), F_GETFD);
        if (flags < 0) continue;
        ::fcntl(fd.get(), F_SETFD, flags | FD_CLOEXEC);
        kept.push_back(std::move(fd));
    }
    forget_variables();
    return kept;
}

}  // namespace pemu::platform

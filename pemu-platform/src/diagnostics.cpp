/*
 * Writes diagnostics to standard error, either prefixed with the program's name or as given. Both
 * ways end in one raw write loop that returns nothing to its caller. The name is shared state
 * behind a mutex, and readers get a copy of it.
 */
#include "pemu/platform/diagnostics.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

extern "C" char* program_invocation_short_name;  // glibc

namespace pemu::platform {
namespace {

std::mutex name_mutex;
std::string& stored_name() {
    static std::string name;
    return name;
}

}  // namespace

void set_program_name(std::string_view name) {
    std::lock_guard lock(name_mutex);
    stored_name() = std::string(name);
}

std::string program_name() {
    std::lock_guard lock(name_mutex);
    // Without a stored name glibc's short name serves, so storing an empty name brings that
    // default back.
    if (stored_name().empty() && program_invocation_short_name != nullptr) {
        return program_invocation_short_name;
    }
    return stored_name();
}

std::string diagnostic_line(std::string_view message) {
    std::string line = program_name();
    line += ": ";
    line += message;
    if (line.empty() || line.back() != '\n') line += '\n';
    return line;
}

void diagnostic(std::string_view message) { write_error_line_as_is(diagnostic_line(message)); }

void diagnostic_as_is(std::string_view message) {
    std::string line(message);
    line.push_back('\n');
    write_error_line_as_is(line);
}

void write_error_line_as_is(std::string_view line) {
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        // Any other failure ends the output quietly, since standard error is itself the place for
        // reports.
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace pemu::platform

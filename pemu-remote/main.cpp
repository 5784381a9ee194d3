#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "pemu/platform/files.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/program_path.hpp"
#include "pemu/remote/dispatch.hpp"

int main(int argc, char** argv) {
    // Before anything opens a file: a closed standard descriptor would hand
    // its number to the next open, and a vanished reader must turn writes
    // into errors rather than end the process.
    pemu::platform::processes::open_missing_standard_descriptors();
    pemu::platform::processes::ignore_signal(SIGPIPE);
    auto own_path = pemu::platform::current_executable_path();
    if (!own_path) {
        (void)pemu::platform::write_all(
            STDERR_FILENO,
            "pemu-remote: cannot resolve current executable: " + own_path.error().message + "\n");
        return 1;
    }
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return pemu::remote::run(args, *own_path, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
}

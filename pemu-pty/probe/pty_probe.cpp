// pty-probe: a test-only command line over pemu-pty.
//   pty-probe job-plist LABEL [NAME=VALUE...] -- ARGS...
//     prints the job description that a detached job is submitted with.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/pty/detached.hpp"

namespace {

int usage() {
    std::fprintf(stderr, "usage: pty-probe job-plist LABEL [NAME=VALUE...] -- ARGS...\n");
    return 2;
}

int job_plist(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    const std::string& label = args.front();
    pemu::pty::detached::EnvList env;
    std::size_t i = 1;
    for (; i < args.size() && args[i] != "--"; ++i) {
        const auto eq = args[i].find('=');
        if (eq == std::string::npos || eq == 0) return usage();
        env.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
    }
    if (i == args.size()) return usage();
    const std::vector<std::string> program(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                           args.end());
    const std::string text = pemu::pty::detached::description(label, program, env);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string command = args.front();
    args.erase(args.begin());
    if (command == "job-plist") return job_plist(args);
    return usage();
}

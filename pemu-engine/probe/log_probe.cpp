// log-probe: the output log from a shell.
//
//   log-probe FOLDER ID [--chunk N]   appends standard input to the log
//                                     "FOLDER/ID.bin" in chunks of N bytes
//                                     (default 65536), printing "start end"
//                                     for each append
//
// An append error prints its message and exits with status 1; a misused
// command line exits with status 2.

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "pemu/engine/log/output_log.hpp"
#include "pemu/platform/files.hpp"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fputs("usage: log-probe FOLDER ID [--chunk N]\n", stderr);
        return 2;
    }
    std::size_t chunk = 65536;
    if (argc == 5) {
        const std::string_view flag = argv[3];
        const std::string_view value = argv[4];
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), chunk);
        if (flag != "--chunk" || error != std::errc{} || end != value.data() + value.size() ||
            chunk == 0) {
            std::fputs("usage: log-probe FOLDER ID [--chunk N]\n", stderr);
            return 2;
        }
    }
    auto log = pemu::engine::OutputLog::writer(argv[1], argv[2]);
    if (!log) {
        std::fprintf(stderr, "log-probe: %s\n", log.error().message.c_str());
        return 1;
    }
    auto input = pemu::platform::read_all(0);
    if (!input) {
        std::fprintf(stderr, "log-probe: %s\n", input.error().message.c_str());
        return 1;
    }
    const std::string_view bytes = *input;
    for (std::size_t from = 0; from < bytes.size(); from += chunk) {
        auto range = log->append(bytes.substr(from, chunk));
        if (!range) {
            std::fprintf(stderr, "log-probe: %s\n", range.error().message.c_str());
            return 1;
        }
        std::printf("%llu %llu\n", static_cast<unsigned long long>(range->start),
                    static_cast<unsigned long long>(range->end));
    }
    return 0;
}

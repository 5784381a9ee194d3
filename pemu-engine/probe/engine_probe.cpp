// engine-probe: a test-only command line over the schedule arithmetic and
// the file-trigger patterns, so the comparison scripts can hold them against
// other implementations from a shell.
//   engine-probe cron-next EXPR MS [COUNT]   the next COUNT (1) occurrences in ms, or "none"
//   engine-probe cron-parse EXPR             "ok" or the error text
//   engine-probe glob PATTERN NAME...        "true" or "false" per name
//   engine-probe quote TEXT                  the quoted text
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "pemu/engine/schedules/file_trigger.hpp"
#include "pemu/engine/schedules/schedule.hpp"

namespace {

int usage() {
    std::cerr << "usage: engine-probe cron-next EXPR MS [COUNT] | cron-parse EXPR | glob PATTERN "
                 "NAME... | "
                 "quote TEXT\n";
    return 2;
}

int cron_next(int argc, char** argv) {
    if (argc < 4 || argc > 5) return usage();
    auto cron = pemu::engine::schedule::Cron::parse(argv[2]);
    if (!cron) {
        std::cout << cron.error() << "\n";
        return 1;
    }
    std::int64_t t = std::strtoll(argv[3], nullptr, 10);
    const long count = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 1;
    for (long i = 0; i < count; ++i) {
        auto next = cron->next_after(t);
        if (!next) {
            std::cout << "none\n";
            return 0;
        }
        std::cout << *next << "\n";
        t = *next;
    }
    return 0;
}

int cron_parse(int argc, char** argv) {
    if (argc != 3) return usage();
    auto cron = pemu::engine::schedule::Cron::parse(argv[2]);
    std::cout << (cron ? std::string("ok") : cron.error()) << "\n";
    return cron ? 0 : 1;
}

int glob(int argc, char** argv) {
    if (argc < 3) return usage();
    auto parsed = pemu::engine::file_trigger::Glob::parse(argv[2]);
    if (!parsed) {
        std::cout << parsed.error() << "\n";
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        // Without a pattern every name counts.
        const bool matches = !*parsed || (*parsed)->matches(argv[i]);
        std::cout << (matches ? "true" : "false") << "\n";
    }
    return 0;
}

int quote(int argc, char** argv) {
    if (argc != 3) return usage();
    std::cout << pemu::engine::file_trigger::quote(argv[2]) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    if (command == "cron-next") return cron_next(argc, argv);
    if (command == "cron-parse") return cron_parse(argc, argv);
    if (command == "glob") return glob(argc, argv);
    if (command == "quote") return quote(argc, argv);
    return usage();
}

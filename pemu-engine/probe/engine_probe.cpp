// engine-probe: a test-only command line over the schedule arithmetic and
// the file-trigger patterns, so the comparison scripts can hold them against
// other implementations from a shell.
//   engine-probe cron-next EXPR MS [COUNT]   the next COUNT (1) occurrences in ms, or "none"
//   engine-probe cron-parse EXPR             "ok" or the error text
//   engine-probe glob PATTERN NAME...        "true" or "false" per name
//   engine-probe quote TEXT                  the quoted text
//   engine-probe worktree-create DIR [--branch B] [--base X]
//                                            the new worktree as JSON
//   engine-probe worktree-list REPO          the repository's worktrees as a JSON list
//   engine-probe diff DIR [head]             the working-tree diff as JSON (patch in Base64)
// A failure of the git commands prints its message to standard error and
// exits with status 1.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "pemu/engine/git/diff.hpp"
#include "pemu/engine/git/git.hpp"
#include "pemu/engine/git/worktree.hpp"
#include "pemu/engine/schedules/file_trigger.hpp"
#include "pemu/engine/schedules/schedule.hpp"
#include "pemu/proto/session/companions.hpp"
#include "pemu/record/record.hpp"

namespace {

int usage() {
    std::cerr << "usage: engine-probe cron-next EXPR MS [COUNT] | cron-parse EXPR | glob PATTERN "
                 "NAME... | "
                 "quote TEXT | worktree-create DIR [--branch B] [--base X] | worktree-list REPO | "
                 "diff DIR [head]\n";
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

int failed(const pemu::platform::Error& error) {
    std::cerr << error.message << "\n";
    return 1;
}

int worktree_create(int argc, char** argv) {
    if (argc < 3) return usage();
    std::optional<std::string> branch, base;
    for (int i = 3; i < argc; i += 2) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) return usage();
        if (option == "--branch") {
            branch = argv[i + 1];
        } else if (option == "--base") {
            base = argv[i + 1];
        } else {
            return usage();
        }
    }
    auto made = pemu::engine::git::create_worktree(argv[2], branch, base);
    if (!made) return failed(made.error());
    std::cout << pemu::record::write_text(pemu::engine::git::to_wire(*made)) << "\n";
    return 0;
}

int worktree_list(int argc, char** argv) {
    if (argc != 3) return usage();
    auto listed = pemu::engine::git::run({"worktree", "list", "--porcelain"}, argv[2]);
    if (!listed) return failed(listed.error());
    std::vector<pemu::proto::WorktreeInfo> list;
    for (const auto& info : pemu::engine::git::parse_porcelain(*listed)) {
        list.push_back(pemu::engine::git::to_wire(info));
    }
    std::cout << pemu::record::write_text(list) << "\n";
    return 0;
}

int diff(int argc, char** argv) {
    if (argc < 3 || argc > 4) return usage();
    std::optional<pemu::proto::SessionDiffBase> comparison;
    if (argc == 4) {
        if (std::string_view(argv[3]) != "head") return usage();
        comparison = pemu::proto::SessionDiffBase::head;
    }
    auto result = pemu::engine::git::working_diff(argv[2], comparison);
    if (!result) return failed(result.error());
    std::cout << pemu::record::write_text(*result) << "\n";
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
    if (command == "worktree-create") return worktree_create(argc, argv);
    if (command == "worktree-list") return worktree_list(argc, argv);
    if (command == "diff") return diff(argc, argv);
    return usage();
}

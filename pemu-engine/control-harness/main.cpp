// control-harness ROOT [--note ID]... [--hold METHOD] [--activity-log FILE]
//
// Serves the control socket ROOT/run/daemon.sock over a registry that holds
// nothing but the notes named with --note. Requests of the method named
// with --hold stay in their handler until the file ROOT/release exists, so
// that the background request limit can be tried from a shell. Prints the
// socket path on standard output once it listens; runs until it is killed.
// --activity-log feeds the activity log from FILE (an activity-log.jsonl),
// so that activity.list has entries to answer with.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "pemu/engine/control/accept_loop.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/platform/diagnostics.hpp"

namespace control = pemu::engine::control;

int main(int argc, char** argv) {
    pemu::platform::set_program_name("control-harness");
    if (argc < 2) {
        pemu::platform::diagnostic("usage: control-harness ROOT [--note ID]... [--hold METHOD] [--activity-log FILE]");
        return 1;
    }
    const std::filesystem::path root = argv[1];
    auto registry = pemu::engine::make_registry();
    std::string held;
    std::string activity_log;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--note") {
            pemu::proto::SessionRecord note;
            note.id.value = argv[i + 1];
            note.kind = pemu::proto::AgentKind("note");
            registry->lock()->insert(std::move(note));
        } else if (option == "--hold") {
            held = argv[i + 1];
        } else if (option == "--activity-log") {
            activity_log = argv[i + 1];
        } else {
            pemu::platform::diagnostic("unknown option " + option);
            return 1;
        }
    }

    auto created = control::ControlServer::create(registry, root / "run" / "daemon.sock");
    if (!created) {
        pemu::platform::diagnostic(created.error().message);
        return 1;
    }
    auto server = std::move(*created);
    server->with_logs_dir(root / "state" / "logs").with_config_dir(root / "config");
    if (!activity_log.empty()) {
        if (auto enabled = server->events().enable_activity_log(activity_log); !enabled) {
            pemu::platform::diagnostic(enabled.error().message);
            return 1;
        }
    }
    if (!held.empty()) {
        const auto release = root / "release";
        server->set_handler_override_for_test(
            [held, release](std::string_view method, const std::optional<pemu::json::Value>&)
                -> std::optional<control::MethodResult> {
                if (method != held) return std::nullopt;
                while (!std::filesystem::exists(release)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return control::MethodResult(pemu::json::Value("released"));
            });
    }
    control::SharedServer shared(std::move(server));
    auto listener = shared->bind();
    if (!listener) {
        pemu::platform::diagnostic(listener.error().message);
        return 1;
    }
    std::cout << shared->socket_path().string() << std::endl;
    control::run_accept_loop(shared, *listener);
    return 0;
}

// remote-client-probe: drives the remote host client one call at a time.
//
//   classify                         ssh's standard error on stdin -> class name, user message
//   argv OPERATION ARGS... [--batch] [--wsl DIST] [--dest D] [--control P]
//                                    the CommandSpec as JSON
//   platform-parse                   the platform probe's output on stdin -> home, target
//   catalog --manifest P | --native P
//   ensure DEST HOSTID [--times N] [--reinstall] [--control DIR]
//                                    each call's path label and Helper
//   run DEST SCRIPT --limit SECONDS [--input TEXT] [--control DIR]
//   launch DEST HOSTID ID --token T [--cwd DIR] -- ARGV
//                                    the launch result as JSON
//   session DEST HOSTID ID [--type TEXT] [--for SECONDS] [--bindings DIR] [--cwd DIR] -- ARGV
//                                    launches, saves the binding, connects a
//                                    session client and plays the pump's part:
//                                    the output of the session on stdout
//
// `ensure` takes its catalog where the daemon does (PEMU_REMOTE_HELPER_PATH
// first); `ssh` is found on PATH.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <algorithm>
#include <string>
#include <vector>

#include "pemu/engine/paths/daemon_paths.hpp"
#include "pemu/engine/remote/binding.hpp"
#include "pemu/engine/remote/client.hpp"
#include "pemu/engine/remote/manager.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/program_path.hpp"
#include "pemu/proto/hosts/hosts.hpp"

namespace remote = pemu::engine::remote;

namespace {

int usage() {
    std::cerr << "usage: remote-client-probe classify | argv OPERATION ARGS... | platform-parse | catalog "
                 "--manifest P|--native P | ensure DEST HOSTID [--times N] [--reinstall] | run DEST SCRIPT "
                 "--limit SECONDS | launch DEST HOSTID ID --token T -- ARGV | session DEST HOSTID ID "
                 "[--type TEXT] [--for SECONDS] [--bindings DIR] -- ARGV\n";
    return 2;
}

std::string read_stdin() { return pemu::platform::read_all(STDIN_FILENO).value_or(std::string()); }

int fail(const std::string& message) {
    std::cerr << message << "\n";
    return 1;
}

// Pulls "--name VALUE" and "--flag" options out of the arguments.
struct Options {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    bool has(const std::string& name) const { return values.contains(name); }
    std::string get(const std::string& name, std::string fallback = {}) const {
        const auto found = values.find(name);
        return found == values.end() ? fallback : found->second;
    }
};

Options parse(int argc, char** argv, int from, const std::vector<std::string>& flags) {
    Options options;
    for (int i = from; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--") && arg.size() > 2) {
            const bool flag = std::find(flags.begin(), flags.end(), arg) != flags.end();
            if (flag || i + 1 >= argc) {
                options.values[arg] = "";
            } else {
                options.values[arg] = argv[++i];
            }
        } else {
            options.positional.push_back(arg);
        }
    }
    return options;
}

pemu::proto::HostEntry host_entry(const std::string& id, const std::string& destination) {
    pemu::proto::HostEntry host;
    host.id = id;
    host.ssh = destination;
    return host;
}

std::string default_control() {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/pemu-probe-ssh-" + std::to_string(::getuid());
}

int classify() {
    const std::string err = read_stdin();
    const auto found = remote::classify(err);
    const auto failure = remote::SshFailure::make(found, "probe", err);
    std::cout << remote::class_name(found) << "\n" << failure.user_message() << "\n";
    return 0;
}

int argv_command(int argc, char** argv) {
    const Options o = parse(argc, argv, 2, {"--batch"});
    if (o.positional.empty()) return usage();
    const std::string& op = o.positional[0];
    const auto arg = [&](std::size_t i) { return i < o.positional.size() ? o.positional[i] : std::string(); };
    std::optional<std::string> wsl;
    if (o.has("--wsl")) wsl = o.get("--wsl");
    remote::SshTransport t(o.get("--dest", "example-host"), o.get("--control", "/tmp/pemu-ssh/control"), wsl);
    t.batch_mode = o.has("--batch");
    const auto verb = [&](const std::string& name) -> remote::Result<remote::HelperVerb> {
        if (auto v = remote::verb_from_name(name)) return *v;
        return remote::failed(pemu::platform::ErrorKind::invalid_input, "unknown verb " + name);
    };
    const auto layout = [&]() -> remote::Result<remote::RemoteInstallLayout> {
        auto made = remote::RemoteInstallLayout::make(arg(1), arg(2));
        if (!made) return std::unexpected(remote::Failure::of(made.error()));
        return *made;
    };
    remote::Result<remote::CommandSpec> spec = remote::failed(pemu::platform::ErrorKind::invalid_input, "unknown operation " + op);
    if (op == "channel") {
        spec = t.channel(arg(1));
    } else if (op == "helper_command") {
        auto v = verb(arg(2));
        spec = v ? t.helper_command(arg(1), *v) : std::unexpected(v.error());
    } else if (op == "helper_probe") {
        spec = t.helper_probe(arg(1));
    } else if (op == "helper_probe_then") {
        auto v = verb(arg(2));
        spec = v ? t.helper_probe_then(arg(1), *v) : std::unexpected(v.error());
    } else if (op == "helper_attach_command") {
        spec = t.helper_attach_command(arg(1), arg(2));
    } else if (op == "temporary_probe" || op == "upload" || op == "commit_upload" || op == "cleanup_upload") {
        auto l = layout();
        if (!l) {
            spec = std::unexpected(l.error());
        } else if (op == "temporary_probe") {
            spec = t.temporary_probe(*l);
        } else if (op == "upload") {
            spec = t.upload(*l);
        } else if (op == "commit_upload") {
            spec = t.commit_upload(*l);
        } else {
            spec = t.cleanup_upload(*l);
        }
    } else if (op == "control_exit") {
        spec = t.control_exit();
    } else if (op == "platform_probe") {
        spec = t.channel(remote::platform_probe_script);
    }
    if (!spec) return fail(spec.error().message);
    std::cout << pemu::record::write_text(*spec) << "\n";
    return 0;
}

int platform_parse() {
    auto parsed = remote::PlatformProbe::parse(read_stdin());
    if (!parsed) return fail(parsed.error().message());
    std::cout << parsed->home << "\n" << remote::target_name(parsed->target) << "\n";
    return 0;
}

int catalog(int argc, char** argv) {
    const Options o = parse(argc, argv, 2, {});
    remote::Result<remote::ArtifactCatalog> loaded = o.has("--manifest")
                                                         ? remote::ArtifactCatalog::from_manifest(o.get("--manifest"))
                                                     : o.has("--native")
                                                         ? remote::ArtifactCatalog::from_native_helper(o.get("--native"))
                                                         : remote::failed(pemu::platform::ErrorKind::invalid_input,
                                                                          "catalog needs --manifest or --native");
    if (!loaded) return fail("remote Helper catalog rejected: " + loaded.error().message);
    for (const auto& [target, artifact] : loaded->artifacts()) {
        std::cout << remote::target_name(target) << " " << artifact.build_id << " " << artifact.sha256 << " "
                  << artifact.length << " " << artifact.path << "\n";
    }
    return 0;
}

remote::Result<remote::RemoteManager> manager_from(const Options& o) {
    const std::string dir = pemu::platform::parent_folder(pemu::platform::current_executable_path().value_or("."));
    const auto chosen = pemu::engine::DaemonEnvironment::capture().remote_helper_path;
    const auto source = remote::find_catalog_source(dir, chosen);
    if (!source) return remote::failed(pemu::platform::ErrorKind::not_found, "no current Helper artifact");
    auto catalog = remote::load_catalog(*source);
    if (!catalog) return std::unexpected(catalog.error());
    return remote::RemoteManager::make(remote::ProcessExecutor(), std::move(*catalog),
                                       o.get("--control", default_control()));
}

void print_helper(const std::string& label, const remote::InstalledHelper& helper) {
    std::cout << label << " build=" << helper.build_id << " target=" << remote::target_name(helper.target)
              << " protocol=" << helper.protocol.major << "." << helper.protocol.minor
              << " destination=" << helper.transport.destination << "\n"
              << std::flush;
}

int ensure(int argc, char** argv) {
    const Options o = parse(argc, argv, 2, {"--reinstall"});
    if (o.positional.size() != 2) return usage();
    auto manager = manager_from(o);
    if (!manager) return fail(manager.error().message);
    const auto host = host_entry(o.positional[1], o.positional[0]);
    const int times = std::stoi(o.get("--times", "1"));
    for (int i = 0; i < times; ++i) {
        std::string label;
        remote::Result<remote::InstalledHelper> helper = [&] {
            if (o.has("--reinstall")) {
                label = "reinstall";
                return manager->reinstall_helper(host);
            }
            return manager->ensure_helper(host, &label);
        }();
        if (!helper) {
            std::cout << "error " << (helper.error().ssh ? remote::class_name(helper.error().ssh->failure_class) : "io")
                      << ": " << helper.error().message << "\n";
            return 1;
        }
        print_helper(label, *helper);
    }
    return 0;
}

int run(int argc, char** argv) {
    const Options o = parse(argc, argv, 2, {});
    if (o.positional.size() != 2 || !o.has("--limit")) return usage();
    auto manager = manager_from(o);
    remote::ProcessExecutor executor;
    const std::string control = manager ? manager->control_dir() : remote::control_folder_for(o.get("--control", default_control()));
    if (auto ok = remote::prepare_control_folder(control); !ok) return fail(ok.error().message);
    const auto host = host_entry("probe", o.positional[0]);
    remote::SshTransport t(host, control + "/probe");
    if (manager) t = manager->transport(host);
    const auto limit = std::chrono::milliseconds(static_cast<long>(std::stod(o.get("--limit")) * 1000));
    auto ran = executor.run(t.channel(o.positional[1]), o.get("--input"), limit, remote::helper_output_bound);
    if (!ran) return fail(ran.error().message);
    std::cout << "status " << ran->status << "\n" << ran->out << std::flush;
    std::cerr << ran->err;
    return 0;
}

// The arguments before "--" as options, the ones after as the command.
std::pair<Options, std::vector<std::string>> split_command(int argc, char** argv) {
    int end = 2;
    while (end < argc && std::string(argv[end]) != "--") ++end;
    Options o = parse(end, argv, 2, {});
    std::vector<std::string> command;
    for (int i = end + 1; i < argc; ++i) command.emplace_back(argv[i]);
    return {std::move(o), std::move(command)};
}

pemu::proto::LaunchRequest launch_request(const std::string& id, const std::string& token,
                                         const std::vector<std::string>& command, const std::string& cwd) {
    pemu::proto::LaunchRequest request;
    request.session_id = id;
    request.session_token = pemu::proto::SessionToken(token);
    request.argv = command;
    request.cwd = cwd;
    request.cols = 80;
    request.rows = 24;
    return request;
}

// "\n" in the typed text is a line feed, "\\" a backslash.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '\\')) {
            out += text[i + 1] == 'n' ? '\n' : '\\';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

int launch(int argc, char** argv) {
    auto [o, command] = split_command(argc, argv);
    if (o.positional.size() != 3 || !o.has("--token") || command.empty()) return usage();
    auto manager = manager_from(o);
    if (!manager) return fail(manager.error().message);
    auto helper = manager->ensure_helper(host_entry(o.positional[1], o.positional[0]));
    if (!helper) return fail(helper.error().message);
    auto launched =
        manager->launch(*helper, launch_request(o.positional[2], o.get("--token"), command, o.get("--cwd", "/")));
    if (!launched) return fail(launched.error().message);
    std::cout << pemu::record::write_text(*launched) << "\n";
    return 0;
}

// Reads the Holder's frames and hands the client what concerns it, as the
// session engine's remote pump does; the output goes to stdout.
int session(int argc, char** argv) {
    namespace client = remote::client;
    auto [o, command] = split_command(argc, argv);
    if (o.positional.size() != 3 || command.empty()) return usage();
    const std::string& session_id = o.positional[2];
    auto made = manager_from(o);
    if (!made) return fail(made.error().message);
    auto manager = std::make_shared<const remote::RemoteManager>(std::move(*made));
    const auto host = host_entry(o.positional[1], o.positional[0]);
    auto helper = manager->ensure_helper(host);
    if (!helper) return fail(helper.error().message);
    auto token = remote::random_hex();
    if (!token) return fail(token.error().message);
    auto launched = manager->launch(*helper, launch_request(session_id, *token, command, o.get("--cwd", "/")));
    if (!launched) return fail(launched.error().message);
    std::cerr << "launched " << pemu::record::write_text(*launched) << "\n" << std::flush;

    const char* tmp = std::getenv("TMPDIR");
    auto store = remote::RemoteBindingStore::open(
        o.get("--bindings", std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/pemu-probe-bindings-" +
                                std::to_string(::getuid())));
    if (!store) return fail(store.error().message);
    remote::RemoteBinding binding{session_id,
                                  host.id,
                                  helper->build_id,
                                  helper->protocol,
                                  pemu::proto::SessionToken(*token),
                                  launched->session_incarnation,
                                  0};
    if (auto saved = store->save(binding); !saved) return fail(saved.error().message);

    auto made_client = client::RemoteSessionClient::make(manager, *helper, session_id,
                                                         pemu::proto::SessionToken(*token),
                                                         launched->session_incarnation, *store, 0);
    if (!made_client) return fail(made_client.error().message);
    auto& c = **made_client;
    auto connected = c.connect(0, std::nullopt, std::nullopt);
    if (!connected) return fail(connected.error().message);
    const std::uint64_t generation = connected->generation;
    auto wake = c.take_write_wakeup(generation);
    if (!wake) return fail(wake.error().message);

    const std::string typed = unescape(o.get("--type"));
    bool sent = typed.empty();
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(std::stod(o.get("--for", "3")) * 1000));
    pemu::proto::RemoteCodec codec;
    int status = 0;
    bool open = true;
    while (open && std::chrono::steady_clock::now() < until) {
        pollfd fds[2] = {{connected->output.get(), POLLIN, 0}, {wake->get(), POLLIN, 0}};
        if (::poll(fds, 2, 50) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            char drop[64];
            (void)pemu::platform::read_some(wake->get(), drop, sizeof drop);
        }
        {
            // Frames stay queued while the channel is full: flush on the
            // wake byte and on every turn until the queue is empty.
            auto w = c.lock_writer();
            const bool queued = !w.state.pending.empty();
            w.guard.unlock();
            if (queued) {
                if (auto ok = c.flush_pending(generation); !ok) {
                    status = fail(ok.error().message);
                    break;
                }
            }
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
        char buffer[65536];
        auto n = pemu::platform::read_some(connected->output.get(), buffer, sizeof buffer);
        if (!n || *n == 0) break;
        auto messages = codec.feed(std::span(reinterpret_cast<const std::uint8_t*>(buffer), *n));
        if (!messages) {
            status = fail(messages.error().display());
            break;
        }
        for (const auto& message : *messages) {
            if (const auto* ack = std::get_if<pemu::proto::HelloAck>(&message)) {
                auto ok = c.validate_hello(*ack);
                if (ok) ok = c.accept_hello(generation, ack->controller_epoch);
                if (!ok) {
                    status = fail(ok.error().message);
                    open = false;
                    break;
                }
                c.observe_hello_capabilities(*ack);
            } else if (const auto* granted = std::get_if<pemu::proto::ControlGranted>(&message)) {
                if (auto ok = c.grant_control(generation, granted->controller_epoch); !ok) {
                    status = fail(ok.error().message);
                    open = false;
                    break;
                }
                if (!sent) {
                    sent = true;
                    pemu::proto::Frame input{pemu::proto::frame_type::input,
                                             std::vector<std::uint8_t>(typed.begin(), typed.end())};
                    auto w = c.lock_writer();
                    if (auto ok = c.write_message(w.state, input); !ok) {
                        status = fail(ok.error().message);
                        open = false;
                        break;
                    }
                }
            } else if (const auto* frame = std::get_if<pemu::proto::Frame>(&message)) {
                if (auto output = frame->output_payload()) {
                    std::cout.write(reinterpret_cast<const char*>(output->bytes.data()),
                                    static_cast<std::streamsize>(output->bytes.size()));
                    std::cout.flush();
                }
            } else if (const auto* error = std::get_if<pemu::proto::RemoteError>(&message)) {
                status = fail("remote error " + error->code + ": " + error->message);
                open = false;
                break;
            }
        }
    }
    c.close();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    // A channel whose far end went away is an error to report, not a reason to die.
    pemu::platform::processes::ignore_signal(SIGPIPE);
    const std::string command = argv[1];
    if (command == "classify") return classify();
    if (command == "argv") return argv_command(argc, argv);
    if (command == "platform-parse") return platform_parse();
    if (command == "catalog") return catalog(argc, argv);
    if (command == "ensure") return ensure(argc, argv);
    if (command == "run") return run(argc, argv);
    if (command == "launch") return launch(argc, argv);
    if (command == "session") return session(argc, argv);
    return usage();
}

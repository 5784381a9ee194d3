#include "pemu/engine/holder/launcher.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/telemetry/holder_state_dir.hpp"
#include "pemu/platform/child.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/program_path.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/pty/detached.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::engine {

namespace detail = launcher_detail;
namespace detached = pty::detached;
namespace rec = pemu::telemetry;

namespace {

// Set once the job road failed for this process; never cleared.
std::atomic<bool> launchd_manager_failed_flag{false};

constexpr std::string_view whitespace = " \t\r\n\f\v";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(whitespace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(whitespace);
    return text.substr(first, last - first + 1);
}

std::optional<std::string> variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string join(const std::string& folder, std::string_view name) {
    return (std::filesystem::path(folder) / std::string(name)).string();
}

void print_line(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Polls `alive` on the backoff schedule; `after_failure` runs after each
// failed attempt (1-based count) before its sleep and may end the polling
// early by returning false.
template <typename Alive, typename AfterFailure>
bool poll_with_backoff(Alive alive, AfterFailure after_failure) {
    for (unsigned attempt = 0; attempt < detail::backoff_attempts; ++attempt) {
        if (alive()) return true;
        if (!after_failure(attempt + 1)) return false;
        std::this_thread::sleep_for(detail::backoff_sleep(attempt));
    }
    return false;
}

template <typename Alive>
bool poll_with_backoff(Alive alive) {
    return poll_with_backoff(alive, [](unsigned) { return true; });
}

HolderError not_ready() { return HolderError::launch("shared holder manager did not become ready"); }

std::string show_optional(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : std::string("none");
}

std::string show_status(const detached::JobStatus& status) {
    return std::string("known=") + (status.known ? "true" : "false") + " state=" +
           (status.state.empty() ? std::string("none") : status.state) +
           " runs=" + show_optional(status.runs) + " last_exit=" + show_optional(status.last_exit);
}

rec::Value optional_i64(const std::optional<std::int64_t>& value) {
    return value ? rec::Value::i64(*value) : rec::Value::null();
}

// The reaper of a directly started manager: collects it so it never lingers
// as a zombie of the daemon, and reports an unexpected end.
void reap_manager(platform::ChildProcess child) {
    platform::set_current_thread_name("holder-manager-reaper");
    const pid_t pid = child.pid();
    auto status = child.wait();
    if (!status) {
        print_line("pemu-engine: holder manager " + std::to_string(pid) +
                   " wait failed: " + status.error().message);
    } else if (*status != 0) {
        print_line("pemu-engine: holder manager " + std::to_string(pid) +
                   " exited unexpectedly: " + platform::describe_wait_status(*status));
        if (rec::is_enabled()) {
            const int low = *status & 0x7f;
            rec::Value code;
            rec::Value signal;
            if (low == 0) {
                code = rec::Value::i64((*status >> 8) & 0xff);
            } else if (low != 0x7f) {
                signal = rec::Value::i64(low);
            }
            rec::record("holder.manager_died", rec::Level::incident,
                              {{"pid", rec::Value::u64(static_cast<std::uint64_t>(pid))},
                               {"code", std::move(code)},
                               {"signal", std::move(signal)}});
        }
    }
    // The child's standard descriptors were the null device; nothing of
    // them is held here, and `child` closes whatever it still has.
}

void sweep_holder_jobs() {
    platform::set_current_thread_name("holder-job-sweep");
    detached::sweep_finished_jobs(holder_label_prefix,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      holder_job_sweep_age));
}

HolderResult<ManagerStart> spawn_direct(const std::string& holder_program,
                                        std::vector<std::string> arguments) {
    platform::ChildCommand command;
    command.program = holder_program;
    command.args = std::move(arguments);
    command.stdin_mode = platform::Stdio::null;
    command.stdout_mode = platform::Stdio::null;
    command.stderr_mode = platform::Stdio::null;
    // Its own session and group: the daemon's end, a kill of its process
    // group or a hang-up of its terminal never reach the manager. Only 0 to
    // 2 pass into it.
    command.new_session = true;
    auto child = platform::spawn_child(command);
    if (!child) {
        return std::unexpected(
            HolderError::launch("spawn " + holder_program + ": " + child.error().message));
    }
    try {
        // Left detached: it waits only for the manager, which outlives the
        // engine by design; no exit may wait for it.
        std::thread(reap_manager, std::move(*child)).detach();
    } catch (const std::system_error& error) {
        // The started child keeps running; only its reaper is missing.
        return std::unexpected(HolderError::transport(std::string("spawn reaper: ") + error.what()));
    }
    return ManagerStart{ManagerStart::Road::spawned, {}, {}};
}

}  // namespace

// ---------------------------------------------------------------------------

namespace launcher_detail {

std::optional<std::string> fingerprint(const std::string& program) {
    auto facts = platform::files::facts_following(program);
    if (!facts) return std::nullopt;
    return std::to_string(facts->size) + " " + std::to_string(facts->modified_s) + " " +
           std::to_string(facts->modified_ns);
}

std::uint64_t label_number(std::string_view suffix) {
    if (!suffix.empty() && suffix.front() == '+') suffix.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), value, 16);
    if (suffix.empty() || ec != std::errc() || end != suffix.data() + suffix.size()) return 0;
    return value;
}

std::string label(std::uint64_t number) {
    char buffer[17];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, 16);
    (void)ec;
    return std::string(holder_label_prefix) + std::string(buffer, end);
}

std::vector<std::string> manager_arguments(const std::string& manager_folder) {
    std::vector<std::string> args{"--manager", manager_folder};
    if (auto state = engine::telemetry::holder_state_dir()) {
        args.emplace_back("--telemetry-state-dir");
        args.push_back(*state);
    }
    if (platform::is_development_build()) {
        args.emplace_back("--engine-pid");
        args.push_back(std::to_string(platform::files::own_pid()));
    }
    return args;
}

std::vector<std::pair<std::string, std::string>> job_environment() {
    std::vector<std::pair<std::string, std::string>> env;
    for (std::string_view name :
         {"PEMU_HOLDER_IDLE_SECONDS", "PEMU_TELEMETRY", "PEMU_TELEMETRY_ENDPOINT"}) {
        if (auto value = variable(name)) env.emplace_back(std::string(name), std::move(*value));
    }
    return env;
}

std::optional<std::string> agent_launcher_for(const std::optional<std::string>& set,
                                              const std::optional<std::string>& program) {
    namespace fs = std::filesystem;
    if (set) {
        if (set->empty() || *set == "0") return std::nullopt;
        if (is_executable(*set)) return *set;
        return std::nullopt;
    }
    if (!program) return std::nullopt;
    const fs::path a = fs::path(*program).parent_path();
    const fs::path b = a.parent_path();
    const fs::path c = b.parent_path();
    if (a.filename() != "bin" || b.filename() != "Resources" || c.filename() != "Contents") {
        return std::nullopt;
    }
    auto plist = platform::read_file((c / "Info.plist").string());
    if (!plist) return std::nullopt;
    auto name = bundle_executable_name(*plist);
    if (!name) return std::nullopt;
    const std::string launcher = (c / "MacOS" / *name).string();
    if (!is_executable(launcher)) return std::nullopt;
    return launcher;
}

std::chrono::microseconds backoff_sleep(unsigned attempt) {
    constexpr std::chrono::microseconds first{200};
    constexpr std::chrono::microseconds cap{20'000};
    // 200 µs doubled seven times is 25.6 ms, past the cap already.
    if (attempt >= 7) return cap;
    return std::min(cap, first * (1U << attempt));
}

}  // namespace launcher_detail

// ---------------------------------------------------------------------------

bool is_executable(const std::string& path) { return platform::launch::is_executable(path); }

std::optional<std::string_view> plist_string(std::string_view plist, std::string_view key) {
    const std::string key_element = "<key>" + std::string(key) + "</key>";
    const auto at = plist.find(key_element);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = plist.substr(at + key_element.size());
    rest = rest.substr(0, rest.find(key_element));
    const auto start = rest.find_first_not_of(whitespace);
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
    constexpr std::string_view open = "<string>";
    if (!rest.starts_with(open)) return std::nullopt;
    rest.remove_prefix(open.size());
    return trim(rest.substr(0, rest.find("</string>")));
}

std::optional<std::string> bundle_executable_name(std::string_view plist) {
    const auto name = plist_string(plist, "CFBundleExecutable");
    if (!name || name->empty() || name->find('/') != std::string_view::npos || *name == "." || *name == "..") {
        return std::nullopt;
    }
    return std::string(*name);
}

std::optional<std::string> agent_launcher() {
    return detail::agent_launcher_for(variable(agent_launcher_variable),
                                      platform::current_executable());
}

bool launchd_manager_failed() { return launchd_manager_failed_flag.load(); }

void launcher_detail::forget_launchd_manager_failure() { launchd_manager_failed_flag.store(false); }

bool launchd_unavailable(const std::string& manager_folder, const std::string& holder_program) {
    if (launchd_manager_failed_flag.load()) return true;
    auto marker = platform::read_file(join(manager_folder, launchd_marker_name));
    if (!marker) return false;
    auto current = detail::fingerprint(holder_program);
    if (!current || trim(*marker) != *current) return false;
    launchd_manager_failed_flag.store(true);
    return true;
}

void mark_launchd_unavailable(const std::string& manager_folder,
                              const std::string& holder_program) {
    launchd_manager_failed_flag.store(true);
    auto current = detail::fingerprint(holder_program);
    if (!current) return;
    const std::string path = join(manager_folder, launchd_marker_name);
    if (auto written = platform::private_files::write(path, *current); !written) {
        print_line("pemu: record " + path + ": " + written.error().message);
    }
}

HolderResult<ManagerStart> spawn_manager(const std::string& holder_program,
                                         const std::string& manager_folder) {
    std::vector<std::string> arguments = detail::manager_arguments(manager_folder);
    if (launchd_unavailable(manager_folder, holder_program)) {
        return spawn_direct(holder_program, std::move(arguments));
    }
    // The job runner stands in for launchd here, so the job road does not
    // wait for an application bundle's agent launcher; the launcher only
    // decides whether the manager learns one.
    if (const auto launcher = agent_launcher()) {
        arguments.emplace_back("--agent-launcher");
        arguments.push_back(*launcher);
    }

    const std::uint64_t n = detail::label_number(detached::label_suffix());
    ManagerStart start{ManagerStart::Road::launchd, detail::label(n), detail::label(n + 1)};
    std::vector<std::string> job_args{holder_program, "--relay", start.manager_label};
    job_args.insert(job_args.end(), arguments.begin(), arguments.end());
    auto submitted =
        detached::bootstrap_job(start.job_label, job_args, detail::job_environment(), manager_folder);
    if (submitted) {
        try {
            // Left detached: a launch has no handle on the server's thread
            // set; the sweep only tidies and the next start repeats it.
            std::thread(sweep_holder_jobs).detach();
        } catch (const std::system_error&) {
            // The sweep only tidies; the next start tries again.
        }
        return start;
    }
    print_line("pemu-engine: launchd holder manager unavailable, spawning it: " +
               submitted.error().message);
    if (rec::is_enabled()) {
        rec::record("holder.manager_launchd_unavailable", rec::Level::incident,
                          {{"io", rec::value::io_error(submitted.error())}});
    }
    return spawn_direct(holder_program, std::move(arguments));
}

HolderResult<void> start_manager(const std::string& holder_program,
                                 const std::string& manager_folder,
                                 const HolderManagerClient& manager) {
    auto started = spawn_manager(holder_program, manager_folder);
    if (!started) return std::unexpected(started.error());
    const auto alive = [&] { return manager.is_alive(); };
    if (started->road == ManagerStart::Road::spawned) {
        if (poll_with_backoff(alive)) return {};
        return std::unexpected(not_ready());
    }

    // A job that ran and ended without answering is seen at the next 25th
    // attempt instead of after the whole schedule.
    bool answered = false;
    const bool became_alive = poll_with_backoff(alive, [&](unsigned failures) {
        if (failures % detail::job_check_every != 0) return true;
        const auto status = detached::job_status(started->manager_label);
        if (!status.known || status.state != "not_running" || !status.runs || *status.runs <= 0) {
            return true;
        }
        answered = manager.is_alive();
        return false;
    });
    if (became_alive || answered || manager.is_alive()) return {};

    // The job never answered: remove both jobs and start the manager here.
    const auto status = detached::job_status(started->manager_label);
    const bool bootout_ok = detached::bootout_job(started->manager_label).has_value();
    (void)detached::bootout_job(started->job_label);
    mark_launchd_unavailable(manager_folder, holder_program);
    print_line("pemu-engine: launchd holder manager " + started->manager_label +
               " never answered (" + show_status(status) + "); spawning it");
    if (rec::is_enabled()) {
        rec::record("holder.manager_launchd_stuck", rec::Level::incident,
                          {{"known", rec::Value::boolean(status.known)},
                           {"state", rec::Value::text(status.state)},
                           {"runs", optional_i64(status.runs)},
                           {"last_exit", optional_i64(status.last_exit)},
                           {"bootout_ok", rec::Value::boolean(bootout_ok)}});
    }
    auto again = spawn_manager(holder_program, manager_folder);
    if (!again) return std::unexpected(again.error());
    if (poll_with_backoff(alive)) return {};
    return std::unexpected(not_ready());
}

// ---------------------------------------------------------------------------

HolderResult<LaunchLock> LaunchLock::acquire(const std::string& path) {
    auto fd = platform::open_file(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (!fd) return std::unexpected(HolderError::launch("open " + path + ": " + fd.error().message));
    (void)platform::private_files::restrict(fd->get());
    if (auto locked = platform::lock_exclusive(fd->get()); !locked) {
        return std::unexpected(HolderError::launch("lock " + path + ": " + locked.error().message));
    }
    return LaunchLock(std::move(*fd));
}

// Closing the one descriptor that holds the flock releases it.
LaunchLock::~LaunchLock() = default;

std::string HolderLauncher::default_executable_path() {
    if (auto set = variable(holder_path_variable); set && is_executable(*set)) return *set;
    std::vector<std::string> candidates;
    if (auto self = platform::current_executable()) {
        const std::string folder = platform::parent_folder(*self);
        if (!folder.empty()) candidates.push_back(join(folder, holder_program_name));
    }
    for (const auto& candidate : candidates) {
        if (is_executable(candidate)) return candidate;
    }
    if (!candidates.empty()) return candidates.front();
    return std::string(holder_program_name);
}

namespace {

// The pid of a holder that already holds the session, when it says so.
std::optional<std::int32_t> live_holder(const HolderPaths& paths) {
    const HolderClient client(join(paths.directory(), paths.session_id() + ".sock"));
    auto stat = client.stat();
    if (!stat || !stat->alive) return std::nullopt;
    auto text = platform::read_file(paths.pid_file());
    if (!text) return std::nullopt;
    const std::string_view digits = trim(*text);
    std::int32_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid < 2) {
        return std::nullopt;
    }
    return pid;
}

}  // namespace

HolderResult<std::int32_t> HolderLauncher::launch(const std::string& holder_program,
                                                  const HolderPaths& paths,
                                                  const HolderLaunchSpec& spec) {
    auto folder = prepare_holders_directory(paths.directory());
    if (!folder) return std::unexpected(folder.error());
    if (auto pid = live_holder(paths)) return *pid;

    const HolderManagerPaths manager_paths(*folder);
    auto lock = LaunchLock::acquire(manager_paths.lock_file());
    if (!lock) return std::unexpected(lock.error());
    const HolderManagerClient manager(manager_paths.socket());
    if (!manager.is_alive()) {
        if (auto started = start_manager(holder_program, manager_paths.directory(), manager);
            !started) {
            return std::unexpected(started.error());
        }
    }
    auto launched = manager.launch(spec);
    if (launched) return *launched;
    // The manager answered and refused or broke the launch.
    if (manager.is_alive()) return launched;

    // It died meanwhile: start another and keep offering the launch.
    if (auto started = start_manager(holder_program, manager_paths.directory(), manager);
        !started) {
        return std::unexpected(started.error());
    }
    std::int32_t pid = 0;
    if (poll_with_backoff([&] {
            auto again = manager.launch(spec);
            if (again) pid = *again;
            return again.has_value();
        })) {
        return pid;
    }
    return std::unexpected(HolderError::launch("shared holder manager did not accept launch"));
}

}  // namespace pemu::engine

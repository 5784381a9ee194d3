/*
 * Runs one Node.js sidecar process for the browser tools and exchanges JSON lines with it. A call
 * takes the pool's lock, starts the sidecar if none runs, files a promise under a fresh id and
 * writes the request; it then waits without the lock. A detached reader thread matches replies to
 * promises by id, and when the output ends it fails the waiting calls and ends the process group.
 * A second detached thread stops a sidecar that has been idle too long. Both threads hold the pool
 * weakly, so dropping the last handle ends the sidecar.
 */
#include "pemu/engine/browser/browser_pool.hpp"

#include <signal.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "pemu/json/json.hpp"
#include "pemu/json/writer.hpp"
#include "pemu/platform/child.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/line_reader.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/program_path.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/files/paths.hpp"

namespace pemu::engine::browser {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Outcome = std::expected<json::Value, std::string>;

namespace {

// Given by unavailable_reason when locate_sidecar finds no script; it takes precedence over the
// Node.js text when both are missing.
constexpr std::string_view no_sidecar_reason =
    "The browser tool is not available in this build of Pemu: its Playwright sidecar is not installed with "
    "the app. Retrying will not help; check the page another way (for example curl, or ask the person to "
    "look).";
constexpr std::string_view no_node_reason =
    "The browser tool needs Node.js, and none was found on PATH. Install Node.js and restart Pemu to use "
    "it; retrying will not help until then.";
// Relative path, appended to each folder that locate_sidecar tries.
constexpr std::string_view sidecar_script = "sidecar/server.js";
// The program's folder or the current folder, and six parents of each.
constexpr int searched_folders = 7;
// terminate_sidecar spends this time with the pool's lock held, so raising it makes other calls
// wait longer during a stop.
constexpr auto group_grace = 500ms;
constexpr auto group_poll = 10ms;

// A path whose facts cannot be read counts as no regular file, so a PATH search simply moves on to
// the next entry.
bool regular_file(const fs::path& path) {
    auto facts = platform::files::facts_following(path.string());
    return facts && facts->regular;
}

// Code the daemon runs: no other local user may have written it.
bool trusted_script(const fs::path& path) {
    auto facts = platform::files::facts_following(path.string());
    return facts && facts->regular && platform::files::owner_trusted(*facts);
}

// Sends SIGTERM to the child's group, gives it half a second to go, then
// kills what is left and collects the child.
void terminate_child_group(platform::ChildProcess& child) {
    // The child was started in its own session, so its pid is also the id of its process group.
    const pid_t group = child.pid();
    (void)platform::processes::signal_group(group, SIGTERM);
    const auto deadline = Clock::now() + group_grace;
    while (Clock::now() < deadline) {
        // Polling collects the child once it has exited, while the group may live on through
        // processes it started. An error here skips the rest of the grace period and goes straight
        // to SIGKILL.
        if (!child.try_wait()) break;
        // Signal 0 delivers nothing and only tests whether the group exists. Permission denied
        // still means that some process is there, so it counts as alive.
        auto probe = platform::processes::signal_group(group, 0);
        const bool alive = probe || probe.error().kind == platform::ErrorKind::permission_denied;
        if (!alive) return;
        std::this_thread::sleep_for(group_poll);
    }
    (void)platform::processes::signal_group(group, SIGKILL);
    // SIGKILL cannot be ignored, so this wait is for a process already on its way out; without it
    // the child would stay a zombie.
    if (!child.exited()) (void)child.wait();
}

}  // namespace

// The pool's state; every handle shares one.
struct PoolShared {
    // Everything in here is read and changed with the pool's `lock` held.
    struct Inner {
        // May hold a process that has already exited, until the reader thread or the next call
        // notices.
        std::optional<platform::ChildProcess> child;
        platform::UniqueFd stdin_pipe;
        Clock::time_point last_used = Clock::now();
        // One promise for each call still waiting. Whoever answers a slot also takes it out of the
        // map, because setting a promise twice throws.
        std::map<std::uint64_t, std::promise<Outcome>> pending;
        // Sessions opened through browse and not yet closed; while one is listed the idle thread
        // leaves the sidecar running.
        std::set<std::string, std::less<>> open_sessions;
        // Goes on counting across sidecar restarts, so a late reply cannot match a newer call. The
        // first id is 1.
        std::uint64_t next_id = 0;
        // Number of the latest sidecar started. A reader thread keeps the number it began with and
        // compares it when its output ends.
        std::uint64_t generation = 0;
        bool idle_started = false;
    };
    // Wakes the idle thread when the pool goes, so it never sleeps on.
    struct IdleStop {
        // The idle thread shares ownership of this struct but not of the pool, so the mutex and
        // condition stay valid after the pool is destroyed.
        std::mutex lock;
        std::condition_variable wake;
        bool stopped = false;
    };

    // This and the next two fields are set in BrowserPool's constructor and not changed later,
    // which is why they are read without the lock.
    fs::path artifact_dir;
    SidecarSearch search;
    PoolLimits limits;
    std::mutex lock;
    Inner inner;
    std::shared_ptr<IdleStop> idle_stop = std::make_shared<IdleStop>();

    // Can run on the reader or idle thread, when the strong reference taken there for a moment
    // turns out to be the last one.
    ~PoolShared() {
        {
            const std::lock_guard guard(lock);
            terminate_sidecar(inner, "browser pool dropped");
        }
        const std::lock_guard guard(idle_stop->lock);
        idle_stop->stopped = true;
        idle_stop->wake.notify_all();
    }

    // Called with `lock` held.
    static void terminate_sidecar(Inner& in, std::string_view reason) {
        // Closing the input and failing the promises come before the wait for the process. Callers
        // wait on their futures without the lock, so they get the reason at once instead of after
        // the grace period.
        in.stdin_pipe.reset();
        fail_pending(in, reason);
        if (in.child) {
            platform::ChildProcess child = std::move(*in.child);
            in.child.reset();
            terminate_child_group(child);
        }
    }

    static void fail_pending(Inner& in, std::string_view reason) {
        // The map is emptied first, so no answered promise is left where a reply could find it.
        auto pending = std::exchange(in.pending, {});
        for (auto& [id, slot] : pending) slot.set_value(std::unexpected(std::string(reason)));
    }
};

namespace {

// The end of a sidecar's output: its waiting calls fail and its group is
// ended, unless a newer sidecar already runs.
void sidecar_gone(PoolShared& shared, std::uint64_t generation) {
    // The child is moved out under the lock and ended after the lock is released, so that the
    // grace period does not hold up other calls.
    std::optional<platform::ChildProcess> child;
    {
        const std::lock_guard guard(shared.lock);
        // Example: reader 1 sees its output end after a call has already started sidecar 2. The
        // numbers 1 and 2 differ, so the new child, its pipe and its pending calls are left alone.
        if (generation != shared.inner.generation) return;
        PoolShared::fail_pending(shared.inner, "sidecar exited");
        shared.inner.stdin_pipe.reset();
        child = std::exchange(shared.inner.child, std::nullopt);
    }
    if (child) terminate_child_group(*child);
}

// A reply line's id: a non-negative integer, else none.
std::optional<std::uint64_t> reply_id(const json::Value& line) {
    const json::Value* id = line.find("id");
    const json::Number* number = id != nullptr ? id->if_number() : nullptr;
    if (number == nullptr || !number->is_u64()) return std::nullopt;
    return number->u64();
}

// Body of the reader thread. It owns `out` for the whole loop, because the line reader is given
// only the raw descriptor.
void read_replies(platform::UniqueFd out, std::weak_ptr<PoolShared> weak, std::uint64_t generation) {
    platform::LineReader lines(out.get());
    for (;;) {
        auto line = lines.next();
        // End of output, a read error and a line that is not UTF-8 all end the loop, and with it
        // this sidecar. A line that is merely not a JSON object, or has no usable id, is skipped.
        if (!line || !*line || !platform::utf8::valid(**line)) break;
        auto value = json::parse(**line);
        if (!value || !value->is_object()) continue;
        const std::optional<std::uint64_t> id = reply_id(*value);
        if (!id) continue;
        // Declared before the guard so that it is destroyed after it: if this is the last
        // reference, the pool's destructor takes the same lock and would deadlock were it still
        // held.
        const std::shared_ptr<PoolShared> shared = weak.lock();
        if (!shared) return;
        const std::lock_guard guard(shared->lock);
        shared->inner.last_used = Clock::now();
        auto slot = shared->inner.pending.find(*id);
        if (slot == shared->inner.pending.end()) continue;  // late, or never ours
        const json::Value* error = value->find("error");
        // Only a string error fails the call. Otherwise the result is passed on, and a reply
        // without one yields a default JSON value, still counted as success.
        if (error != nullptr && error->is_string()) {
            slot->second.set_value(std::unexpected(error->as_string()));
        } else {
            const json::Value* result = value->find("result");
            slot->second.set_value(result != nullptr ? *result : json::Value());
        }
        shared->inner.pending.erase(slot);
    }
    out.reset();
    if (const std::shared_ptr<PoolShared> shared = weak.lock()) sidecar_gone(*shared, generation);
}

// Body of the idle thread, started once per pool. It looks at whatever sidecar is current in each
// round, so it also serves sidecars started later.
void idle_loop(std::weak_ptr<PoolShared> weak, std::shared_ptr<PoolShared::IdleStop> stop,
               PoolLimits limits) {
    for (;;) {
        {
            std::unique_lock guard(stop->lock);
            // True means the pool has gone; false means `idle_check` passed without a stop, so a
            // check is due. The predicate also covers a stop set before the wait began.
            if (stop->wake.wait_for(guard, limits.idle_check, [&] { return stop->stopped; })) return;
        }
        // Held only for the length of one check, so that sleeping here does not keep the pool
        // alive. It precedes the guard for the same reason as in read_replies.
        const std::shared_ptr<PoolShared> shared = weak.lock();
        if (!shared) return;
        const std::lock_guard guard(shared->lock);
        PoolShared::Inner& in = shared->inner;
        // An unanswered call or an open browser session keeps the sidecar, however long ago it was
        // last used.
        if (in.pending.empty() && in.open_sessions.empty() && in.child &&
            Clock::now() - in.last_used > limits.idle) {
            PoolShared::terminate_sidecar(in, "sidecar recycled after idle timeout");
        }
    }
}

// Starts a sidecar; called with the pool's lock held.
std::expected<void, std::string> ensure_running(const std::shared_ptr<PoolShared>& shared) {
    // Expects `in.child` to be empty. Node and the script are looked up at every start, so one
    // installed later in a searched place is found by the next call.
    PoolShared::Inner& in = shared->inner;
    const std::optional<fs::path> node = resolve_node(shared->search.path);
    if (!node) return std::unexpected(std::string("node not found on PATH \u2014 install Node.js to use test_run"));
    const std::optional<fs::path> script = locate_sidecar(shared->search);
    if (!script) return std::unexpected(std::string("test sidecar not found"));
    (void)platform::private_files::create_dir_all(shared->artifact_dir.string());

    platform::ChildCommand command;
    command.program = node->string();
    command.args = {script->string()};
    command.stdin_mode = platform::Stdio::pipe;
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::null;
    // Its own session and group, so that stopping it ends the browsers it
    // started too.
    command.new_session = true;
    auto started = platform::spawn_child(command);
    if (!started) return std::unexpected("failed to launch sidecar: " + started.error().message);

    in.stdin_pipe = std::move(started->stdin_pipe());
    // Raised before the thread starts, since the thread copies this number as its own.
    in.generation += 1;
    platform::UniqueFd out = std::move(started->stdout_pipe());
    try {
        // Detached, and given only a weak reference: the pool need not join it, and the thread
        // ends when the output does.
        std::thread([out = std::move(out), weak = std::weak_ptr<PoolShared>(shared),
                     generation = in.generation]() mutable {
            (void)platform::set_current_thread_name("pemu-browser-sidecar");
            read_replies(std::move(out), std::move(weak), generation);
        }).detach();
    } catch (const std::system_error&) {
        // No replies will arrive; calls end by their time limit.
    }
    // Storing the child after starting the reader is fine because the caller holds the lock: even
    // if the sidecar exits at once, sidecar_gone has to wait and then finds the child here.
    in.child = std::move(*started);
    if (!in.idle_started) {
        in.idle_started = true;
        try {
            std::thread([weak = std::weak_ptr<PoolShared>(shared), stop = shared->idle_stop,
                         limits = shared->limits] {
                (void)platform::set_current_thread_name("pemu-browser-idle");
                idle_loop(weak, stop, limits);
            }).detach();
        } catch (const std::system_error&) {
        }
    }
    return {};
}

// Sends one request and blocks until the reply, the sidecar's end or the `request` time limit.
// Several threads may call it together; their requests are told apart by id.
std::expected<json::Value, std::string> call(const std::shared_ptr<PoolShared>& shared, std::string_view kind,
                                             json::Value params) {
    std::uint64_t id = 0;
    std::future<Outcome> reply;
    {
        const std::lock_guard guard(shared->lock);
        PoolShared::Inner& in = shared->inner;
        // A sidecar may have died since the last call. Dropping it here lets this call start a new
        // one instead of writing to a dead pipe.
        if (in.child) {
            auto ended = in.child->try_wait();
            if (ended && ended->has_value()) {
                in.child.reset();
                in.stdin_pipe.reset();
            }
        }
        if (!in.child) {
            if (auto started = ensure_running(shared); !started) return std::unexpected(std::move(started.error()));
        }
        in.last_used = Clock::now();
        id = ++in.next_id;
        // The slot is filed and the line written under one hold of the lock, so the reader cannot
        // look for the id too early and lines of two calls cannot mix.
        reply = in.pending[id].get_future();

        json::Value line(json::Object{{"id", json::Value(id)},
                                      {"method", json::Value(std::string(kind))},
                                      {"params", std::move(params)}});
        std::string text = json::to_text(line);
        text += '\n';
        if (!in.stdin_pipe) {
            in.pending.erase(id);
            return std::unexpected(std::string("sidecar not running"));
        }
        if (auto written = platform::write_all_to_pipe(in.stdin_pipe.get(), text); !written) {
            // Without a request there will be no reply, so the slot must not stay behind: a
            // pending entry would keep the idle thread from recycling.
            in.pending.erase(id);
            return std::unexpected("sidecar write failed: " + written.error().message);
        }
    }
    // Waits without the lock, which the reader needs to deliver the answer and other calls need to
    // send.
    if (reply.wait_for(shared->limits.request) == std::future_status::ready) {
        try {
            return reply.get();
        } catch (const std::future_error&) {
            // A slot dropped unanswered counts as no answer.
        }
    }
    {
        // After this a late reply finds no slot and is dropped. The sidecar itself keeps running.
        const std::lock_guard guard(shared->lock);
        shared->inner.pending.erase(id);
    }
    return std::unexpected(std::string("sidecar timed out"));
}

}  // namespace

// Takes the first two values from the caller and looks up the rest. A lookup that fails leaves its
// field empty, and locate_sidecar then skips the candidates based on it.
SidecarSearch SidecarSearch::of_process(std::optional<std::string> path, std::optional<std::string> sidecar) {
    SidecarSearch search{std::move(path), std::move(sidecar), std::nullopt, std::nullopt};
    if (auto exe = platform::current_executable()) search.executable = fs::path(*exe);
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (!ec) search.current_folder = std::move(here);
    return search;
}

// Walks the PATH entries in order and returns the first match. For "/usr/bin::/opt" it tries
// /usr/bin/node, then node in the current folder because of the empty entry, then /opt/node.
std::optional<fs::path> resolve_node(const std::optional<std::string>& path) {
    if (!path || !platform::utf8::valid(*path)) return std::nullopt;
    std::string_view rest = *path;
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        const fs::path candidate = entry.empty() ? fs::path("node") : fs::path(entry) / "node";
        if (regular_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::optional<fs::path> locate_sidecar(const SidecarSearch& search) {
    // An explicitly given script wins, but only if it passes the same check as the others;
    // otherwise the search goes on.
    if (search.sidecar && trusted_script(*search.sidecar)) return fs::path(*search.sidecar);
    std::vector<fs::path> candidates;
    if (search.executable) {
        std::error_code ec;
        // Resolves symbolic links, so that the parents walked below are those of the real program
        // and not of a link to it.
        const fs::path exe = fs::canonical(*search.executable, ec);
        if (!ec) {
            candidates.push_back(proto::paths::packaged_resources(exe) / sidecar_script);
            fs::path folder = exe.parent_path();
            // For a program at /a/b/pemu this adds /a/b, /a and /, then stops, because the root is
            // its own parent.
            for (int i = 0; i < searched_folders && !folder.empty(); ++i) {
                candidates.push_back(folder / sidecar_script);
                if (folder == folder.parent_path()) break;
                folder = folder.parent_path();
            }
        }
    }
    if (search.current_folder) {
        fs::path folder = *search.current_folder;
        for (int i = 0; i < searched_folders && !folder.empty(); ++i) {
            candidates.push_back(folder / sidecar_script);
            if (folder == folder.parent_path()) break;
            folder = folder.parent_path();
        }
    }
    for (const fs::path& candidate : candidates) {
        if (trusted_script(candidate)) return candidate;
    }
    return std::nullopt;
}

// Replaces an "artifactDir" the caller may have sent. Params that are not an object are left
// unchanged.
void inject_artifact_dir(json::Value& params, const fs::path& dir) {
    json::Object* object = params.if_object();
    if (object == nullptr) return;
    object->insert_or_assign("artifactDir", json::Value(platform::utf8::lossy(dir.string())));
}

// Starts no process; the first call does that.
BrowserPool::BrowserPool(const fs::path& dir, SidecarSearch search, PoolLimits limits)
    : shared_(std::make_shared<PoolShared>()) {
    shared_->artifact_dir = dir / "test-artifacts";
    shared_->search = std::move(search);
    shared_->limits = limits;
}

const fs::path& BrowserPool::artifact_dir() const { return shared_->artifact_dir; }

// Runs the same two lookups as a start would, without launching anything.
std::optional<std::string> BrowserPool::unavailable_reason() const {
    const bool script = locate_sidecar(shared_->search).has_value();
    const bool node = resolve_node(shared_->search.path).has_value();
    if (!script) return std::string(no_sidecar_reason);
    if (!node) return std::string(no_node_reason);
    return std::nullopt;
}

std::expected<json::Value, std::string> BrowserPool::browse(json::Value params) const {
    std::optional<std::string> session;
    std::optional<std::string> action;
    // Both values are copied out now because `params` is moved into the call below.
    if (const json::Value* v = params.find("sessionID"); v != nullptr && v->is_string()) session = v->as_string();
    if (const json::Value* v = params.find("action"); v != nullptr && v->is_string()) action = v->as_string();
    inject_artifact_dir(params, shared_->artifact_dir);
    auto reply = call(shared_, "browser", std::move(params));
    // Sessions are tracked only after a successful reply, so a failed open does not hold the
    // sidecar and a failed close does not release it.
    if (reply && session && action) {
        const std::lock_guard guard(shared_->lock);
        if (*action == "open") shared_->inner.open_sessions.insert(*session);
        if (*action == "close") {
            if (auto it = shared_->inner.open_sessions.find(*session); it != shared_->inner.open_sessions.end()) {
                shared_->inner.open_sessions.erase(it);
            }
        }
    }
    return reply;
}

// Passes the params on as they are: no artifact folder is added and no session is tracked.
std::expected<json::Value, std::string> BrowserPool::request(std::string_view kind, json::Value params) const {
    return call(shared_, kind, std::move(params));
}

// Not final: the child is gone afterwards, so a later call starts a new sidecar.
void BrowserPool::shutdown() const {
    const std::lock_guard guard(shared_->lock);
    PoolShared::terminate_sidecar(shared_->inner, "browser sidecar stopped");
}

}  // namespace pemu::engine::browser

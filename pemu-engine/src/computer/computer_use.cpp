// The driver connection: the driver's MCP process, its handshake, requests
// matched to replies by id, the tool list, driver-side sessions and the idle
// close.

#include "pemu/engine/computer/computer_use.hpp"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "shared.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/environment.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/keyboard_idle.hpp"
#include "pemu/platform/line_reader.hpp"
#include "pemu/platform/thread_name.hpp"

namespace pemu::engine::computer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// terminate checks for the driver's exit at this interval until the grace period ends, about 50
// checks in all.
constexpr auto exit_poll = 10ms;
constexpr auto exit_grace = 500ms;
// The desktop app's bundle identifier, which the driver shows as its host.
constexpr std::string_view host_bundle_id = "dev.pemu.app";
// Invisible characters that make a driver-side session name unique while
// it still reads as the agent's label.
constexpr std::string_view invisible[4] = {"\u200b", "\u200c", "\u200d", "\u2060"};
constexpr int session_attempts = 4;

// This is the SplitMix64 step. The additions and multiplications are meant to wrap, which is well
// defined for unsigned numbers.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A 64-bit hash of (session, attempt) under a key chosen at random per call.
std::uint64_t keyed_hash(std::uint64_t key, std::string_view session, int attempt) {
    // Each byte is folded into the running value, so the order of characters matters as well as
    // which ones occur.
    std::uint64_t h = mix(key);
    for (char c : session) h = mix(h ^ static_cast<unsigned char>(c));
    return mix(h ^ static_cast<std::uint64_t>(attempt));
}

// Fractions are cut off, so 1500 ms is shown as 1.
std::string whole_seconds(std::chrono::milliseconds limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

// ---------------------------------------------------------------------------
// The connection's free functions.

std::optional<fs::path> usable_driver(const std::optional<fs::path>& program) {
    // The path counts only if it names a regular file with at least one execute bit set. The check
    // is repeated at each use, so a driver added or removed while the daemon runs is noticed.
    if (!program) return std::nullopt;
    auto facts = platform::files::facts_following(program->string());
    if (!facts || !facts->regular || (facts->mode & 0111) == 0) return std::nullopt;
    return program;
}

// For a caller that has stopped waiting: a reply arriving later finds no slot and is dropped by
// read_replies. Forgetting an id that has already been answered does nothing.
void forget(Shared& shared, std::uint64_t id) {
    const std::lock_guard guard(shared.pending_lock);
    shared.pending.erase(id);
}

// Sends one JSON value per line. The caller must hold inner_lock, which keeps lines from different
// threads from mixing in the pipe.
std::expected<void, std::string> write_line(Inner& inner, const json::Value& value) {
    if (!inner.stdin_pipe) return std::unexpected(std::string("driver is not running"));
    std::string text;
    text.reserve(128);
    text += json::to_text(value);
    text += '\n';
    if (auto written = platform::write_all_to_pipe(inner.stdin_pipe.get(), text); !written) {
        return std::unexpected("driver write failed: " + written.error().message);
    }
    return {};
}

std::expected<std::pair<std::uint64_t, std::future<Outcome>>, std::string> send(Shared& shared, Inner& inner,
                                                                                std::string_view method,
                                                                                json::Value params) {
    // The counter carries on when a new driver starts, so ids from an earlier driver are not used
    // again.
    const std::uint64_t id = ++inner.next_id;
    std::future<Outcome> reply;
    {
        // The slot is registered before the line is written; otherwise a fast reply could arrive
        // with nobody listed for it.
        const std::lock_guard guard(shared.pending_lock);
        std::promise<Outcome> slot;
        reply = slot.get_future();
        shared.pending.insert_or_assign(id, std::move(slot));
    }
    const json::Value line(json::Object{{"id", json::Value(id)},
                                        {"jsonrpc", json::Value("2.0")},
                                        {"method", json::Value(std::string(method))},
                                        {"params", std::move(params)}});
    if (auto written = write_line(inner, line); !written) {
        // Nothing was sent in full, so no reply will come to clear the slot.
        forget(shared, id);
        return std::unexpected(std::move(written.error()));
    }
    return std::pair{id, std::move(reply)};
}

// Waits for a reply slot; none when nothing came in time or the slot was
// dropped unanswered.
std::optional<Outcome> await(std::future<Outcome>& reply, std::chrono::milliseconds limit) {
    if (reply.wait_for(limit) != std::future_status::ready) return std::nullopt;
    try {
        // If the promise was destroyed without an answer, get throws a broken-promise error, which
        // is treated like a timeout.
        return reply.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

void fail_pending(Shared& shared, std::string_view reason) {
    std::map<std::uint64_t, std::promise<Outcome>> taken;
    {
        const std::lock_guard guard(shared.pending_lock);
        // The whole map is taken out under the lock and answered afterwards. read_replies also
        // removes a slot before answering it, so a promise has one owner and is not set twice.
        taken = std::exchange(shared.pending, {});
    }
    for (auto& [id, slot] : taken) slot.set_value(std::unexpected(std::string(reason)));
}

// The caller must hold inner_lock. Closing stdin asks the driver to end, and waiting callers are
// failed before the grace period so they need not sit through it. With no process running it just
// clears what is left. Leases and session names stay; the idle sweep is what resets them.
void terminate(Shared& shared, Inner& inner, std::string_view reason) {
    inner.stdin_pipe.reset();
    inner.catalog.reset();
    fail_pending(shared, reason);
    if (!inner.client) return;
    platform::ChildProcess client = std::move(*inner.client);
    inner.client.reset();
    // Uses the real clock, not the configurable one, because the loop below really sleeps.
    const auto deadline = Clock::now() + exit_grace;
    for (;;) {
        auto ended = client.try_wait();
        if (ended && ended->has_value()) return;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(exit_poll);
    }
    (void)client.kill(SIGKILL);
    (void)client.wait();
}

namespace {

// send numbers its requests with unsigned integers, so a line with a text, negative or missing id
// cannot be an answer to one.
std::optional<std::uint64_t> reply_id(const json::Value& line) {
    const json::Value* id = line.find("id");
    const json::Number* number = id != nullptr ? id->if_number() : nullptr;
    if (number == nullptr || !number->is_u64()) return std::nullopt;
    return number->u64();
}

// An error takes precedence over a result. Without a readable message the whole error object is
// passed on as text, and a reply with neither part gives an empty value.
Outcome outcome_of(const json::Value& line) {
    if (const json::Value* error = line.find("error")) {
        const json::Value* message = error->find("message");
        if (message != nullptr && message->is_string()) return std::unexpected(message->as_string());
        return std::unexpected(json::to_text(*error));
    }
    if (const json::Value* result = line.find("result")) return *result;
    return json::Value();
}

// Runs on its own thread, one per driver process, and owns that process's output. It holds just a
// weak reference while blocked on a read, so a waiting reader does not keep the service alive.
void read_replies(platform::UniqueFd out, std::weak_ptr<Shared> weak, std::uint64_t generation) {
    platform::LineReader lines(out.get());
    for (;;) {
        auto line = lines.next();
        if (!line || !*line) break;
        auto value = json::parse(**line);
        // A line that is not a JSON object is skipped, and the connection stays open.
        if (!value || !value->is_object()) continue;
        const std::optional<std::uint64_t> id = reply_id(*value);
        if (!id) continue;  // notifications and the driver's own requests
        const std::shared_ptr<Shared> shared = weak.lock();
        if (!shared) return;
        std::optional<std::promise<Outcome>> slot;
        {
            const std::lock_guard guard(shared->pending_lock);
            auto found = shared->pending.find(*id);
            if (found == shared->pending.end()) continue;  // given up on, or never ours
            slot = std::move(found->second);
            shared->pending.erase(found);
        }
        // Answered after the lock is released, so the woken caller does not run into it.
        slot->set_value(outcome_of(*value));
    }
    out.reset();
    const std::shared_ptr<Shared> shared = weak.lock();
    if (!shared) return;
    // Marked before the calls are failed: a call that follows at once must
    // start a new driver, not write to this one while it is still exiting.
    shared->ended_generation.store(generation);
    // A newer driver may already be running, and its waiting calls are not for this reader to
    // fail.
    if (shared->current_generation.load() != generation) return;
    // This must precede taking inner_lock. ensure_running holds that lock while it waits for the
    // initialize reply, so a driver dying at that point would otherwise leave it waiting for the
    // full limit.
    fail_pending(*shared, "Cua Driver exited");
    const std::lock_guard guard(shared->inner_lock);
    // Checked again under the lock, because another thread may have started a new driver while
    // this one waited for it.
    if (shared->inner.generation == generation) terminate(*shared, shared->inner, "Cua Driver exited");
}

void sweep_idle(std::weak_ptr<Shared> weak, std::shared_ptr<StopSignal> stop) {
    for (;;) {
        std::chrono::milliseconds period{};
        {
            // The strong reference ends with this block, so the long wait below does not keep the
            // service alive. The stop signal is a separate object for the same reason.
            const std::shared_ptr<Shared> shared = weak.lock();
            if (!shared) return;
            period = shared->options.limits.idle_check;
        }
        {
            std::unique_lock guard(stop->lock);
            // Returns true only once stopped is set, which covers spurious wake-ups as well as a
            // stop that came before the wait began.
            if (stop->wake.wait_for(guard, period, [&] { return stop->stopped; })) return;
        }
        const std::shared_ptr<Shared> shared = weak.lock();
        if (!shared) return;
        const std::lock_guard guard(shared->inner_lock);
        Inner& inner = shared->inner;
        bool waiting = false;
        {
            // When both locks are needed, inner_lock is taken first and pending_lock second, as in
            // send. The opposite order could deadlock.
            const std::lock_guard pending(shared->pending_lock);
            waiting = !shared->pending.empty();
        }
        const Clock::time_point now = shared->options.now();
        // A call still in flight keeps the driver open even if it outlasts the idle limit.
        if (inner.last_used && now - *inner.last_used > shared->options.limits.idle && !waiting && inner.client) {
            terminate(*shared, inner, "driver closed after idle timeout");
            // Leases, labels and driver-side session names go together with the driver they were
            // used with.
            inner.sessions = Sessions{};
            inner.grants_checked_at.reset();
        }
    }
}

}  // namespace

void ensure_sweeper(const std::shared_ptr<Shared>& shared, Inner& inner) {
    if (inner.sweeper_started) return;
    // Set before the thread is created and left set if that fails, so the attempt is made once per
    // service.
    inner.sweeper_started = true;
    try {
        std::thread([weak = std::weak_ptr<Shared>(shared), stop = shared->stop] {
            (void)platform::set_current_thread_name("pemu-computer-idle");
            sweep_idle(weak, stop);
        }).detach();
    } catch (const std::system_error&) {
        // No sweeper: the driver then stays until the daemon ends.
    }
}

// The caller must hold inner_lock, and it stays held through the whole handshake, so other callers
// wait and then find a driver that is ready. With a live driver this just notes the time of use,
// which postpones the idle close.
std::expected<void, std::string> ensure_running(const std::shared_ptr<Shared>& shared, Inner& inner) {
    inner.last_used = shared->options.now();
    if (inner.client) {
        auto ended = inner.client->try_wait();
        const bool exited = ended && ended->has_value();
        // A process that has not exited is still unusable once its reader has seen the end of its
        // output, since no reply could arrive.
        if (!exited && shared->ended_generation.load() != inner.generation) return {};
        if (exited) {
            inner.client.reset();
            inner.stdin_pipe.reset();
            inner.catalog.reset();
        } else {
            // Its output ended but the process is not reapable yet.
            terminate(*shared, inner, "Cua Driver exited");
        }
    }
    const std::optional<fs::path> program = usable_driver(shared->options.driver);
    if (!program) return std::unexpected(std::string("Cua Driver is not installed"));

    platform::ChildCommand command;
    command.program = program->string();
    command.args = {"mcp"};
    command.stdin_mode = platform::Stdio::pipe;
    command.stdout_mode = platform::Stdio::pipe;
    // Error output is discarded, so there is no unread pipe that could fill up and block the
    // driver.
    command.stderr_mode = platform::Stdio::null;
    // The driver must not act as one of our sessions or reach our socket.
    command.env = platform::changed_environment(platform::current_environment(),
                                                {"PEMUTAL_SOCKET", "PEMUTAL_SESSION_ID"},
                                                {{"CUA_DRIVER_EMBEDDED", "1"},
                                                 {"CUA_DRIVER_RS_TELEMETRY_ENABLED", "0"},
                                                 {"CUA_DRIVER_HOST_BUNDLE_ID", std::string(host_bundle_id)}});
    auto started = platform::spawn_child(command);
    if (!started) return std::unexpected("failed to start " + program->string() + ": " + started.error().message);
    inner.stdin_pipe = std::move(started->stdin_pipe());
    platform::UniqueFd out = std::move(started->stdout_pipe());
    if (!out) return std::unexpected(std::string("driver has no stdout"));

    // Raised before the reader starts, because the reader keeps this number to tell its own driver
    // from a later one.
    inner.generation += 1;
    shared->current_generation.store(inner.generation);
    inner.catalog.reset();
    // The old process knew these session names and the new one does not. Leases are kept, as they
    // belong to agents.
    inner.sessions.driver_sessions.clear();
    try {
        std::thread([out = std::move(out), weak = std::weak_ptr<Shared>(shared),
                     generation = inner.generation]() mutable {
            (void)platform::set_current_thread_name("pemu-computer-driver");
            read_replies(std::move(out), std::move(weak), generation);
        }).detach();
    } catch (const std::system_error& e) {
        // Stored first so that terminate can end and reap the process that was just started.
        inner.client = std::move(*started);
        terminate(*shared, inner, "driver reader failed");
        return std::unexpected(std::string("failed to start driver reader: ") + e.what());
    }
    inner.client = std::move(*started);

    // Sent directly and not through request, which would lock inner_lock again and call back into
    // this function.
    auto sent = send(*shared, inner, "initialize",
                     json::Value(json::Object{{"protocolVersion", json::Value("2025-06-18")},
                                              {"capabilities", json::Value(json::Object{})},
                                              {"clientInfo", json::Value(json::Object{{"name", json::Value("pemu")},
                                                                                      {"version", json::Value("0.1.0")}})}}));
    if (!sent) return std::unexpected(std::move(sent.error()));
    std::optional<Outcome> answer = await(sent->second, shared->options.limits.initialize);
    forget(*shared, sent->first);
    if (!answer) {
        terminate(*shared, inner, "driver did not initialize");
        return std::unexpected(std::string("Cua Driver did not answer initialize"));
    }
    if (!*answer) {
        terminate(*shared, inner, "driver refused to initialize");
        return std::unexpected("Cua Driver refused to initialize: " + answer->error());
    }
    // A notification has no id and gets no reply, so no slot is registered for it.
    if (auto notified = write_line(inner, json::Value(json::Object{{"jsonrpc", json::Value("2.0")},
                                                                   {"method", json::Value("notifications/initialized")}}));
        !notified) {
        return std::unexpected(std::move(notified.error()));
    }
    ensure_sweeper(shared, inner);
    return {};
}

// By now the weak references can no longer be locked, so the threads leave on their next attempt;
// the signal spares the sweeper the rest of its wait. The driver is killed at once, without the
// grace period terminate gives.
Shared::~Shared() {
    {
        const std::lock_guard guard(stop->lock);
        stop->stopped = true;
        stop->wake.notify_all();
    }
    const std::lock_guard guard(inner_lock);
    inner.stdin_pipe.reset();
    if (inner.client) {
        (void)inner.client->kill(SIGKILL);
        (void)inner.client->wait();
        inner.client.reset();
    }
}

// ---------------------------------------------------------------------------

ComputerUse::ComputerUse(ComputerOptions options) : shared_(std::make_shared<Shared>()) {
    // Empty hooks get the real implementations, so later code can call them without checking.
    if (!options.keyboard_idle) options.keyboard_idle = platform::keyboard_idle_seconds;
    if (!options.sleep) {
        options.sleep = [](std::chrono::duration<double> d) { std::this_thread::sleep_for(d); };
    }
    shared_->options = std::move(options);
}

std::optional<fs::path> ComputerUse::binary() const { return usable_driver(shared_->options.driver); }

// The lock covers starting the driver and writing the line, not the wait. Several calls can
// therefore be in flight at once, matched to their replies by id.
std::expected<json::Value, std::string> ComputerUse::request(std::string_view method, json::Value params,
                                                             std::chrono::milliseconds limit) const {
    std::pair<std::uint64_t, std::future<Outcome>> sent;
    {
        const std::lock_guard guard(shared_->inner_lock);
        if (auto running = ensure_running(shared_, shared_->inner); !running) {
            return std::unexpected(std::move(running.error()));
        }
        auto made = send(*shared_, shared_->inner, method, std::move(params));
        if (!made) return std::unexpected(std::move(made.error()));
        sent = std::move(*made);
    }
    std::optional<Outcome> answer = await(sent.second, limit);
    if (!answer) {
        // The driver keeps running after a timeout; only this call's slot is removed.
        forget(*shared_, sent.first);
        return std::unexpected("Cua Driver did not answer within " + whole_seconds(limit) + "s");
    }
    return std::move(*answer);
}

// The list is cached until the driver ends. Since the lock is released during the request, two
// callers may both fetch it, and the later one's copy stays.
std::expected<json::Array, ComputerError> ComputerUse::catalog() const {
    {
        const std::lock_guard guard(shared_->inner_lock);
        if (shared_->inner.catalog) return *shared_->inner.catalog;
    }
    auto listed = request("tools/list", json::Value(json::Object{}), shared_->options.limits.list);
    if (!listed) return std::unexpected(ComputerError{"computer_driver", std::move(listed.error())});
    json::Array kept;
    if (const json::Value* tools = listed->find("tools"); tools != nullptr && tools->is_array()) {
        for (const json::Value& tool : tools->as_array()) {
            const json::Value* name = tool.find("name");
            if (name == nullptr || !name->is_string() || is_managed_tool(name->as_string())) continue;
            kept.push_back(tool);
        }
    }
    // An empty list is not cached, so the next call asks the driver again.
    if (kept.empty()) return std::unexpected(ComputerError{"computer_driver", "Cua Driver listed no tools"});
    const std::lock_guard guard(shared_->inner_lock);
    shared_->inner.catalog = kept;
    return kept;
}

// Opens a driver-side session under the agent's label plus four invisible characters, and
// remembers the name for later calls. The caller must not hold inner_lock.
std::string ComputerUse::start_driver_session(const std::string& session, const std::string& label) const {
    std::uint64_t key = 0;
    (void)platform::random_bytes(reinterpret_cast<unsigned char*>(&key), sizeof key);
    std::string name;
    for (int attempt = 0; attempt < session_attempts; ++attempt) {
        const std::uint64_t h = keyed_hash(key, session, attempt);
        name = label;
        // Each character takes two bits from the low byte of the hash, lowest first, which gives
        // 256 endings. A low byte of 0x1b picks entries 3, 2, 1 and 0.
        for (int shift = 0; shift <= 6; shift += 2) name += invisible[(h >> shift) & 3];
        json::Value params(json::Object{
            {"name", json::Value("start_session")},
            {"arguments", json::Value(json::Object{
                              {"session", json::Value(name)},
                              {"cursor_motion", json::Value(json::Object{{"glide_duration_ms", json::Value(100)},
                                                                         {"dwell_after_click_ms", json::Value(0)}})}})}});
        auto answer = request("tools/call", std::move(params), shared_->options.limits.start_session);
        if (!answer) break;
        const json::Value* content = answer->find("structuredContent");
        const json::Value* code = content != nullptr ? content->find("code") : nullptr;
        // Only session_unavailable leads to another try, with a new ending from the next attempt
        // number. Any other outcome ends the loop, and the last name tried is the one stored.
        if (code == nullptr || !code->is_string() || code->as_string() != "session_unavailable") break;
    }
    const std::lock_guard guard(shared_->inner_lock);
    shared_->inner.sessions.driver_sessions.insert_or_assign(session, name);
    return name;
}

// Waiting calls fail with this reason. Agent leases remain, and a later request starts a fresh
// driver.
void ComputerUse::shutdown() const {
    const std::lock_guard guard(shared_->inner_lock);
    terminate(*shared_, shared_->inner, "computer use stopped");
}

}  // namespace pemu::engine::computer

/*
 * Builds terminal sessions over three transports, a pty of this process, a holder reached by its
 * socket or a client of a remote host, and carries input, sizes, signals and screen reads to them.
 * A launch makes a shared record, starts a pump thread on it and returns a Session that holds
 * both. Calls then go to the transport while the pump works on the same record; the two meet
 * through locked fields, atomics and the pump_wake and grid_wake bells. Input may first land in a
 * queue, for a holder not started yet or a hibernated session. The screen and pty locks are let go
 * before input is written.
 */
#include "pemu/engine/session/session.hpp"
#include "pemu/engine/session/remote_find_capture.hpp"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <system_error>
#include <thread>

#include "pemu/engine/held/echo_request.hpp"
#include "pemu/engine/held/held_pump.hpp"
#include "pemu/engine/holder/launcher.hpp"
#include "pemu/engine/holder/paths.hpp"
#include "pemu/engine/hooks/text.hpp"
#include "pemu/engine/session/launch_failure.hpp"
#include "pemu/engine/session/observe.hpp"
#include "pemu/engine/session/pump.hpp"
#include "pemu/engine/session/reducer_link.hpp"
#include "pemu/engine/session/remote_pump.hpp"
#include "pemu/engine/session/return_to_shell.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/signals.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine {

namespace {

// How long a remote input whose delivery failed waits for the exit of its
// program to show before it counts as lost.
constexpr auto exit_after_input_grace = std::chrono::seconds(1);

using platform::Error;
using platform::ErrorKind;
using platform::Result;
using pemu::telemetry::Value;
using steady = std::chrono::steady_clock;
using Case = proto::SessionStatus::Case;


// Milliseconds as telemetry shows them: two decimals, halves away from zero.
Value elapsed_ms(steady::time_point from, steady::time_point to) {
    // Example: 125 microseconds are 0.125 ms; times 100 that is 12.5, which rounds to 13 and is
    // shown as 0.13. The clock is steady, so a change of the wall time during a launch cannot make
    // the value negative.
    const double ms = std::chrono::duration<double, std::milli>(to - from).count();
    return Value::f64(std::round(ms * 100.0) / 100.0);
}

std::uint64_t unix_seconds() {
    // time gives -1 when it has no answer. Cast straight to unsigned, that would be a moment far
    // in the future, so a negative value becomes 0.
    const std::time_t now = std::time(nullptr);
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

std::unexpected<Error> refuse(ErrorKind kind, std::string_view text) {
    return std::unexpected(Error::make(kind, std::string(text)));
}

// The holder launches pass their sizes through here, so a width or height of 0 or 1 goes out as 2.
// launch_direct uses the sizes of its spec as they are.
std::uint16_t at_least_two(std::uint16_t n) { return std::max<std::uint16_t>(n, 2); }

std::pair<std::uint16_t, std::uint16_t> launch_pixels(std::uint16_t cols, std::uint16_t rows) {
    return pixel_size(cols, rows, local_cell_pixels.first, local_cell_pixels.second);
}

// The pixel size from the session's last known cell size; 0 by 0 without one.
std::pair<std::uint16_t, std::uint16_t> known_pixels(const Shared& shared, std::uint16_t cols,
                                                     std::uint16_t rows) {
    if (!shared.cell_pixels) return {0, 0};
    return pixel_size(cols, rows, shared.cell_pixels->first, shared.cell_pixels->second);
}

// Starts a session's thread under its name; a thread the system refuses is
// an error, not an exception.
Result<PumpThread> start_thread(std::string name, std::function<void()> body) {
    try {
        // std::function needs a body that can be copied, so a caller with a move-only capture
        // wraps it in a shared_ptr, as launch_direct does with its descriptor. If the thread
        // cannot be started, the body is destroyed without having run, and its captures are let go
        // with it.
        return PumpThread([name = std::move(name), body = std::move(body)] {
            platform::set_current_thread_name(name);
            (void)run_guarded(body);
        });
    } catch (const std::system_error& error) {
        return std::unexpected(Error::from_errno(error.code().value(), "start session thread"));
    }
}

std::string holder_socket(const std::string& safe_folder, const std::string& id) {
    return safe_folder + "/" + id + ".sock";
}

// The socket and the pid file go to the holders folder and the output log to the log folder, all
// named by the session id: the id abc gives abc.sock, abc.pid and abc.bin. The socket name has to
// come from holder_socket, because the clients in the launch functions connect by that same name.
HolderLaunchSpec holder_launch_spec(const SessionSpec& spec, const std::string& safe_folder,
                                    std::uint16_t cols, std::uint16_t rows) {
    HolderLaunchSpec launch;
    launch.session_id = spec.session_id;
    launch.socket_path = holder_socket(safe_folder, spec.session_id);
    launch.pid_file_path = safe_folder + "/" + spec.session_id + ".pid";
    launch.log_file_path = spec.log_folder + "/" + spec.session_id + ".bin";
    launch.argv = spec.argv;
    launch.cwd = platform::utf8::lossy(spec.cwd);
    // A later pair with the same name replaces an earlier one.
    for (const auto& [name, value] : spec.env) launch.environment[name] = value;
    launch.cols = at_least_two(cols);
    launch.rows = at_least_two(rows);
    launch.disk_capacity = holder_log_capacity();
    return launch;
}

// Writes every byte unless the program stops taking them for longer than
// the deadline allows. The master is switched to non-blocking writes (the
// pump's reads already wait for readiness and pass over would-block), so a
// full input queue is waited for here, with the deadline, and never inside
// the write itself.
Result<void> write_within(const pty::PtyStream& stream, std::string_view bytes,
                          steady::time_point deadline) {
    // The non-blocking flag belongs to the open file description, not to one descriptor. Setting
    // it here therefore also changes the copy that the pump got in launch_direct.
    if (auto made = platform::poll::set_nonblocking(stream.fd(), true); !made) {
        return std::unexpected(made.error());
    }
    auto written = platform::write_all_until(stream.fd(), bytes, deadline);
    // Only the timeout is reworded; other errors keep their own kind and text. Part of the bytes
    // may already be in the input queue by then, so a caller that repeats the whole write can
    // deliver them twice.
    if (!written && written.error().kind == ErrorKind::timed_out) {
        return refuse(ErrorKind::timed_out, input_not_read_text);
    }
    return written;
}

// Used where a holder may already run a program that no session is going to own. The answer is
// dropped, since the caller is giving up on that holder either way.
void kill_holder_tree(const HolderClient& client) {
    HolderRequest request;
    request.op = HolderOperation::kill_tree;
    (void)client.request(request);
}

// An agent without a manifest, or a manifest without an agent part, counts as not returning to a
// login shell. The deferred launch then starts no early probe for it.
bool returns_to_login_shell(const detect::ManifestEngine& manifests, std::string_view agent) {
    const detect::Manifest* manifest = manifests.manifest(std::string(agent));
    return manifest != nullptr && manifest->agent && manifest->agent->return_to_login_shell;
}

// The holder's child as a launch or an adoption finds it: the given stat,
// else a fresh stat of the same epoch, else the child record of that epoch.
// Its pid goes into the shared record and its identity is recorded once.
void record_holder_child(Shared& shared, const HolderClient& client, const HolderPaths& paths,
                         std::uint64_t epoch, std::optional<HolderStat> known) {
    std::optional<HolderStat> child = std::move(known);
    if (!child) {
        // The socket path depends only on the folder and the session id, so the answer has to be
        // tied to this run by its epoch. A stat without an epoch fails the comparison as well, and
        // the child record is tried next.
        if (auto fresh = client.stat(); fresh && fresh->epoch_offset == epoch) child = std::move(*fresh);
    }
    if (!child) child = child_record_stat(paths.directory() + "/" + paths.child_record(), epoch);
    if (!child) return;
    shared.child_pid.store(child->child_pid);
    // The pid is stored in any case, but the identity only when it names that same pid. With pid
    // 700 and an identity for 650, the record keeps 700 and no identity.
    if (child->child_identity && child->child_pid >= 0 &&
        child->child_identity->pid == child->child_pid) {
        auto identity = shared.child_identity.lock();
        // The first identity stays, and later calls leave it alone. Its epoch is stored while the
        // identity is still locked, so a reader that holds the lock sees the two together.
        if (!*identity) {
            *identity = child->child_identity;
            shared.child_epoch.store(child->epoch_offset.value_or(epoch));
        }
    }
}

// What the deferred launch thread carries.
struct DeferredStart {
    // The thread runs on after Session::spawn has returned, so the spec is a copy and the rest are
    // copies or shared handles. launch_held_deferred fills this struct by position; a field that
    // is added or moved has to be added or moved there too.
    SessionSpec spec;
    std::string safe_folder;
    HolderClient client;
    SharedHandle shared;
    Manifests manifests;
    std::shared_ptr<DeferredLaunch> deferred;
    bool return_to_shell = false;
};

void record_exec(const Shared& shared, steady::time_point exec_start, std::uint16_t cols,
                 std::uint16_t rows) {
    if (!pemu::telemetry::is_enabled()) return;
    // The time from started_at to the start of the holder. Without a started_at it is null, which
    // keeps an unknown wait apart from a wait of zero.
    const Value defer =
        shared.started_at ? elapsed_ms(*shared.started_at, exec_start) : Value::null();
    pemu::telemetry::record("session.exec", pemu::telemetry::Level::debug,
                      {{"session", pemu::telemetry::id_value(shared.id)},
                       {"defer_ms", defer},
                       {"ms", elapsed_ms(exec_start, steady::now())},
                       {"cols", Value::u64(cols)},
                       {"rows", Value::u64(rows)}});
}

// The deferred launch thread: waits for the first size, starts the holder,
// hands over what was typed meanwhile, then becomes the session's pump.
void run_deferred_launch(DeferredStart start) {
    // start is this function's own object and holds the shared handle, so both references stay
    // valid until the pump at the end returns.
    Shared& shared = *start.shared;
    const SessionSpec& spec = start.spec;
    auto size = start.deferred->wait_for_launch_size(spec.cols, spec.rows);
    // No size means no launch: the thread ends here, before a holder has been started or the log
    // touched.
    if (!size) return;
    const std::uint16_t cols = at_least_two(size->cols);
    const std::uint16_t rows = at_least_two(size->rows);
    // The screen takes the size before the holder starts, so the program's first output is laid
    // out on a grid of the width it was written for.
    shared.screen.lock()->resize(cols, rows);
    std::uint64_t launch_offset = 0;
    {
        // The end of the log is read before the launch. The holder is given the same log file, so
        // read any later the offset could already include output of the new run and would no
        // longer mark where the old output stops.
        auto log = shared.log.lock();
        (void)log->refresh_from_disk();
        launch_offset = log->end();
    }
    const HolderLaunchSpec launch = holder_launch_spec(spec, start.safe_folder, cols, rows);
    const HolderPaths paths(start.safe_folder, spec.session_id);
    const auto exec_start = steady::now();
    *shared.exec_at.lock() = exec_start;

    auto launched = HolderLauncher::launch(spec.holder->holder_program, paths, launch);
    if (!launched) {
        mark_launch_failed(shared, "holder_launch", launched.error());
        return;
    }
    start.deferred->mark_started();
    auto waited =
        wait_for_holder(start.client, spec.log_folder, spec.session_id, launch_offset);
    if (waited.outcome == HolderWait::Outcome::failed) {
        // A failed wait does not prove that the holder stays away. The failure is marked first, so
        // the session shows it at once, and then this thread remains to stop a holder that comes
        // up late. launch_held needs an extra thread for that, since it runs on its caller's.
        mark_launch_failed(shared, "holder_wait",
                           waited.error.value_or(HolderError::launch("holder wait failed")));
        (void)stop_late_holder(shared, start.client);
        return;
    }
    const std::uint64_t epoch = waited.epoch_offset;
    std::optional<HolderStat> stat = std::move(waited.stat);
    record_exec(shared, exec_start, cols, rows);
    {
        // The launch spec carries only cells, so the pixel size follows in this resize. Its
        // failure is passed over, because the holder was already launched with these columns and
        // rows.
        const auto [width, height] = known_pixels(shared, cols, rows);
        (void)start.client.resize_with_pixels(cols, rows, width, height);
    }
    if (start.return_to_shell) watch_early_return_to_shell(start.shared, start.client);
    record_holder_child(shared, start.client, paths, epoch, std::move(stat));

    {
        // The handoff is held while the queue is emptied. deliver goes through pass_handoff before
        // its own write, so keys typed after the queue has closed do not overtake the ones stored
        // in it.
        auto handoff = start.deferred->hold_handoff();
        auto finished = start.deferred->finish_launch(cols, rows);
        if (!finished) {
            // Ended while the holder started: nothing of it may stay.
            kill_holder_tree(start.client);
            return;
        }
        if (!finished->queued_input.empty()) (void)start.client.write(finished->queued_input);
        // A size can be proposed while the holder is starting. Launched at 80 by 24 with 120 by 40
        // proposed since, the holder and then the screen are moved to 120 by 40 here, before the
        // pump handles any output.
        if (finished->resize_needed && finished->proposed) {
            const std::uint16_t c = at_least_two(finished->proposed->cols);
            const std::uint16_t r = at_least_two(finished->proposed->rows);
            if (pemu::telemetry::is_enabled()) {
                pemu::telemetry::record("session.exec_resized", pemu::telemetry::Level::debug,
                                  {{"session", pemu::telemetry::id_value(shared.id)},
                                   {"cols", Value::u64(c)},
                                   {"rows", Value::u64(r)}});
            }
            const auto [width, height] = known_pixels(shared, c, r);
            (void)start.client.resize_with_pixels(c, r, width, height);
            shared.screen.lock()->resize(c, r);
        }
    }
    // The pump runs outside the handoff's block. It occupies this thread for as long as it pumps,
    // and with the handoff still held the writes waiting in deliver would have to wait for that.
    pump_held(start.shared, *start.manifests, start.client, epoch, spec.agent_id, true);
}

}  // namespace

// ---------------------------------------------------------------------------
// Small rules.

std::pair<std::uint16_t, std::uint16_t> pixel_size(std::uint16_t cols, std::uint16_t rows,
                                                   std::uint16_t cell_width,
                                                   std::uint16_t cell_height) {
    // The product is made in 32 bits, where the largest one, 65535 times 65535 or 4294836225,
    // still fits. It is capped before the cast: 5000 columns of 20 pixels give 65535, not the
    // 34464 that cutting 100000 to 16 bits would leave.
    const auto side = [](std::uint32_t cells, std::uint32_t pixels) {
        const std::uint32_t product = cells * pixels;
        return static_cast<std::uint16_t>(std::min<std::uint32_t>(product, 65535));
    };
    return {side(cols, cell_width), side(rows, cell_height)};
}

std::string session_thread_name(std::string_view session_id) {
    // Linux keeps 15 bytes of a thread name and the prefix alone takes 13, so the names of
    // different sessions can look alike. They help in a thread list but cannot identify a session.
    return platform::cut_thread_name("pemu-session-" + std::string(session_id));
}

// The whole chunk has to be a single key. A lone return, Ctrl-C, Escape, y or n counts, and so
// does the pair of return and newline; "yes" or "ls" with a return behind it does not, having more
// than one byte.
bool is_submit(std::string_view bytes) {
    if (bytes == "\r\n") return true;
    if (bytes.size() != 1) return false;
    switch (bytes[0]) {
        case '\x03':
        case '\n':
        case '\r':
        case '\x1b':
        case 'y':
        case 'n':
            return true;
        default:
            return false;
    }
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void drop_last_character(std::string& buffer) {
    if (buffer.empty()) return;
    // Example: "é" is the bytes C3 A9. The search starts at A9, sees a continuation byte, steps
    // back to C3 and erases both, so a backspace never leaves half a character behind.
    std::size_t at = buffer.size() - 1;
    // Back over continuation bytes to the character's first byte.
    while (at > 0 && (static_cast<unsigned char>(buffer[at]) & 0xC0) == 0x80) --at;
    buffer.erase(at);
}

bool appendable_text(std::string_view text) {
    // Bytes 0x09 to 0x0D pass and the other control bytes below 0x20 do not, which keeps arrow
    // keys such as ESC [ A out of the prompt. The text is taken whole or not at all: a UTF-8
    // character split over two chunks is not valid in either, so neither part is added.
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0x1B || b < 0x09 || (b >= 0x0E && b <= 0x1F)) return false;
    }
    return platform::utf8::valid(text);
}

}  // namespace

std::optional<std::string> edit_prompt_buffer(std::string& buffer, std::string_view input) {
    // Only a chunk of one byte is read as a key. "fix" followed by a separate return gives back
    // "fix" and leaves the buffer empty; "fix" and the return in one chunk are appended together
    // and nothing is given back.
    if (input.size() == 1) {
        switch (input[0]) {
            case '\x08':
            case '\x7f':
                drop_last_character(buffer);
                return std::nullopt;
            case '\n':
            case '\r':
                return std::exchange(buffer, std::string());
            case '\x15':
                buffer.clear();
                return std::nullopt;
            // Ctrl-W removes the blanks at the end and then the word before them: "fix the bug "
            // first loses its blank, then "bug", and "fix the " remains.
            case '\x17':
                while (!buffer.empty() && is_space(buffer.back())) buffer.pop_back();
                while (!buffer.empty() && !is_space(buffer.back())) buffer.pop_back();
                return std::nullopt;
            default:
                break;
        }
    }
    constexpr std::string_view open = "\x1b[200~";
    constexpr std::string_view close = "\x1b[201~";
    std::string_view text = input;
    // Twelve is the length of both markers together, six bytes each, so the length given to substr
    // cannot wrap below zero. A paste of nothing but the markers gives an empty text, and
    // appending that changes nothing.
    if (text.size() >= 12 && text.starts_with(open) && text.ends_with(close)) {
        text = text.substr(open.size(), text.size() - open.size() - close.size());
    }
    if (appendable_text(text)) buffer.append(text);
    return std::nullopt;
}

// Wraps text in the paste markers and blanks out control characters on the way. An escape byte in
// the text becomes a blank, so the text cannot hold a closing marker of its own: ESC [201~ inside
// it goes out as a blank and [201~, and the paste ends only at the marker added last.
std::string bracket_paste(std::string_view text) {
    std::string out = "\x1b[200~";
    out.reserve(text.size() + 12);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // C1 controls are U+0080 to U+009F: 0xC2 and a byte 0x80 to 0x9F.
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out.push_back(' ');
                ++i;
                continue;
            }
        }
        // Tab, newline and return stay, since pasted text needs them. Bytes from 0x80 up are
        // copied, which keeps other UTF-8 characters whole.
        const bool control = (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F;
        out.push_back(control ? ' ' : text[i]);
    }
    out += "\x1b[201~";
    return out;
}


// ---------------------------------------------------------------------------
// Launch.

Session::Session(std::string agent, Transport transport, SharedHandle shared, SessionParts parts)
    : agent_(std::move(agent)),
      transport_(std::move(transport)),
      shared_(std::move(shared)),
      parts_(std::move(parts)) {}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        // The session held so far is released before its fields are overwritten, because
        // afterwards its record and its pump could no longer be reached from here. The test for
        // self-assignment above keeps that release from hitting a session that is meant to go on.
        if (shared_) release_session(*shared_, parts_);
        agent_ = std::move(other.agent_);
        transport_ = std::move(other.transport_);
        shared_ = std::move(other.shared_);
        parts_ = std::move(other.parts_);
        terminal_owner_ = other.terminal_owner_;
    }
    return *this;
}

Session::~Session() {
    // An object that was moved from has handed its record on, so the test leaves the release to
    // the Session that holds it now.
    if (shared_) release_session(*shared_, parts_);
}

// The launch steps build sessions through here.
class SessionLaunch {
  public:
    static Session make(std::string agent, Session::Transport transport, SharedHandle shared,
                        SessionParts parts) {
        return Session(std::move(agent), std::move(transport), std::move(shared),
                       std::move(parts));
    }
};

namespace {

Result<Session> launch_direct(const SessionSpec& spec, const Manifests& manifests);
Result<Session> launch_held(const SessionSpec& spec, const Manifests& manifests);
Result<Session> launch_held_deferred(const SessionSpec& spec, const Manifests& manifests);
Result<Session> launch_remote(const SessionSpec& spec, const Manifests& manifests);

}  // namespace

Result<Session> Session::spawn(const SessionSpec& spec, Manifests manifests) {
    const auto started = steady::now();
    // The label is changed together with the branch, so that a failure is recorded under the
    // transport that was tried. The placeholder error never gets out: each of the four branches
    // below assigns session.
    std::string_view label = transport_direct;
    Result<Session> session = refuse(ErrorKind::other, "no transport");
    // A remote part and a holder part exclude each other, and a spec with both is refused before
    // anything is started. With neither, the program runs on a pty of this process.
    if (spec.remote && spec.holder) {
        label = transport_remote;
        session = refuse(ErrorKind::invalid_input, both_holders_text);
    } else if (spec.remote) {
        label = transport_remote;
        session = launch_remote(spec, manifests);
    } else if (spec.holder) {
        label = spec.deferred ? transport_held_deferred : transport_held;
        session = spec.deferred ? launch_held_deferred(spec, manifests) : launch_held(spec, manifests);
    } else {
        session = launch_direct(spec, manifests);
    }
    if (pemu::telemetry::is_enabled()) {
        const Value ms = elapsed_ms(started, steady::now());
        if (session) {
            pemu::telemetry::record("session.launch", pemu::telemetry::Level::info,
                              {{"session", pemu::telemetry::id_value(spec.session_id)},
                               {"agent", pemu::telemetry::id_value(spec.agent_id)},
                               {"transport", Value::text(std::string(label))},
                               {"ms", ms}});
        } else {
            pemu::telemetry::record("session.launch_failed", pemu::telemetry::Level::incident,
                              {{"session", pemu::telemetry::id_value(spec.session_id)},
                               {"agent", pemu::telemetry::id_value(spec.agent_id)},
                               {"transport", Value::text(std::string(label))},
                               {"stage", Value::static_text("spawn")},
                               {"io", pemu::telemetry::value::io_error(session.error())},
                               {"ms", ms}});
        }
    }
    return session;
}

namespace {

// A child that was started but whose session could not be built: its group
// is killed and collected, so a failed launch leaves nothing running.
void discard_child(pty::Pty& terminal) { (void)terminal.kill_group(SIGKILL); }

Result<Session> launch_direct(const SessionSpec& spec, const Manifests& manifests) {
    pty::PtySpec pty_spec(spec.argv, spec.cwd);
    pty_spec.env = spec.env;
    pty_spec.cols = spec.cols;
    pty_spec.rows = spec.rows;
    auto spawned = pty::Pty::spawn(pty_spec);
    if (!spawned) return std::unexpected(spawned.error());
    {
        const auto [width, height] = launch_pixels(spec.cols, spec.rows);
        (void)spawned->resize_with_pixels(spec.cols, spec.rows, width, height);
    }
    // The child is running since the spawn, so each error return from here on has to discard it
    // first. Once the pty has been moved into the mutex, that goes through terminal and no longer
    // through spawned.
    if (auto made = platform::private_files::create_dir_all(spec.log_folder); !made) {
        discard_child(*spawned);
        return std::unexpected(made.error());
    }
    OutputLog log = OutputLog::view(spec.log_folder, spec.session_id, OutputLog::daemon_tail_capacity,
                                    OutputLog::daemon_file_capacity, false);
    if (auto opened = log.open_or_recover(); !opened) {
        discard_child(*spawned);
        return std::unexpected(opened.error());
    }
    SharedHandle shared = new_shared(spec, std::move(log), *manifests, true);
    shared->child_pid.store(spawned->child_pid());

    // The pump's own read descriptor: a close-on-exec copy of the master.
    platform::UniqueFd borrowed(spawned->master_fd());
    // borrowed does not own the master. It is made to give the descriptor up right after the copy,
    // or its destructor would close the one that the Pty still uses.
    auto reader = borrowed.duplicate();
    (void)borrowed.release();
    if (!reader) {
        discard_child(*spawned);
        return std::unexpected(reader.error());
    }
    // The pump, Session::Direct and parts.direct each hold this pointer, so the pty lives until
    // the last of them lets go. Its mutex is what orders the resizes, signals and samples of the
    // different threads.
    auto terminal = std::make_shared<NamedMutex<pty::Pty>>("pty", std::move(*spawned));
    auto thread = start_thread(
        session_thread_name(spec.session_id),
        [shared, manifests, terminal, fd = std::make_shared<platform::UniqueFd>(std::move(*reader)),
         agent = spec.agent_id]() mutable {
            pump(shared, *manifests, terminal, std::move(*fd), agent);
        });
    if (!thread) {
        discard_child(*terminal->lock());
        return std::unexpected(thread.error());
    }
    SessionParts parts;
    parts.direct = terminal;
    parts.pump = std::move(*thread);
    return SessionLaunch::make(spec.agent_id, Session::Direct{terminal}, std::move(shared), std::move(parts));
}

Result<Session> launch_held(const SessionSpec& spec, const Manifests& manifests) {
    const std::string safe = safe_directory(spec.holder->holders_folder);
    std::uint64_t launch_offset = 0;
    {
        // The offset is taken ahead of the launch, as in run_deferred_launch. A view that cannot
        // be opened ends the launch here, while there is no holder yet to clean up after.
        auto view = OutputLog::reader_before_launch(spec.log_folder, spec.session_id);
        if (!view) return std::unexpected(view.error());
        (void)view->refresh_from_disk();
        launch_offset = view->end();
    }
    const HolderLaunchSpec launch = holder_launch_spec(spec, safe, spec.cols, spec.rows);
    const HolderPaths paths(safe, spec.session_id);
    if (auto launched = HolderLauncher::launch(spec.holder->holder_program, paths, launch);
        !launched) {
        return std::unexpected(holder_io_error(launched.error()));
    }
    HolderClient client(holder_socket(safe, spec.session_id));
    auto waited = wait_for_holder(client, spec.log_folder, spec.session_id, launch_offset);
    if (waited.outcome == HolderWait::Outcome::failed) {
        // A holder that comes up after all would run a program no session
        // knows; it is watched for and stopped. The launch has failed, so
        // nothing ends the watch but its time limit, and it runs on a thread
        // of its own rather than keeping the caller (who may hold the
        // registry) for a minute.
        try {
            // Left detached: a launch has no handle on the server's thread
            // set, and the watch holds only its own copies.
            std::thread([id = spec.session_id, client] {
                platform::set_current_thread_name("pemu-late-holder");
                static const std::atomic<bool> never{false};
                (void)run_guarded([&] { (void)stop_late_holder(id, never, client); });
            }).detach();
        } catch (const std::system_error&) {
            // Without a thread the holder is left as a failed launch leaves it.
        }
        return std::unexpected(
            holder_io_error(waited.error.value_or(HolderError::launch("holder wait failed"))));
    }
    const std::uint64_t epoch = waited.epoch_offset;
    std::optional<HolderStat> stat = std::move(waited.stat);
    {
        // Raised to 2 in the same way as in holder_launch_spec, so this resize repeats the launch
        // size and only adds the pixels to it.
        const std::uint16_t cols = at_least_two(spec.cols);
        const std::uint16_t rows = at_least_two(spec.rows);
        const auto [width, height] = launch_pixels(cols, rows);
        (void)client.resize_with_pixels(cols, rows, width, height);
    }
    auto session = Session::attach(spec, client, epoch, manifests, true, std::move(stat));
    // The holder runs the program already; a session that could not be built
    // around it must not leave it running unseen.
    if (!session) kill_holder_tree(client);
    return session;
}

// Returns a session before its holder exists. The client is built on a socket path that the launch
// thread brings to life later; until then DeferredLaunch takes the input and the sizes. The same
// DeferredLaunch goes to the thread and into parts.deferred, which is how the two sides meet. A
// thread that cannot be started leaves no holder behind.
Result<Session> launch_held_deferred(const SessionSpec& spec, const Manifests& manifests) {
    const std::string safe = safe_directory(spec.holder->holders_folder);
    HolderClient client(holder_socket(safe, spec.session_id));
    auto view = OutputLog::reader_before_launch(spec.log_folder, spec.session_id);
    if (!view) return std::unexpected(view.error());
    SharedHandle shared = new_shared(spec, std::move(*view), *manifests, true);
    auto deferred = std::make_shared<DeferredLaunch>();
    DeferredStart start{spec,     safe,    client, shared, manifests, deferred,
                        returns_to_login_shell(*manifests, spec.agent_id)};
    auto thread = start_thread(session_thread_name(spec.session_id),
                               [start = std::move(start)]() mutable {
                                   run_deferred_launch(std::move(start));
                               });
    if (!thread) return std::unexpected(thread.error());
    SessionParts parts;
    parts.deferred = deferred;
    parts.pump = std::move(*thread);
    return SessionLaunch::make(spec.agent_id, Session::Held{std::move(client)}, std::move(shared),
                   std::move(parts));
}

// An attention store that already recorded something of this session
// restored the reducer's status from it; that is newer than what the
// registry saved.
bool attention_store_has_state(ReducerSlot& slot) {
    const auto& attention = slot.reducer().attention();
    // Without storage nothing was restored, so the state cannot be newer than what the registry
    // saved, and the saved status is used.
    if (!attention.has_storage()) return false;
    const proto::AttentionState& state = attention.state();
    return state.sequence > 0 || state.working || !state.events.empty();
}

void restore_persisted_status(Shared& shared, PersistedStatus persisted) {
    {
        // The status is locked here while the reducer is still held, so the order is reducer first
        // and status second. Code that needs both has to keep to it, or two threads can end up
        // waiting for each other.
        auto reducer = shared.reducer.lock();
        if (attention_store_has_state(*reducer)) {
            // The reducer took its status from the store; the session shows
            // it, or it would read "starting" until the status next moves
            // (a replayed report the store already holds does not move it).
            *shared.status.lock() = reducer->status();
            shared.revision.fetch_add(1);
            return;
        }
    }
    *shared.status.lock() = persisted.status;
    *shared.needs_input.lock() = std::move(persisted.needs_input);
    shared.revision.fetch_add(1);
}

// The daemon's own copy of a remote session's output, written as it comes.
Result<OutputLog> open_remote_log(const SessionSpec& spec) {
    if (auto made = platform::private_files::create_dir_all(spec.log_folder); !made) {
        return std::unexpected(made.error());
    }
    OutputLog log = OutputLog::view(spec.log_folder, spec.session_id, OutputLog::daemon_tail_capacity,
                                    OutputLog::daemon_file_capacity, false);
    if (auto opened = log.open_or_recover(); !opened) return std::unexpected(opened.error());
    return log;
}

// The shared record of a remote session; its keyboard modes come from the
// Holder's grid, so the local screen's are not trusted.
SharedHandle remote_shared(const SessionSpec& spec, OutputLog log, const Manifests& manifests, bool fresh) {
    SharedHandle shared = new_shared(spec, std::move(log), *manifests, fresh, true);
    // keyboard_state_of then answers unknown, which allows_keyboard_controller_of takes as a yes
    // for a remote session. The flag is read without a lock, so it is set here, before a pump or a
    // client knows the record.
    shared->keyboard_tracked = false;
    *shared->remote_grid.lock() = new_remote_grid_state();
    return shared;
}

Result<PumpThread> start_remote_pump(const SharedHandle& shared, const Manifests& manifests,
                                      const std::shared_ptr<remote::client::RemoteSessionClient>& client,
                                      const std::string& agent, const std::string& bindings_folder) {
    return start_thread("pemu-remote-session-" + shared->id, [shared, manifests, client, agent, bindings_folder] {
        // The release runs on the same thread after the pump has returned, so it does not work on
        // the client while this pump is still reading from it.
        pump_remote(shared, *manifests, client, agent);
        release_ended_remote(*shared, *client, bindings_folder);
    });
}

Session remote_session(const SessionSpec& spec, SharedHandle shared,
                       std::shared_ptr<remote::client::RemoteSessionClient> client, PumpThread pump,
                       std::string bindings_folder) {
    SessionParts parts;
    // The closure keeps its own handle of the client. The connection can thus be closed through
    // the parts alone, without asking which transport the session has.
    parts.close_remote = [client] { client->close(); };
    parts.pump = std::move(pump);
    return SessionLaunch::make(spec.agent_id, Session::Remote{std::move(client), std::move(bindings_folder)},
                               std::move(shared), std::move(parts));
}

Result<Session> launch_remote(const SessionSpec& spec, const Manifests& manifests) {
    const RemoteSessionSpec& part = *spec.remote;
    // A copy, because the keyboard flag is set on it and the caller's spec has to stay as it is. A
    // Helper of minor 19 gets false and one of minor 20 gets true. The flag is set before
    // validate, so the request that is checked is the one that is sent.
    proto::LaunchRequest request = part.request;
    request.keyboard_enhancements = part.helper.protocol.minor > 19;
    if (auto valid = request.validate(); !valid) return refuse(ErrorKind::other, valid.error().display());
    // The log, the binding and the client below all go by the id in spec. A request with another
    // id would start a program that none of them refers to.
    if (request.session_id != spec.session_id) {
        return refuse(ErrorKind::invalid_input, "remote launch session id does not match SessionSpec");
    }
    auto launched = part.manager->launch(part.helper, request);
    if (!launched) return refuse(launched.error().kind, launched.error().message);
    // From here on a program runs on the host. The guard stays armed through each early return
    // below and is disarmed only after the pump thread has started, when a session is certain to
    // take over.
    RemoteLaunchCleanup cleanup(part.manager, part.helper,
                                proto::SessionSelector{spec.session_id, request.session_token,
                                                       launched->session_incarnation},
                                part.bindings_folder);
    if (launched->session_id != spec.session_id) {
        return refuse(ErrorKind::invalid_data, "remote Helper launched the wrong session");
    }
    auto store = remote::RemoteBindingStore::open(part.bindings_folder);
    if (!store) return std::unexpected(store.error());
    remote::RemoteBinding binding{spec.session_id,          part.host_id,
                                  part.helper.build_id,     part.helper.protocol,
                                  request.session_token,    launched->session_incarnation,
                                  0};
    // Saved before the client is made. The binding holds the token and the incarnation, the same
    // values that adopt_remote_with_status needs to reach the program again.
    if (auto saved = store->save(binding); !saved) return std::unexpected(saved.error());
    auto client = remote::client::RemoteSessionClient::make(part.manager, part.helper, spec.session_id,
                                                            request.session_token, launched->session_incarnation,
                                                            *store, 0);
    if (!client) return refuse(client.error().kind, client.error().message);
    auto log = open_remote_log(spec);
    if (!log) return std::unexpected(log.error());
    SharedHandle shared = remote_shared(spec, std::move(*log), manifests, true);
    shared->child_pid.store(static_cast<std::int32_t>(launched->process_pid));
    auto thread = start_remote_pump(shared, manifests, *client, spec.agent_id, part.bindings_folder);
    if (!thread) return std::unexpected(thread.error());
    cleanup.disarm();
    return remote_session(spec, std::move(shared), std::move(*client), std::move(*thread), part.bindings_folder);
}


}  // namespace

Result<Session> Session::adopt_remote_with_status(const SessionSpec& spec, const RemoteAdoptSpec& remote,
                                                  Manifests manifests, std::optional<PersistedStatus> persisted) {
    // The program already runs on its host, so nothing is launched here and a failure has no
    // launch to undo. Unlike launch_remote, which starts at offset 0, the client resumes at the
    // offset that the caller gives.
    auto client = remote::client::RemoteSessionClient::make(
        remote.manager, remote.helper, spec.session_id, remote.session_token, remote.incarnation,
        remote::RemoteBindingStore(remote.bindings_folder), remote.resume_offset);
    if (!client) return refuse(client.error().kind, client.error().message);
    auto log = open_remote_log(spec);
    if (!log) return std::unexpected(log.error());
    SharedHandle shared = remote_shared(spec, std::move(*log), manifests, false);
    // Stored before the pump thread starts, so the pump finds the resume offset from its first
    // read on.
    shared->expected_output_offset.store(remote.resume_offset);
    if (persisted) restore_persisted_status(*shared, std::move(*persisted));
    auto thread = start_remote_pump(shared, manifests, *client, spec.agent_id, remote.bindings_folder);
    if (!thread) return std::unexpected(thread.error());
    return remote_session(spec, std::move(shared), std::move(*client), std::move(*thread), remote.bindings_folder);
}

// The result is empty when there is nothing to restart: the session has exited, the connection has
// not failed, or a stop is under way. With ended given, the exit is recorded and only the release
// runs. Otherwise a new thread joins the failed pump, prepares the client again and pumps in its
// place, and the result says that a restart began.
Result<RemoteRestart> Session::restart_failed_remote(Manifests manifests,
                                                     const std::optional<proto::RemoteProcessExited>& ended) {
    const auto* remote = std::get_if<Remote>(&transport_);
    if (remote == nullptr) return refuse(ErrorKind::other, "session has no remote transport");
    Shared& s = *shared_;
    if (s.exited.load()) return RemoteRestart{};
    if (ended) {
        record_remote_exit(s, ended->code, ended->signal);
        // The failed pump has ended without releasing anything. The release
        // stops the Holder on the host, and this runs under the registry's
        // lock: it takes a thread of its own in the pump's place.
        const std::lock_guard lock(s.pump_handle);
        // The old handle is shared between this call and the body of the new thread. The body
        // joins it; if the thread cannot be started, the handle is still here and goes back to
        // parts_.pump, so it is not destroyed while it may need a join.
        auto old = std::make_shared<PumpThread>(std::move(parts_.pump));
        auto release = start_thread(
            "pemu-remote-session-" + s.id,
            [shared = shared_, client = remote->client, old, folder = remote->bindings_folder] {
                if (old->joinable()) old->join();
                release_ended_remote(*shared, *client, folder);
            });
        if (!release) {
            // The binding stays, and the next start stops the Holder.
            parts_.pump = std::move(*old);
            remote->client->close();
            return RemoteRestart{};
        }
        parts_.pump = std::move(*release);
        return RemoteRestart{};
    }
    {
        auto grid = s.remote_grid.lock();
        if (!*grid || (*grid)->connection.state != proto::RemoteConnectionState::failed) return RemoteRestart{};
    }
    // The handle is swapped under its lock: a stop that comes after takes the
    // new thread, and a stop already under way is not undone by a reconnect.
    const std::lock_guard lock(s.pump_handle);
    if (s.stop_requested.load() || s.stop.load()) return RemoteRestart{};
    // Asked before the new thread can call restart_failed on the client, so the answer belongs to
    // the connection that failed. It goes back to the caller in the result.
    const bool uncertain = remote->client->uncertain_effect();
    auto old = std::make_shared<PumpThread>(std::move(parts_.pump));
    set_remote_connection(s, proto::RemoteConnectionState::reconnecting);
    auto thread = start_thread(
        "pemu-remote-session-" + s.id,
        [shared = shared_, manifests, client = remote->client, agent = agent_, old, folder = remote->bindings_folder] {
            // At most one pump reads a session: the failed one has ended its
            // loop, and is joined before the new one connects.
            if (old->joinable()) old->join();
            // The checks under the lock are past by now, and a stop may have come while the old
            // pump was being joined. Looking again keeps a stopped session from connecting once
            // more.
            if (shared->stop_requested.load() || shared->stop.load()) return;
            // The stored pid is signed and the client takes an unsigned one. A plain cast would
            // turn -1 into 4294967295, so a negative pid is sent as 0.
            const std::int32_t pid = shared->child_pid.load();
            if (auto prepared = client->restart_failed(static_cast<std::uint32_t>(std::max(pid, 0))); !prepared) {
                mark_remote_transport_failed(*shared);
                return;
            }
            pump_remote(shared, *manifests, client, agent);
            release_ended_remote(*shared, *client, folder);
        });
    if (!thread) {
        // With the old handle back, a later stop still has a thread to join. The connection is
        // marked failed again because it was set to reconnecting above, and this method only
        // restarts one that is in the failed state.
        parts_.pump = std::move(*old);
        mark_remote_transport_failed(s);
        return std::unexpected(thread.error());
    }
    parts_.pump = std::move(*thread);
    return RemoteRestart{true, uncertain};
}

// Builds a session around a holder that already runs, either just launched, with fresh_launch set,
// or found running. An error here leaves the holder alone; launch_held kills it itself in that
// case, because it was the one that started it.
Result<Session> Session::attach(const SessionSpec& spec, HolderClient client,
                                std::uint64_t epoch_offset, Manifests manifests,
                                bool fresh_launch, std::optional<HolderStat> child,
                                std::optional<PersistedStatus> persisted) {
    OutputLog log = OutputLog::view(spec.log_folder, spec.session_id, OutputLog::daemon_tail_capacity,
                                    OutputLog::daemon_file_capacity, true);
    if (auto opened = log.open_or_recover(); !opened) return std::unexpected(opened.error());
    SharedHandle shared = new_shared(spec, std::move(log), *manifests, fresh_launch);
    const std::string safe =
        safe_directory(spec.holder ? spec.holder->holders_folder : std::string());
    record_holder_child(*shared, client, HolderPaths(safe, spec.session_id), epoch_offset,
                        std::move(child));
    // Restored before the pump thread exists. Done later, it could overwrite a status that the
    // pump has already moved.
    if (persisted) restore_persisted_status(*shared, std::move(*persisted));
    auto thread = start_thread(session_thread_name(spec.session_id),
                               [shared, manifests, client, epoch_offset, agent = spec.agent_id,
                                fresh_launch] {
                                   pump_held(shared, *manifests, client, epoch_offset, agent,
                                             fresh_launch);
                               });
    if (!thread) return std::unexpected(thread.error());
    SessionParts parts;
    parts.pump = std::move(*thread);
    return SessionLaunch::make(spec.agent_id, Session::Held{std::move(client)}, std::move(shared),
                   std::move(parts));
}

// ---------------------------------------------------------------------------
// Input.

Result<void> Session::deliver(std::string_view bytes, bool remote_kind) const {
    (void)remote_kind;
    if (const auto* direct = std::get_if<Direct>(&transport_)) {
        // The stream is taken under "pty" and written after it is released.
        auto stream = [&] { return direct->pty->lock()->writer(); }();
        if (!stream) return std::unexpected(stream.error());
        // The write may wait for the program for up to input_write_bound. With the pty lock held,
        // resizes, signals and the samples after input, which all take that lock, would have to
        // wait along with it.
        return write_within(*stream, bytes, steady::now() + input_write_bound);
    }
    if (const auto* held = std::get_if<Held>(&transport_)) {
        if (parts_.deferred) parts_.deferred->pass_handoff();
        if (auto written = held->client.write(bytes); !written) {
            // A program that does not read is told apart from a holder that cannot be reached. It
            // is reported as timed_out, just as write_within does it, so a caller sees one kind
            // for this on both local transports.
            if (written.error().is_input_not_read()) {
                return refuse(ErrorKind::timed_out, written.error().message());
            }
            return std::unexpected(holder_io_error(written.error()));
        }
        return {};
    }
    const auto& remote = std::get<Remote>(transport_);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // Typed input is tracked to the Holder, so that a cut cannot drop it
    // unnoticed; answers to terminal queries are not worth a round trip.
    if (!remote_kind) {
        // This write is covered by the ticket that await_input_delivery waits for. Success here
        // alone does not yet say that the Holder has the bytes.
        if (auto written = remote.client->write_terminal_tracked(std::span(data, bytes.size()));
            !written) {
            return std::unexpected(static_cast<Error>(written.error()));
        }
        return {};
    }
    if (auto written = remote.client->write_terminal(std::span(data, bytes.size()), remote_kind);
        !written) {
        return std::unexpected(static_cast<Error>(written.error()));
    }
    return {};
}

Result<void> Session::await_input_delivery() const {
    const auto* remote = std::get_if<Remote>(&transport_);
    // On the two local transports deliver already returned the outcome of the write itself, so
    // there is nothing left to wait for.
    if (remote == nullptr) return {};
    const auto& client = remote->client;
    if (auto delivered =
            client->await_delivery(client->last_ticket(), remote::client::delivery_limit);
        !delivered) {
        // A channel that ended because its program did (the input was an
        // "exit", say) is no cut: the input has nowhere else to go. The pump
        // records the exit as it reads the channel's end, so it is waited
        // for a moment before the input counts as lost.
        const auto until = std::chrono::steady_clock::now() + exit_after_input_grace;
        // Looks every 10 ms for one second, so about 100 times at most. An exit seen in that time
        // turns the failed delivery into a success; otherwise the delivery's own error is
        // returned.
        while (!shared_->exited.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (shared_->exited.load()) return {};
        return std::unexpected(static_cast<Error>(delivered.error()));
    }
    return {};
}

ProcessFactsReader Session::process_facts_reader() const {
    return ProcessFactsReader(transport_, shared_);
}

Result<void> Session::write_raw_kind(std::string_view bytes, bool remote_kind) const {
    // The first stop that takes the bytes ends the way: the deferred launch, then the hibernation
    // queue, then the transport. Queued bytes count as written, so success here does not mean that
    // the program has them.
    if (parts_.deferred && parts_.deferred->queue_input(bytes)) return {};
    if (queue_while_hibernated(bytes)) return {};
    return deliver(bytes, remote_kind);
}

bool Session::queue_while_hibernated(std::string_view bytes) const {
    if (!shared_->hibernated.load()) return false;
    // The mark is read again under the queue's lock: waking clears it under
    // the same lock once the queue is empty, so nothing is left behind.
    auto queue = shared_->queued_input.lock();
    if (!shared_->hibernated.load()) return false;
    queue->append(bytes);
    return true;
}

namespace {

// The ring that sets the pump watching for an echo comes only once the holder
// has the bytes. Rung before the write, the woken pump is still runnable on
// this processor when the write wakes the holder's input thread, so the
// scheduler sends that thread to an idle processor, whose wake-up costs more
// than the whole rest of the hop.
void ring_after_write(Shared& s) { s.pump_wake.ring(); }

}  // namespace

void Session::observe_after_write() const {
    Shared& s = *shared_;
    if (const auto* direct = std::get_if<Direct>(&transport_)) {
        // A poisoned lock leaves the group empty and the secret mark false, and the steps below
        // still run with those values. The lock ends with the if block, before
        // probe_direct_line_wait is handed the mutex itself.
        std::optional<std::int32_t> group;
        bool secret = false;
        if (auto terminal = direct->pty->lock_unless_poisoned()) {
            if (auto pgid = (*terminal)->foreground_pgid()) group = *pgid;
            secret = (*terminal)->secret_input();
        }
        apply_foreground_sample(s, agent_, s.child_pid.load(), group, false);
        record_secret_input(s, secret);
        probe_direct_line_wait(s, *direct->pty);
    } else if (std::holds_alternative<Held>(transport_)) {
        // The pump samples the holder on its next pass after input. A second
        // round trip from here would run beside the echo on its way back and
        // hold this client's next frame for it; the ring makes that pass come
        // after the bytes are in.
        ring_after_write(s);
    }
}

Result<void> Session::write_input(std::string_view bytes) const {
    Shared& s = *shared_;
    // A remote session has unknown key modes as well, but enhanced_keyboard_owner is false for it.
    // The refusal therefore concerns only local sessions, and it comes before the title buffer or
    // the timestamps are touched.
    if (keyboard_state().enhancements == term::ScreenKeyboardState::Enhancements::unknown &&
        enhanced_keyboard_owner()) {
        return refuse(ErrorKind::unsupported, InputModesUnavailable::text);
    }
    if (s.exited.load()) return refuse(ErrorKind::broken_pipe, session_exited_text);
    s.last_input_at.store(unix_seconds());
    // The grid and the echo request are prepared before the bytes go out, so they are in place if
    // the echo comes back at once. The pump itself is not rung until after the write.
    if (!bytes.empty()) {
        s.grid_wake->prioritize_interactive_changes();
        if (pemu::telemetry::is_enabled()) s.grid_wake->note_keystroke();
        request_echo(s, bytes);
    }

    // Gathers typed text until the session has a title. Text is kept only while the input is not
    // secret and the status is starting, idle or working. In any other case the buffer is emptied,
    // so a password or the answer to a question does not become part of a later title.
    if (agent_ != "shell" && !s.prompt_title.lock()->has_value()) {
        bool keep = !refresh_secret_input();
        if (keep) {
            const Case now = s.status.lock()->which;
            keep = now == Case::starting || now == Case::idle || now == Case::working;
        }
        std::optional<std::string> line;
        {
            auto buffer = s.prompt_input.lock();
            if (keep) {
                line = edit_prompt_buffer(*buffer, bytes);
            } else {
                buffer->clear();
            }
        }
        // A line of nothing but blanks names nothing, yet it has emptied the buffer, so the next
        // line starts fresh. The buffer's lock is released by now, and capture_prompt_title takes
        // the title's lock without holding both.
        if (line) {
            const auto first = std::find_if_not(line->begin(), line->end(), is_space);
            if (first != line->end()) capture_prompt_title(*line);
        }
    }

    // Queued bytes are fed as plain input, even a lone return, because the program has not
    // received them. Nothing is sampled or rung for an echo on this path either, as nothing has
    // been written.
    if ((parts_.deferred && parts_.deferred->queue_input(bytes))) {
        (void)feed_identified_signal(signal::Input{}, {});
        return {};
    }
    if (queue_while_hibernated(bytes)) {
        (void)feed_identified_signal(signal::Input{}, {});
        return {};
    }
    if (auto written = deliver(bytes, false); !written) {
        // A pass soon after a failed write finds out what became of the holder.
        if (std::holds_alternative<Held>(transport_)) ring_after_write(s);
        return written;
    }

    // Example: "ls" and a return in one chunk to a shell notes a submitted command, since the
    // chunk holds a return, but feeds Input, since is_submit wants a single key. A return sent
    // alone notes the command and feeds Submit.
    const bool submit = is_submit(bytes);
    if (agent_ == "shell" && bytes.find_first_of("\r\n") != std::string_view::npos) {
        s.screen.lock()->note_command_submitted();
    }
    if (submit) {
        (void)feed_identified_signal(signal::Submit{}, {});
    } else {
        (void)feed_identified_signal(signal::Input{}, {});
    }
    observe_after_write();
    return {};
}

Result<void> Session::paste_text(std::string_view text) const {
    if (keyboard_state().enhancements == term::ScreenKeyboardState::Enhancements::unknown &&
        enhanced_keyboard_owner()) {
        return refuse(ErrorKind::unsupported, InputModesUnavailable::text);
    }
    // Text that will not be sent names nothing.
    if (shared_->exited.load()) return refuse(ErrorKind::broken_pipe, session_exited_text);
    // The title comes from the bare text, before the paste markers are put round it. When this
    // sets one, write_input finds it and leaves its line buffer alone, so the same text is not
    // gathered a second time.
    if (agent_ != "shell" && !refresh_secret_input()) capture_prompt_title(text);
    if (bracketed_paste()) return write_input(bracket_paste(text));
    return write_input(text);
}

Result<void> Session::write_mouse(std::string_view bytes) const {
    if (bytes.empty()) return {};
    Shared& s = *shared_;
    s.last_input_at.store(unix_seconds());
    s.grid_wake->prioritize_interactive_changes();
    request_echo(s, bytes);
    // Mouse bytes do not go through write_input, so they feed no status signal and add nothing to
    // the title buffer. The true makes a remote client send them untracked. The bell below follows
    // a failed write too, so that a pass soon finds out what became of the holder.
    auto written = write_raw_kind(bytes, true);
    if (std::holds_alternative<Held>(transport_)) ring_after_write(s);
    return written;
}

void Session::write_reports(std::string_view bytes) const {
    if (bytes.empty() || std::holds_alternative<Remote>(transport_)) return;
    (void)write_raw_kind(bytes, false);
}

Result<void> Session::scroll(bool up, std::uint32_t count, std::uint32_t col,
                             std::uint32_t row) const {
    // Capped instead of cut: a count of 70000 is sent as 65535, where a plain cast to 16 bits
    // would leave 4464.
    const auto cap = [](std::uint32_t n) {
        return static_cast<std::uint16_t>(std::min<std::uint32_t>(n, 65535));
    };
    if (const auto* remote = std::get_if<Remote>(&transport_)) {
        // The Holder's direction byte counts the other way round.
        auto sent = remote->client->scroll(up ? 1 : 0, cap(count), cap(col), cap(row));
        if (!sent) return std::unexpected(static_cast<Error>(sent.error()));
        return {};
    }
    std::string bytes;
    {
        auto screen = shared_->screen.lock();
        bytes = screen->mouse_wheel(up ? proto::WheelDirection::up : proto::WheelDirection::down,
                                    cap(count), cap(col), cap(row));
    }
    // When the screen gives no bytes for the wheel, there is nothing to send to the program, and
    // that counts as success. The screen lock has ended here, so write_mouse does not write under
    // it.
    if (bytes.empty()) return {};
    return write_mouse(bytes);
}

// ---------------------------------------------------------------------------
// Terminal commands.

Result<std::optional<MirrorResize>> Session::resize_pty(std::uint16_t cols,
                                                        std::uint16_t rows) const {
    Shared& s = *shared_;
    // An empty result says that the deferred launch has taken the size. run_deferred_launch then
    // brings both the holder and the screen to it, so the caller has nothing to mirror.
    if (parts_.deferred && parts_.deferred->propose_size(cols, rows)) return std::nullopt;
    const auto [width, height] = known_pixels(s, cols, rows);
    if (const auto* direct = std::get_if<Direct>(&transport_)) {
        if (auto resized = direct->pty->lock()->resize_with_pixels(cols, rows, width, height);
            !resized) {
            return std::unexpected(resized.error());
        }
    } else if (const auto* held = std::get_if<Held>(&transport_)) {
        if (auto resized = held->client.resize_with_pixels(cols, rows, width, height); !resized) {
            return std::unexpected(holder_io_error(resized.error()));
        }
    } else if (const auto* remote = std::get_if<Remote>(&transport_)) {
        if (auto resized = remote->client->resize(cols, rows); !resized) {
            return std::unexpected(static_cast<Error>(resized.error()));
        }
    }
    *s.requested_size.lock() = std::pair{cols, rows};
    // The request is noted only after the transport has accepted the size, so a refused resize
    // leaves the screen as it was. The screen is not touched here; it follows when the caller runs
    // apply on this object.
    return MirrorResize(shared_);
}

std::string MirrorResize::apply() && {
    Shared& s = *shared_;
    std::string replies;
    {
        auto screen = s.screen.lock();
        std::optional<std::pair<std::uint16_t, std::uint16_t>> size;
        {
            auto requested = s.requested_size.lock();
            // Taken while the screen is locked, so two calls cannot put an older size on top of a
            // newer one. If 80 by 24 and then 100 by 30 are requested before the first apply, that
            // one uses 100 by 30 and the second finds nothing and returns.
            size = std::exchange(*requested, std::nullopt);
        }
        if (!size) return replies;
        screen->resize(size->first, size->second);
        // A resize can leave answers that are meant for the program. They are returned to the
        // caller, because this object holds the shared record but no transport to write to.
        replies = screen->take_replies();
    }
    if (!s.repaint_pending.load()) s.grid_wake->notify();
    return replies;
}

Result<SignalledProcesses> Session::signal_tree(int signal) const {
    if (const auto* direct = std::get_if<Direct>(&transport_)) {
        // Of the three transports only the holder reports which processes it reached. The empty
        // list returned here and for a remote session means that the signal was sent, not that it
        // reached nobody.
        if (auto sent = direct->pty->lock()->kill_group(signal); !sent) {
            return std::unexpected(sent.error());
        }
        return SignalledProcesses{};
    }
    if (const auto* held = std::get_if<Held>(&transport_)) {
        auto reached = held->client.signal(signal);
        if (!reached) return std::unexpected(holder_io_error(reached.error()));
        return std::move(*reached);
    }
    // Signal numbers are not the same on every system, so the host gets a wire value in place of
    // the local number. A signal without such a value is refused before anything is sent.
    const auto wire = platform::signals::to_wire(signal);
    if (!wire) return refuse(ErrorKind::invalid_input, "unsupported remote signal");
    if (auto sent = std::get<Remote>(transport_).client->signal(*wire); !sent) {
        return std::unexpected(static_cast<Error>(sent.error()));
    }
    return SignalledProcesses{};
}

Result<void> Session::reset_terminal() const {
    Shared& s = *shared_;
    if (s.exited.load()) return refuse(ErrorKind::not_connected, session_exited_text);
    if (direct()) return refuse(ErrorKind::unsupported, direct_reset_text);
    if (const auto* remote = std::get_if<Remote>(&transport_)) {
        if (auto sent = remote->client->reset_terminal(); !sent) {
            return std::unexpected(static_cast<Error>(sent.error()));
        }
        return {};
    }
    if (!has_terminal_owner()) return refuse(ErrorKind::not_connected, no_reset_owner_text);
    // The flag is set before the bell, so the pump finds it when it wakes. Success means that the
    // reset has been asked for, not that it is done.
    s.reset_requested.store(true);
    s.last_input_at.store(unix_seconds());
    s.pump_wake.ring();
    return {};
}

// Answers true when the clear was sent to the host or asked of the pump, and false when the
// alternate screen is up, in which case nothing is requested. As with reset_terminal, true does
// not mean that the rows are already gone.
Result<bool> Session::clear_scrollback() const {
    Shared& s = *shared_;
    if (s.exited.load()) return refuse(ErrorKind::not_connected, session_exited_text);
    if (direct()) return refuse(ErrorKind::unsupported, direct_clear_text);
    if (const auto* remote = std::get_if<Remote>(&transport_)) {
        // The command exists from minor 22 on: a Helper at 21 is refused here and one at 22 goes
        // on. The test comes first, so an older one gives the error even while the alternate
        // screen is up.
        if (remote->client->helper().protocol.minor < 22) {
            return refuse(ErrorKind::unsupported, "live Holder does not support terminal-clear-v1");
        }
        {
            auto grid = s.remote_grid.lock();
            if (*grid && (*grid)->mirror.modes().alternate_screen != 0) return false;
        }
        if (auto sent = remote->client->clear_terminal(); !sent) {
            return std::unexpected(static_cast<Error>(sent.error()));
        }
        return true;
    }
    if (!has_terminal_owner()) return refuse(ErrorKind::not_connected, no_clear_owner_text);
    {
        auto screen = s.screen.lock();
        if ((screen->screen().core().mode & term::termmode::kAltScreen) != 0) return false;
    }
    s.clear_requested.store(true);
    s.last_input_at.store(unix_seconds());
    s.pump_wake.ring();
    return true;
}

void Session::apply_terminal_palette(std::optional<term::TerminalPalette> palette) const {
    if (const auto* remote = std::get_if<Remote>(&transport_)) {
        // An empty palette sends nothing to the host. On the local path it is passed on to the
        // screen like any other value.
        if (palette) (void)remote->client->send_palette(wire_palette(*palette));
        return;
    }
    std::string replies;
    {
        auto screen = shared_->screen.lock();
        screen->set_palette(std::move(palette));
        replies = screen->take_replies();
    }
    // Written after the screen lock has ended, because the write can wait for a program that is
    // slow to read. A failure is dropped; the palette itself is already set.
    if (!replies.empty()) (void)write_raw_kind(replies, false);
}

// ---------------------------------------------------------------------------
// Keyboard, paste and secrets.

namespace {

term::ScreenKeyboardState keyboard_state_of(Shared& s) {
    // No remote grid state without the remote host client: the local screen
    // answers.
    if (!s.keyboard_tracked) {
        term::ScreenKeyboardState unknown;
        unknown.enhancements = term::ScreenKeyboardState::Enhancements::unknown;
        return unknown;
    }
    return s.screen.lock()->input_keyboard_state();
}

bool allows_keyboard_controller_of(Shared& s, bool client_supports_enhanced) {
    if (client_supports_enhanced) return true;
    const auto state = keyboard_state_of(s);
    using E = term::ScreenKeyboardState::Enhancements;
    // Every local screen is built with keyboard enhancements.
    if (state.enhancements == E::unknown) return s.remote();
    // Flags of 0 mean that no enhancement is switched on, so a client without enhanced keys may
    // type; flags of 1 turn it away. A client that supports them was let in at the top, whatever
    // the state.
    return !(state.enhancements == E::flags && state.flags != 0);
}

}  // namespace

bool SessionPublicationSource::allows_plain_keyboard_controller() {
    return allows_keyboard_controller_of(shared_, false);
}

term::ScreenKeyboardState Session::keyboard_state() const { return keyboard_state_of(*shared_); }

bool Session::enhanced_keyboard_owner() const {
    // Every local screen is built with keyboard enhancements.
    return !shared_->remote();
}

bool Session::allows_keyboard_controller(bool client_supports_enhanced) const {
    return allows_keyboard_controller_of(*shared_, client_supports_enhanced);
}

bool Session::bracketed_paste() const {
    auto screen = shared_->screen.lock();
    return (screen->screen().core().mode & term::termmode::kBracketedPaste) != 0;
}

bool Session::refresh_secret_input() const {
    Shared& s = *shared_;
    if (const auto* direct = std::get_if<Direct>(&transport_)) {
        bool secret = false;
        if (auto terminal = direct->pty->lock_unless_poisoned()) {
            secret = (*terminal)->secret_input();
        }
        record_secret_input(s, secret);
        return s.secret_input.load();
    }
    if (const auto* held = std::get_if<Held>(&transport_)) {
        // Spares the round trip to the holder when secret input is not plausible. A mark left from
        // before is cleared, and the grid is notified only if there was one, so a run of ordinary
        // keys causes no extra wake-ups here.
        if (!secret_input_plausible(s)) {
            if (s.secret_input.exchange(false)) s.grid_wake->notify();
            return false;
        }
        auto stat = held->client.stat();
        // Without an answer the last known mark stays, so a missed stat during a password prompt
        // does not let the typed text into the title buffer. A session that has exited reads no
        // input, so it counts as not secret.
        if (!stat) return s.exited.load() ? false : s.secret_input.load();
        record_secret_input(s, stat->secret_input.value_or(false));
        return s.secret_input.load();
    }
    return false;
}

void Session::capture_prompt_title(std::string_view text) const {
    if (agent_ == "shell") return;
    std::string title = hooks::title_from_prompt(text);
    // Text that gives no title leaves the slot open, and the next line or paste can still fill it.
    if (title.empty()) return;
    auto slot = shared_->prompt_title.lock();
    // Tested and set under one lock, so of two clients that type at the same time only the first
    // names the session. The revision rises only when a title was really stored.
    if (slot->has_value()) return;
    *slot = std::move(title);
    shared_->revision.fetch_add(1);
}

ReducerOutcome Session::feed_identified_signal(const status::StatusSignal& signal,
                                               SignalIdentity identity) const {
    Shared& s = *shared_;
    ReducerOutcome outcome;
    {
        // The lock covers only the reduction. apply and the bell come after it, so whatever locks
        // they need are not taken while the reducer is held.
        auto reducer = s.reducer.lock();
        outcome = reduce_signal(s.id, *reducer, signal, std::move(identity),
                                std::chrono::system_clock::now());
    }
    apply(s, outcome);
    s.pump_wake.ring();
    return outcome;
}

void Session::note_agent_ended() const {
    // The probe asks a holder for its stat, so direct and remote sessions have nothing to watch
    // here.
    if (const auto* held = std::get_if<Held>(&transport_)) watch_agent_end(shared_, held->client);
}

// ---------------------------------------------------------------------------
// Reads without the registry lock.

proto::ReadScrollbackCellsResult ScrollbackReader::read(std::int64_t first, std::int64_t count) && {
    // The host keeps the whole history of a remote session, which a daemon
    // that was restarted does not; when the host cannot answer, the local
    // screen does.
    if (remote_ && first >= 0 && count > 0) {
        // A negative first row has no unsigned form, and a count of 0 or less asks for nothing, so
        // the condition above leaves both to the local screen. A remote read that fails ends up
        // there as well.
        auto asked = remote_->read_scrollback_cells(static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(count));
        if (asked) return std::move(*asked);
    }
    auto screen = shared_->screen.lock();
    const term::CapturedCells cells = screen->scrollback_cells(first, count);
    proto::ReadScrollbackCellsResult result;
    result.metadata = cells.metadata;
    result.payload = cells.encoded_rows;
    result.first_row = static_cast<std::int64_t>(cells.first_row);
    result.row_count = static_cast<std::int64_t>(cells.row_count);
    result.total_rows = static_cast<std::int64_t>(cells.total_rows);
    result.live_start_row = static_cast<std::int64_t>(cells.history_rows);
    result.cols = static_cast<std::int64_t>(cells.cols);
    result.content_seq = cells.content_generation;
    return result;
}

std::expected<proto::CaptureFindResult, proto::ControlError> ScrollbackReader::capture_find(
    std::string_view owner) && {
    if (remote_) return std::move(*this).capture_remote_find(owner);
    auto screen = shared_->screen.lock();
    const std::uint64_t cols = screen->cols();
    const std::uint64_t rows = screen->rows();
    // Dividing the limit avoids a product that could overflow, and the test for 0 rows keeps the
    // division valid. With a limit of 1000 cells and 30 rows the quotient is 33: 33 columns, or
    // 990 cells, pass and 34, or 1020, are refused.
    if (rows != 0 && cols > max_find_capture_cells / rows) {
        return std::unexpected(proto::ControlError(proto::ControlCode::find_capture_too_large,
                                                   std::string(capture_too_large_text)));
    }
    auto captured = screen->find_capture_cells();
    screen->release_history_read_cache();
    if (!captured) {
        return std::unexpected(
            proto::ControlError(proto::ControlCode::find_capture_too_large, captured.error()));
    }
    proto::CaptureFindResult result;
    result.history_origin = static_cast<std::int64_t>(screen->history_origin());
    result.owner = std::string(owner);
    result.session_id = proto::SessionId{shared_->id};
    // The remote capture draws from the same counter, so two captures of one session get different
    // numbers whichever way they were made.
    result.capture_revision = shared_->capture_sequence.fetch_add(1);
    result.visible_rows = rows;
    result.is_alt_screen = (screen->screen().core().mode & term::termmode::kAltScreen) != 0;
    // A first row above 0 means that the top of the history is missing: with 200 here, rows 0 to
    // 199 are not in the capture.
    result.partial = captured->first_row > 0;
    result.cells.metadata = captured->metadata;
    result.cells.payload = captured->encoded_rows;
    result.cells.first_row = static_cast<std::int64_t>(captured->first_row);
    result.cells.row_count = static_cast<std::int64_t>(captured->row_count);
    result.cells.total_rows = static_cast<std::int64_t>(captured->total_rows);
    result.cells.live_start_row = static_cast<std::int64_t>(captured->history_rows);
    result.cells.cols = static_cast<std::int64_t>(captured->cols);
    result.cells.content_seq = captured->content_generation;
    return result;
}

std::expected<proto::CaptureFindResult, proto::ControlError> ScrollbackReader::capture_remote_find(
    std::string_view owner) && {
    bool alt_screen = false;
    {
        auto screen = shared_->screen.lock();
        // This value comes from the local screen and the rows come from the host, read at a later
        // moment, so the two need not describe exactly the same instant.
        alt_screen = (screen->screen().core().mode & term::termmode::kAltScreen) != 0;
    }
    // The screen lock is not held while the host is asked: a page can take
    // as long as the connection does.
    auto captured = capture_remote_rows([&](std::uint64_t first, std::uint64_t count)
                                            -> std::optional<proto::ReadScrollbackCellsResult> {
        auto asked = remote_->read_scrollback_cells(first, count);
        // The reason for a failed page is not passed on. capture_remote_rows sees only that the
        // page is missing, and it decides what the caller gets.
        if (!asked) return std::nullopt;
        return std::move(*asked);
    });
    if (!captured) return std::unexpected(std::move(captured.error()));
    proto::CaptureFindResult result;
    result.owner = std::string(owner);
    result.session_id = proto::SessionId{shared_->id};
    result.capture_revision = shared_->capture_sequence.fetch_add(1);
    result.visible_rows = captured->visible_rows;
    result.is_alt_screen = alt_screen;
    result.partial = captured->partial;
    result.cells = std::move(captured->cells);
    return result;
}

}  // namespace pemu::engine

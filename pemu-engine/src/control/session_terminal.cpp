// The reads of a session's terminal and the methods that type into it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/prompt_delivery.hpp"
#include "pemu/engine/control/session_change.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/registry/completed_terminal.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/engine/session/find_history.hpp"
#include "pemu/json/writer.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/methods/terminal_input.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"
#include "pemu/proto/search/search.hpp"
#include "prompt_text.hpp"

namespace pemu::engine::control {

namespace {

using proto::ControlError;
using platform::ErrorKind;
using namespace std::chrono_literals;

using proto::submit_pause;
// A submitted text is answered within this, below the ten seconds a
// command-line send waits for its answer.
constexpr auto typed_submit_limit = 9s;

// The live engine session of an id, looked up under the held registry lock.
std::shared_ptr<Session> live_session(const Registry& registry, std::string_view id) {
    return engine_session(registry.get(id));
}

// Not live: the answer is the record's.
MethodResult not_live(const HandlerContext& server, std::string_view id) {
    return std::unexpected(no_retained_terminal(server, id));
}

// The same run of one session in two record snapshots: the status (with
// its exit facts or needs-input kind) and the creation time agree.
bool same_run(const proto::SessionRecord& a, const proto::SessionRecord& b) {
    return a.status == b.status && a.created_at == b.created_at;
}

// The final screen of an ended session, or the refusal a reader of a
// session that is not live gets.
std::expected<term::HeadlessScreen, ControlError> retained_screen(const HandlerContext& server,
                                                                  std::string_view id) {
    auto retained = completed_terminal(server, id);
    if (!retained) return std::unexpected(std::move(retained.error()));
    if (!*retained) return std::unexpected(no_retained_terminal(server, id));
    return std::move((*retained)->screen);
}

// Answers stay below the four-mebibyte frame of the clients that read them,
// whatever the escaping; a page leaves room for the rest of the answer.
constexpr std::size_t answer_text_bytes = 3 * 1024 * 1024;
constexpr std::size_t page_text_bytes = 1024 * 1024;
// What one hold of a live screen's lock renders before it lets the
// session's output (and other readers) in.
constexpr std::size_t slice_text_bytes = 32 * 1024;

// Drops the oldest lines until the rest, written as JSON strings, fits in
// `budget`; returns how many were dropped.
std::size_t keep_newest(std::vector<std::string>& lines, std::size_t budget) {
    std::size_t bytes = 0;
    std::size_t keep = 0;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it, ++keep) {
        bytes += json::escaped_size(*it) + 1;
        if (bytes > budget) break;
    }
    const std::size_t dropped = lines.size() - keep;
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(dropped));
    return dropped;
}

// The text of a screen read: the last lines, one page from a stable row, or
// (unpaged) every line, the newest that fit in an answer. `with_screen`
// runs a read on the screen, under its lock for a live session.
template <class WithScreen>
proto::ReadScreenResult screen_text_result(WithScreen&& with_screen, const proto::ReadScreenParams& request,
                                           std::uint32_t flags) {
    proto::ReadScreenResult result;
    std::vector<std::string> lines;
    with_screen([&](const term::HeadlessScreen& screen) {
        result.cols = static_cast<std::int64_t>(screen.cols());
        result.rows = static_cast<std::int64_t>(screen.rows());
        return 0;
    });
    if (request.last_lines) {
        lines = with_screen([&](const term::HeadlessScreen& screen) {
            return screen.text_tail(flags, static_cast<std::size_t>(
                                               std::min<std::uint64_t>(*request.last_lines, SIZE_MAX)));
        });
        keep_newest(lines, answer_text_bytes);
    } else {
        std::uint64_t from = request.from_row.value_or(0);
        std::size_t bytes = 0;
        bool first = true;
        while (true) {
            term::TextPage slice = with_screen([&](const term::HeadlessScreen& screen) {
                return screen.text_page(flags, from, slice_text_bytes);
            });
            if (first && request.from_row) result.first_row = slice.first_row;
            first = false;
            for (std::string& line : slice.lines) {
                bytes += json::escaped_size(line) + 1;
                lines.push_back(std::move(line));
            }
            if (!slice.next_row) break;
            from = *slice.next_row;
            if (request.from_row && bytes >= page_text_bytes) {
                result.next_row = from;
                break;
            }
        }
        if (!result.next_row) {
            while (!lines.empty() && lines.back().find_first_not_of(" \t\n\r\f\v") == std::string::npos) {
                lines.pop_back();
            }
        }
        if (!request.from_row) keep_newest(lines, answer_text_bytes);
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) result.text.push_back('\n');
        result.text += lines[i];
    }
    return result;
}

// The scrollback read's answer, cut to its last `last_lines` lines when
// asked and to the newest lines that fit in an answer.
proto::ReadScrollbackResult scrollback_result(term::ScrollbackText text, std::optional<std::uint64_t> last_lines) {
    std::size_t dropped = 0;
    if (last_lines) {
        // The last lines a reader keeps are counted from the last that is
        // not blank, as the reader drops blank lines at the end.
        while (!text.lines.empty() &&
               text.lines.back().find_first_not_of(" \t\n\r\f\v") == std::string::npos) {
            text.lines.pop_back();
        }
    }
    if (last_lines && *last_lines < text.lines.size()) {
        dropped = text.lines.size() - static_cast<std::size_t>(*last_lines);
        text.lines.erase(text.lines.begin(), text.lines.begin() + static_cast<std::ptrdiff_t>(dropped));
    }
    // Room is left for the column maps of the lines kept.
    const std::size_t cut = keep_newest(text.lines, answer_text_bytes / 2);
    dropped += cut;
    proto::ReadScrollbackResult result;
    result.lines = std::move(text.lines);
    for (auto& [line, spans] : text.column_maps) {
        if (line < dropped) continue;
        auto& out = result.text_cells[line - dropped];
        for (const auto& [start, end] : spans) out.push_back({start, end});
    }
    result.first_row = static_cast<std::int64_t>(text.first_row + dropped);
    result.visible_start_row = static_cast<std::int64_t>(text.history_rows);
    result.cols = static_cast<std::int64_t>(text.cols);
    result.rows = static_cast<std::int64_t>(text.rows);
    result.content_seq = text.content_generation;
    result.is_alt_screen = text.alt_screen;
    return result;
}

json::Value empty_object() { return json::Value(json::Object{}); }

json::Value session_object(std::string_view id) {
    return json::Value(json::Object{{"sessionID", json::Value(std::string(id))}});
}

}  // namespace

std::expected<std::optional<RetainedTerminal>, ControlError> completed_terminal(const HandlerContext& server,
                                                                                std::string_view id) {
    auto look = [&]() -> std::expected<std::optional<completed_terminal::RunHandle>, ControlError> {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        return (*guard)->completed_run(id);
    };
    auto first = look();
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) return std::nullopt;
    // The artifact is read with the registry free.
    auto loaded = (*first)->load();
    if (!loaded) {
        if (loaded.error().kind == completed_terminal::StorageError::Kind::unsupported_exit) return std::nullopt;
        return fail(proto::ControlCode::completed_terminal_unavailable, loaded.error().display());
    }
    if (!*loaded) return std::nullopt;
    // A session resumed, relaunched or ended again meanwhile is another run.
    auto second = look();
    if (!second) return std::unexpected(std::move(second.error()));
    if (!*second || !same_run((*first)->record, (*second)->record)) {
        return fail(proto::ControlCode::completed_terminal_stale, "the session changed while its retained terminal was being read");
    }
    auto screen = (*loaded)->screen();
    if (!screen) return std::nullopt;
    return RetainedTerminal{std::move(*screen), completed_terminal::owner_id((*first)->key)};
}

proto::ControlError no_retained_terminal(const HandlerContext& server, std::string_view id) {
    std::optional<proto::SessionRecord> record;
    if (auto guard = server.registry()->lock_unless_poisoned()) record = (*guard)->record(id);
    if (!record || record->status.which != proto::SessionStatus::Case::exited) {
        return ControlError(proto::ControlCode::not_found, std::string(id));
    }
    if (record->host) {
        return ControlError(proto::ControlCode::terminal_not_retained,
                            std::string(id) +
                                " is a remote session that has ended; Pemu keeps no final screen "
                                "for remote sessions.");
    }
    return ControlError(
        proto::ControlCode::terminal_not_retained,
        std::string(id) +
            " has ended and Pemu did not keep its final screen (its process was lost or ended "
            "while Pemu was not running). Read its conversation with read_output mode "
            "\"transcript\" instead; reading the screen again will not change this.");
}

namespace {

// Text refused because the session's program is gone is the caller's to
// know, not the engine's fault.
std::unexpected<ControlError> input_refusal(const platform::Error& error) {
    if (error.message == session_exited_text) return fail(proto::ControlCode::process_unavailable, error.message);
    return fail(proto::ControlCode::internal, error.message);
}

}  // namespace

std::expected<void, ControlError> type_into(const Session& session, std::string_view text) {
    if (auto written = session.write_input(text); !written) return input_refusal(written.error());
    if (auto delivered = session.await_input_delivery(); !delivered) return input_refusal(delivered.error());
    return {};
}

namespace {

// Whether a dialog holds the keyboard of the live session, read under the
// caller's registry lock.
bool shows_dialog(const Session& session) {
    const SessionView view = session.view();
    const std::vector<std::string> lines = session.shared()->screen.lock()->text_lines(0);
    return dialog_showing(view, lines);
}

ControlError dialog_refusal() {
    return ControlError(proto::ControlCode::busy,
                        "the agent is showing a dialog that waits for a person; nothing was sent");
}

}  // namespace

std::expected<void, ControlError> wait_for_typing(const SharedRegistry& registry, std::string_view id,
                                                  std::chrono::steady_clock::time_point deadline) {
    const auto until = std::min(std::chrono::steady_clock::now() + typed_dialog_wait, deadline);
    if (wait_out_dialog(registry, id, until) == DialogWait::timed_out) {
        return std::unexpected(dialog_refusal());
    }
    return {};
}

namespace {

// A submitted text to an agent that reports its submissions: pasted under
// the caller's lock, then watched with the lock given up until the agent
// reports that it took it (Enter pressed again, or the text pasted again
// after a dialog threw it away, as the agent needs).
std::expected<void, ControlError> type_reported(const SharedRegistry& registry,
                                                std::optional<RegistryMutex::Guard>& guard,
                                                std::shared_ptr<Session> session, std::string_view id,
                                                std::string_view text,
                                                std::chrono::steady_clock::time_point deadline) {
    const std::vector<std::string> lines = session->shared()->screen.lock()->text_lines(0);
    const std::string baseline = prompt_text::joined(lines);
    const ReportedSubmission typed{
        text,
        verification_probe(text, baseline),
        composer_text(baseline),
        std::min(std::chrono::steady_clock::now() + typed_dialog_wait, deadline),
        deadline,
        false,
    };
    if (auto pasted = session->paste_text(text); !pasted) return input_refusal(pasted.error());
    // The agent's report comes through the registry: the lock must be free.
    session.reset();
    guard.reset();
    auto submitted = submit_reported(registry, id, typed);
    if (submitted) return {};
    switch (submitted.error()) {
    case InitialPromptFailure::session_ended: return fail(proto::ControlCode::not_found, std::string(id));
    case InitialPromptFailure::input_failed:
        return fail(proto::ControlCode::internal, std::string(failure_text(submitted.error())));
    case InitialPromptFailure::dialog_waiting:
        return fail(proto::ControlCode::busy,
                    "the agent opened a dialog before the text was submitted; the text was "
                    "typed but not submitted");
    case InitialPromptFailure::submission_unconfirmed: break;
    }
    return fail(proto::ControlCode::busy,
                "the agent did not confirm that it submitted the text; it was typed and may "
                "still be in its composer");
}

}  // namespace

std::expected<void, ControlError> type_submitted(const SharedRegistry& registry,
                                                 std::optional<RegistryMutex::Guard>& guard,
                                                 std::string_view id, std::string_view text,
                                                 std::chrono::steady_clock::time_point deadline) {
    auto session = guard ? live_session(**guard, id) : nullptr;
    if (!session) return fail(proto::ControlCode::not_found, std::string(id));
    if (shows_dialog(*session)) return std::unexpected(dialog_refusal());
    if (reports_submissions(*session)) {
        return type_reported(registry, guard, std::move(session), id, text, deadline);
    }
    const auto started = std::chrono::steady_clock::now();
    if (auto pasted = session->paste_text(text); !pasted) return input_refusal(pasted.error());
    // On a host, the Enter goes only after its text arrived: a cut that may
    // have dropped the text fails the call instead of running a bare line.
    if (auto delivered = session->await_input_delivery(); !delivered) return input_refusal(delivered.error());
    // The caller holds the registry lock through the pause, so no other
    // input slips in between the paste and its Enter.
    std::this_thread::sleep_until(started + submit_pause);
    // The screen is let settle briefly first, so that a dialog the paste
    // set off is drawn before it is looked for.
    std::vector<std::string> previous = session->shared()->screen.lock()->text_lines(0);
    for (int look = 0; look < 10; ++look) {
        std::this_thread::sleep_for(40ms);
        std::vector<std::string> now = session->shared()->screen.lock()->text_lines(0);
        if (now == previous) break;
        previous = std::move(now);
    }
    // A dialog that opened meanwhile would take the Enter as its answer.
    // It is waited out without the registry lock, which would otherwise
    // hold every other client for as long as the person takes.
    const auto until = std::min(std::chrono::steady_clock::now() + typed_dialog_wait, deadline);
    while (shows_dialog(*session)) {
        session.reset();
        guard.reset();
        const DialogWait waited = wait_out_dialog(registry, id, until);
        if (auto again = registry->lock_unless_poisoned()) guard.emplace(std::move(*again));
        if (!guard) return std::unexpected(poisoned());
        if (waited == DialogWait::timed_out) {
            return fail(proto::ControlCode::busy,
                        "the agent opened a dialog before the text was submitted; the text was "
                        "typed but not submitted");
        }
        session = live_session(**guard, id);
        if (!session) return fail(proto::ControlCode::not_found, std::string(id));
    }
    if (auto entered = session->write_input("\r"); !entered) return input_refusal(entered.error());
    if (auto delivered = session->await_input_delivery(); !delivered) return input_refusal(delivered.error());
    return {};
}

// ---- reads ----

MethodResult session_read_screen(const HandlerContext& server, const std::optional<json::Value>& params) {
    auto request = decode<proto::ReadScreenParams>(params);
    if (!request) return std::unexpected(std::move(request.error()));
    std::uint32_t flags = 0;
    if (request->unwrap) flags |= term::text_flags::kJoinWrapped;
    if (request->ansi) flags |= term::text_flags::kStyled;
    if (request->scrollback) flags |= term::text_flags::kWithHistory;
    // The registry is held only to find the session; the screen is rendered
    // a slice at a time under its own lock, so that neither other clients
    // nor the session's output wait for a long history.
    std::shared_ptr<Session> session;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        session = live_session(**guard, request->session_id.value);
    }
    if (session) {
        return encode(screen_text_result(
            [&](auto&& read) { return read(*session->shared()->screen.lock()); }, *request, flags));
    }
    auto retained = retained_screen(server, request->session_id.value);
    if (!retained) return std::unexpected(std::move(retained.error()));
    return encode(screen_text_result([&](auto&& read) { return read(*retained); }, *request, flags));
}

MethodResult session_read_scrollback(const HandlerContext& server, const std::optional<json::Value>& params) {
    auto request = decode<proto::ReadScrollbackParams>(params);
    if (!request) return std::unexpected(std::move(request.error()));
    std::shared_ptr<Session> session;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        session = live_session(**guard, request->session_id.value);
    }
    if (session) {
        term::ScrollbackText text = session->shared()->screen.lock()->scrollback();
        return encode(scrollback_result(std::move(text), request->last_lines));
    }
    auto retained = retained_screen(server, request->session_id.value);
    if (!retained) return std::unexpected(std::move(retained.error()));
    return encode(scrollback_result(retained->scrollback(), request->last_lines));
}

MethodResult session_read_scrollback_cells(const HandlerContext& server,
                                           const proto::ReadScrollbackCellsParams& request) {
    std::optional<ScrollbackReader> reader;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        if (auto session = live_session(**guard, request.session_id.value)) {
            reader = session->scrollback_reader();
        }
    }
    if (!reader) return not_live(server, request.session_id.value);
    proto::ReadScrollbackCellsResult result =
        std::move(*reader).read(request.first_row, request.max_rows);
    if (!request.styles) {
        for (auto& row : result.metadata) row.styles.clear();
    }
    return encode(result);
}

MethodResult session_capture_find(const HandlerContext& server,
                                  const proto::SessionIdParams& request) {
    std::optional<ScrollbackReader> reader;
    std::string owner;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        if (auto session = live_session(**guard, request.session_id.value)) {
            reader = session->scrollback_reader();
            owner = session->shared()->incarnation;
        }
    }
    if (!reader) return not_live(server, request.session_id.value);
    auto captured = std::move(*reader).capture_find(owner);
    if (!captured) return std::unexpected(std::move(captured.error()));
    return encode(*captured);
}

MethodResult session_find_history(const HandlerContext& server,
                                  const proto::FindHistoryParams& request) {
    SharedHandle shared;
    bool remote = false;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        if (auto session = live_session(**guard, request.session_id.value)) {
            shared = session->shared();
            remote = session->remote();
        }
    }
    if (!shared) return not_live(server, request.session_id.value);
    // The daemon's screen of a remote session lacks what scrolled off before
    // a restart: its history is searched in the host's capture instead.
    if (remote) {
        return fail(proto::ControlCode::find_history_unsupported, "History search runs on the remote host's capture");
    }
    auto page = find_history::find_history_page(request, [&] { return shared->screen.lock(); });
    if (!page) return std::unexpected(std::move(page.error()));
    return encode(*page);
}

// ---- input ----

// The registry lock is held from the wake through the typing of a submitted
// paste, its pause included: two clients typing into one session never
// interleave. Text without Enter is one write, whole under the transport's
// own lock, so it lets the registry go first.
MethodResult session_send_text(const HandlerContext& server, const proto::SendTextParams& request) {
    const std::string& id = request.session_id.value;
    const auto deadline = std::chrono::steady_clock::now() + typed_submit_limit;
    if (request.submit) {
        if (auto ready = wait_for_typing(server.registry(), id, deadline); !ready) {
            return std::unexpected(std::move(ready.error()));
        }
    }
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    Registry& registry = **guard;
    (void)registry.wake_session(id);
    publish_session_updated(server, registry, id);
    auto session = live_session(registry, id);
    if (!session) return fail(proto::ControlCode::not_found, id);
    if (request.submit) {
        session.reset();
        if (auto typed = type_submitted(server.registry(), guard, id, request.text, deadline); !typed) {
            return std::unexpected(std::move(typed.error()));
        }
        return empty_object();
    }
    // The write asks the holder about the terminal after it: that round
    // trip must not hold other requests (a screen read) behind the registry.
    guard.reset();
    if (auto typed = type_into(*session, request.text); !typed) {
        return std::unexpected(std::move(typed.error()));
    }
    return empty_object();
}

MethodResult session_resize(const HandlerContext& server, const proto::ResizeParams& request) {
    const std::string& id = request.session_id.value;
    const std::uint16_t cols = clamp_terminal_side(request.cols);
    const std::uint16_t rows = clamp_terminal_side(request.rows);
    std::optional<MirrorResize> pending;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        auto session = live_session(**guard, id);
        if (!session) return fail(proto::ControlCode::not_found, id);
        auto resized = session->resize_pty(cols, rows);
        if (!resized) return fail(proto::ControlCode::internal, resized.error().message);
        pending = std::move(*resized);
    }
    // The screen reflows without the registry lock.
    if (pending) {
        const std::string reports = std::move(*pending).apply();
        if (!reports.empty()) {
            auto guard = server.registry()->lock_unless_poisoned();
            if (!guard) return std::unexpected(poisoned());
            if (auto session = live_session(**guard, id)) session->write_reports(reports);
        }
    }
    return empty_object();
}

namespace {

// reset_terminal and clear_scrollback: the code follows the error's kind.
proto::ControlCode terminal_code(ErrorKind kind, bool reset) {
    if (kind == ErrorKind::not_connected) {
        return reset ? proto::ControlCode::terminal_reset_unavailable
                     : proto::ControlCode::terminal_clear_unavailable;
    }
    if (kind == ErrorKind::unsupported) {
        return reset ? proto::ControlCode::terminal_reset_unsupported
                     : proto::ControlCode::terminal_clear_unsupported;
    }
    return reset ? proto::ControlCode::terminal_reset_failed
                 : proto::ControlCode::terminal_clear_failed;
}

MethodResult terminal_command(const HandlerContext& server, const proto::SessionIdParams& request,
                              bool reset) {
    const std::string& id = request.session_id.value;
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    Registry& registry = **guard;
    if (auto session = live_session(registry, id)) {
        if (reset) {
            auto done = session->reset_terminal();
            if (!done) return fail(terminal_code(done.error().kind, true), done.error().message);
            return session_object(id);
        }
        auto cleared = session->clear_scrollback();
        if (!cleared) return fail(terminal_code(cleared.error().kind, false), cleared.error().message);
        json::Value answer = session_object(id);
        answer.if_object()->insert_or_assign("cleared", json::Value(*cleared));
        return answer;
    }
    if (registry.record(id)) {
        return reset ? fail(proto::ControlCode::terminal_reset_unavailable,
                            "the session has no live terminal to reset")
                     : fail(proto::ControlCode::terminal_clear_unavailable,
                            "the session has no live terminal to clear");
    }
    return fail(proto::ControlCode::not_found, id);
}

}  // namespace

MethodResult session_reset_terminal(const HandlerContext& server, const proto::SessionIdParams& request) {
    return terminal_command(server, request, true);
}

MethodResult session_clear_scrollback(const HandlerContext& server, const proto::SessionIdParams& request) {
    return terminal_command(server, request, false);
}

}  // namespace pemu::engine::control

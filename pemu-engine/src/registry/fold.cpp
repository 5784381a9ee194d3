/*
 * Folds a live session's view into its stored record, in place: status, attention, progress, turn
 * time and title. fold_session_view writes the shared fields first, then splits: a shell without a
 * command goes to fold_shell, which takes the first title source that yields something, while
 * other sessions try the terminal title and then the prompt title. On both paths a sticky title
 * source ends the work before a new title is chosen.
 */
#include "pemu/engine/registry/fold.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>

#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/registry/titles.hpp"

namespace pemu::engine {

namespace {

using proto::TitleSource;

// Titles a person or the agent chose on purpose; folding never replaces them.
bool sticky(TitleSource source) {
    switch (source) {
        case TitleSource::agent_reported:
        case TitleSource::named_for_user:
        case TitleSource::user:
        case TitleSource::agent:
        case TitleSource::kept:
            return true;
        default:
            return false;
    }
}

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// "~" for the home folder, "/" for the root, else the folder's own name.
std::string folder_title(const std::string& folder, const std::optional<std::string>& home) {
    // Both sides are stripped, so "/home/me/" matches a home of "/home/me". The root strips to
    // nothing, and the empty check keeps it from becoming "~" when home is "/" too.
    const std::string stripped = strip_trailing_slashes(folder);
    if (home && !stripped.empty() && stripped == strip_trailing_slashes(*home)) return "~";
    const auto slash = stripped.rfind('/');
    const std::string last = slash == std::string::npos ? stripped : stripped.substr(slash + 1);
    return last.empty() ? "/" : last;
}

// Marks the source as terminal even for port, program or folder titles; that source is not sticky,
// so the next fold can replace them.
void set_title(proto::SessionRecord& record, std::string title) {
    if (record.title == title && record.title_source == TitleSource::terminal) return;
    record.title = std::move(title);
    record.title_source = TitleSource::terminal;
}

// The first port in range gives the name and later ones are only counted: 3000, 8080 and 40000
// give "localhost:3000 +1", as 40000 is skipped. With none in range the caller moves on to its
// next source.
std::optional<std::string> port_title(const std::vector<proto::PortInfo>& ports) {
    std::optional<std::string> title;
    std::size_t more = 0;
    for (const auto& entry : ports) {
        if (entry.port < 1 || entry.port > 32767) continue;
        if (!title) {
            title = "localhost:" + std::to_string(entry.port);
        } else {
            ++more;
        }
    }
    if (title && more > 0) *title += " +" + std::to_string(more);
    return title;
}

void fold_shell(proto::SessionRecord& record, const SessionView& view,
                const std::optional<std::string>& home) {
    if (view.foreground_agent) {
        record.foreground_agent = proto::AgentKind(*view.foreground_agent);
    } else {
        record.foreground_agent.reset();
    }
    // An agent in the foreground or an exited session clears the program, so the title choice
    // below never sees a stale one.
    if (!record.foreground_agent && !view.exited && view.foreground_program) {
        record.foreground_program = view.foreground_program;
    } else {
        record.foreground_program.reset();
    }
    // A view without a directory leaves the last known one in place.
    if (view.working_directory) record.terminal_cwd = view.working_directory;
    if (!record.host) fold_foreground_ports(record, view.listening_ports, view.exited);
    if (sticky(record.title_source)) return;

    if (record.foreground_agent && view.terminal_title) {
        const std::string& folder = record.terminal_cwd ? *record.terminal_cwd : record.cwd;
        if (auto title = normalize_terminal_title_for(*view.terminal_title,
                                                      *record.foreground_agent, folder)) {
            return set_title(record, std::move(*title));
        }
    }
    // Ports outrank the agent's plain name, but not a title the agent's terminal supplied.
    if (record.foreground_ports) {
        if (auto title = port_title(*record.foreground_ports)) return set_title(record, *title);
    }
    if (record.foreground_agent) {
        if (auto name = proto::recognized_agent_name(record.foreground_agent->id)) {
            return set_title(record, std::string(*name));
        }
    }
    if (record.foreground_program) return set_title(record, *record.foreground_program);
    if (record.terminal_cwd) set_title(record, folder_title(*record.terminal_cwd, home));
}

}  // namespace

void fold_session_view(proto::SessionRecord& record, const SessionView& view,
                       const std::optional<std::string>& home) {
    record.remote_connection = view.remote_connection;
    record.terminal_progress = view.progress;
    record.attention_state = view.attention;
    record.status = view.status;
    // Evidence is kept only if it backs the status just stored; otherwise the record would explain
    // a status it no longer has.
    if (view.evidence && view.evidence->status == view.status) {
        record.status_evidence = view.evidence;
    } else {
        record.status_evidence.reset();
    }
    record.needs_input = view.needs_input;
    // Moves forward only, so a view with an older time or none cannot undo a recorded turn.
    if (view.last_turn_completed && (!record.last_turn_completed_at ||
                                     *record.last_turn_completed_at < *view.last_turn_completed)) {
        record.last_turn_completed_at = view.last_turn_completed;
    }
    // Written once per command run. A negative duration becomes 0, since the unsigned cast would
    // turn it into a huge number.
    if (record.command_run && !record.command_run->ran_ms && view.ran) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*view.ran).count();
        record.command_run->ran_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    }

    repair_persisted_agent_title(record);
    const bool plain_shell = record.kind.id == "shell" && !record.kind.command;
    if (plain_shell) return fold_shell(record, view, home);
    if (sticky(record.title_source)) return;
    if (view.terminal_title) {
        if (auto title =
                normalize_terminal_title_for(*view.terminal_title, record.kind, record.cwd)) {
            return set_title(record, std::move(*title));
        }
    }
    // A prompt title only fills a gap: once a prompt or terminal title is stored, the source is
    // neither initial nor unknown and this branch is skipped.
    if ((record.title_source == TitleSource::initial ||
         record.title_source == TitleSource::unknown) &&
        view.title && view.title_source == TitleSource::prompt) {
        if (auto title = normalize_agent_title(*view.title)) {
            record.title = *title;
            record.title_source = TitleSource::prompt;
        }
    }
}

}  // namespace pemu::engine

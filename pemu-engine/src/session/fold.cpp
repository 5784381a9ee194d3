/*
 * Copies what a running session shows at this moment into its stored record. fold_session_view
 * takes over the status fields first and then picks a title; a plain shell goes through fold_shell
 * instead, which also keeps the foreground program, folder and ports. Titles with a sticky source
 * are left alone, and the rest are settled by the first source that yields a usable text.
 */
#include "pemu/engine/session/fold.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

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
        case TitleSource::kept: return true;
        default: return false;
    }
}

// A title as a terminal or a prompt gives it: control characters dropped,
// blanks at both ends trimmed; nothing when nothing is left.
std::optional<std::string> clean_title(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Compared as unsigned, since a UTF-8 byte from 0x80 up would be negative in a signed char
        // and be dropped as a control character.
        if (byte < 0x20 || byte == 0x7f) continue;
        out.push_back(c);
    }
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos) return std::nullopt;
    const auto last = out.find_last_not_of(' ');
    return out.substr(first, last - first + 1);
}

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// "~" for the home folder, "/" for the root, else the folder's own name.
std::string folder_title(const std::string& folder) {
    const std::string stripped = strip_trailing_slashes(folder);
    const char* home = std::getenv("HOME");
    // An empty stripped path stands for the root; without that check a home of "/" would turn the
    // root's title into "~".
    if (home != nullptr && !stripped.empty() && stripped == strip_trailing_slashes(home)) return "~";
    const auto slash = stripped.rfind('/');
    const std::string last = slash == std::string::npos ? stripped : stripped.substr(slash + 1);
    // "/srv/app/" gives "app"; "/" has been stripped to nothing and gets its slash back.
    return last.empty() ? "/" : last;
}

// Does not check sticky itself, so callers must do so first. The source it leaves, terminal, is
// not sticky, and a later fold can change the title again.
void set_title(proto::SessionRecord& record, std::string title) {
    if (record.title == title && record.title_source == TitleSource::terminal) return;
    record.title = std::move(title);
    record.title_source = TitleSource::terminal;
}

void fold_foreground_ports(proto::SessionRecord& record, const SessionView& view) {
    const std::vector<proto::PortInfo> old = record.foreground_ports.value_or(std::vector<proto::PortInfo>{});
    std::vector<proto::PortInfo> now = view.exited ? std::vector<proto::PortInfo>{} : view.listening_ports;
    if (now.empty()) {
        record.foreground_ports.reset();
    } else {
        record.foreground_ports = now;
    }
    if (old == now) return;
    // The foreground program's ports are swapped in and out; ports others
    // reported stay.
    std::vector<proto::PortInfo> listening = record.listening_ports.value_or(std::vector<proto::PortInfo>{});
    // With old {3000}, now {5173} and a list of {3000, 8080}, 3000 is erased, 5173 is added and
    // the sort gives {5173, 8080}.
    std::erase_if(listening, [&](const proto::PortInfo& entry) {
        return std::any_of(old.begin(), old.end(), [&](const auto& o) { return o.port == entry.port; });
    });
    for (const auto& entry : now) {
        const bool present = std::any_of(listening.begin(), listening.end(),
                                         [&](const auto& l) { return l.port == entry.port; });
        if (!present) listening.push_back(entry);
    }
    std::stable_sort(listening.begin(), listening.end(),
                     [](const auto& a, const auto& b) { return a.port < b.port; });
    record.listening_ports = std::move(listening);
}

// Names the first port from 1 to 32767 and counts the others in that range: 3000, 40000, 5173
// gives "localhost:3000 +1", as 40000 is passed over.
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

void fold_shell(proto::SessionRecord& record, const SessionView& view) {
    if (view.foreground_agent) {
        record.foreground_agent = proto::AgentKind(*view.foreground_agent);
    } else {
        record.foreground_agent.reset();
    }
    if (!record.foreground_agent && !view.exited && view.foreground_program) {
        record.foreground_program = view.foreground_program;
    } else {
        record.foreground_program.reset();
    }
    if (view.working_directory) record.terminal_cwd = view.working_directory;
    if (!record.host) fold_foreground_ports(record, view);
    // Checked after the fields above are updated, so a chosen title does not hold back the agent,
    // program, folder or ports. Below, the order of the steps is the order of preference.
    if (sticky(record.title_source)) return;

    if (record.foreground_agent && view.terminal_title) {
        if (auto title = clean_title(*view.terminal_title)) return set_title(record, *title);
    }
    if (record.foreground_ports) {
        if (auto title = port_title(*record.foreground_ports)) return set_title(record, *title);
    }
    if (record.foreground_agent) {
        if (auto name = proto::recognized_agent_name(record.foreground_agent->id)) {
            return set_title(record, std::string(*name));
        }
    }
    if (record.foreground_program) return set_title(record, *record.foreground_program);
    if (record.terminal_cwd) set_title(record, folder_title(*record.terminal_cwd));
}

}  // namespace

void fold_session_view(proto::SessionRecord& record, const SessionView& view) {
    record.remote_connection = view.remote_connection;
    record.terminal_progress = view.progress;
    record.attention_state = view.attention;
    record.status = view.status;
    // Evidence gathered for another status would contradict the one just stored, so it is cleared.
    if (view.evidence && view.evidence->status == view.status) {
        record.status_evidence = view.evidence;
    } else {
        record.status_evidence.reset();
    }
    record.needs_input = view.needs_input;
    // The time moves forward only; an older view cannot set it back.
    if (view.last_turn_completed &&
        (!record.last_turn_completed_at || *record.last_turn_completed_at < *view.last_turn_completed)) {
        record.last_turn_completed_at = view.last_turn_completed;
    }
    // The run time is written once, by the first view that has one; a negative duration is stored
    // as 0.
    if (record.command_run && !record.command_run->ran_ms && view.ran) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*view.ran).count();
        record.command_run->ran_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    }

    const bool plain_shell = record.kind.id == "shell" && !record.kind.command;
    if (plain_shell) return fold_shell(record, view);
    if (sticky(record.title_source)) return;
    if (view.terminal_title) {
        if (auto title = clean_title(*view.terminal_title)) return set_title(record, *title);
    }
    // A prompt gives a title just while none better is known. The source then becomes prompt, so
    // later prompts do not replace it, while a terminal title still can.
    if ((record.title_source == TitleSource::initial || record.title_source == TitleSource::unknown) &&
        view.title && view.title_source == TitleSource::prompt) {
        if (auto title = clean_title(*view.title)) {
            record.title = *title;
            record.title_source = TitleSource::prompt;
        }
    }
}

}  // namespace pemu::engine

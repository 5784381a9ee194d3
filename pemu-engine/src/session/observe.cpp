#include "pemu/engine/session/observe.hpp"

#include <algorithm>
#include <array>

#include "pemu/engine/recognition/recognize.hpp"
#include "pemu/engine/session/pump.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/pty/foreground.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine {

namespace {

using steady = std::chrono::steady_clock;
using Summary = term::ProgramStatusSummary;

constexpr std::array<pemu::telemetry::StaticText, 4> removal_names{"clear", "reset", "foreground",
                                                             "child_exited"};

// (class, percent) of a summary's progress; none when it shows none.
std::optional<std::pair<std::uint8_t, std::uint8_t>> derived_progress(
    const std::optional<Summary>& summary) {
    if (!summary || !summary->progress) return std::nullopt;
    if (summary->state == term::ProgramState::working) return std::pair{0, *summary->progress};
    if (summary->state == term::ProgramState::blocked) return std::pair{3, *summary->progress};
    return std::nullopt;
}

bool alternate_screen(const term::HeadlessScreen& screen) {
    return screen.screen().core().alt_screen_active();
}

}  // namespace

std::optional<std::pair<std::uint8_t, std::uint8_t>> map_progress(
    const std::optional<term::ProgressReport>& report) {
    if (!report) return std::nullopt;
    const std::uint8_t percent =
        report->has_percent ? std::min<std::uint8_t>(report->percent, 100) : 0;
    switch (report->state) {
        case 1:
            return std::pair<std::uint8_t, std::uint8_t>{0, percent};
        case 2:
            return std::pair<std::uint8_t, std::uint8_t>{1, percent};
        case 3:
            return std::pair<std::uint8_t, std::uint8_t>{2, 0};
        case 4:
            return std::pair<std::uint8_t, std::uint8_t>{3, percent};
        default:
            return std::nullopt;
    }
}

std::optional<detect::ScreenObservation> evaluate_if_screen_changed(
    Shared& shared, term::HeadlessScreen& screen, const detect::ManifestEngine& manifests,
    std::string_view agent, std::uint64_t& last_generation) {
    {
        auto progress = shared.progress.lock();
        if (screen.progress_counter() != progress->report_count) {
            progress->report_count = screen.progress_counter();
            progress->updated_at = steady::now();
            const auto mapped = map_progress(screen.progress());
            const bool had = progress->state != ProgressTrack::none;
            const bool same = mapped ? had && progress->state == mapped->first &&
                                           progress->percent == mapped->second
                                     : !had;
            if (!same) {
                progress->state = mapped ? mapped->first : ProgressTrack::none;
                progress->percent = mapped ? mapped->second : 0;
                shared.revision.fetch_add(1);
            }
        }
    }
    observe_program_status(shared, screen);

    if (screen.content_generation() == last_generation) return std::nullopt;
    last_generation = screen.content_generation();
    {
        auto title = shared.title.lock();
        if (*title != screen.title()) {
            *title = screen.title();
            shared.revision.fetch_add(1);
        }
    }
    std::string evaluation_agent(agent);
    if (agent == "shell") {
        auto foreground = shared.foreground.lock();
        if (foreground->agent) evaluation_agent = *foreground->agent;
    }
    const term::ScreenSnapshot snap = screen.snapshot();
    detect::ScreenSnapshot plain{
        .progress_state =
            snap.has_progress ? std::optional<std::int64_t>(snap.progress_state) : std::nullopt,
        .lines = snap.lines,
        .title = snap.title,
        .content_generation = snap.content_generation,
    };
    return manifests.evaluate(plain, evaluation_agent);
}

void observe_program_status(Shared& shared, term::HeadlessScreen& screen) {
    auto track = shared.program_status.lock();
    const std::uint64_t generation = screen.program_status_generation();
    if (generation == track->generation) return;
    track->generation = generation;
    std::optional<Summary> next = screen.program_status();
    if (next == track->summary) return;  // both none, or equal in every field
    const auto before = derived_progress(track->summary);
    const auto after = derived_progress(next);
    const bool progress_same = track->summary && next && before == after;
    track->removal = screen.program_status_removal();
    track->summary = std::move(next);
    track->pending = true;
    if (!progress_same) shared.revision.fetch_add(1);
}

void reduce_program_status(Shared& shared, ReducerSlot& reducer,
                           std::chrono::system_clock::time_point now) {
    PumpSignal sent;
    std::optional<std::uint8_t> removed;
    {
        auto track = shared.program_status.lock();
        if (!std::exchange(track->pending, false)) return;
        if (track->removal != term::kNoRemoval && !track->summary) {
            removed = track->removal;
            sent = signal::ProgramStatusRemoved{status::program_status_removal(track->removal)};
        } else {
            sent = signal::ProgramStatus{track->summary};
        }
    }
    if (removed && *removed < removal_names.size() && pemu::telemetry::is_enabled()) {
        pemu::telemetry::record("session.program_status_removed", pemu::telemetry::Level::debug,
                          {{"session", pemu::telemetry::Value::text(pemu::telemetry::value::id(shared.id))},
                           {"reason", pemu::telemetry::Value::static_text(removal_names[*removed])}});
    }
    apply(shared, reduce_signal(shared.id, reducer, sent, now));
}

void expire_stale_progress(Shared& shared) {
    auto progress = shared.progress.lock();
    if (progress->state == ProgressTrack::none || progress->foreign_foreground) return;
    if (progress->updated_at && steady::now() - *progress->updated_at < progress_expiry) return;
    progress->state = ProgressTrack::none;
    progress->percent = 0;
    shared.revision.fetch_add(1);
}

void release_stalled_sync(Shared& shared) {
    bool ended = false;
    {
        auto screen = shared.screen.lock();
        ended = screen->flush_expired_sync();
    }
    if (ended) shared.grid_wake->notify();
}

void apply_foreground_sample(Shared& shared, std::string_view agent, std::int32_t shell_pid,
                             std::optional<std::int32_t> group, bool remote) {
    if (agent != "shell" || !group || shell_pid <= 1 || *group <= 0) return;
    const bool foreign = *group != shell_pid;

    // 1. Busy prompt and owner.
    bool busy_prompt = false;
    bool command_running = false;
    if (!remote && !foreign) {
        const std::uint8_t phase = shared.screen.lock()->shell_phase();
        busy_prompt = phase == 3;
        // The shell's marks say a command line runs while the shell keeps
        // the terminal: a builtin such as `read`, or a shell function.
        command_running = phase == 2;
    }
    shared.shell_busy_prompt.store(busy_prompt);
    shared.foreground_owner.store(foreign ? 2 : 1);

    // 2. Progress of a foreign program goes with it.
    bool foreground_left = false;
    {
        auto progress = shared.progress.lock();
        if (progress->foreign_foreground) {
            if (!foreign) {
                progress->foreign_foreground = false;
                foreground_left = true;
            } else if (*group != progress->foreground_pgid) {
                progress->foreground_pgid = *group;
                foreground_left = true;
            }
            if (foreground_left && progress->state != ProgressTrack::none) {
                progress->state = ProgressTrack::none;
                progress->percent = 0;
                shared.revision.fetch_add(1);
            }
        } else {
            progress->foreign_foreground = foreign;
            progress->foreground_pgid = *group;
        }
    }
    if (foreground_left) {
        {
            auto screen = shared.screen.lock();
            if (screen->end_program_status(2)) observe_program_status(shared, *screen);
        }
        auto reducer = shared.reducer.lock();
        reduce_program_status(shared, *reducer, std::chrono::system_clock::now());
    }

    // 3. The foreground record, sampled lazily.
    std::optional<std::pair<std::string, std::string>> lend_agent;  // id, version
    std::optional<std::string> lend_activity;
    if (!remote) {
        bool changed = false;
        const auto now = steady::now();
        const platform::ProcFs procfs;
        {
            auto fg = shared.foreground.lock();
            if (fg->foreign != foreign || (foreign && *group != fg->pgid)) {
                changed = fg->name.has_value() || !fg->ports.empty() ||
                          !std::holds_alternative<std::monostate>(fg->recognized);
                fg->foreign = foreign;
                fg->pgid = *group;
                fg->changed_at = now;
                fg->ports_sampled_at.reset();
                fg->name.reset();
                fg->recognized = std::monostate{};
                fg->ports.clear();
            }
            const auto in_front = fg->changed_at ? now - *fg->changed_at : steady::duration::zero();
            if (fg->changed_at && in_front >= foreground_settle && foreign &&
                (!fg->ports_sampled_at || now - *fg->ports_sampled_at >= ports_interval)) {
                fg->ports_sampled_at = now;
                auto ports = pty::foreground::listening_ports(*group, procfs);
                std::vector<proto::PortInfo> found =
                    ports ? std::move(*ports) : std::vector<proto::PortInfo>{};
                if (found != fg->ports) {
                    fg->ports = std::move(found);
                    changed = true;
                }
            }
            if (!fg->name && foreign && fg->changed_at && in_front >= foreground_settle &&
                in_front < foreground_name_window) {
                auto name = pty::foreground::program_name(*group, procfs);
                auto shell_name = pty::foreground::program_name(shell_pid, procfs);
                // A nested shell is never taken for the program in front.
                if (name && shell_name && *name != *shell_name) {
                    Recognized recognized;
                    for (std::size_t i = 0; i < shared.known_agents.size(); ++i) {
                        if (shared.known_agents[i].binary == *name) {
                            recognized = RecognizedKnownAgent{i};
                            break;
                        }
                    }
                    if (std::holds_alternative<std::monostate>(recognized)) {
                        if (auto id = recognition::recognize(*name, *group)) {
                            recognized = RecognizedActivity{std::string(*id)};
                            for (std::size_t i = 0; i < shared.known_agents.size(); ++i) {
                                if (shared.known_agents[i].manifest_id == *id) {
                                    recognized = RecognizedKnownAgent{i};
                                    break;
                                }
                            }
                        }
                    }
                    fg->recognized = std::move(recognized);
                    fg->name = std::move(*name);
                    changed = true;
                }
            }
            if (!foreign && (!fg->cwd_sampled_at || now - *fg->cwd_sampled_at >= folder_interval)) {
                fg->cwd_sampled_at = now;
                if (auto cwd = pty::foreground::working_directory(shell_pid, procfs);
                    cwd && fg->cwd != *cwd) {
                    fg->cwd = std::move(*cwd);
                    changed = true;
                }
            }
            if (const auto* activity = std::get_if<RecognizedActivity>(&fg->recognized)) {
                lend_activity = activity->agent_id;
            } else if (const auto* known = std::get_if<RecognizedKnownAgent>(&fg->recognized)) {
                const KnownAgent& k = shared.known_agents[known->index];
                if (k.has_rules) lend_agent = std::pair{k.manifest_id, k.manifest_version};
            }
        }
        if (changed) shared.revision.fetch_add(1);
    }

    // 4. Status authority.
    ReducerOutcome outcome;
    {
        auto reducer = shared.reducer.lock();
        const auto now = std::chrono::system_clock::now();
        if (lend_activity) {
            outcome = reducer->lend_to_activity(*lend_activity, now);
        } else if (lend_agent) {
            outcome = reducer->lend_to_agent(lend_agent->first, lend_agent->second, now);
        } else if (!reducer->lent_agent()) {
            outcome = reduce_signal(shared.id, *reducer,
                                    signal::ForegroundBusy{foreign || busy_prompt || command_running},
                                    now);
        } else {
            outcome = reducer->return_from_agent(foreign || busy_prompt || command_running, now);
        }
        shared.foreground.lock()->agent = reducer->lent_agent();
    }
    apply(shared, outcome);
}

std::uint8_t line_probe_due(Shared& shared) {
    {
        using Case = proto::SessionStatus::Case;
        auto reducer = shared.reducer.lock();
        if (reducer->agent() != "shell" || reducer->lent_agent()) return 2;
        const Case now = reducer->status().which;
        const bool due = now == Case::needs_input ||
                         (now == Case::working &&
                          std::chrono::system_clock::now() - reducer->screen_reset_at() >=
                              status::kReducerSettings.line_wait);
        if (!due) return 2;
    }
    return alternate_screen(*shared.screen.lock()) ? 0 : 1;
}

void probe_direct_line_wait(Shared& shared, NamedMutex<pty::Pty>& pty) {
    const std::uint8_t due = line_probe_due(shared);
    if (due == 2) return;
    bool awaits = false;
    if (due == 1) {
        if (auto terminal = pty.lock_unless_poisoned()) awaits = (*terminal)->job_awaits_line();
    }
    apply_line_wait(shared, awaits);
}

void apply_line_wait(Shared& shared, bool awaits_line) {
    signal::LineWait wait;
    if (awaits_line || shared.shell_busy_prompt.load()) {
        signal::WaitingLine line;
        line.secret = shared.secret_input.load();
        if (!line.secret) {
            auto screen = shared.screen.lock();
            line.text = screen->row_text(screen->cursor().row);
        }
        wait.line = std::move(line);
    }
    ReducerOutcome outcome;
    {
        auto reducer = shared.reducer.lock();
        outcome = reduce_signal(shared.id, *reducer, wait, std::chrono::system_clock::now());
    }
    apply(shared, outcome);
}

void record_secret_input(Shared& shared, bool terminal_says_secret) {
    bool secret = false;
    if (terminal_says_secret) secret = !alternate_screen(*shared.screen.lock());
    if (shared.secret_input.exchange(secret) != secret) shared.grid_wake->notify();
}

bool secret_input_plausible(Shared& shared) {
    auto screen = shared.screen.lock();
    const auto mode = screen->screen().core().mode;
    return (mode & term::termmode::kAltScreen) == 0 &&
           (mode & term::termmode::kBracketedPaste) == 0;
}

}  // namespace pemu::engine

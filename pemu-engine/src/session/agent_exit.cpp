/*
 * Deals with the end of a session's agent and collects links from its screen. note_agent_exit()
 * stores the exit code and may ask for a relaunch; record_exit_telemetry() and
 * record_returned_to_shell() report how the run ended, with the terminal modes still switched on
 * at that point. Separately, scan_artifacts_if_due() turns the screen into text plus link
 * positions and refreshes the artifact list. The state lives in Shared, whose locked members are
 * taken one at a time for a short copy or update.
 */
#include "pemu/engine/session/agent_exit.hpp"

#include <cmath>

#include "pemu/engine/session/observe.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::engine {

namespace {

using pemu::telemetry::Fields;
using pemu::telemetry::Value;

// Indexed by LeftModes::mouse_tracking, so the order must match the values 0 to 3 that modes_of()
// assigns.
constexpr std::array<pemu::telemetry::StaticText, 4> mouse_names{"off", "1000", "1002", "1003"};


// Empty when no start time is known. record_exit_telemetry() reports such a session as adopted,
// and its run time goes out as null instead of a misleading zero.
std::optional<std::chrono::steady_clock::duration> run_time(const Shared& shared) {
    if (!shared.started_at) return std::nullopt;
    return std::chrono::steady_clock::now() - *shared.started_at;
}

// Whole seconds, cut and not rounded: 59.9 s is reported as 59.
Value runtime_s(const std::optional<std::chrono::steady_clock::duration>& ran) {
    if (!ran) return Value::null();
    return Value::u64(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*ran).count()));
}

// Milliseconds rounded to two decimals: 1234.5678 becomes 1234.57.
Value runtime_ms(const std::optional<std::chrono::steady_clock::duration>& ran) {
    if (!ran) return Value::null();
    const double ms = std::chrono::duration<double, std::milli>(*ran).count();
    return Value::f64(std::round(ms * 100.0) / 100.0);
}

Value optional_i32(std::optional<std::int32_t> value) {
    return value ? Value::i64(*value) : Value::null();
}

// A wrapper's code 129..=192 is a death by signal (code - 128).
std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> code_or_signal(
    std::int32_t code) {
    // Exactly one half of the pair is set. Code 137 becomes signal 9, while 128 and 193 stay plain
    // codes.
    if (code >= 129 && code <= 192) return {std::nullopt, code - 128};
    return {code, std::nullopt};
}

// An empty line counts as blank too, since there is no other character to find.
bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

Fields LeftModes::fields() const {
    // A mouse_tracking value outside 0 to 3 is shown as "off", which keeps the index inside the
    // array. Encodings 1 and 3 both count as SGR: they are the cell and the pixel form.
    return Fields{
        {"mouse", Value::static_text(mouse_names[mouse_tracking < 4 ? mouse_tracking : 0])},
        {"sgr", Value::boolean(mouse_encoding == 1 || mouse_encoding == 3)},
        {"alt_screen", Value::boolean(alt_screen)},
        {"bracketed_paste", Value::boolean(bracketed_paste)},
        {"app_cursor", Value::boolean(app_cursor)},
        {"keyboard", Value::boolean(keyboard)},
        {"focus", Value::boolean(focus)},
    };
}

LeftModes modes_of(const term::HeadlessScreen& screen) {
    namespace m = term::termmode;
    const std::uint32_t mode = screen.screen().core().mode;
    LeftModes left;
    // Several tracking bits may be set at once, and the widest wins: motion before drag before
    // click. With click and drag both set the result is 2, reported as "1002".
    left.mouse_tracking = (mode & m::kMouseMotion) != 0  ? 3
                          : (mode & m::kMouseDrag) != 0  ? 2
                          : (mode & m::kMouseClick) != 0 ? 1
                                                         : 0;
    // 255 stands for "no tracking, so no encoding". An SGR bit that is set without any tracking is
    // therefore not reported. The pixel form is tested first, so it wins when both bits are set.
    left.mouse_encoding = left.mouse_tracking == 0          ? 255
                          : (mode & m::kSgrPixelMouse) != 0 ? 3
                          : (mode & m::kSgrMouse) != 0      ? 1
                                                            : 0;
    left.alt_screen = (mode & m::kAltScreen) != 0;
    left.bracketed_paste = (mode & m::kBracketedPaste) != 0;
    left.app_cursor = (mode & m::kAppCursor) != 0;
    left.keyboard = (mode & m::kKeyboardMask) != 0;
    left.focus = (mode & m::kFocus) != 0;
    return left;
}

// The lock lasts until the end of the expression, so the caller gets a copy of the modes and holds
// no lock afterwards.
LeftModes terminal_modes_left(Shared& shared) { return modes_of(*shared.screen.lock()); }

// Walks up from the bottom, keeps the last relaunch_notice_lines lines that are not blank, then
// joins them in reading order without a separator. A notice broken over two rows can thus still be
// found: "please re" and "start" join to "please restart". The pointers refer into the caller's
// vector, so nothing is copied before the join.
std::string relaunch_tail(const std::vector<std::string>& lines) {
    std::vector<const std::string*> kept;
    for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < relaunch_notice_lines;
         ++it) {
        if (!blank(*it)) kept.push_back(&*it);
    }
    std::string joined;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) joined += **it;
    return joined;
}

// The caller hands in the screen, so its lines are read here without locking shared.screen.
void note_agent_exit(Shared& shared, std::int32_t code, term::HeadlessScreen& screen) {
    // The program's status ends first, so whoever sees the exit also sees
    // the status it ended.
    if (screen.end_program_status(3)) observe_program_status(shared, screen);
    *shared.agent_exit.lock() = code;

    const bool telemetry_on = pemu::telemetry::is_enabled();
    // A relaunch needs three things: a clean exit, a configured notice, and that notice near the
    // end of the output. A failing agent that printed the same words is not relaunched.
    if (code == 0 && shared.relaunch_notice &&
        relaunch_tail(screen.lines()).find(*shared.relaunch_notice) != std::string::npos) {
        shared.relaunch_requested.store(true);
        // Raised after the flag is stored, so a reader that sees the new revision also finds the
        // request.
        shared.revision.fetch_add(1);
        if (telemetry_on) {
            pemu::telemetry::record(
                "session.agent_relaunch_requested", pemu::telemetry::Level::info,
                {{"session", pemu::telemetry::id_value(shared.id)}, {"agent", pemu::telemetry::id_value(shared.agent)}});
        }
    }
    // Comes after the relaunch step on purpose: the stored code and the relaunch request must not
    // depend on whether telemetry is on.
    if (!telemetry_on) return;
    const auto ran = run_time(shared);
    if (code == 0) {
        pemu::telemetry::record("session.agent_exited", pemu::telemetry::Level::info,
                          {{"session", pemu::telemetry::id_value(shared.id)},
                           {"agent", pemu::telemetry::id_value(shared.agent)},
                           {"source", Value::static_text("wrapper")},
                           {"code", Value::i64(0)},
                           {"runtime_s", runtime_s(ran)}});
        return;
    }
    // Code 139, for instance, is reported with a null code and signal 11.
    const auto [plain, by_signal] = code_or_signal(code);
    pemu::telemetry::record("session.agent_exited", pemu::telemetry::Level::warn,
                      {{"session", pemu::telemetry::id_value(shared.id)},
                       {"agent", pemu::telemetry::id_value(shared.agent)},
                       {"source", Value::static_text("wrapper")},
                       {"code", optional_i32(plain)},
                       {"signal", optional_i32(by_signal)},
                       {"runtime_s", runtime_s(ran)}});
}

void record_exit_telemetry(Shared& shared) {
    if (!pemu::telemetry::is_enabled()) return;
    // The exchange lets just the first caller report, even if two threads arrive together. It
    // follows the enabled check, so a call made while telemetry is off does not use up the one
    // report.
    if (shared.exit_telemetry_sent.exchange(true)) return;
    const std::optional<ChildExit> exit = *shared.exit.lock();
    const auto ran = run_time(shared);
    const LeftModes modes = terminal_modes_left(shared);
    const bool requested = shared.stop_requested.load();
    const ChildExit seen = exit.value_or(ChildExit{});
    const Value code = optional_i32(seen.code);
    const Value sig = optional_i32(seen.signal);

    pemu::telemetry::record("session.exit", pemu::telemetry::Level::info,
                      {{"session", pemu::telemetry::id_value(shared.id)},
                       {"agent", pemu::telemetry::id_value(shared.agent)},
                       {"code", code},
                       {"signal", sig},
                       {"requested", Value::boolean(requested)},
                       {"runtime_s", runtime_s(ran)},
                       {"adopted", Value::boolean(!shared.started_at)},
                       {"modes", modes.any_on() ? Value::fields(modes.fields()) : Value::null()}});
    // After a requested stop, a signal or a short run is expected, so neither the incident nor the
    // warning below is sent.
    if (requested) return;
    // A missing exit status counts as a failure, as do any signal and any code other than 0.
    const bool failed = !exit || seen.signal.has_value() || seen.code.value_or(0) != 0;
    // An adopted session has no run time, so it cannot raise an early exit however it ends.
    if (ran && *ran < early_exit_limit && failed) {
        pemu::telemetry::record("session.early_exit", pemu::telemetry::Level::incident,
                          {{"session", pemu::telemetry::id_value(shared.id)},
                           {"agent", pemu::telemetry::id_value(shared.agent)},
                           {"kind", Value::static_text("exit")},
                           {"code", code},
                           {"signal", sig},
                           {"ms", runtime_ms(ran)}});
    }
    if (modes.left_on()) {
        pemu::telemetry::record("session.modes_left_on_exit", pemu::telemetry::Level::warn,
                          {{"session", pemu::telemetry::id_value(shared.id)},
                           {"agent", pemu::telemetry::id_value(shared.agent)},
                           {"kind", Value::static_text("pty_exit")},
                           {"modes", Value::fields(modes.fields())}});
    }
}

// An early return is reported as an incident with the agent's own exit code; otherwise it is a
// normal exit, and source tells how it was noticed. The source argument is not used in the early
// case.
void record_returned_to_shell(Shared& shared, bool early, pemu::telemetry::StaticText source) {
    const LeftModes modes = terminal_modes_left(shared);
    const auto ran = run_time(shared);
    if (!pemu::telemetry::is_enabled()) return;
    if (early) {
        const std::optional<std::int32_t> reported = *shared.agent_exit.lock();
        // If the agent reported no code, both halves stay empty and go out as null.
        const auto [code, sig] =
            reported ? code_or_signal(*reported)
                     : std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>{};
        pemu::telemetry::record("session.early_exit", pemu::telemetry::Level::incident,
                          {{"session", pemu::telemetry::id_value(shared.id)},
                           {"agent", pemu::telemetry::id_value(shared.agent)},
                           {"kind", Value::static_text("returned_to_shell")},
                           {"code", optional_i32(code)},
                           {"signal", optional_i32(sig)},
                           {"ms", runtime_ms(ran)},
                           {"modes", Value::fields(modes.fields())}});
    } else {
        pemu::telemetry::record("session.agent_exited", pemu::telemetry::Level::info,
                          {{"session", pemu::telemetry::id_value(shared.id)},
                           {"agent", pemu::telemetry::id_value(shared.agent)},
                           {"source", Value::static_text(source)},
                           {"runtime_s", runtime_s(ran)},
                           {"modes", Value::fields(modes.fields())}});
    }
    if (modes.left_on()) {
        pemu::telemetry::record("session.modes_left_on_exit", pemu::telemetry::Level::warn,
                          {{"session", pemu::telemetry::id_value(shared.id)},
                           {"agent", pemu::telemetry::id_value(shared.agent)},
                           {"kind", Value::static_text("returned_to_shell")},
                           {"modes", Value::fields(modes.fields())}});
    }
}

// Builds one text from the newest history rows and the visible rows, each ended by a line feed.
// Every link is stored with its byte offset in that text, not with its row and column.
artifacts::LinkSource link_source(const term::HeadlessScreen& screen, std::size_t history_rows) {
    artifacts::LinkSource source;
    source.columns = screen.cols();
    const auto history =
        static_cast<std::int64_t>(std::min<std::uint64_t>(history_rows, screen.history_rows()));
    const auto rows = static_cast<std::int64_t>(screen.rows());
    std::string last_target;
    // Row 0 is the top of the visible screen and history rows are negative: 2 history rows and 24
    // visible ones run from -2 to 23. The counts are signed because negating an unsigned value
    // would wrap.
    for (std::int64_t line = -history; line < rows; ++line) {
        const auto at = static_cast<std::int32_t>(line);
        std::string text = screen.screen().text(at);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
        const std::size_t row_start = source.text.size();
        screen.screen().each_link_target(at, [&](std::uint16_t col, std::string_view target) {
            // last_target is kept across rows, so a link that wraps onto the next row is recorded
            // once, at its start. The same target is recorded again if a different one came
            // between.
            if (target == last_target) return;
            last_target = std::string(target);
            // Columns to bytes: one character a column, continuation bytes skipped.
            std::size_t byte = 0;
            // For the text "é x" and column 2, the first step skips the two bytes of "é" and the
            // second the space, giving byte 3, the "x". A column beyond the trimmed text stops at
            // its end.
            for (std::uint16_t c = 0; c < col && byte < text.size(); ++c) {
                ++byte;
                while (byte < text.size() &&
                       (static_cast<unsigned char>(text[byte]) & 0xC0) == 0x80)
                    ++byte;
            }
            source.links.emplace_back(row_start + byte, std::string(target));
        });
        source.text += text;
        source.text += '\n';
    }
    return source;
}

// Cheap enough to call often: it returns early while the interval is running, when the screen has
// not changed, or when the text holds nothing that looks like a link.
void scan_artifacts_if_due(Shared& shared, ArtifactScan& scan) {
    const auto now = std::chrono::steady_clock::now();
    if (scan.last && now - *scan.last < artifact_scan_interval) return;
    // Set before the change check, so an unchanged screen also waits a full interval before the
    // next look.
    scan.last = now;
    artifacts::LinkSource source;
    {
        // The screen lock covers just the copying. It is released before the artifact list is
        // locked, so the slower scan does not hold up terminal output and the two locks are not
        // nested.
        auto screen = shared.screen.lock();
        if (screen->content_generation() == scan.generation) return;
        source = link_source(*screen, artifact_scan_history_rows);
        // Read under the same lock as the text, so output that arrives later has a new generation
        // and is picked up by the next scan.
        scan.generation = screen->content_generation();
    }
    // The quick check: the two services whose links become special artifacts.
    if (source.links.empty() && source.text.find("http") == std::string::npos &&
        source.text.find(artifacts::github_host) == std::string::npos &&
        source.text.find(artifacts::linear_host) == std::string::npos) {
        // The artifacts found earlier stay in the list.
        return;
    }
    // Held through the whole scan, because the new list is built from the old one and a change
    // made in between would be lost.
    auto list = shared.artifacts.lock();
    *list = artifacts::scan(source, *list, proto::DateMillis::now());
}

}  // namespace pemu::engine

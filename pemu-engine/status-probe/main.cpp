// status-probe: the status areas from a shell.
//   status-probe manifest FILE          rule ids in trial order, or the reason
//   status-probe evaluate FOLDER AGENT  stdin on an 80 x 24 screen, the verdict as JSON
//   status-probe redact | risk          text on stdin
//   status-probe title | stop-question  text on stdin
//   status-probe hook claude EVENT      payload on stdin, the ParsedHook as JSON
//   status-probe hook codex             payload on stdin, the ParsedHook as JSON
//   status-probe recognize NAME [PID]   the canonical agent name, or nothing
//   status-probe activity FILE          session records on stdin through the event bus
//   status-probe reduce [--authority A] [--agent ID] [--store FILE]
//                                       timed signals on stdin through a status reducer
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/hooks/parse.hpp"
#include "pemu/engine/hooks/text.hpp"
#include "pemu/engine/recognition/recognize.hpp"
#include "pemu/engine/status/risk.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/core/unicode.hpp"
#include "pemu/record/record.hpp"
#include "probe_snapshot.hpp"

namespace pemu::engine::probe {
// Defined in activity_command.cpp and reduce_command.cpp and declared here without a shared
// header, so a changed signature must be changed in both places.
int activity(const std::string& file);
int reduce(const std::vector<std::string>& args);
}

namespace {

using namespace pemu;
using engine::detect::ScreenObservation;

// Collects standard input until read returns zero or an error; either way the bytes gathered so
// far are returned.
std::string read_stdin() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(0, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Exit status 2 sets a wrong command line apart from status 1, which the commands use for a
// failure while running.
int usage() {
    std::cerr << "usage: status-probe manifest FILE | evaluate FOLDER AGENT | redact | risk | "
                 "title | stop-question | hook claude EVENT | hook codex | recognize NAME [PID] | "
                 "activity FILE | reduce [--authority hooks|screen|process] [--agent ID] [--store FILE]\n";
    return 2;
}

// Turns a screen verdict into JSON. The detail and options keys appear only when the observation
// has them, so a missing key means unset, while an empty options array means a list was present
// but empty.
json::Value verdict_value(const ScreenObservation& o) {
    json::Object obj;
    obj["ruleId"] = o.rule_id;
    obj["state"] = std::string(engine::detect::name(o.state));
    obj["priority"] = o.priority;
    if (o.detail) obj["detail"] = *o.detail;
    if (o.options) {
        json::Array options;
        for (const auto& label : *o.options) options.emplace_back(label);
        obj["options"] = std::move(options);
    }
    obj["contentGeneration"] = o.content_generation;
    obj["staleAfterSubmit"] = o.stale_after_submit;
    obj["turnStarted"] = o.turn_started;
    return obj;
}

// An unset value leaves its key out instead of writing null, which keeps absent fields apart from
// empty strings in the output.
void put(json::Object& obj, std::string_view key, const std::optional<std::string>& v) {
    if (v) obj[key] = *v;
}

// Writes the metadata common to both agents and exactly one of the keys "claude" and "codex",
// chosen by which report the variant holds.
json::Value hook_value(const engine::hooks::ParsedHook& h) {
    namespace hooks = engine::hooks;
    const auto& m = h.metadata();
    json::Object meta;
    json::Object identity;
    put(identity, "request", m.identity.request);
    put(identity, "completion", m.identity.completion);
    put(identity, "tool", m.identity.tool);
    put(identity, "toolName", m.identity.tool_name);
    put(identity, "resolution", m.identity.resolution);
    meta["identity"] = std::move(identity);
    put(meta, "agentSessionID", m.agent_session_id);
    put(meta, "transcriptPath", m.transcript_path);
    put(meta, "title", m.title);
    if (m.needs_input) meta["needsInput"] = record::write_value(*m.needs_input);
    put(meta, "workspace", m.workspace);
    put(meta, "editedPath", m.edited_path);
    meta["start"] = m.start;
    json::Object obj;
    if (const auto* c = std::get_if<hooks::ClaudeReport>(&h.report)) {
        json::Object hook;
        hook["event"] = std::string(hooks::name(c->hook.event));
        put(hook, "toolName", c->hook.tool_name);
        put(hook, "toolSummary", c->hook.tool_summary);
        put(hook, "notificationType", c->hook.notification_type);
        put(hook, "message", c->hook.message);
        // The question is written for this event alone and the agent id for the two subagent
        // events; for other events the keys are left out, so their absence says nothing about the
        // payload.
        if (c->hook.event == hooks::ClaudeHook::Event::stop_with_question) hook["question"] = c->hook.question;
        if (c->hook.event == hooks::ClaudeHook::Event::subagent_start ||
            c->hook.event == hooks::ClaudeHook::Event::subagent_stop) {
            hook["agentId"] = c->hook.agent_id;
        }
        obj["claude"] = std::move(hook);
        obj["fromSubagent"] = c->from_subagent;
        // Unlike the put fields, this key is always written for a Claude report: null stands for
        // unknown, as distinct from a known value.
        obj["pendingWork"] = c->pending_work ? json::Value(*c->pending_work) : json::Value(nullptr);
    } else {
        // The empty object only marks which agent reported; what a codex notify carries is in the
        // metadata.
        obj["codex"] = json::Object{};
    }
    obj["metadata"] = std::move(meta);
    return obj;
}

// The visible lines of an 80 x 24 screen fed with `bytes`, trailing blank
// lines removed.
engine::detect::ScreenSnapshot snapshot_of(std::string_view bytes) {
    // Rows come first, then columns.
    term::probe::ProbeScreen screen(24, 80);
    screen.feed(bytes);
    screen.finish();
    auto snap = engine::detect::probe::snapshot(screen);
    // Each run feeds a single screen, so one fixed generation is enough.
    snap.content_generation = 1;
    return snap;
}

}  // namespace

int main(int argc, char** argv) {
    // The program name is dropped, so a size of 2 below means the command and one operand:
    // "manifest FILE" gives args[0] "manifest" and args[1] FILE.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const auto& cmd = args[0];
    // Each command tests its operand count together with its name, so a known command with the
    // wrong count falls through to the usage text at the end.
    if (cmd == "activity" && args.size() == 2) return engine::probe::activity(args[1]);
    // Takes no count check here because reduce parses its own options and prints its own usage.
    if (cmd == "reduce") return engine::probe::reduce(std::vector<std::string>(args.begin() + 1, args.end()));
    if (cmd == "manifest" && args.size() == 2) {
        std::FILE* f = std::fopen(args[1].c_str(), "rb");
        if (f == nullptr) {
            std::cerr << "status-probe: cannot open " << args[1] << "\n";
            return 1;
        }
        std::string bytes;
        char buf[65536];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) bytes.append(buf, n);
        std::fclose(f);
        const auto m = engine::detect::read_manifest(bytes);
        if (!m) {
            // The reason a manifest is rejected is this command's result, so it goes to standard
            // output; only a file that cannot be opened is reported on standard error.
            std::cout << m.error() << "\n";
            return 1;
        }
        for (const auto& r : m->rules) std::cout << r.id << "\n";
        return 0;
    }
    if (cmd == "evaluate" && args.size() == 3) {
        const std::vector<std::string> folders = {args[1]};
        const auto loaded = engine::detect::ManifestEngine::load_dirs(folders);
        if (!loaded) {
            std::cerr << "status-probe: manifest load: " << loaded.error() << "\n";
            return 1;
        }
        // Manifests that failed are named on standard error and evaluation continues with the
        // rest, which leaves standard output with the verdict alone.
        for (const auto& name : loaded->failed) std::cerr << "status-probe: failed: " << name << "\n";
        // Standard input is read only once the folder has loaded, so a load failure ends the
        // command without waiting for input. No verdict prints null and still exits with 0.
        const auto verdict = loaded->engine.evaluate(snapshot_of(read_stdin()), args[2]);
        std::cout << (verdict ? json::to_text(verdict_value(*verdict)) : std::string("null")) << "\n";
        return 0;
    }
    if (cmd == "redact" && args.size() == 1) {
        // No newline is added, so the output holds the redacted text and nothing else.
        std::cout << engine::detect::redact::redact(read_stdin());
        return 0;
    }
    if (cmd == "risk" && args.size() == 1) {
        std::cout << record::write_text(engine::status::classify_risk(read_stdin())) << "\n";
        return 0;
    }
    if (cmd == "title" && args.size() == 1) {
        std::cout << engine::hooks::title_from_prompt(read_stdin()) << "\n";
        return 0;
    }
    if (cmd == "stop-question" && args.size() == 1) {
        // Without a question nothing is printed, not even an empty line, and the exit status is
        // still 0.
        if (const auto q = engine::hooks::stop_question(read_stdin())) std::cout << *q << "\n";
        return 0;
    }
    // Claude needs the event name as an operand, while codex takes none, hence the two counts.
    if (cmd == "hook" && ((args.size() == 3 && args[1] == "claude") || (args.size() == 2 && args[1] == "codex"))) {
        const auto payload = json::parse(read_stdin());
        // Stays empty both when the input is not JSON and when the parser rejects the payload; the
        // two cases print the same null and exit with 0.
        std::optional<engine::hooks::ParsedHook> parsed;
        if (payload) {
            parsed = args[1] == "claude"
                         ? engine::hooks::parse_claude_hook(args[2], *payload, proto::DateMillis::now())
                         : engine::hooks::parse_codex_notify(*payload);
        }
        std::cout << (parsed ? json::to_text(hook_value(*parsed)) : std::string("null")) << "\n";
        return 0;
    }
    if (cmd == "recognize" && (args.size() == 2 || args.size() == 3)) {
        std::optional<pid_t> pid;
        if (args.size() == 3) {
            // std::stoi throws for text without a leading number and for a value out of range;
            // both end in the usage text.
            try {
                pid = static_cast<pid_t>(std::stoi(args[2]));
            } catch (const std::exception&) {
                return usage();
            }
        }
        if (const auto name = engine::recognition::recognize(args[1], pid)) std::cout << *name << "\n";
        return 0;
    }
    return usage();
}

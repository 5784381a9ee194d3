/*
 * Holds the table of tools offered to agents and turns it into JSON definitions and argument
 * checks. A row's schema text is parsed, its placeholders are replaced by shared fragments, and a
 * last pass tightens the result before it becomes a ToolDefinition. Validation builds the same
 * list again and picks the tool by name, so a catalogue tool's arguments are judged by the schema
 * that was advertised, apart from the agent kinds. The table is never changed; per-call
 * differences, such as the known kinds or an absent test runner, are applied to freshly built
 * values.
 */
#include "pemu/mcp/tools.hpp"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "pemu/json/json.hpp"
#include "pemu/proto/methods/json_schema.hpp"

namespace pemu::mcp {
namespace {

using json::Array;
using json::Object;
using json::Value;

// One catalogue entry. `properties` is JSON text; a property written as a
// string "@name" stands for that shared fragment, and the whole text
// "@session_id_schema" or "@browser_schema" for that whole input schema.
struct CatalogueRow {
    // Compared exactly with the name of a call in validate_arguments, where the first match wins,
    // so names must be unique. The view refers to a string literal, which lives as long as the
    // program; a row must not be given text from a temporary string.
    std::string_view name;
    // Copied unchanged into the definition and sent with it. Limits and defaults named in this
    // prose are not enforced by it: they have to agree by hand with the row's schema and with the
    // method that runs the tool.
    std::string_view description;
    // Holds the members of the schema's `properties`, not the schema itself; input_schema adds the
    // wrapper around it. A tool without arguments writes "{}". Neighbouring literals are joined
    // before parsing, so a row may break the JSON anywhere, even inside a string. The R"j( form is
    // needed where the text contains a closing parenthesis followed by a quote, which would end a
    // plain R"( literal early.
    std::string_view properties;
    // Argument names that must be present. Nothing compares them with the keys of `properties`, so
    // a misspelt name would demand an argument that the tightened schema then forbids. Rows that
    // name a whole input schema leave this empty, because input_schema returns before reading it:
    // get_status lists nothing here, yet its schema requires session_id.
    std::vector<std::string_view> required;
};

// Returns the one table, in the order in which the tools are listed. Callers share it by constant
// reference for the life of the program and must do any tailoring on the values built from it.
const std::vector<CatalogueRow>& catalogue() {
    // Built on the first call; C++ makes that initialisation run once even with several threads.
    // Some limits have a second home: the 16 entries of submit_tasks are described here but
    // counted in Bridge::submit_tasks, and the 0 to 600 seconds of wait_for_task are repeated as a
    // clamp in its method. A `default` in a schema is information for the client, so the method
    // has to apply the same value itself. Change both places together.
    static const std::vector<CatalogueRow> rows = {
        {"get_skill",
         "Read one of Pemu's skills: the detailed rules for a Pemu capability, as Markdown. Read "
         "the skill that matches before acting. The skills: \"scheduling\" (running anything "
         "later, at a time or repeatedly, and waking the Mac); \"notes\" (work started from or "
         "written to a note); \"orchestration\" (parallel agents, tasks, waiting, retries); "
         "\"api\" (HTTP APIs and dev servers, showing endpoints in the API tab). Claude Code "
         "sessions also have the same skills as skills named pemu:<name>.",
         R"({"name":{"type":"string","enum":["scheduling","notes","orchestration","api"]}})",
         {"name"}},
        {"submit_task",
         "Assign a tracked task to an authorized Agent. It returns a durable task_id and a "
         "delivery receipt, and tells the Agent to acknowledge and report that exact task. On a "
         "retry reuse request_id: an identical target and text give one task by default, and a "
         "new request_id is only for intentional additional work. An unknown delivery outcome "
         "never permits sending a fresh copy. result_schema makes the task require a JSON result "
         "of that shape. Wait for the task with wait_any (several tasks) or wait_for_task.",
         R"({"session_id":{"type":"string"},)"
         R"("text":{"type":"string","minLength":1,"maxLength":1048576},)"
         R"("request_id":"@message_id","result_schema":"@result"})",
         {"session_id", "text"}},
        {"get_task",
         "Read the durable receipt for one task you assigned or received. Give exactly one of "
         "task_id or the request_id used at submission; request_id recovers a lost submission "
         "reply even after the target has disappeared. Delivery, Agent acknowledgement and task "
         "result are separate facts. A task's status survives Engine restarts; an idle terminal "
         "does not mean the task is complete.",
         R"({"task_id":"@message_id","request_id":"@message_id"})",
         {}},
        {"wait_for_task",
         "Wait for the explicit completed or failed result of this exact task. A task that is "
         "already terminal returns at once, and so does one whose text the Agent was never "
         "confirmed to have taken and has not acknowledged (delivery_unconfirmed). timed_out in "
         "the answer means no terminal result was observed; completed is true only for a "
         "reported successful result. An Agent going idle, exiting or being removed never counts "
         "as completion.",
         R"({"task_id":"@message_id",)"
         R"("timeout_s":{"type":"number","minimum":0,"maximum":600,"default":600}})",
         {"task_id"}},
        {"report_task",
         "Acknowledge or report the exact Pemu task assigned to you. Report acknowledged before "
         "starting, and completed only after verifying the requested outcome, with the evidence "
         "in result. Report blocked for a blocker, failed for a terminal failure. Only the "
         "assigned Agent can report; terminal results cannot be changed, and identical retries "
         "are safe.",
         R"({"task_id":"@message_id",)"
         R"("status":{"type":"string","enum":["acknowledged","blocked","completed","failed"]},)"
         R"("result":{"type":"string","maxLength":16384}})",
         {"task_id", "status"}},
        {"submit_tasks",
         "Assign several tracked tasks in one call (at most 16). Each entry behaves exactly like "
         "submit_task, including the deduplication by request_id; a failing entry does not stop "
         "the others. The call returns one result per entry, in the order of the entries, and "
         "the task ids to pass to wait_any.",
         R"({"tasks":{"type":"array","items":{"type":"object",)"
         R"("properties":{"session_id":{"type":"string","minLength":1},)"
         R"("text":{"type":"string","minLength":1,"maxLength":1048576},)"
         R"("request_id":"@message_id","result_schema":"@result"},)"
         R"("required":["session_id","text"],"additionalProperties":false}}})",
         {"tasks"}},
        {"answer_task",
         "Answer a task you submitted, typically after it reported blocked with a question. The "
         "answer is recorded on the task and delivered to the assigned Agent, and a blocked task "
         "returns to acknowledged. Only the submitting session may answer.",
         R"({"task_id":"@message_id","text":{"type":"string","minLength":1,"maxLength":65536}})",
         {"task_id", "text"}},
        {"cancel_task",
         "Withdraw a task you submitted. It becomes terminal (cancelled) immediately and the "
         "assigned Agent is told to stop. Only the submitting session may cancel; finished tasks "
         "cannot be cancelled.",
         R"({"task_id":"@message_id","reason":{"type":"string","maxLength":16384}})",
         {"task_id"}},
        {"list_tasks",
         "List tasks you submitted (role sent), were assigned (role assigned), or both, newest "
         "first. Open tasks only unless include_terminal is true.",
         R"({"role":{"type":"string","enum":["sent","assigned","all"]},)"
         R"("include_terminal":{"type":"boolean"},)"
         R"("limit":{"type":"number","minimum":1,"maximum":200}})",
         {}},
        {"wait_any",
         "Wait until at least one of the given tasks or sessions needs attention, then return "
         "every one that does (ready) and the rest (pending). Tasks are ready when completed, "
         "failed, cancelled or blocked, or with reason delivery_unconfirmed when the Agent was "
         "never confirmed to have taken their text. Sessions are ready according to until: settled (the "
         "default: turn done, needs input, or exited), done, needs_me or exited. since_ms from the "
         "spawn, send or submit result keeps a session that was already idle before your message "
         "from counting as done. Handle the ready items, then call again with only the pending "
         "ids. The call returns at once when something is already ready.",
         R"j({"task_ids":{"type":"array","items":{"type":"string","minLength":1}},)j"
         R"j("session_ids":"@string_array",)j"
         R"j("until":{"type":"string","enum":["settled","done","needs_me","exited"]},)j"
         R"j("since_ms":"@since_ms",)j"
         R"j("timeout_s":{"type":"number","minimum":0,"maximum":600,"default":600}})j",
         {}},
        {"spawn_agent",
         "Open a new Pemu session running an agent or shell, locally or on a configured remote "
         "host. Use it whenever the user asks to spawn another agent, session or terminal. split "
         "opens the session as a pane beside your own pane (or beside beside_session_id's) "
         "instead of a separate tab: for a dev server, test watcher or log tail to keep in view, "
         "or a child agent the user should watch work; leave it out for background work. "
         "Identical arguments are deduplicated for the same caller; a retry reuses operation_id, "
         "and a new operation_id is only for an intentional additional session. The answer "
         "carries a spawn_receipt; never retry an unknown or failed receipt blindly under a new "
         "identity.",
         R"({"kind":{"type":"string","enum":"@kinds"},"cwd":{"type":"string"},)"
         R"("host":{"type":"string"},"worktree":{"type":"boolean"},"branch":{"type":"string"},)"
         R"("base":{"type":"string","description":"Starting ref for a new worktree, e.g. main. )"
         R"(Omitted preserves HEAD behavior."},"prompt":{"type":"string"},)"
         R"("name":{"type":"string"},"operation_id":"@message_id",)"
         R"("task":{"type":"boolean","description":"Deliver prompt as a tracked Pemu task )"
         R"(instead of an untracked initial prompt. The result then includes task.task_id for )"
         R"(wait_any or wait_for_task."},"result_schema":"@result","split":"@split",)"
         R"("beside_session_id":"@beside"})",
         {"kind", "cwd"}},
        {"schedule_agent",
         "Schedule an agent run owned by Pemu, not by this session: it survives this session "
         "closing and Pemu restarting. Use it whenever the user wants something done later, at a "
         "time or repeatedly, instead of your own cron or loop tools. At each due time a NEW "
         "top-level session of kind opens in cwd and is sent prompt. That session cannot see this "
         "conversation, so make the prompt self-contained: the goal, the repository and relevant "
         "context, what to produce, and where the result goes (open a PR, write a file, post a "
         "summary). For code changes pass worktree true and base \"origin/main\" so that each run "
         "starts clean, and give a short name. When: exactly one of cron (five fields, in the "
         "Mac's local time, e.g. \"0 9 * * 1-5\" for weekdays at 09:00), in_minutes (a relative "
         "one-off), at_ms (epoch milliseconds) or watch_folder. File trigger: each time new files "
         "are created in or moved into the folder, one run gets the prompt plus their absolute "
         "paths; a shell-kind run types the prompt as its command with the paths as its "
         "positional parameters (\"$@\", each one quoted word). Files already there, edits, hidden files and partial downloads never fire. glob "
         "(e.g. \"*.png\") filters, and recursive true covers the whole tree. Files that arrived "
         "while Pemu was closed fire once when it is back. Missed runs: when the Mac was asleep or "
         "Pemu was closed, the newest missed run fires once when it is back, within "
         "catch_up_hours (default 12); older ones are recorded as missed. wake_mac true, for a run "
         "that should happen even when the Mac is asleep: the Mac is woken 2 minutes early (the "
         "lid must be open), kept awake while the agent works, then put back to sleep if nobody "
         "used it. It needs the one-time \"Allow pemu to wake the Mac\" approval in Settings > "
         "Schedules; when list_schedules reports wakeHelperError, tell the user to turn it on. "
         "After creating, confirm in words from the returned nextDue, e.g. \"weekdays at 09:00, "
         "next run Monday; it will wake the Mac\".",
         R"j({"kind":{"type":"string","enum":"@kinds"},"cwd":{"type":"string"},)j"
         R"j("prompt":{"type":"string","minLength":1,"maxLength":1048576},)j"
         R"j("name":{"type":"string","maxLength":200},"cron":{"type":"string"},)j"
         R"j("at_ms":{"type":"number"},"in_minutes":{"type":"number","minimum":0},)j"
         R"j("watch_folder":{"type":"string","description":"File trigger: absolute path (or )j"
         R"j(~/...) of a folder you own to watch for new files. Not / or the home folder )j"
         R"j(itself."},)j"
         R"j("glob":{"type":"string","description":"With watch_folder: only file names )j"
         R"j(matching this pattern, e.g. \"*.png\" or \"*.{csv,xlsx}\"; several separated by )j"
         R"j(commas. Case-insensitive."},)j"
         R"j("recursive":{"type":"boolean","description":"With watch_folder: also watch )j"
         R"j(subfolders. Default: top level only."},)j"
         R"j("worktree":{"type":"boolean","description":"Start each run in a fresh worktree."},)j"
         R"j("branch":{"type":"string"},)j"
         R"j("base":{"type":"string","description":"Starting ref for each run's worktree, e.g. )j"
         R"j(origin/main."},)j"
         R"j("catch_up_hours":{"type":"number","minimum":0,"maximum":168,"description":"A run )j"
         R"j(missed by up to this long still fires late; 0 never catches up. Default 12."},)j"
         R"j("keep_awake":{"type":"boolean","description":"Keep an awake Mac from )j"
         R"j(idle-sleeping shortly before each run and while it works. Cannot wake a sleeping )j"
         R"j(Mac."},)j"
         R"j("wake_mac":{"type":"boolean","description":"Wake a sleeping Mac (lid open) 2 )j"
         R"j(minutes before each run, keep it awake while the run works, then let it sleep )j"
         R"j(again. Needs the one-time wake approval in Settings > Schedules; list_schedules )j"
         R"j(reports if it is missing."}})j",
         {"kind", "cwd", "prompt"}},
        {"list_schedules",
         "List every Pemu schedule with its next due time and recent runs (onTime, late with "
         "lateReason asleep/notRunning, missed, failed, manual) and the session each run opened.",
         "{}",
         {}},
        {"delete_schedule",
         "Delete a Pemu schedule. Sessions its earlier runs opened are left alone.",
         R"j({"schedule_id":{"type":"string","minLength":1}})j",
         {"schedule_id"}},
        {"spawn_agents",
         "Fan out: open several sessions in one call (at most 8), concurrently. Each entry takes "
         "the same fields as spawn_agent (kind, cwd, worktree, branch, base, host, prompt, name, "
         "operation_id, task, result_schema, split, beside_session_id) and is deduplicated the "
         "same way. Use worktree true per entry for parallel edits. The call returns one result "
         "per entry, in the order of the entries, plus the session ids and task ids to pass to "
         "wait_any.",
         R"j({"agents":{"type":"array","items":{"type":"object","properties":{)j"
         R"j("kind":{"type":"string","minLength":1},"cwd":{"type":"string","minLength":1},)j"
         R"j("host":{"type":"string","minLength":1},"worktree":{"type":"boolean"},)j"
         R"j("branch":{"type":"string","minLength":1},"base":{"type":"string","minLength":1},)j"
         R"j("prompt":{"type":"string"},"name":{"type":"string","minLength":1},)j"
         R"j("operation_id":"@message_id","task":{"type":"boolean"},)j"
         R"j("result_schema":"@result","split":"@split","beside_session_id":"@beside"},)j"
         R"j("required":["kind","cwd"],"additionalProperties":false}}})j",
         {"agents"}},
        {"fork_agent",
         "Fork an authorized session's conversation into a new child of yours, keeping its "
         "context, for example to try an alternative approach. The fork can be sent a prompt, as "
         "a tracked task when task is true. Forking is supported for agents whose conversations "
         "can be forked (Claude Code, Codex).",
         R"j({"session_id":{"type":"string"},"prompt":{"type":"string"},)j"
         R"j("task":{"type":"boolean"},"result_schema":"@result"})j",
         {"session_id"}},
        {"manage_agent",
         "Park or revive an authorized session without losing it: hibernate freezes its whole "
         "process tree (no CPU) while keeping the conversation and terminal, wake resumes it, and "
         "resume restarts an exited Agent in its saved conversation. The same authorization "
         "applies as for release_agent.",
         R"j({"session_id":{"type":"string"},)j"
         R"j("action":{"type":"string","enum":["hibernate","wake","resume"]}})j",
         {"session_id", "action"}},
        {"list_agents",
         "List every agent session with its id, kind, title, status, parent, host, and working "
         "directory.",
         "{}",
         {}},
        {"get_status",
         "Read the current status, title, and working directory of one session.",
         "@session_id_schema",
         {}},
        {"send_prompt",
         "Type into an authorized session and optionally press Enter. Delegated agents may "
         "message their parent or their direct children; root agents may coordinate their "
         "project and message direct children on any host. Messages across lineages are "
         "attributed to their sender. Identical messages from the same sender to the same target "
         "are delivered at most once, also across retries and restarts. A retry reuses "
         "message_id; a new message_id is only for intentionally repeating identical text. A "
         "receipt acknowledges the delivery of input, not the completion of the agent's work. "
         "Inspect an unknown outcome; never resend it under a new identity.",
         R"j({"session_id":{"type":"string"},"text":{"type":"string"},)j"
         R"j("message_id":"@message_id",)j"
         R"j("submit":{"type":"boolean","description":"Press Enter after typing; defaults to )j"
         R"j(true."}})j",
         {"session_id", "text"}},
        {"wait_for_agent",
         "Wait for a session status without model polling. A session already in the awaited "
         "state returns at once, unless since_ms is given: then done and idle require a turn that "
         "finished after that time (since_ms comes from the send_prompt or spawn result). The "
         "wait does not acknowledge the completion of a particular message. Exit or removal of "
         "the session also ends the wait: inspect matched, removed and session in the answer "
         "before assuming success.",
         R"({"session_id":{"type":"string"},)"
         R"("until":{"type":"string","enum":["done","needs_me","idle","exited"]},)"
         R"("since_ms":"@since_ms",)"
         R"("timeout_s":{"type":"number","minimum":0,"maximum":600,"default":600}})",
         {"session_id"}},
        {"read_output",
         "Read what a session produced. Mode last_message (best for results) returns the Agent's "
         "final answer from its transcript; transcript returns the last N turns (N is turns). "
         "since returns only the terminal lines added after cursor; pass the returned cursor back "
         "next time. screen and tail return the rendered screen, with rows that the terminal "
         "soft-wrapped rejoined into the line that the program wrote, so that URLs, paths and "
         "JSON arrive whole; unwrap false gives one line per screen row. The transcript modes "
         "fall back to the screen tail when a session has no readable transcript (remote "
         "sessions, shells, other agents).",
         R"j({"session_id":{"type":"string"},)j"
         R"j("mode":{"type":"string","enum":["screen","tail","last_message","transcript",)j"
         R"j("since"]},)j"
         R"j("lines":{"type":"number","default":50},)j"
         R"j("turns":{"type":"number","minimum":1,"maximum":100,"default":6},)j"
         R"j("cursor":{"type":"number","minimum":0},)j"
         R"j("unwrap":{"type":"boolean","default":true}})j",
         {"session_id"}},
        {"get_artifacts",
         "Return PRs, issues, preview URLs, and listening ports discovered for a session.",
         "@session_id_schema",
         {}},
        {"get_diff",
         "Summarize a session's code changes: changed files with +/- counts against its base "
         "(default branch merge-base, or HEAD for uncommitted work only), whether it is "
         "committed, and overlaps: files also changed by its live sibling sessions, which would "
         "conflict on integration. patch true includes the unified diff, bounded by "
         "max_patch_bytes.",
         R"j({"session_id":{"type":"string"},)j"
         R"j("base":{"type":"string","enum":["default_branch","head"]},)j"
         R"j("patch":{"type":"boolean"},)j"
         R"j("max_patch_bytes":{"type":"number","minimum":0,"maximum":1048576,)j"
         R"j("default":32768},)j"
         R"j("overlaps":{"type":"boolean","default":true}})j",
         {"session_id"}},
        {"integrate",
         "Bring an authorized child session's committed branch into your own checkout (merge, "
         "squash, or cherry_pick). Both checkouts must have no uncommitted tracked changes. "
         "Conflicts abort cleanly, change nothing and are returned as paths. Only local sessions "
         "in the same project qualify.",
         R"j({"session_id":{"type":"string"},)j"
         R"j("strategy":{"type":"string","enum":["merge","squash","cherry_pick"]},)j"
         R"j("message":{"type":"string","maxLength":4096}})j",
         {"session_id"}},
        {"create_worktree",
         "Create a git worktree in the calling session's project so parallel work does not "
         "collide in one checkout.",
         R"j({"repo":{"type":"string"},"branch":{"type":"string"},"base":{"type":"string"}})j",
         {"repo"}},
        {"list_worktrees",
         "List a repository's worktrees with their paths and branches.",
         R"j({"repo":{"type":"string"}})j",
         {"repo"}},
        {"remove_worktree",
         "Remove a git worktree from the calling session's project.",
         R"j({"repo":{"type":"string"},"path":{"type":"string"},"force":{"type":"boolean"}})j",
         {"repo", "path"}},
        {"release_agent",
         "Terminate an authorized agent session. Delegated agents may release their direct "
         "children; root agents may release sessions in their project and their direct children "
         "anywhere. The caller and its ancestors are protected.",
         "@session_id_schema",
         {}},
        {"test_run",
         "Run a known web flow across real browser engines and return pass/fail evidence. Use "
         "browser instead for open-ended exploration.",
         R"j({"url":{"type":"string"},)j"
         R"j("engines":{"type":"array","items":{"type":"string",)j"
         R"j("enum":["chromium","webkit","firefox"]}},)j"
         R"j("steps":{"type":"array","items":{"type":"object"}},)j"
         R"j("observe":{"type":"string","enum":["a11y","screenshot"]},)j"
         R"j("baseline":{"type":"string"},"profile":{"type":"string"},)j"
         R"j("auth":{"type":"object"}})j",
         {"url", "steps"}},
        {"browser",
         "Drive a real browser isolated to this Pemu session. Open a URL, inspect snapshot refs, "
         "act on those refs, and request a new snapshot after page changes.",
         "@browser_schema",
         {}},
        {"computer",
         "Use this Mac's apps the way a person would, in the background: any native app "
         "(Simulator, TextEdit, Xcode, Finder, the app you are building) and browser pages. The "
         "person's cursor, keyboard and focus stay theirs; your actions show as your own "
         "labelled cursor. Pass tool and args. The working loop: (1) launch_app with bundle_id or "
         "name and creates_new_application_instance true returns your own pid and windows (or "
         "list_windows with pid); (2) get_window_state with pid and window_id returns "
         "accessibility rows numbered [N] plus a screenshot; (3) act with an element_token of the "
         "form \"<snapshot_id>:N\" (click, type_text with text, set_value, set_state with a state "
         "such as checked, expanded or focused, clear_value, press_key with key, hotkey with "
         "keys, scroll) or with pixel coordinates x,y from that screenshot; (4) read again with "
         "get_window_state and since \"latest\" and check the change before going on. run_steps "
         "runs several actions in one call; wait blocks until an element, window or dialog shows "
         "up or goes away. Everything stays in the background while the person keeps working: "
         "delivery_mode \"foreground\", scope \"desktop\", bring_to_front and activate_app are "
         "refused with computer_foreground_denied, even when a hint of the driver recommends "
         "them; when no background route reaches a control, tell the person instead. A failed "
         "action's disposition.retry says whether retrying is safe; stale_element_token means "
         "reading the window again. Act only on apps you launched or the person pointed you to: "
         "an app that another agent is driving answers computer_app_busy. computer_unavailable "
         "or computer_permissions means only the person can finish the setup (in Pemu's Settings "
         "› Agents › Computer use): tell them, and do not try to install or grant anything "
         "yourself. tool \"tools\" lists every tool.",
         R"j({"tool":{"type":"string","minLength":1,"description":"A computer tool, e.g. )j"
         R"j(launch_app, list_windows, get_window_state, click, type_text, press_key, hotkey, )j"
         R"j(scroll, run_steps; or \"tools\" for the list."},)j"
         R"j("args":{"type":"object","description":"That tool's arguments. Ask )j"
         R"j({\"tool\":\"tools\",\"args\":{\"name\":\"<tool>\"}} for one tool's full )j"
         R"j(arguments."}})j",
         {"tool"}},
        {"open_api_request",
         "Open an HTTP request in the API tab of YOUR session's right panel in Pemu, prefilled, "
         "so the person can inspect, edit and send it. Use it whenever you build, run or debug an "
         "HTTP API: after starting a dev server, open the endpoint you have just added or changed "
         "(e.g. GET http://localhost:3000/api/health) instead of only pasting a curl command. Put "
         "{{name}} placeholders in the URL, headers and body, with their values in variables, "
         "and the names of tokens in secrets so that they are masked. The variables land in the "
         "project's environment: environment names it, by default the active one or \"Local\". "
         "json sets a JSON body and its Content-Type; body sends text as written. auto_send true "
         "sends a GET at once and shows the response; any other method is never sent until the "
         "person presses Send. The call returns once the tab is open, without the response.",
         R"j({"method":{"type":"string","enum":["GET","POST","PUT","PATCH","DELETE","HEAD",)j"
         R"j("OPTIONS"],"default":"GET"},)j"
         R"j("url":{"type":"string","minLength":1,"maxLength":8192,"description":"http(s) )j"
         R"j(URL; may use {{variables}}. No scheme means http:// for localhost."},)j"
         R"j("headers":{"type":"object","description":"Header name to value, e.g. )j"
         R"j({\"Authorization\": \"Bearer {{token}}\"}."},)j"
         R"j("body":{"type":"string","maxLength":1048576,"description":"Raw body text."},)j"
         R"j("json":{"description":"A JSON value sent as the body, indented, with )j"
         R"j(Content-Type: application/json."},)j"
         R"j("name":{"type":"string","maxLength":200,"description":"Tab and saved-request )j"
         R"j(title."},)j"
         R"j("variables":{"type":"object","description":"Variable name to value for {{name}} )j"
         R"j(placeholders."},)j"
         R"j("secrets":{"type":"array","items":{"type":"string"},"description":"Names in )j"
         R"j(variables to mask as secrets."},)j"
         R"j("environment":{"type":"string","maxLength":200,"description":"Environment the )j"
         R"j(variables go into (created if missing)."},)j"
         R"j("auto_send":{"type":"boolean","default":false,"description":"Send right away. )j"
         R"j(Honoured for GET only."}})j",
         {"url"}},
        {"quick_open_include",
         "Read or change ~/.pemu-include, the gitignore-style extra folders Quick Open (Cmd+P) "
         "indexes even when hidden or skipped. Action get returns the path, the text and the "
         "patterns; add appends the given patterns that are not there yet (e.g. "
         "\"**/.worktrees/\"); set replaces the whole file with text, and an empty text clears "
         "it.",
         R"j({"action":{"type":"string","enum":["get","add","set"]},)j"
         R"j("patterns":{"type":"array","items":{"type":"string","maxLength":256}},)j"
         R"j("text":{"type":"string","maxLength":65536}})j",
         {"action"}},
        {"whoami",
         "Describe this session's identity, parent, ancestors, children, worktree, and "
         "cross-session write policy. origin_note, when present, is the note you were started "
         "from: read it first with read_note and note \"origin\".",
         "{}",
         {}},
        {"name_session",
         "Name your own Pemu session (its tab and sidebar row) after the task: 2-4 lowercase "
         "words joined by hyphens naming the task or project, e.g. fix-login-redirect or "
         "checkout-flaky-tests, never generic ones like claude or session. Call it unasked while "
         "handling the first request that identifies the work (a greeting is not enough), keep a "
         "current name that still describes the work (whoami shows the name and who set it), and "
         "call it again when the task changes. A name that the user or Pemu gave always wins: the "
         "call leaves it and answers applied false with reason \"userNamed\". When the user asks "
         "for a specific name, pass it with user_requested true; that name is stored as written, "
         "and later agent names never replace it. Mention a rename briefly, if at all; when the "
         "call fails, carry on with the task.",
         R"j({"name":{"type":"string","minLength":1,"maxLength":128},)j"
         R"j("user_requested":{"type":"boolean"}})j",
         {"name"}},
        {"get_layout",
         "Show the split-pane layout of the tab(s) that show a session (default yours): which "
         "sessions share the tab, side_by_side or stacked splits, the focused and zoomed "
         "session. Read it before manage_layout, or to check what the user sees beside you.",
         R"({"session_id":{"type":"string"}})",
         {}},
        {"manage_layout",
         "Arrange split panes by session id; panes are views, so nothing is started or stopped. "
         "split moves session_id's pane beside beside_session_id's (by default yours), for "
         "example to bring a child agent or a running server into view next to you. unsplit "
         "gives session_id its own tab again. close takes its pane off the tab; the session "
         "keeps running and stays in the sidebar. focus focuses the pane; zoom and unzoom make "
         "one pane fill the tab and undo that; equalize evens out the tab's splits. session_id "
         "defaults to you. Split only when the user benefits from seeing both at once, and do "
         "not rearrange panes the user did not ask about.",
         R"({"action":{"type":"string","enum":["split","unsplit","close","focus","zoom",)"
         R"("unzoom","equalize"]},)"
         R"("session_id":{"type":"string","description":"The session whose pane to act on; )"
         R"(defaults to the calling session."},)"
         R"("beside_session_id":{"type":"string","minLength":1,"description":"split only: the )"
         R"(session to dock beside; defaults to the calling session."},)"
         R"("split":{"type":"string","enum":["right","down","left","up"],"description":"split )"
         R"(only: which side of beside_session_id's pane; default right."}})",
         {"action"}},
        {"list_actions",
         "List the Pemu app's window actions: what its menus, keys and command palette do "
         "(split, focus, zoom or equalize panes, select tabs, toggle the sidebar, find, font "
         "size, theme). query filters by name or title, and perform_action runs one.",
         R"j({"query":{"type":"string","minLength":1}})j",
         {}},
        {"perform_action",
         "Run one Pemu app action from list_actions in the person's window; args must match its "
         "schema. The window names you while it changes, so change it only when the user asked. "
         "Destructive actions need args.session_id of a session you may manage; otherwise they "
         "are the person's to run.",
         R"j({"action":{"type":"string","minLength":1},"args":{"type":"object"}})j",
         {"action"}},
        {"list_notes",
         "Find the person's Pemu Notes (briefs, plans, to-do lists). Notes are stored by Pemu, "
         "not in the project folder, so use this tool rather than searching files. By default it "
         "lists the notes of your project; project \"all\" lists every note, and a project folder "
         "may be passed instead. mentions \"me\" returns the notes that @-mention you or an "
         "ancestor that started you; mentioned_via in the answer says which. query filters title "
         "and body. links_to (a note's id or title) returns the notes that link to that note. The "
         "answer's session_id is the note's sidebar Session.",
         R"j({"project":{"type":"string","minLength":1},)j"
         R"j("mentions":{"type":"string","minLength":1},)j"
         R"j("query":{"type":"string","minLength":1},)j"
         R"j("links_to":{"type":"string","minLength":1},)j"
         R"j("include_archived":{"type":"boolean"},)j"
         R"j("limit":{"type":"integer","minimum":1,"maximum":200}})j",
         {}},
        {"read_note",
         "Read one Pemu note as Markdown. If you were started from a note, read note \"origin\" "
         "first: it is your brief. The answer's markdown is the note's canonical text (the title "
         "first as a # line, tidy tables, normalised list markers): exactly what edit_note "
         "matches, so copy old_string from it. path is the note's .md file, which you may also "
         "edit with your own file tools; Pemu keeps the change, a version from before it, and "
         "the note's identity. The answer carries the text, the to-dos (block index, checked, "
         "linked sessions and their live status), the @-mentions resolved to sessions or notes, "
         "and the backlinks: other notes that link to this one, with the words around each link. "
         "Linked notes and backlinks are often the background the note was written against: read "
         "the relevant ones, and use note_links for the full picture. Mentioned sessions may be "
         "working on related things: inspect them with read_output or get_diff, or wait on them "
         "with wait_for_agent. note is an id, a title, part of a title, a note Session id, or "
         "\"origin\".",
         R"j({"note":{"type":"string","minLength":1}})j",
         {"note"}},
        {"note_links",
         "How one Pemu note connects to the others. The answer's links are the notes it links "
         "to; backlinks every note linking to it, with the words around each link, and "
         "backlinks_total counts them. unlinked_mentions are notes that write its title without "
         "linking it; unlinked false skips them. depth (1 to 3) adds graph: the notes within that "
         "many links, in either direction, and the links between them. Check backlinks before "
         "changing a note that others depend on, and to find the plans, briefs and findings a "
         "note belongs to. note is an id, a title, part of a title, a note Session id, or "
         "\"origin\".",
         R"j({"note":{"type":"string","minLength":1},"unlinked":{"type":"boolean"},)j"
         R"j("depth":{"type":"integer","minimum":1,"maximum":3}})j",
         {"note"}},
        {"write_note",
         "Add to a Pemu note without rewriting it; never deletes the person's text. entry is one "
         "short line for when something matters (a decision, a finding, a blocker, a result, a "
         "link), filed under your to-do (or the to-do it names) or in the note's Updates; write "
         "entries sparingly, with no progress chatter. checked ticks a to-do, e.g. your own "
         "sub-tasks as you finish them; the to-do you were started from is the person's to tick. "
         "link_session puts a session's chip on a to-do. append adds longer Markdown at the end "
         "and is rarely needed. Pick the to-do by todo (its text or part of it) or todo_index "
         "(from read_note). [[Note title]] links another note, by the note's id, so the link "
         "survives renames. Delegated agents may write only to the note they were started from or "
         "to notes that mention them.",
         R"j({"note":{"type":"string","minLength":1},"entry":{"type":"string","minLength":1},)j"
         R"j("append":{"type":"string","minLength":1,"maxLength":65536},)j"
         R"j("todo":{"type":"string","minLength":1},)j"
         R"j("todo_index":{"type":"integer","minimum":0},"checked":{"type":"boolean"},)j"
         R"j("link_session":{"type":"string","minLength":1}})j",
         {"note"}},
        {"edit_note",
         "Change a Pemu note in place, like editing a Markdown file: old_string is exact text "
         "from read_note's markdown (title line included), new_string replaces it; an empty "
         "new_string deletes it. old_string must occur exactly once unless replace_all is true. "
         "Use it for changes the person asks for, or to keep your own entries current (ticking a "
         "table row, changing Fix to Done); otherwise prefer write_note. Every version is "
         "retained, so the person can restore one. The answer gives the changed lines and the new "
         "version. Pemu tidies the text after each change (tables are re-aligned); a table row "
         "still matches when only its spacing differs, and the reply says so. For anything else "
         "copy the next old_string from the changed lines or from a fresh read_note. [[Note "
         "title]] in new_string links that note.",
         R"j({"note":{"type":"string","minLength":1},)j"
         R"j("old_string":{"type":"string","minLength":1},"new_string":{"type":"string"},)j"
         R"j("replace_all":{"type":"boolean"}})j",
         {"note", "old_string", "new_string"}},
        {"replace_section",
         "Replace everything under one heading of a Pemu note, up to the next heading of the "
         "same or a higher level; the heading itself stays. heading is the heading's text, "
         "optionally with its # marks (\"## Status\") when two headings share a name. markdown is "
         "the new content. The rules of edit_note apply: change the person's writing only when "
         "asked.",
         R"j({"note":{"type":"string","minLength":1},"heading":{"type":"string","minLength":1},)j"
         R"j("markdown":{"type":"string","maxLength":65536}})j",
         {"note", "heading", "markdown"}},
        {"delete_note",
         "Delete a Pemu note you or your sub-agents created with create_note, when the person "
         "asks or the note was yours to clean up: its tab closes and its file moves to the notes "
         "trash, where the person can restore it. Notes that the person wrote, or that other "
         "agents created, are theirs to delete: you cannot. note is an id, a title, part of a "
         "title, or a note Session id.",
         R"j({"note":{"type":"string","minLength":1}})j",
         {"note"}},
        {"create_note",
         "Write a new Pemu note for the person, e.g. an explanation (\"how sign-in works\") or a "
         "write-up. markdown is rich Markdown: headings, lists, to-dos, links, quotes, code. Link "
         "the notes it builds on or relates to by writing [[Note title]]: each becomes a link to "
         "that note (the answer's linked_notes lists them; unlinked_titles are the titles that "
         "matched no single note), and the linked note shows the new one among its backlinks. "
         "The note is shown under you in the sidebar, in your project (or in project, a folder); "
         "open true shows it to the person at once. Use it for anything longer than a write_note "
         "entry.",
         R"j({"title":{"type":"string","minLength":1,"maxLength":200},)j"
         R"j("markdown":{"type":"string","maxLength":65536},)j"
         R"j("project":{"type":"string","minLength":1},"open":{"type":"boolean"}})j",
         {"title"}},
        {"start_from_note",
         "Start an agent on a Pemu note or one of its to-dos. The note becomes the agent's parent "
         "in the sidebar, the agent gets the note as its brief (plus the sessions the note "
         "mentions), and the agent's chip is added to the to-do. kind defaults to your own kind. "
         "separate_copy gives the agent its own copy of the project folder (projects under git "
         "only), so that its changes stay apart until merged. prompt adds your own instructions. "
         "task true tracks the work like submit_task.",
         R"j({"note":{"type":"string","minLength":1},"todo":{"type":"string","minLength":1},)j"
         R"j("todo_index":{"type":"integer","minimum":0},"kind":{"type":"string"},)j"
         R"j("separate_copy":{"type":"boolean"},)j"
         R"j("prompt":{"type":"string","minLength":1,"maxLength":65536},)j"
         R"j("task":{"type":"boolean"},"result_schema":"@result",)j"
         R"j("operation_id":"@message_id"})j",
         {"note"}},
        {"note_history",
         "Earlier versions of a Pemu note: when, by whom, and what changed, newest first. Pass "
         "version to read that version's text. Read-only: only the person restores a version.",
         R"j({"note":{"type":"string","minLength":1},)j"
         R"j("version":{"type":"integer","minimum":0}})j",
         {"note"}},
        {"list_children",
         "List the sessions spawned by this one, optionally including the whole descendant "
         "tree.",
         R"j({"recursive":{"type":"boolean"},"include_exited":{"type":"boolean","default":true}})j",
         {}},
        {"wait_for_children",
         "Wait until ALL selected child sessions settle, finish, or exit (use wait_any to handle "
         "each as soon as it is ready). Children already in the awaited state count at once. "
         "Removed children are reported separately and cannot settle the children that are "
         "still working. Without session_ids all direct children are selected; an explicit "
         "empty array selects none.",
         R"({"session_ids":"@string_array",)"
         R"("until":{"type":"string","enum":["settled","done","exited"]},)"
         R"("since_ms":"@since_ms",)"
         R"("timeout_s":{"type":"number","minimum":0,"maximum":600,"default":600}})",
         {}},
        {"summarize_children",
         "Collect compact screen tails, each child's last agent message (when its transcript is "
         "readable), status, and artifacts for this session's children without interpreting "
         "their output.",
         R"j({"session_ids":"@string_array","rows":{"type":"number","default":14}})j",
         {}},
        {"report_to_parent",
         "If your parent is a note, the report is added to the note: finish with status done and "
         "a one-paragraph result in summary (what you did, what changed, what is left), in plain "
         "words. Otherwise the report delivers a structured update, result, blocker or question "
         "to the session that delegated the work, at most once. When the parent assigned you an "
         "open Pemu task, the report is recorded on that task instead (update becomes progress, "
         "blocked blocked, done completed, failed failed) and reaches the parent through wait_any "
         "or wait_for_task; deliver true also types it into the parent's terminal. Identical "
         "reports are deduplicated; a retry reuses message_id, and a new one is only for an "
         "intentional repeat. Inspect unknown outcomes without resending.",
         R"j({"summary":{"type":"string"},"message_id":"@message_id",)j"
         R"j("status":{"type":"string","enum":["update","done","blocked","failed"]},)j"
         R"j("details":{"type":"string"},"blockers":"@string_array",)j"
         R"j("questions":"@string_array","next_steps":"@string_array",)j"
         R"j("changed_paths":"@string_array","artifacts":"@string_array",)j"
         R"j("proof":"@string_array","submit":{"type":"boolean"},)j"
         R"j("deliver":{"type":"boolean"}})j",
         {"summary"}},
    };
    return rows;
}

// Parses schema text for input_schema and browser_schema. Bad text throws instead of returning an
// error, and nothing here catches it, so one malformed row stops tool_definitions_for and
// validate_arguments for all tools, not just for its own.
Value parse_row_text(std::string_view text) {
    // The text must be one complete JSON value. A comma lost where two literals meet is the kind
    // of mistake that surfaces here, since the compiler joins the pieces without looking at them.
    auto parsed = json::parse(text);
    // The rows are fixed text of this file: a failure here is a fault of the
    // catalogue itself, caught by the first test that builds it.
    if (!parsed) throw std::logic_error("catalogue row is not JSON: " + std::string(text));
    // `*parsed` names an existing object, so without std::move the whole tree would be copied into
    // the return value.
    return std::move(*parsed);
}

// The fragment a "@name" placeholder stands for.
Value fragment(std::string_view name, const Array& kinds) {
    // Each call builds a new value, so two properties that use the same placeholder do not share
    // one object. final_pass depends on this when it adds a rule to one tool's property and leaves
    // the same fragment elsewhere as it was.
    if (name == "@message_id") return message_id_schema();
    if (name == "@result") return result_schema();
    if (name == "@since_ms") return since_ms_schema();
    if (name == "@split") return split_schema();
    if (name == "@beside") return beside_schema();
    if (name == "@string_array") return string_array();
    // Unlike its neighbours this yields a bare array instead of a property schema, so it belongs
    // after "enum". For kinds "a" and "b" the text "enum":"@kinds" becomes "enum":["a","b"]. An
    // empty list gives an empty enum, which validate_arguments has to remove before checking.
    if (name == "@kinds") return kinds;
    // A misspelt placeholder stops the build of the list; otherwise a plain string would be sent
    // where a schema belongs. The two whole-schema names are not known here, so they work as the
    // complete text of a row but throw when used for a single property.
    throw std::logic_error("unknown catalogue fragment: " + std::string(name));
}

// Walks the parsed tree and replaces placeholders where they stand. {"request_id":"@message_id"}
// comes out with an object of type string, with lengths 1 to 200, under request_id. Any string
// value starting with "@" is taken for a placeholder, descriptions and enum entries included, so
// ordinary text in a row must not begin with that sign. Object keys are not examined.
void expand_fragments(Value& v, const Array& kinds) {
    if (std::string* text = v.if_string(); text && text->starts_with('@')) {
        // `text` points into `v`, which this assignment overwrites. That works because the
        // fragment is complete before the assignment begins, and `text` must not be used
        // afterwards.
        v = fragment(*text, kinds);
        // Leaves without descending into the inserted fragment. A fragment that itself contained
        // "@name" would therefore keep it as plain text, so the fragment builders have to return
        // finished schemas.
        return;
    }
    if (Object* o = v.if_object()) {
        // Members are visited by reference, because a copy would lose the replacement. The depth
        // matters: in submit_tasks the placeholder for request_id lies inside tasks, then items,
        // then properties. Values change but no key is added or removed, so the iteration stays
        // valid.
        for (auto& [key, member] : *o) expand_fragments(member, kinds);
    } else if (Array* a = v.if_array()) {
        // Placeholders inside lists are replaced as well. Numbers, booleans and nulls match none
        // of the branches and stay as they are.
        for (Value& item : *a) expand_fragments(item, kinds);
    }
}

// Turns one row into an input schema that is complete except for the rules final_pass adds. The
// result is always an object with `properties`, which final_pass and validate_arguments count on
// when they look inside.
Value input_schema(const CatalogueRow& row, const Array& kinds) {
    // The two whole-schema names are tested before parsing because they are not JSON:
    // parse_row_text would throw on them. The comparison covers the entire text, so even a
    // surrounding space would send the row down the parsing path.
    if (row.properties == "@session_id_schema") return session_id_schema();
    if (row.properties == "@browser_schema") return browser_schema();
    Value properties = parse_row_text(row.properties);
    // Has to happen before `properties` is moved into the schema below, and before final_pass,
    // which skips a property that is still a placeholder string.
    expand_fragments(properties, kinds);
    Object schema{{"type", "object"}, {"properties", std::move(properties)}};
    // With no required names the key is left out altogether. list_tasks therefore accepts an empty
    // argument object, while answer_task gets ["task_id","text"].
    if (!row.required.empty()) {
        Array required;
        for (std::string_view name : row.required) required.emplace_back(name);
        schema.insert_or_assign("required", std::move(required));
    }
    return schema;
}

// Tightens every catalogue schema: no undeclared arguments, and no empty
// text where an empty name, path or id can only be a mistake.
void final_pass(Value& schema) {
    // Requires the schema to be an object, which holds for both ways input_schema can return. The
    // schema is edited in place, so the caller must pass its own copy.
    Object& top = schema.as_object();
    // Applies to the top level only. The entry objects inside submit_tasks and spawn_agents are
    // not reached, which is why those rows write additionalProperties false themselves; a new row
    // with nested objects has to do the same.
    top.insert_or_assign("additionalProperties", false);
    // Looked up after the insertion above, so that no pointer into the object is held while a
    // member is being added to it.
    Value* properties_value = top.find("properties");
    Object* properties = properties_value ? properties_value->if_object() : nullptr;
    // A schema without a `properties` object still keeps the ban on undeclared arguments set
    // above; just the length rules are skipped.
    if (!properties) return;
    // The rule goes by property name across all tools: `path` in remove_worktree and `name` in
    // open_api_request both get it. Names outside this list keep what their row says, so the
    // prompt of spawn_agent may be empty. Adding a name here changes every catalogue tool with a
    // top-level property of that name, so look through the table first.
    for (std::string_view name :
         {"kind", "cwd", "host", "branch", "base", "name", "repo", "path", "session_id"}) {
        // Most tools lack most of these names, and an absent one is skipped, not added. The object
        // test protects as_object from a property written in another form.
        if (Value* property = properties->find(name); property && property->is_object()) {
            // A row that already says 1 is unchanged, but a larger minimum would be replaced by 1.
            // A property in this list therefore cannot ask for more than one character in its row.
            property->as_object().insert_or_assign("minLength", 1);
        }
    }
    // For these lists the rule concerns the elements. An empty array stays valid, and
    // wait_for_children gives it a meaning of its own: select no child. Other lists built from the
    // same fragment, such as `blockers`, go on accepting empty strings.
    for (std::string_view name : {"session_ids", "patterns"}) {
        if (Value* property = properties->find(name); property && property->is_object()) {
            // The subscript adds `items` if the array schema has none, and the reference then lets
            // the next lines fill that slot. For session_ids {"type":"string"} becomes
            // {"type":"string","minLength":1}.
            Value& items = property->as_object()["items"];
            // A new or non-object `items` is replaced by an empty object, because the insertion
            // below needs one. An element rule that is already an object keeps its other members.
            if (!items.is_object()) items = Object{};
            items.as_object().insert_or_assign("minLength", 1);
        }
    }
}

}  // namespace

// Copies the two texts and takes over the schema, so the definition does not depend on the table
// or on the caller's buffers. It neither checks nor tightens anything: tool_definitions_for runs
// final_pass on the result afterwards.
ToolDefinition ToolDefinition::make(std::string_view name, std::string_view description,
                                    Value input_schema) {
    return ToolDefinition{std::string(name), std::string(description), std::move(input_schema)};
}

// Gives the form in which a tool is listed to an MCP client. The key is "inputSchema", as the
// protocol spells it, although the member is input_schema. The method is const and copies all
// three parts, so the definition can still be used for validation afterwards.
Value ToolDefinition::wire_value() const {
    return Object{{"name", name}, {"description", description}, {"inputSchema", input_schema}};
}

// Fragment for "@split", used by spawn_agent and spawn_agents. The limit of 8 panes is just text
// for the model; the enum is all that argument checking can enforce. manage_layout writes out its
// own list of sides because its description differs, so a change of the sides has to be made there
// too.
Value split_schema() {
    return Object{{"type", "string"},
                  {"enum", Array{"right", "down", "left", "up"}},
                  {"description",
                   "Open as a split pane on this side of beside_session_id's pane (default your "
                   "own) instead of a new tab. A tab holds at most 8 panes."}};
}

// Fragment for "@string_array". It sets no minimum on the array or on its strings; final_pass adds
// one for the elements where the property is called session_ids.
Value string_array() { return Object{{"type", "array"}, {"items", Object{{"type", "string"}}}}; }

// Fragment for "@beside". It carries its own minLength because final_pass does not list
// beside_session_id, and spawn_agents uses it inside an entry, where that pass does not reach.
// That split defaults to right when this argument is given alone is described here but cannot be
// expressed by the schema.
Value beside_schema() {
    return Object{{"type", "string"},
                  {"minLength", 1},
                  {"description",
                   "Session whose pane to split; defaults to the calling session. Implies split "
                   "right when split is omitted."}};
}

// Fragment for "@result". Argument checking establishes that the value is an object and does not
// look at whether it is a sensible schema. It takes effect later: Bridge::report_task fetches the
// task and validates a completed result against it. The words listed in the description tell
// agents what that validation covers, so keep them in step with the validator.
Value result_schema() {
    return Object{{"type", "object"},
                  {"description",
                   "Optional JSON Schema (object) for the completed result. The Agent must then "
                   "report result as JSON matching it (type, required, properties, enum, items "
                   "are checked)."}};
}

// Fragment for "@since_ms". The type is number and not integer because Bridge::submit_task returns
// the time as a double, and an agent has to be able to hand that value back unchanged. Negative
// times are rejected.
Value since_ms_schema() {
    return Object{{"type", "number"},
                  {"minimum", 0},
                  {"description",
                   "Unix time in milliseconds, as returned in since_ms by spawn_agent, "
                   "send_prompt, and submit_task. A session counts as done only after a turn "
                   "that finished later."}};
}

// Fragment for "@message_id", which also serves request_id, operation_id and task_id, so a change
// to the limits reaches all of them. An automatic task identity from auto_identity has 69
// characters and fits within the 200, so an agent can pass one back as request_id when it retries
// after a lost reply.
Value message_id_schema() {
    return Object{{"type", "string"},
                  {"minLength", 1},
                  {"maxLength", 200},
                  {"description",
                   "Stable identity for this logical message. Reuse on retries. If omitted, "
                   "identical content is deduplicated for this sender/target. Use a new value "
                   "only for an intentional repeat."}};
}

// Complete input schema for tools that take one session and nothing else. It sets no minimum
// length and does not bar further arguments, because final_pass adds both; code that uses it
// without that pass gets the looser form.
Value session_id_schema() {
    return Object{{"type", "object"},
                  {"properties", Object{{"session_id", Object{{"type", "string"}}}}},
                  {"required", Array{"session_id"}}};
}

// Complete input schema of the browser tool, built anew on each call. No property name here is on
// the lists in final_pass, so the pass adds nothing but the ban on undeclared arguments.
Value browser_schema() {
    // Parsed directly, without expand_fragments, so a "@name" placeholder in this text would not
    // be replaced. The properties of all actions lie side by side in one object.
    Value properties = parse_row_text(
        R"j({"action":{"type":"string","enum":["open","snapshot","click","fill","type",)j"
        R"j("press","hover","select","check","scroll","get","wait","screenshot","console",)j"
        R"j("back","close","list"]},)j"
        R"j("url":{"type":"string"},"ref":{"type":"string"},"selector":{"type":"string"},)j"
        R"j("text":{"type":"string"},"key":{"type":"string"},"value":{"type":"string"},)j"
        R"j("what":{"type":"string","enum":["url","title","text","html","value","count"]},)j"
        R"j("ms":{"type":"number"},"state":{"type":"string"},)j"
        R"j("direction":{"type":"string","enum":["up","down","left","right"]},)j"
        R"j("amount":{"type":"number"},)j"
        R"j("button":{"type":"string","enum":["left","right","middle"]},)j"
        R"j("double":{"type":"boolean"},"full":{"type":"boolean"},"annotate":{"type":"boolean"},)j"
        R"j("engine":{"type":"string","enum":["chromium","webkit","firefox"]},)j"
        R"j("profile":{"type":"string"}})j");
    // `action` alone is required because the other arguments depend on it. That an action needs a
    // certain argument, such as a url for open, is not expressed here: arguments of
    // {"action":"open"} pass the schema, and the code that runs the action has to deal with the
    // absent one.
    return Object{
        {"type", "object"}, {"properties", std::move(properties)}, {"required", Array{"action"}}};
}

// Kept out of the catalogue, so tool_definitions_for never lists it and a caller that wants to
// offer it must add it. validate_arguments adds it on its own. The schema is used as written,
// without final_pass, so it carries its own length limits: 1 to 3000 for the text.
ToolDefinition speak_tool() {
    return ToolDefinition::make(
        "speak",
        "Only when Pemu's context for this prompt says the developer has Pemu read your turns "
        "aloud; otherwise never call it. Then, at the end of the turn, after your work and before "
        "your final message, call this once with a spoken summary meant to be heard, not read, "
        "that lets the developer follow without the screen: what you did and the result, each "
        "option or decision you are offering (named briefly, one by one), and what you need from "
        "them. Usually three to eight sentences; fewer when there is little to say. No code, "
        "commands, file names, paths, links or Markdown. Use the language of your reply.",
        Object{
            {"type", "object"},
            {"properties",
             Object{{"text", Object{{"type", "string"}, {"minLength", 1}, {"maxLength", 3000}}}}},
            {"required", Array{"text"}}});
}

// Builds the list of tools for a client from the table. `kinds` fills the enum wherever a row uses
// "@kinds", in their given order. All values are new on each call, so the caller may change them,
// as validate_arguments does, without affecting later lists.
std::vector<ToolDefinition> tool_definitions_for(const std::vector<std::string>& kinds) {
    Array kind_list;
    // The names become JSON strings once, before the loop, and the same array is then handed to
    // each row.
    for (const std::string& kind : kinds) kind_list.emplace_back(kind);
    // Only the presence of the variable counts, so setting it to "0" makes the tool available as
    // well. It is read on each call, which means that listing and validation follow the
    // environment as it is at that moment.
    const bool test_run = std::getenv("PEMUTAL_TEST_RUN_AVAILABLE") != nullptr;
    std::vector<ToolDefinition> tools;
    for (const CatalogueRow& row : catalogue()) {
        // Leaving the row out here also closes the tool to calls: validate_arguments searches the
        // list returned by this function and answers that the tool is unknown or unavailable.
        if (row.name == "test_run" && !test_run) continue;
        ToolDefinition tool =
            ToolDefinition::make(row.name, row.description, input_schema(row, kind_list));
        // Runs after the fragments are in place, so that properties which came from a fragment are
        // tightened too. session_ids is one: as the string "@string_array" it would have been
        // passed over.
        final_pass(tool.input_schema);
        tools.push_back(std::move(tool));
    }
    return tools;
}

// Checks a call's arguments against the tool's schema before the tool runs. The list is built
// anew, with all rows parsed again, so it always reflects the current environment and needs no
// cache to be kept up to date. An unknown name and a schema mismatch both come back as error text.
std::expected<void, std::string> validate_arguments(std::string_view name, const Value& arguments) {
    // No kinds are passed because they do not matter here: the enum they would fill is removed
    // again below.
    std::vector<ToolDefinition> tools = tool_definitions_for({});
    // Added without a condition, so a speak call passes the name check whether or not the tool was
    // offered to that client.
    tools.push_back(speak_tool());
    for (ToolDefinition& tool : tools) {
        if (tool.name != name) continue;
        // These are the two rows that use "@kinds". With no kinds given their enum is an empty
        // list, which no value can match, so leaving it in would reject each call that names a
        // kind. A further row using "@kinds" must be added to this condition. The kind in
        // spawn_agents and start_from_note has no enum and needs no such step.
        if (name == "spawn_agent" || name == "schedule_agent") {
            // The kinds are judged when the tool runs; the enum only guides.
            if (Value* properties = tool.input_schema.as_object().find("properties")) {
                if (Value* kind = properties->as_object().find("kind"); kind && kind->is_object()) {
                    // Changes the local list, not the table. The other rules for `kind` stay in
                    // force: it must be a string, and final_pass has given it a minimum length of
                    // 1, so an empty kind is still turned away here.
                    kind->as_object().erase("enum");
                }
            }
        }
        // The first tool with a matching name decides, and its outcome is returned as it is,
        // success or error. The word "arguments" is handed over as the name of the checked value,
        // just as Bridge::report_task passes "result".
        return proto::json_schema::validate(arguments, tool.input_schema, "arguments");
    }
    // Reached when no name matched. One message covers a misspelt name and a test_run that the
    // environment does not offer, since both are simply absent from the list.
    return std::unexpected("unknown or unavailable tool: " + std::string(name));
}

}  // namespace pemu::mcp

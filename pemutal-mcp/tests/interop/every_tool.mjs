// Calls every tool that pemutal-mcp offers, once, with valid arguments, as
// the agent of a live session: node every_tool.mjs PROGRAM
// The environment carries PEMUTAL_SOCKET and PEMUTAL_SESSION_ID for the
// program, PEMU_CHILD_ID (a shell the caller started) and PEMU_CWD.
// Prints one line per tool, "<name>: ok" or "<name>: error: <first line>";
// a tool without a row here ends it with status 1.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const program = process.argv[2];
const env = {};
for (const name of ["PATH", "HOME", "PEMUTAL_SOCKET", "PEMUTAL_SESSION_ID", "PEMUTAL_TEST_RUN_AVAILABLE"]) {
  if (process.env[name] !== undefined) env[name] = process.env[name];
}
const child = process.env.PEMU_CHILD_ID;
const cwd = process.env.PEMU_CWD;
const unknownTask = "task_" + "0".repeat(64);

// One row per tool; the release of the child comes last.
const rows = {
  speak: { text: "done" },
  get_skill: { name: "orchestration" },
  submit_task: { session_id: child, text: "# a task" },
  get_task: { task_id: unknownTask },
  wait_for_task: { task_id: unknownTask, timeout_s: 0 },
  report_task: { task_id: unknownTask, status: "acknowledged" },
  submit_tasks: { tasks: [{ session_id: child, text: "# another task" }] },
  answer_task: { task_id: unknownTask, text: "yes" },
  cancel_task: { task_id: unknownTask },
  list_tasks: {},
  wait_any: { session_ids: [child], timeout_s: 0 },
  spawn_agent: { kind: "shell", cwd },
  schedule_agent: { kind: "shell", cwd, prompt: "# later", in_minutes: 600 },
  list_schedules: {},
  delete_schedule: { schedule_id: "sched_0000000000000000" },
  spawn_agents: { agents: [{ kind: "shell", cwd, name: "batch one" }] },
  fork_agent: { session_id: child },
  manage_agent: { session_id: child, action: "wake" },
  list_agents: {},
  get_status: { session_id: child },
  send_prompt: { session_id: child, text: "# hello" },
  wait_for_agent: { session_id: child, until: "exited", timeout_s: 0 },
  read_output: { session_id: child, mode: "tail", lines: 5 },
  get_artifacts: { session_id: child },
  get_diff: { session_id: child },
  integrate: { session_id: child },
  create_worktree: { repo: cwd },
  list_worktrees: { repo: cwd },
  remove_worktree: { repo: cwd, path: cwd + "/wt" },
  test_run: { url: "http://127.0.0.1:9/", steps: [] },
  browser: { action: "list" },
  computer: { tool: "list_apps" },
  open_api_request: { url: "http://127.0.0.1:9/" },
  quick_open_include: { action: "get" },
  whoami: {},
  name_session: { name: "fix login redirect" },
  get_layout: {},
  manage_layout: { action: "equalize" },
  list_actions: {},
  perform_action: { action: "toggleSidebar" },
  list_notes: {},
  read_note: { note: "no-such-note" },
  note_links: { note: "no-such-note" },
  write_note: { note: "no-such-note", entry: "x" },
  edit_note: { note: "no-such-note", old_string: "a", new_string: "b" },
  replace_section: { note: "no-such-note", heading: "Updates", markdown: "x" },
  delete_note: { note: "no-such-note" },
  create_note: { title: "Scratch" },
  start_from_note: { note: "no-such-note" },
  note_history: { note: "no-such-note" },
  list_children: {},
  wait_for_children: { timeout_s: 0 },
  summarize_children: { rows: 3 },
  report_to_parent: { summary: "nothing to report" },
  release_agent: { session_id: child },
};

const transport = new StdioClientTransport({ command: program, args: [], env, stderr: "pipe" });
const client = new Client({ name: "pemu-every-tool", version: "1.0.0" });
await client.connect(transport);
const { tools } = await client.listTools();
const names = tools.map((t) => t.name).filter((n) => n !== "release_agent");
if (tools.some((t) => t.name === "release_agent")) names.push("release_agent");
console.log("tools: " + tools.length);
let missing = false;
for (const name of names) {
  const args = rows[name];
  if (args === undefined) {
    console.log(name + ": no row");
    missing = true;
    continue;
  }
  const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  const text = (result.content?.[0]?.text ?? "").split("\n")[0];
  console.log(result.isError ? `${name}: error: ${text}` : `${name}: ok`);
}
await client.close();
process.exit(missing ? 1 : 0);

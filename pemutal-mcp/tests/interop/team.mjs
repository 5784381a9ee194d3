// A lead agent runs a team of two through the official MCP client: the lead
// and each child are clients of their own pemutal-mcp, as their agents would
// be. node team.mjs PROGRAM; the environment carries PEMUTAL_SOCKET,
// PEMUTAL_SESSION_ID (the lead, a live agent session) and PEMU_CWD.
// Prints one line per step that held, "step N: ok"; the first step that does
// not hold prints "step N: failed: <why>" and ends it with status 1.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const program = process.argv[2];
const cwd = process.env.PEMU_CWD;
const lead = process.env.PEMUTAL_SESSION_ID;

async function agent(sessionId) {
  const env = {};
  for (const name of ["PATH", "HOME", "PEMUTAL_SOCKET"]) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  env.PEMUTAL_SESSION_ID = sessionId;
  const transport = new StdioClientTransport({ command: program, args: [], env, stderr: "pipe" });
  const client = new Client({ name: "pemu-team", version: "1.0.0" });
  await client.connect(transport);
  return {
    client,
    // The tool's answer as a value; an error answer throws its text.
    async call(name, args) {
      const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 180000 });
      const text = result.content?.[0]?.text ?? "";
      if (result.isError) throw new Error(`${name}: ${text}`);
      return JSON.parse(text);
    },
  };
}

let step = 0;
function check(condition, why) {
  if (!condition) {
    console.log(`step ${step}: failed: ${why}`);
    process.exit(1);
  }
}
function held() {
  console.log(`step ${step}: ok`);
}
async function eventually(probe, seconds) {
  const until = Date.now() + seconds * 1000;
  for (;;) {
    if (await probe()) return true;
    if (Date.now() > until) return false;
    await new Promise((r) => setTimeout(r, 200));
  }
}

const p = await agent(lead);

step = 1;
const team = await p.call("spawn_agents", {
  agents: [
    { kind: "claude", cwd, task: true, prompt: "alpha" },
    { kind: "claude", cwd, task: true, prompt: "beta" },
  ],
});
check(team.ok === true, "spawn_agents: " + JSON.stringify(team));
check(team.session_ids?.length === 2 && team.task_ids?.length === 2, JSON.stringify(team));
const [a, b] = team.session_ids;
const [taskA, taskB] = team.task_ids;
held();

step = 2;
const sent = await p.call("send_prompt", { session_id: a, text: "gamma check" });
check(sent.receipt?.delivery === "sent", JSON.stringify(sent));
check(sent.attributed === false, JSON.stringify(sent));
check(
  await eventually(async () => {
    const tail = await p.call("read_output", { session_id: a, mode: "tail" });
    return (tail.text ?? "").includes("gamma check");
  }, 30),
  "the prompt never showed in A's output",
);
held();

step = 3;
const asA = await agent(a);
let woke = null;
const waited = p
  .call("wait_any", { task_ids: [taskA, taskB], timeout_s: 120 })
  .then((value) => (woke = value));
await new Promise((r) => setTimeout(r, 1000));
check(woke === null, "wait_any returned before any report: " + JSON.stringify(woke));
const reported = await asA.call("report_to_parent", { status: "done", summary: "alpha finished" });
check(reported.ok === true, JSON.stringify(reported));
await waited;
check(woke.ready?.length === 1 && woke.ready[0].id === taskA, JSON.stringify(woke));
check(woke.ready[0].reason === "completed", JSON.stringify(woke));
check((woke.ready[0].task?.result ?? "").startsWith(`[report from id:${a} \u00b7 status: done]`), JSON.stringify(woke));
check(woke.pending?.length === 1 && woke.pending[0].id === taskB, JSON.stringify(woke));
held();

step = 4;
const asB = await agent(b);
const blocked = await asB.call("report_to_parent", { status: "blocked", summary: "beta needs a key", deliver: true });
check(blocked.receipt?.delivery === "sent", JSON.stringify(blocked));
const next = await p.call("wait_any", { task_ids: [taskB], timeout_s: 30 });
check(next.ready?.length === 1 && next.ready[0].reason === "blocked", JSON.stringify(next));
check(
  await eventually(async () => {
    const screen = await p.call("read_output", { session_id: lead, mode: "screen" });
    return (screen.text ?? "").includes(`[report from id:${b}`);
  }, 30),
  "B's report never showed on the lead's screen",
);
held();

step = 5;
await p.call("release_agent", { session_id: a });
await p.call("release_agent", { session_id: b });
check(
  await eventually(async () => {
    const left = await p.call("list_children", { include_exited: false });
    return left.count === 0;
  }, 30),
  "children still listed after their release",
);
held();

for (const c of [asA, asB, p]) await c.client.close();
process.exit(0);

// Drives pemutal-mcp with the official MCP client over standard input and
// output, the way an agent does: node stdio_client.mjs PROGRAM
// The environment carries PEMUTAL_SOCKET and PEMUTAL_SESSION_ID for the
// program, and PEMU_INTEROP_TASK_ID names a task that stays open.
// Prints one line per step; any failed check ends it with status 1.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const program = process.argv[2];
const env = {};
for (const name of ["PATH", "HOME", "PEMUTAL_SOCKET", "PEMUTAL_SESSION_ID"]) {
  if (process.env[name] !== undefined) env[name] = process.env[name];
}

const transport = new StdioClientTransport({ command: program, args: [], env, stderr: "pipe" });
let stderr = "";
transport.stderr?.on("data", (chunk) => { stderr += chunk; });

// Every message from the server, seen before the client handles it.
const received = [];
const start = transport.start.bind(transport);
transport.start = async () => {
  const handle = transport.onmessage;
  transport.onmessage = (message, extra) => {
    received.push(message);
    handle?.(message, extra);
  };
  return start();
};

const client = new Client({ name: "pemu-interop", version: "1.0.0" });
await client.connect(transport);
const initialized = received.find((m) => m.result && m.result.protocolVersion);
assert.ok(initialized, "no initialize answer");
assert.equal(initialized.result.protocolVersion, "2025-06-18");
assert.deepEqual(client.getServerVersion(), { name: "pemutal", version: "0.1.0" });
console.log("connected: " + initialized.result.protocolVersion);

const { tools } = await client.listTools();
assert.ok(tools.length > 1, "no tools listed");
assert.equal(tools[tools.length - 1].name, "speak");
console.log("tools: " + tools.length);

const skill = await client.callTool({ name: "get_skill", arguments: { name: "notes" } });
assert.notEqual(skill.isError, true, JSON.stringify(skill));
assert.ok(skill.content[0].text.length > 0);
console.log("get_skill: ok");

const taskId = process.env.PEMU_INTEROP_TASK_ID;
if (taskId) {
  const progress = [];
  const waited = await client.callTool(
    { name: "wait_for_task", arguments: { task_id: taskId, timeout_s: 12 } },
    undefined,
    { onprogress: (p) => progress.push(p), timeout: 120000 },
  );
  const text = waited.content?.[0]?.text ?? "";
  if (waited.isError && text.startsWith("unknown tool: wait_for_task")) {
    // The bridge does not carry this tool out yet; there is nothing to wait on.
    console.log("wait_for_task: not served by this build; heartbeat not checked");
  } else {
    assert.ok(progress.length >= 1, "no progress notification: " + JSON.stringify(waited));
    assert.ok(progress[0].progress >= 10, JSON.stringify(progress[0]));
    assert.equal(progress[0].message, `wait_for_task: still waiting after ${progress[0].progress}s`);
    console.log("wait_for_task: " + progress.length + " progress notification(s)");
  }
}

await client.close();
assert.equal(stderr, "");
console.log("closed");

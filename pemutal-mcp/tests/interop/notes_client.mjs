// Drives the note tools of pemutal-mcp with the official MCP client:
// node notes_client.mjs PROGRAM MODE
// The environment carries PEMUTAL_SOCKET, PEMUTAL_SESSION_ID and
// PEMU_NOTES_DIR for the program. MODE "tools" walks the note tools over a
// note titled Plan; MODE "entries:<name>" writes four entries <name>1..4 to
// the note titled Log; MODE "sessions" creates, starts from and deletes a
// note through the daemon's note sessions. Prints one line per step; a failed check ends it with
// status 1.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [program, mode] = process.argv.slice(2);
const env = {};
for (const name of ["PATH", "HOME", "PEMUTAL_SOCKET", "PEMUTAL_SESSION_ID", "PEMU_NOTES_DIR"]) {
  if (process.env[name] !== undefined) env[name] = process.env[name];
}
const transport = new StdioClientTransport({ command: program, args: [], env, stderr: "pipe" });
const client = new Client({ name: "pemu-notes-interop", version: "1.0.0" });
await client.connect(transport);

async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  const text = result.content?.[0]?.text ?? "";
  return { error: result.isError === true, text, json: result.isError ? null : JSON.parse(text) };
}

if (mode === "tools") {
  const read = await call("read_note", { note: "plan" });
  assert.equal(read.error, false, read.text);
  assert.ok(read.json.markdown.startsWith("# Plan\n"), read.text);
  assert.equal(read.json.todos.length, 2);
  assert.equal(read.json.backlinks.length, 1);
  console.log("read_note: " + read.json.id);

  const line = read.json.markdown.split("\n").find((l) => l.startsWith("Ship"));
  const edited = await call("edit_note", { note: "plan", old_string: line, new_string: "Ship it today." });
  assert.equal(edited.error, false, edited.text);
  console.log("edit_note: " + edited.json.version);

  const refused = await call("edit_note", { note: "plan", old_string: "SHIP IT TODAY.", new_string: "x" });
  assert.equal(refused.error, true);
  assert.ok(refused.text.startsWith("old_string was not found in the note."), refused.text);
  assert.ok(refused.text.includes("It matches if spaces, line breaks, or capital letters are ignored"), refused.text);
  console.log("edit_note refused");

  const wrote = await call("write_note", { note: "Other", append: "see [[Plan]]" });
  assert.equal(wrote.error, false, wrote.text);
  assert.deepEqual(wrote.json.linked_notes, [read.json.id]);
  const links = await call("note_links", { note: "Plan" });
  assert.ok(links.json.backlinks.some((b) => b.title === "Other"), links.text);
  const history = await call("note_history", { note: "Other" });
  const times = history.json.versions.map((v) => v.version);
  assert.ok(times.length >= 2, history.text);
  assert.deepEqual([...times].sort((a, b) => b - a), times);
  console.log("links and history: " + times.length);

  const { tools } = await client.listTools();
  const noteTools = ["list_notes", "read_note", "note_links", "note_history", "create_note", "delete_note",
    "write_note", "edit_note", "replace_section", "start_from_note"];
  for (const name of noteTools) {
    assert.ok(tools.some((t) => t.name === name), name);
  }
  for (const name of ["list_notes", "read_note", "note_links", "note_history", "create_note", "delete_note",
    "write_note", "edit_note", "replace_section"]) {
    const answer = await call(name, { note: "plan", title: "t", heading: "Nope", old_string: "x" });
    assert.ok(!answer.text.startsWith("unknown tool"), name + ": " + answer.text);
  }
  console.log("tools answered");
} else if (mode === "sessions") {
  // Note sessions: a note created under the caller, an agent started on
  // its first to-do, then the note deleted.
  const created = await call("create_note", { title: "Fresh", markdown: "- [ ] first step" });
  assert.equal(created.error, false, created.text);
  console.log("create_note: " + created.json.note + " " + created.json.session_id);

  const started = await call("start_from_note", { note: "Fresh", todo_index: 0, kind: "shell" });
  assert.equal(started.error, false, started.text);
  assert.equal(started.json.note, created.json.note);
  assert.equal(started.json.note_session, created.json.session_id);
  assert.equal(started.json.todo, 0);
  console.log("start_from_note: " + (started.json.spawn_receipt?.session_id ?? started.json.id));

  const both = await call("start_from_note", { note: "Fresh", todo: "first", todo_index: 0 });
  assert.equal(both.error, true);
  assert.equal(both.text, "pass todo or todo_index, not both");

  const deleted = await call("delete_note", { note: created.json.note });
  assert.equal(deleted.error, false, deleted.text);
  assert.equal(deleted.json.deleted, true);
  console.log("delete_note: " + deleted.json.note);
} else if (mode.startsWith("entries:")) {
  const name = mode.slice("entries:".length);
  for (let i = 1; i <= 4; i++) {
    const wrote = await call("write_note", { note: "Log", entry: `${name}${i}` });
    assert.equal(wrote.error, false, wrote.text);
  }
  console.log("entries: " + name);
}
await client.close();
console.log("closed");

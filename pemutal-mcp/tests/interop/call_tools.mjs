// Calls tools of pemutal-mcp with the official MCP client over standard
// input and output: node call_tools.mjs PROGRAM CALLS, where CALLS is a JSON
// array of {"name", "arguments"}. The environment carries PEMUTAL_SOCKET and
// PEMUTAL_SESSION_ID for the program. Prints one JSON line per call:
// {"name", "isError", "text"}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const program = process.argv[2];
const calls = JSON.parse(process.argv[3]);
const env = {};
for (const name of ["PATH", "HOME", "PEMUTAL_SOCKET", "PEMUTAL_SESSION_ID"]) {
  if (process.env[name] !== undefined) env[name] = process.env[name];
}

const transport = new StdioClientTransport({ command: program, args: [], env, stderr: "pipe" });
const client = new Client({ name: "pemu-interop", version: "1.0.0" });
await client.connect(transport);
for (const call of calls) {
  const answer = await client.callTool(call, undefined, { timeout: 180000 });
  const text = answer.content?.[0]?.text ?? "";
  console.log(JSON.stringify({ name: call.name, isError: answer.isError === true, text }));
}
await client.close();

// Lists the tools of an MCP stdio server with the official client, one name
// a line: node tool_names.mjs PROGRAM [ARG...]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [program, ...args] = process.argv.slice(2);
const env = {};
for (const name of ["PATH", "HOME", "PEMUTAL_SOCKET", "PEMUTAL_SESSION_ID"]) {
  if (process.env[name] !== undefined) env[name] = process.env[name];
}
const transport = new StdioClientTransport({ command: program, args, env, stderr: "inherit" });
const client = new Client({ name: "pemu-tool-names", version: "1.0.0" });
await client.connect(transport);
const { tools } = await client.listTools();
for (const tool of tools) console.log(tool.name);
await client.close();

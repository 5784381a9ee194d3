// The official MCP client against the MCP HTTP endpoint: connect, read the
// server's identity and instructions, list the tools, call an unknown one.
// Every exchange goes through a recording fetch, so the script also sees
// what the client offered and how its GET stream attempt was answered.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { LATEST_PROTOCOL_VERSION } from "@modelcontextprotocol/sdk/types.js";

const [port, token] = process.argv.slice(2);
const exchanges = [];
const recordingFetch = async (url, init) => {
  const response = await fetch(url, init);
  exchanges.push({ method: init?.method ?? "GET", body: init?.body, status: response.status });
  return response;
};

const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
  fetch: recordingFetch,
});
const client = new Client({ name: "pemu-interop", version: "1.0.0" });
await client.connect(transport);

const initialize = exchanges.find((e) => e.method === "POST" && String(e.body).includes('"initialize"'));
assert.ok(initialize, "initialize was sent");
assert.equal(JSON.parse(initialize.body).params.protocolVersion, LATEST_PROTOCOL_VERSION);
assert.equal(transport.protocolVersion, "2025-06-18");
assert.deepEqual(client.getServerVersion(), { name: "pemutal", version: "0.1.0" });
assert.ok(client.getInstructions().startsWith("This session runs INSIDE Pemu"));

const { tools } = await client.listTools();
assert.ok(tools.length > 1, "the catalogue is listed");
assert.equal(tools.at(-1).name, "speak");

const unknown = await client.callTool({ name: "no_such_tool", arguments: {} });
assert.equal(unknown.isError, true);

// The client's attempt at a GET stream, refused with 405 and tolerated.
const deadline = Date.now() + 30000;
while (!exchanges.some((e) => e.method === "GET") && Date.now() < deadline) {
  await new Promise((resolve) => setTimeout(resolve, 50));
}
const get = exchanges.find((e) => e.method === "GET");
assert.ok(get, "the client tried a GET stream");
assert.equal(get.status, 405);

await client.close();
console.log(`interop: ${tools.length} tools, last ${tools.at(-1).name}; unknown tool is an error`);

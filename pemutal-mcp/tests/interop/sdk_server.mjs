// The yardstick of the MCP HTTP benchmark: the official SDK's Streamable
// HTTP server in stateless mode (a fresh server and transport for every
// request, JSON answers) with one trivial tool, on 127.0.0.1 at a free port,
// printed alone on the first line.
import http from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

const httpServer = http.createServer(async (req, res) => {
  if (req.method !== "POST" || req.url !== "/mcp") {
    res.writeHead(405).end();
    return;
  }
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  const server = new McpServer({ name: "bench", version: "1.0.0" });
  server.registerTool("noop", { description: "Does nothing." }, async () => ({
    content: [{ type: "text", text: "ok" }],
  }));
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: undefined,
    enableJsonResponse: true,
  });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
});
httpServer.listen(0, "127.0.0.1", () => {
  console.log(httpServer.address().port);
});

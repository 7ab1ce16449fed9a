// The official SDK's own server as a peer for the benchmark: its Streamable HTTP transport, stateless, with
// JSON answers, on 127.0.0.1 at a port of the system's choice. It answers tools/list with the tool list of
// the JSON file given and every tools/call with the text "[]".
//   node server.mjs TOOLS.json
// Prints "listening PORT" once it accepts connections.
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const tools = JSON.parse(readFileSync(process.argv[2], "utf8"));

function mcpServer() {
  const server = new Server({ name: "sdk-peer", version: "1.0.0" }, { capabilities: { tools: { listChanged: false } } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async () => ({ content: [{ type: "text", text: "[]" }], isError: false }));
  return server;
}

const http = createServer(async (req, res) => {
  if (req.method !== "POST" || req.url !== "/mcp") {
    res.writeHead(405).end();
    return;
  }
  // Stateless: a server and a transport for each request, as the SDK's stateless examples do.
  const server = mcpServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res);
});
http.keepAliveTimeout = 60_000;
http.listen(0, "127.0.0.1", () => {
  console.log(`listening ${http.address().port}`);
});

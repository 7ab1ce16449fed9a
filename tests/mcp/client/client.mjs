// Drives an MCP server with the official client over Streamable HTTP.
//   node client.mjs URL TOKEN STEPS
// STEPS is a JSON array of {"op": "list"} | {"op": "ping"} | {"op": "call", "name": ..., "arguments": ...}.
// Prints one JSON line for the connection and one per step: {"ok": true, "result": ...} or
// {"ok": false, "code": ..., "message": ...}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, stepsText] = process.argv.slice(2);
const steps = JSON.parse(stepsText ?? "[]");
// Longer than every wait of the tests (the SDK's default is 60 s).
const timeout = 180_000;

function failure(err) {
  return { ok: false, code: err?.code ?? null, message: String(err?.message ?? err) };
}

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "halcyra-test", version: "1.0.0" });
try {
  await client.connect(transport, { timeout });
  console.log(JSON.stringify({ ok: true, result: client.getServerVersion() ?? null }));
} catch (err) {
  console.log(JSON.stringify(failure(err)));
  process.exit(0);
}
for (const step of steps) {
  try {
    let result;
    if (step.op === "list") result = await client.listTools(undefined, { timeout });
    else if (step.op === "ping") result = await client.ping({ timeout });
    else result = await client.callTool({ name: step.name, arguments: step.arguments ?? {} }, undefined, { timeout });
    console.log(JSON.stringify({ ok: true, result }));
  } catch (err) {
    console.log(JSON.stringify(failure(err)));
  }
}
await client.close();

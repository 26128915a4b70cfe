// The official MCP SDK client drives vimo-mcp over stdio: initialise, list the tools, call
// tools, ping, meet a protocol error, close. Usage: node client_test.mjs PATH-TO-vimo-mcp
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { deserializeMessage } from "@modelcontextprotocol/sdk/shared/stdio.js";
import {
  CallToolResultSchema, ErrorCode, ListResourcesResultSchema, McpError, isJSONRPCErrorResponse,
} from "@modelcontextprotocol/sdk/types.js";

const TOOLS = [
  "vimo_list", "vimo_send", "vimo_notify", "vimo_events_query", "vimo_read", "vimo_broadcast",
  "vimo_config_get", "vimo_config_set", "vimo_config_list", "vimo_memory_read", "vimo_memory_append",
  "vimo_memory_search",
];

// The calls made, with the result each must give.
const CALLS = [
  { name: "vimo_config_list", arguments: {}, isError: false, text: "{}" },
  { name: "vimo_config_set", arguments: { scope: "global", key: "a.b", value: "42" }, isError: false, text: "set global.a.b" },
  { name: "vimo_config_get", arguments: { scope: "global", key: "a" }, isError: false, text: '{\n  "b": 42\n}' },
  { name: "vimo_memory_search", arguments: { query: "x" }, isError: false, text: 'no matches for "x"' },
  { name: "vimo_events_query", arguments: {}, isError: false,
    text: "(no events yet \u2014 vimo has not published anything to this log)" },
  { name: "vimo_send", arguments: { target: "[1, 1]" }, isError: true, text: "vimo_send: missing `message`" },
  { name: "vimo_read", arguments: { target: 1 }, isError: true, text: "vimo_read: `target` must be a string, not a number" },
  { name: "vimo_notify", arguments: { title: "t", severity: "bogus" }, isError: true,
    text: 'vimo_notify: `severity` must be one of "info", "success", "warning", "error", not "bogus"' },
  { name: "vimo_config_set", arguments: { scope: "global", key: "", value: 1 }, isError: true,
    text: 'vimo_config_set: `key` must be names joined by ".", none of them empty, not ""' },
  { name: "nope", arguments: {}, isError: true, text: "unknown tool: nope" },
];

const server = process.argv[2];
assert.ok(server, "usage: node client_test.mjs PATH-TO-vimo-mcp");

// Everything the server may write stays in a temporary root; no runtime variable is set, so
// the session and event tools use their file back end.
const root = mkdtempSync(join(tmpdir(), "vimo-mcp-sdk-"));
const transport = new StdioClientTransport({
  command: server,
  args: [],
  cwd: root,
  env: {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: join(root, "home"),
    TMPDIR: root,
    VIMO_STORAGE_DEFAULT_ROOT: join(root, "storage"),
    VIMO_RUNTIME_ROOT: join(root, "runtime"),
    // The suite's mark, which the end-of-suite check of daemons looks for.
    ...(process.env.VIMO_TEST_SUITE ? { VIMO_TEST_SUITE: process.env.VIMO_TEST_SUITE } : {}),
  },
  stderr: "pipe",
});
let serverStderr = "";
transport.stderr.on("data", (chunk) => { serverStderr += chunk; });

const client = new Client({ name: "vimo-sdk-client-test", version: "1.0.0" });
const errors = [];
client.onerror = (error) => errors.push(error);

try {
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: "vimo", version: "0.1.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), TOOLS);
  for (const tool of tools) assert.equal(tool.inputSchema.type, "object", tool.name);
  console.log(`listed ${tools.length} tools`);

  // A host that pings on a timer, or asks for what the server lacks, must get its answer at
  // once; the bound is far above an answer's time and far below the client's own default.
  const prompt = { timeout: 1000, maxTotalTimeout: 1000 };
  assert.deepEqual(await client.ping(prompt), {});
  await assert.rejects(client.request({ method: "resources/list" }, ListResourcesResultSchema, prompt), (error) => {
    assert.ok(error instanceof McpError, String(error));
    assert.equal(error.code, ErrorCode.MethodNotFound);
    assert.equal(error.message, "MCP error -32601: unknown method: resources/list");
    assert.deepEqual(error.data, { code: "ERR_METHOD_NOT_FOUND" });
    return true;
  });
  console.log("pinged; read a protocol error");

  for (const call of CALLS) {
    const result = await client.callTool({ name: call.name, arguments: call.arguments });
    assert.deepEqual(result.content, [{ type: "text", text: call.text }], call.name);
    assert.equal(result.isError, call.isError, call.name);
    console.log(`called ${call.name}`);
  }

  // An answer above the client's 10 MiB read buffer would drop the connection: a 10 MiB
  // memory file comes back cut to its newest notes, and the session goes on.
  const big = "x".repeat(10 * 1024 * 1024);
  const appended = await client.callTool({ name: "vimo_memory_append", arguments: { scope: "user", text: big } });
  assert.equal(appended.isError, false, appended.content[0].text);
  await client.callTool({ name: "vimo_memory_append", arguments: { scope: "user", text: "NEWEST" } });
  const read = await client.callTool({ name: "vimo_memory_read", arguments: { scope: "user" } });
  assert.equal(read.isError, false);
  const readText = read.content[0].text;
  const note = readText.match(/^\[cut: (\d+) earlier bytes left out\]\n\n/);
  assert.ok(note, "the long memory text has no cut note first");
  assert.ok(readText.endsWith("\n\nNEWEST\n"), "the newest note did not come back");
  assert.ok(readText.length <= 8 * 1024 * 1024, `${readText.length} characters came back`);
  assert.ok(Number(note[1]) > 2 * 1024 * 1024, note[0]);
  const after = await client.callTool({ name: "vimo_config_get", arguments: { scope: "global", key: "a.b" } });
  assert.deepEqual(after.content, [{ type: "text", text: "42" }], "the session did not survive the long answer");
  console.log("cut a long answer");

  // A request the server cannot read whole is still answered with its id, so the request
  // fails at once with the server's reason: a call past the 16 MiB line bound (whose id this
  // client writes last), a line that is not JSON or not UTF-8, a request without a method.
  const refusal = (code, message, data) => (error) => {
    assert.ok(error instanceof McpError, String(error));
    assert.equal(error.code, code);
    assert.equal(error.message, `MCP error ${code}: ${message}`);
    assert.deepEqual(error.data, { code: data });
    return true;
  };
  // What shows the request was answered is the error's code: one never answered fails with the
  // client's time-out code instead. The time-out only caps, far from a loaded machine's answer.
  const capped = { timeout: 120000, maxTotalTimeout: 120000 };
  await assert.rejects(
    client.callTool({ name: "vimo_memory_append", arguments: { text: "x".repeat(17 * 1024 * 1024) } },
                    CallToolResultSchema, capped),
    refusal(ErrorCode.ParseError, "invalid json: line longer than 16 MiB at line 1 column 16777217", "ERR_PARSE"));
  console.log("refused a call past the line bound");

  // The next request goes out as `damage` writes it, instead of as the client would.
  let damagedLine = "";
  const sendAs = (damage) => {
    const send = transport.send.bind(transport);
    transport.send = async (message) => {
      transport.send = send;
      const line = damage(message);
      damagedLine = String(line);
      transport._process.stdin.write(line);
    };
  };
  const call = { method: "tools/call", params: { name: "vimo_read", arguments: { target: "MARK" } } };
  const damaged = [
    ["a bad byte", (m) => {
      const [before, after] = JSON.stringify(m).split("MARK");
      return Buffer.concat([Buffer.from(before), Buffer.from([0xff]), Buffer.from(after + "\n")]);
    },
     ErrorCode.ParseError, "invalid json: stream did not contain valid UTF-8", "ERR_PARSE"],
    ["not JSON", (m) => JSON.stringify(m).replace('"MARK"', "") + "\n",
     ErrorCode.ParseError, "invalid json: expected value at line 1 column 75", "ERR_PARSE"],
    // This client writes the id last: a missing comma before it does not hide it.
    ["a missing comma before the id", (m) => JSON.stringify(m).replace(/,"id":(\d+)\}$/, ' "id":$1}') + "\n",
     ErrorCode.ParseError, "invalid json: expected `,` or `}` at line 1 column 100", "ERR_PARSE"],
    ["no method", (m) => JSON.stringify({ jsonrpc: "2.0", id: m.id }) + "\n",
     ErrorCode.InvalidRequest, "unknown method: ", "ERR_METHOD_NOT_FOUND"],
    // Bytes gained before the request, or its closing brace lost after the id.
    ["a byte order mark", (m) => "\ufeff" + JSON.stringify(m) + "\n",
     ErrorCode.ParseError, "invalid json: expected value at line 1 column 1", "ERR_PARSE"],
    ["a stray byte first", (m) => Buffer.concat([Buffer.from([0x01]), Buffer.from(JSON.stringify(m) + "\n")]),
     ErrorCode.ParseError, "invalid json: expected value at line 1 column 1", "ERR_PARSE"],
    ["the closing brace lost", (m) => JSON.stringify(m).slice(0, -1) + "\n",
     ErrorCode.ParseError, () => `invalid json: EOF while parsing an object at line 1 column ${damagedLine.length - 1}`,
     "ERR_PARSE"],
  ];
  for (const [name, damage, code, message, data] of damaged) {
    sendAs(damage);
    await assert.rejects(client.request(call, CallToolResultSchema, capped), (error) =>
      refusal(code, typeof message === "function" ? message() : message, data)(error), name);
  }
  const relisted = await client.listTools();
  assert.equal(relisted.tools.length, TOOLS.length, "the session did not survive the refusals");
  console.log("refused damaged requests by their ids");

  const child = transport._process;
  await client.close();
  // Closing ends the server's input; it must exit by itself (not by the SIGTERM that
  // follows after 2 s) and with status 0.
  assert.equal(child.signalCode, null, "vimo-mcp did not exit at the end of its input");
  assert.equal(child.exitCode, 0);
  assert.deepEqual(errors.map(String), [], "the client saw protocol errors");
  assert.equal(serverStderr, "");
  console.log("closed cleanly");

  // Where no id can be found the error has none (never null), and the client's reader takes
  // it as an error response; a response sent to the server is not answered. An id the client
  // could not take (not a string or an integer) is refused the same way, and so is a line
  // whose only id is a nested object's.
  const lines = ["[]", "{}", "hello", '[{"jsonrpc":"2.0","id":1,"method":"ping"}]', '{"jsonrpc":"2.0","id":null,"method":"ping"}',
                 '{"jsonrpc":"2.0","id":8,"result":{}}', "{", "\u00ff",
                 '{"jsonrpc":"2.0","id":{"k":1},"method":"ping"}', '{"jsonrpc":"2.0","id":[1],"method":"ping"}',
                 '{"jsonrpc":"2.0","id":true,"method":"ping"}', '{"jsonrpc":"2.0","id":1.5,"method":"ping"}',
                 '{"jsonrpc":"2.0","method":"ping","params":{"a":[1,],"id":7}'];
  const run = spawnSync(server, [], { input: Buffer.concat([Buffer.from(lines.join("\n") + "\n"), Buffer.from([0xc3, 0x0a])]),
                                      env: transport._serverParams.env, cwd: root });
  assert.equal(run.status, 0, String(run.stderr));
  const answers = String(run.stdout).split("\n").filter((line) => line !== "");
  assert.equal(answers.length, lines.length, String(run.stdout));
  for (const answer of answers) {
    const message = deserializeMessage(answer);
    assert.ok(isJSONRPCErrorResponse(message), answer);
    assert.equal("id" in message, false, answer);
  }
  console.log("read every error without an id");
} catch (error) {
  console.error(error);
  if (serverStderr) console.error(`vimo-mcp stderr:\n${serverStderr}`);
  process.exitCode = 1;
  await client.close().catch(() => {});
} finally {
  rmSync(root, { recursive: true, force: true });
}

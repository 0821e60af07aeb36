// Drives the built core server with MCP clients written elsewhere: the
// official TypeScript SDK's Client over Streamable HTTP (with a session and
// without), the older HTTP+SSE transport, WebSocket and stdio, a tool's
// progress among what it checks,
// and the MCP Inspector's command line over HTTP, HTTP+SSE and stdio. Each run is one
// scenario and ends with exit status 0 when every check held.
//
//   node clients.mjs <scenario> <core-server>    (the scenarios: see `scenarios` below)
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { WebSocketClientTransport } from '@modelcontextprotocol/sdk/client/websocket.js';

const here = dirname(fileURLToPath(import.meta.url));
const inspector = join(here, 'node_modules/@modelcontextprotocol/inspector/clients/launcher/build/index.js');
const [scenario, binary] = process.argv.slice(2);
const kStartTimeoutMs = 10_000;
const kStartAttempts = 5;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The inodes of the sockets that listen on TCP `port`, on IPv4 or IPv6.
function listeningInodes(port) {
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let rows = [];
    try {
      rows = readFileSync(table, 'utf8').trim().split('\n').slice(1);
    } catch {
      continue;
    }
    for (const row of rows) {
      const [, local, , state, , , , , , inode] = row.trim().split(/\s+/);
      if (state === '0A' && local.endsWith(`:${hexPort}`)) inodes.add(inode);
    }
  }
  return inodes;
}

// Whether process `pid` itself listens on `port`. Answering on the port is
// not enough: another test may have taken it between our choice and the
// server's bind, and then the server has exited and the other one answers.
function listensOn(pid, port) {
  const inodes = listeningInodes(port);
  if (inodes.size === 0) return false;
  try {
    return readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try {
        const socket = readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
        return socket !== null && inodes.has(socket[1]);
      } catch {
        return false;
      }
    });
  } catch {
    return false;
  }
}

async function waitUntilListening(child, port) {
  const deadline = Date.now() + kStartTimeoutMs;
  while (Date.now() < deadline && child.exitCode === null && child.signalCode === null) {
    if (listensOn(child.pid, port)) return true;
    await sleep(100);
  }
  return false;
}

// Starts the server in the standard dialect on free loopback ports and waits
// until it listens; a server that lost a port to another process is started
// again on other ports.
async function startServer(settings = {}) {
  for (let attempt = 1; attempt <= kStartAttempts; ++attempt) {
    const port = await freePort();
    const metricsPort = await freePort();
    const child = spawn(binary, [], {
      env: {
        ...process.env,
        MCP_PORT: String(port),
        MCP_METRICS_PORT: String(metricsPort),
        MCP_DIALECT: 'standard',
        ...settings,
      },
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    if (await waitUntilListening(child, port)) return { child, port };
    child.kill('SIGTERM');
  }
  throw new Error(`the server did not come up in ${kStartAttempts} attempts`);
}

// A value for every string property of a tool's input schema, and an empty
// one for every other property it requires, so that the call passes the
// server's check of the arguments.
function sampleArguments(schema) {
  const args = {};
  const required = new Set(schema?.required ?? []);
  const empty = { object: {}, array: [], number: 0, integer: 0, boolean: false };
  for (const [name, property] of Object.entries(schema?.properties ?? {})) {
    if (property.type === 'string') {
      args[name] = `sample-${name}`;
    } else if (required.has(name) && property.type in empty) {
      args[name] = empty[property.type];
    }
  }
  return args;
}

// A call that asks to follow its progress hears of its one step before the
// result. The SDK hands a progress notification to `onprogress` a turn after
// reading it, and forgets the request's handler as soon as it reads the
// result: only its Streamable HTTP transport hands each event over in a turn
// of its own, so over the others, which read both messages in one go, the
// step reaches the client's transport but not `onprogress`.
async function followProgress(client, transport) {
  const heard = [];
  const read = transport.onmessage;
  transport.onmessage = (message, extra) => {
    heard.push(message.method ?? 'result');
    read(message, extra);
  };
  const steps = [];
  const followed = await client.callTool({ name: 'quillmar_analyze', arguments: { filePath: 'src/main.go' } }, undefined, {
    onprogress: (step) => steps.push(step),
  });
  transport.onmessage = read;
  assert.ok(!followed.isError && followed.content.length > 0);
  assert.deepEqual(heard, ['notifications/progress', 'result']);
  if (transport instanceof StreamableHTTPClientTransport) assert.deepEqual(steps, [{ progress: 1, total: 1 }]);
}

// Everything the server offers, through the SDK client, whose every reply is
// checked against the SDK's own result schemas. `connected` looks at the
// transport once the client has initialized.
async function exerciseSdk(transport, connected = () => {}) {
  const client = new Client({ name: 'quillmar-client-test', version: '1.0.0' });
  await client.connect(transport);
  connected(transport);
  assert.equal(client.getServerVersion().name, 'quillmar-core');
  assert.ok(client.getServerCapabilities().tools);

  const { tools } = await client.listTools();
  assert.ok(tools.length > 0);
  for (const tool of tools) {
    const reply = await client.callTool({ name: tool.name, arguments: sampleArguments(tool.inputSchema) });
    assert.ok(!reply.isError, `${tool.name} failed: ${JSON.stringify(reply)}`);
    assert.ok(reply.content.length > 0);
  }
  await assert.rejects(client.callTool({ name: 'no/such-tool', arguments: {} }), (error) => error.code === -32602);
  const aliased = await client.callTool({ name: 'quillmar/analyze', arguments: { filePath: 'src/main.go' } });
  assert.ok(!aliased.isError && aliased.content.length > 0);
  await followProgress(client, transport);

  const { resources } = await client.listResources();
  assert.equal(resources.length, 4);
  for (const resource of resources) {
    const { contents } = await client.readResource({ uri: resource.uri });
    assert.equal(contents[0].uri, resource.uri);
  }

  const { prompts } = await client.listPrompts();
  assert.equal(prompts.length, 3);
  for (const prompt of prompts) {
    const args = Object.fromEntries((prompt.arguments ?? []).map((a) => [a.name, `sample-${a.name}`]));
    const { messages } = await client.getPrompt({ name: prompt.name, arguments: args });
    assert.equal(messages[0].content.type, 'text');
  }

  assert.deepEqual(await client.ping(), {});
  await client.close();
}

const run = promisify(execFile);

// One Inspector CLI call; its standard output is the method's JSON result.
// The target (the server URL options, or "--" and the command) goes last.
async function inspect(target, ...args) {
  const env = { ...process.env, MCP_CATALOG_PATH: join(mkdtempSync(join(tmpdir(), 'inspector-')), 'mcp.json') };
  const { stdout } = await run(process.execPath, [inspector, '--cli', ...args, ...target], { env, timeout: 60_000 });
  return JSON.parse(stdout);
}

async function exerciseInspector(target) {
  const { tools } = await inspect(target, '--method', 'tools/list');
  assert.ok(tools.length > 0);
  for (const tool of tools) {
    const pairs = Object.entries(sampleArguments(tool.inputSchema)).map(
      ([k, v]) => `${k}=${typeof v === 'string' ? v : JSON.stringify(v)}`);
    const toolArgs = pairs.length ? ['--tool-arg', ...pairs] : [];
    const reply = await inspect(target, '--method', 'tools/call', '--tool-name', tool.name, ...toolArgs);
    assert.ok(!reply.isError && reply.content.length > 0, `${tool.name}: ${JSON.stringify(reply)}`);
  }
}

async function withServer(use, settings = {}) {
  const { child, port } = await startServer(settings);
  try {
    await use(port);
  } finally {
    child.kill('SIGTERM');
  }
}

const streamableHttp = (port) => new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`));

// The session the server issued ends with the client's DELETE: its id is
// unknown from then on.
async function endSession(port) {
  const transport = streamableHttp(port);
  await exerciseSdk(transport, (t) => assert.match(t.sessionId, /^[0-9a-f]{32}$/));
  const client = new Client({ name: 'quillmar-client-test', version: '1.0.0' });
  const again = streamableHttp(port);
  await client.connect(again);
  const id = again.sessionId;
  await again.terminateSession();
  const refused = await fetch(`http://127.0.0.1:${port}/mcp`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', 'Mcp-Session-Id': id },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
  });
  assert.equal(refused.status, 404);
  await client.close();
}

const scenarios = {
  'sdk-http': () => withServer(endSession),
  'sdk-http-stateless': () =>
    withServer((port) => exerciseSdk(streamableHttp(port), (t) => assert.equal(t.sessionId, undefined)), {
      MCP_HTTP_SESSIONS: 'off',
    }),
  'sdk-sse': () => withServer((port) => exerciseSdk(new SSEClientTransport(new URL(`http://127.0.0.1:${port}/sse`)))),
  'sdk-ws': () => withServer((port) => exerciseSdk(new WebSocketClientTransport(new URL(`ws://127.0.0.1:${port}/`)))),
  'sdk-stdio': () => exerciseSdk(new StdioClientTransport({ command: binary, args: ['--stdio'], stderr: 'inherit' })),
  'inspector-http': () => withServer((port) => exerciseInspector(['--transport', 'http', '--server-url', `http://127.0.0.1:${port}/mcp`])),
  'inspector-sse': () => withServer((port) => exerciseInspector(['--transport', 'sse', '--server-url', `http://127.0.0.1:${port}/sse`])),
  'inspector-stdio': () => exerciseInspector(['--', binary, '--stdio']),
};

if (!scenarios[scenario] || !binary) {
  console.error(`usage: clients.mjs <${Object.keys(scenarios).join('|')}> <core-server>`);
  process.exit(2);
}
// The clients want a newer Node.js than Debian's: run.sh runs them under the
// one runtime/ pins.
const pinnedNode = JSON.parse(readFileSync(join(here, 'runtime/package.json'), 'utf8')).devDependencies.node;
assert.equal(process.versions.node, pinnedNode, 'the clients run under the pinned Node.js');
await scenarios[scenario]();
console.log(`${scenario}: every check passed`);

// Drives the built core server through mcp-remote, the stdio bridge that
// desktop MCP clients use to reach a remote server: the SDK's stdio client
// talks to mcp-remote, and mcp-remote to the server over the older HTTP+SSE
// transport (sse-only) or Streamable HTTP (http-only). Exits 0 when every
// check held.
//
//   node mcp_remote.mjs <mcp-remote-sse|mcp-remote-http> <core-server>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const here = dirname(fileURLToPath(import.meta.url));
const bridge = join(here, 'node_modules/mcp-remote/dist/proxy.js');
const [scenario, binary] = process.argv.slice(2);
const kStartDeadlineMs = 10_000;
const kStartAttempts = 5;
const kCallTimeoutMs = 15_000;

const modes = {
  'mcp-remote-sse': { path: '/sse', transport: 'sse-only' },
  'mcp-remote-http': { path: '/mcp', transport: 'http-only' },
};

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Whether process `pid` itself holds a socket listening on `port`: another
// test may take the port between our choice and the server's bind, and then
// answers in its place.
function listensOn(pid, port) {
  const suffix = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const row of readFileSync(table, 'utf8').trim().split('\n').slice(1)) {
      const fields = row.trim().split(/\s+/);
      if (fields[3] === '0A' && fields[1].endsWith(suffix)) inodes.add(fields[9]);
    }
  }
  try {
    return readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try {
        return inodes.has(readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/)?.[1]);
      } catch {
        return false;
      }
    });
  } catch {
    return false;
  }
}

async function startServer() {
  for (let attempt = 1; attempt <= kStartAttempts; ++attempt) {
    const port = await freePort();
    const env = { ...process.env, MCP_PORT: String(port), MCP_METRICS_PORT: String(await freePort()), MCP_DIALECT: 'standard' };
    const child = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
    const deadline = Date.now() + kStartDeadlineMs;
    while (Date.now() < deadline && child.exitCode === null && child.signalCode === null) {
      if (listensOn(child.pid, port)) return { child, port };
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    child.kill('SIGTERM');
  }
  throw new Error(`the server did not come up in ${kStartAttempts} attempts`);
}

// mcp-remote keeps its state under MCP_REMOTE_CONFIG_DIR (or ~/.mcp-auth):
// a fresh directory as both, so the run never reads or writes the real home.
function bridgeTransport(url, transport) {
  const home = mkdtempSync(join(tmpdir(), 'mcp-remote-'));
  return new StdioClientTransport({
    command: process.execPath,
    args: [bridge, url, '--transport', transport],
    env: { PATH: process.env.PATH, HOME: home, MCP_REMOTE_CONFIG_DIR: join(home, '.mcp-auth') },
    stderr: 'ignore',
  });
}

// A value for every string property and an empty one for every other
// required property, enough for the server's check of the arguments.
function sampleArguments(schema) {
  const empty = { object: {}, array: [], number: 0, integer: 0, boolean: false };
  const required = new Set(schema?.required ?? []);
  const args = {};
  for (const [name, property] of Object.entries(schema?.properties ?? {})) {
    if (property.type === 'string') args[name] = `sample-${name}`;
    else if (required.has(name) && property.type in empty) args[name] = empty[property.type];
  }
  return args;
}

async function exerciseThroughBridge({ path, transport }) {
  const { child, port } = await startServer();
  const client = new Client({ name: 'quillmar-mcp-remote-test', version: '1.0.0' });
  try {
    await client.connect(bridgeTransport(`http://127.0.0.1:${port}${path}`, transport), { timeout: kCallTimeoutMs });
    assert.equal(client.getServerVersion().name, 'quillmar-core');
    const { tools } = await client.listTools(undefined, { timeout: kCallTimeoutMs });
    assert.ok(tools.length > 0);
    for (const tool of tools) {
      const call = { name: tool.name, arguments: sampleArguments(tool.inputSchema) };
      const reply = await client.callTool(call, undefined, { timeout: kCallTimeoutMs });
      assert.ok(!reply.isError && reply.content.length > 0, `${tool.name}: ${JSON.stringify(reply)}`);
    }
    await assert.rejects(
      client.callTool({ name: 'no/such-tool', arguments: {} }, undefined, { timeout: kCallTimeoutMs }),
      (error) => error.code === -32602);
  } finally {
    await client.close();
    child.kill('SIGTERM');
  }
}

if (!modes[scenario] || !binary) {
  console.error(`usage: mcp_remote.mjs <${Object.keys(modes).join('|')}> <core-server>`);
  process.exit(2);
}
await exerciseThroughBridge(modes[scenario]);
console.log(`${scenario}: every check passed`);

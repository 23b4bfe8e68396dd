// The MCP TypeScript SDK drives quilmar-cli --mcp against agentd, the agent server with its real
// gates, policy and journal over a stand-in desktop: list_computers with no computer allowed.
//
//   node agentd_test.mjs <quilmar-cli> <agentd>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport, getDefaultEnvironment } = await import('@modelcontextprotocol/sdk/client/stdio.js');

const [cli, agentd] = process.argv.slice(2);
assert.ok(cli && agentd, 'usage: node agentd_test.mjs <quilmar-cli> <agentd>');

const dir = mkdtempSync(join(tmpdir(), 'quil-agentd-e2e-'));
const socket = join(dir, 'run', 'agent.sock');
const marker = join(dir, 'run', 'marker');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const events = [];
const server = spawn(
  agentd,
  ['--socket', socket, '--marker', marker, '--data', join(dir, 'data'), '--logs', join(dir, 'logs'),
   '--home', dir, '--catalog', '[{"id":"c1","name":"Office","os":"Windows"}]'],
  { stdio: ['ignore', 'pipe', 'inherit'] },
);
server.stdout.on('data', (d) => events.push(...d.toString().split('\n').filter((l) => l)));
try {
  for (let i = 0; i < 500 && !existsSync(marker); i++) await sleep(10);
  assert.ok(existsSync(marker), 'agentd did not come up');

  const transport = new StdioClientTransport({
    command: cli,
    args: ['--mcp'],
    env: { ...getDefaultEnvironment(), QUILMAR_MCP_SOCKET: socket, QUILMAR_MCP_MARKER: marker,
           QUIL_USER_TEMP_DIR: join(dir, 'tmp') },
    stderr: 'inherit',
  });
  const client = new Client({ name: 'quilmar-e2e', version: '1.0.0' });
  await client.connect(transport);
  const listed = await client.callTool({ name: 'list_computers', arguments: {} });
  assert.equal(listed.isError, false);
  assert.deepEqual(listed.structuredContent, { computers: [] });
  assert.match(listed.content[0].text, /^No computers yet: the user has to turn on AI access/);
  await client.close();

  // The client was asked about once (and approved by agentd's stand-in front end for good).
  const asked = events.filter((e) => e.startsWith('mcp-approve '));
  assert.equal(asked.length, 1);
  const request = JSON.parse(asked[0].slice('mcp-approve '.length));
  assert.equal(request.name, 'quilmar-e2e');
  assert.equal(request.request, 'a1');
  const policy = JSON.parse(readFileSync(join(dir, 'data', 'mcp', 'policy.json'), 'utf8'));
  assert.equal(policy.clients.length, 1);
  assert.equal(policy.clients[0].name, 'quilmar-e2e');
  console.log('agentd e2e: ok');
} finally {
  server.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
}

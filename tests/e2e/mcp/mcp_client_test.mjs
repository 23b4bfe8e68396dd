// quilmar-cli --mcp driven by the official MCP TypeScript SDK: the SDK's Client starts quilmar-cli
// over its stdio transport, lists the tools and calls them against the scripted desktop stand-in;
// with no desktop program running a call is answered at once with the "disabled" refusal.
//
//   node mcp_client_test.mjs <quilmar-cli> <quilmar-desktop-standin>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

let Client, StdioClientTransport, getDefaultEnvironment;
try {
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StdioClientTransport, getDefaultEnvironment } = await import('@modelcontextprotocol/sdk/client/stdio.js'));
} catch (e) {
  console.error('the MCP SDK is missing: run scripts/setup.sh (npm ci in tests/e2e/mcp)');
  throw e;
}

const [cli, standinProgram] = process.argv.slice(2);
assert.ok(cli && standinProgram, 'usage: node mcp_client_test.mjs <quilmar-cli> <quilmar-desktop-standin>');

const dir = mkdtempSync(join(tmpdir(), 'quil-mcp-e2e-'));
const socket = join(dir, 'agent.sock');
const marker = join(dir, 'marker');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function startDesktop() {
  const child = spawn(standinProgram, ['--socket', socket, '--marker', marker], { stdio: 'inherit' });
  for (let i = 0; i < 500 && !existsSync(marker); i++) await sleep(10);
  assert.ok(existsSync(marker), 'the desktop stand-in did not come up');
  return child;
}

// The stdio transport passes on only a few variables of its own environment: the pipe, the marker
// and the private temporary folder go in `env`.
async function connect(socketPath, markerPath) {
  const transport = new StdioClientTransport({
    command: cli,
    args: ['--mcp'],
    env: {
      ...getDefaultEnvironment(),
      QUILMAR_MCP_SOCKET: socketPath,
      QUILMAR_MCP_MARKER: markerPath,
      QUIL_USER_TEMP_DIR: join(dir, 'tmp'),
    },
    stderr: 'inherit',
  });
  const client = new Client({ name: 'quilmar-e2e', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

const text = (result) => result.content.map((c) => c.text).join('');

const desktop = await startDesktop();
try {
  // --- against the desktop stand-in -----------------------------------------------------------
  const client = await connect(socket, marker);
  assert.deepEqual(client.getServerVersion(), { name: 'quilmar', title: 'Quilmar', version: '1.0.59' });
  assert.match(client.getInstructions(), /^Quilmar lets you see and control the user's remote computers\./);
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    ['list_computers', 'open_session', 'act', 'upload_files', 'download_files', 'close_session'],
  );

  const listed = await client.callTool({ name: 'list_computers', arguments: {} });
  assert.equal(listed.isError, false);
  assert.equal(text(listed), 'list_computers {}');

  // Progress of a forwarded call reaches the client as notifications for its own token. (The answer
  // comes a little later: the client drops progress that arrives together with the answer.)
  const seen = [];
  const act = await client.callTool({ name: 'act', arguments: { progress: 3, delay_ms: 200 } }, undefined, {
    onprogress: (p) => seen.push([p.progress, p.total, p.message]),
  });
  assert.equal(text(act), 'act {"delay_ms":200,"progress":3}');
  assert.deepEqual(seen, [
    [1, 3, 'step 1'],
    [2, 3, 'step 2'],
    [3, 3, 'step 3'],
  ]);

  // A cancelled call: the client stops waiting; the bridge tells the desktop program, and the
  // session carries on.
  const abort = new AbortController();
  const held = client.callTool({ name: 'act', arguments: { hold: true } }, undefined, { signal: abort.signal });
  await sleep(100);
  abort.abort('enough');
  await assert.rejects(held);
  const after = await client.callTool({ name: 'close_session', arguments: { session: 's1' } });
  assert.equal(text(after), 'close_session {"session":"s1"}');

  // A call too large for the bridge (over 8 MiB) is answered with its own id, so the client's call
  // fails at once with the reason instead of waiting for its time-out (the SDK writes the id last
  // and drops an error whose id is null). The session carries on.
  const tooLarge = Date.now();
  await assert.rejects(
    client.callTool({ name: 'act', arguments: { text: 'x'.repeat(9 << 20) } }, undefined, { timeout: 60000 }),
    (e) => e.code === -32600 && /Request too large/.test(e.message),
  );
  assert.ok(Date.now() - tooLarge < 30000, 'the refusal of the large call took too long');
  assert.equal(text(await client.callTool({ name: 'list_computers', arguments: {} })), 'list_computers {}');

  // Pictures pass through the MCP server as they came.
  const picture = await client.callTool({
    name: 'act',
    arguments: { result: { content: [{ type: 'image', data: 'AAEC', mimeType: 'image/png' }], isError: false } },
  });
  assert.deepEqual(picture.content, [{ type: 'image', data: 'AAEC', mimeType: 'image/png' }]);
  await client.close();

  // --- no desktop program: answered at once with the refusal ------------------------------------
  const alone = await connect(join(dir, 'missing.sock'), join(dir, 'missing-marker'));
  const started = Date.now();
  const refused = await alone.callTool({ name: 'list_computers', arguments: {} });
  assert.ok(Date.now() - started < 5000, 'the refusal took too long');
  assert.equal(refused.isError, true);
  assert.deepEqual(refused.structuredContent, {
    error: 'disabled',
    message: 'Quilmar is not running and could not be started; ask the user to open Quilmar and sign in',
  });
  assert.equal(
    text(refused),
    'disabled: Quilmar is not running and could not be started; ask the user to open Quilmar and sign in',
  );
  await alone.close();
  console.log('mcp e2e: ok');
} finally {
  desktop.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
}

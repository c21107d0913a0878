// Drives veldmoran-mcp with the official MCP client (npm @modelcontextprotocol/sdk) as a
// subprocess over stdio, against a fresh orvane-local. Exit 77: skipped.
//   VK_BIN_DIR      the build's bin/ (veldmoran-mcp, veldmoran-tool, orvane-local)
//   VK_MCP_SDK_DIR  where scripts/setup.d/mcp-sdk installed the SDK
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const binDir = process.env.VK_BIN_DIR;
const sdkRoot = process.env.VK_MCP_SDK_DIR;
const sdkDir = path.join(sdkRoot ?? '', 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm');
if (!sdkRoot || !fs.existsSync(path.join(sdkDir, 'client', 'index.js'))) {
  console.log(`SKIPPED: the MCP client SDK is not installed in ${sdkRoot}/node_modules; run scripts/setup`);
  process.exit(77);
}
for (const tool of ['veldmoran-mcp', 'veldmoran-tool', 'orvane-local']) {
  if (!fs.existsSync(path.join(binDir, tool))) {
    console.error(`${tool} is not built in ${binDir}`);
    process.exit(1);
  }
}
const { Client } = await import(pathToFileURL(path.join(sdkDir, 'client', 'index.js')));
const { StdioClientTransport } = await import(pathToFileURL(path.join(sdkDir, 'client', 'stdio.js')));

const KEY = 'mcp-test-key';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'veldmoran-mcp-test-'));
const keyFile = path.join(work, 'keys.txt');
fs.writeFileSync(keyFile, KEY + '\n', { mode: 0o600 });

// The stand-in service; its first line of output is its port.
const service = spawn(path.join(binDir, 'orvane-local'), ['--port', '0', '--key-file', keyFile, '--space', 'pubmed'],
                      { stdio: ['ignore', 'pipe', 'inherit'] });
const port = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error('orvane-local printed no port')), 10000);
  createInterface({ input: service.stdout }).once('line', (line) => { clearTimeout(timer); resolve(line.trim()); });
  service.once('exit', (code) => reject(new Error(`orvane-local exited with ${code}`)));
});
assert.match(port, /^\d+$/);
const baseUrl = `http://127.0.0.1:${port}`;

let passed = 0;
let failed = 0;
async function check(name, body) {
  try {
    await body();
    passed++;
    console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}\n${e.stack}`);
  }
}

async function connect(passphrase) {
  const env = { PATH: process.env.PATH, VELDMORAN_BASE_URL: baseUrl, VELDMORAN_API_KEY: KEY, VELDMORAN_TIMEOUT: '20' };
  if (passphrase !== undefined) env.VELDMORAN_MEMORY_PASSPHRASE = passphrase;
  const transport = new StdioClientTransport({ command: path.join(binDir, 'veldmoran-mcp'), args: [], env, stderr: 'inherit' });
  const client = new Client({ name: 'veldmoran-mcp-test', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

const resultJson = (result) => {
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return JSON.parse(result.content[0].text);
};

try {
  const client = await connect('mcp pässphrase');

  await check('initialize: server name, version and tools capability', async () => {
    assert.deepEqual(client.getServerVersion(), { name: 'veldmoran-mcp', version: '0.1.0' });
    assert.ok(client.getServerCapabilities().tools);
  });

  await check('tools/list: the live tools with the catalogue schemas', async () => {
    const { tools } = await client.listTools();
    const catalogue = JSON.parse(execFileSync(path.join(binDir, 'veldmoran-tool'), ['--list'], { encoding: 'utf8' }));
    const live = catalogue.filter((t) => ['discover', 'remember', 'recall', 'verify'].includes(t.name));
    assert.deepEqual(tools.map((t) => t.name), ['discover', 'remember', 'recall', 'verify']);
    for (let i = 0; i < tools.length; i++) {
      assert.equal(tools[i].description, live[i].description);
      assert.deepEqual(tools[i].inputSchema, live[i].input_schema);
    }
  });

  await check('tools/call discover and verify reach the service', async () => {
    const discovered = resultJson(await client.callTool({ name: 'discover', arguments: { anchor: 'sepsis, septic shock' } }));
    assert.equal(typeof discovered.narration, 'string');
    const verdict = resultJson(await client.callTool({ name: 'verify', arguments: { anchor: 'sepsis', target: 'lactate' } }));
    assert.equal(typeof verdict.verdict, 'string');
  });

  const note = 'Decision log:\n  ship the café build — Friday,\tnot Monday.\n';
  await check('remember then recall returns the exact passage', async () => {
    const stored = resultJson(await client.callTool({ name: 'remember', arguments: { text: note, id: 'log', title: 'Decisions' } }));
    assert.deepEqual(Object.keys(stored), ['ok', 'id', 'chunks', 'used_bytes', 'used_docs']);
    assert.equal(stored.ok, true);
    assert.equal(stored.chunks, 1);
    const found = resultJson(await client.callTool({ name: 'recall', arguments: { query: 'café build — Friday,\tnot' } }));
    assert.equal(found.matches.length, 1);
    assert.equal(found.matches[0].passage, 'café build — Friday,\tnot');
  });

  await check('errors come back as tool results with isError', async () => {
    const missing = await client.callTool({ name: 'discover', arguments: {} });
    assert.equal(missing.isError, true);
    assert.match(missing.content[0].text, /anchor/);
    const hidden = await client.callTool({ name: 'swanson_discovery', arguments: { space: 'pubmed', anchor: ['a'] } });
    assert.equal(hidden.isError, true);
    assert.equal(hidden.content[0].text, 'Unknown tool: swanson_discovery');
  });
  await client.close();

  await check('another passphrase finds nothing; none at all is an error', async () => {
    const stranger = await connect('another passphrase');
    const found = resultJson(await stranger.callTool({ name: 'recall', arguments: { query: 'café build' } }));
    assert.deepEqual(found.matches, []);
    await stranger.close();

    const without = await connect(undefined);
    const refused = await without.callTool({ name: 'remember', arguments: { text: 'x' } });
    assert.equal(refused.isError, true);
    assert.match(refused.content[0].text, /^Set VELDMORAN_MEMORY_PASSPHRASE/);
    await without.close();
  });
} finally {
  service.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);

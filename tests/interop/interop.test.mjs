// Drives the real binary with the official MCP TypeScript SDK clients. v1:
// connect, list tools (one record without a schema must not hide the others),
// call each management tool and one stored API served by a loopback HTTP
// server. v2: connect with version negotiation (the server/discover probe
// falls back to initialize) and follow tools/list_changed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { Client as ClientV2 } from '@modelcontextprotocol/client';
import { StdioClientTransport as StdioClientTransportV2 } from '@modelcontextprotocol/client/stdio';

const bin = process.env.VELTRANE_BIN;
assert.ok(bin, 'VELTRANE_BIN names the server binary');

// A fresh directory holding a copy of the binary and `records` as api.json.
function installation(records) {
  const dir = mkdtempSync(join(tmpdir(), 'veltrane-interop-'));
  const copy = join(dir, 'veltrane');
  copyFileSync(bin, copy);
  writeFileSync(join(dir, 'api.json'), JSON.stringify(records));
  return { dir, copy };
}

// Resolves with the next tool list that `client` reports through listChanged.
function toolListWatcher() {
  const waiting = [];
  const seen = [];
  return {
    onChanged: (error, tools) => {
      const entry = { error, names: tools ? tools.map((t) => t.name).sort() : null };
      const next = waiting.shift();
      if (next) next(entry);
      else seen.push(entry);
    },
    next: () => (seen.length ? Promise.resolve(seen.shift()) : new Promise((r) => waiting.push(r))),
  };
}

function record(name, extra) {
  return { name, description: `${name} tool`, url: 'http://127.0.0.1:9/', summary: '', method: 'GET', ...extra };
}

test('the SDK client lists and calls tools', async (t) => {
  const backend = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({ path: req.url, method: req.method, body: JSON.parse(body) }));
    });
  });
  await new Promise((r) => backend.listen(0, '127.0.0.1', r));
  const port = backend.address().port;

  const dir = mkdtempSync(join(tmpdir(), 'veltrane-interop-'));
  const copy = join(dir, 'veltrane');
  copyFileSync(bin, copy);
  writeFileSync(join(dir, 'api.json'), JSON.stringify([
    record('no_schema'),
    record('echo', {
      url: `http://127.0.0.1:${port}/echo`,
      method: 'post',
      requestParam: [{ name: 'q', position: 'url' }, { name: 'item', position: 'body' }],
      schema: { type: 'object', properties: { q: { type: 'string' } } },
    }),
  ]));
  const client = new Client({ name: 'interop-test', version: '1.0.0' });
  const transport = new StdioClientTransport({ command: copy, args: [], stderr: 'pipe' });
  t.after(async () => {
    await client.close();
    backend.close();
    rmSync(dir, { recursive: true, force: true });
  });
  await client.connect(transport);

  const { tools } = await client.listTools();
  const byName = Object.fromEntries(tools.map((tool) => [tool.name, tool]));
  assert.deepEqual(Object.keys(byName).sort(), ['echo', 'no_schema']);
  assert.deepEqual(byName.no_schema.inputSchema, { type: 'object' });
  assert.equal(byName.echo.inputSchema.properties.q.type, 'string');

  const text = (result) => {
    assert.equal(result.isError, false);
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, 'text');
    return result.content[0].text;
  };

  const added = await client.callTool({ name: 'add_or_update_api', arguments: record('added', { status: 1 }) });
  assert.equal(text(added), '{"code":0,"data":null,"msg":""}');

  const listed = JSON.parse(text(await client.callTool({
    name: 'list_api', arguments: { page: { pageNum: 1, pageSize: 10 }, filter: 'added' },
  })));
  assert.equal(listed.code, 0);
  assert.equal(listed.data.total, 3);
  assert.deepEqual(listed.data.list.map((r) => r.name), ['added']);
  assert.equal(listed.data.list[0].status, 1);

  const removed = await client.callTool({ name: 'remove_api', arguments: { name: 'added' } });
  assert.equal(text(removed), '{"code":0,"data":null,"msg":""}');
  const stored = JSON.parse(readFileSync(join(dir, 'api.json'), 'utf8'));
  assert.deepEqual(stored.map((r) => r.name).sort(), ['echo', 'no_schema']);

  const called = await client.callTool({ name: 'echo', arguments: { q: 'a b', item: { n: 1 } } });
  assert.equal(text(called), '{"body":{"item":{"n":1}},"method":"POST","path":"/echo?q=a+b"}');

  await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), /Unknown tool: no_such_tool/);
});

test('the v2 client negotiates down to 2024-11-05 and follows list changes', async (t) => {
  const { dir, copy } = installation([record('first')]);
  const watcher = toolListWatcher();
  const client = new ClientV2(
    { name: 'interop-v2', version: '1.0.0' },
    {
      versionNegotiation: { mode: 'auto' },
      listChanged: { tools: { onChanged: watcher.onChanged, debounceMs: 0 } },
    },
  );
  t.after(async () => {
    await client.close();
    rmSync(dir, { recursive: true, force: true });
  });
  await client.connect(new StdioClientTransportV2({ command: copy, args: [], stderr: 'pipe' }));
  assert.equal(client.getServerVersion().name, 'veltrane');

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), ['first']);

  const added = await client.callTool({ name: 'add_or_update_api', arguments: record('second') });
  assert.equal(added.content[0].text, '{"code":0,"data":null,"msg":""}');
  const changed = await watcher.next();
  assert.equal(changed.error, null);
  assert.deepEqual(changed.names, ['first', 'second']);
});

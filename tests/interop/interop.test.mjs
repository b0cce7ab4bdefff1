// Drives the real binary with the official MCP TypeScript SDK clients. v1:
// connect, list tools (one record without a schema must not hide the others),
// call each management tool and one stored API served by a loopback HTTP
// server. v2: connect with version negotiation (the server/discover probe
// falls back to initialize) and follow tools/list_changed, for its own
// changes and for those of another server process of the installation. With
// VELTRANE_MANAGEMENT_TOOLS=listed, a host-like session: the client finds the
// management tools in the list, adds an API served by a loopback HTTP server,
// hears list_changed, lists again and calls the new tool. With
// VELTRANE_TOOLS=discover: the client finds find_apis and call_api in the
// list, searches and calls the tool it found. Set
// VELTRANE_INTEROP_TRANSCRIPT (the management session) or
// VELTRANE_INTEROP_DISCOVERY_TRANSCRIPT (the discovery session) to a file
// name to get that session's messages written there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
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

  // Another host's server process of the same installation adds a record:
  // this client hears of it too.
  const other = new Client({ name: 'interop-other', version: '1.0.0' });
  await other.connect(new StdioClientTransport({ command: copy, args: [], stderr: 'pipe' }));
  try {
    const theirs = await other.callTool({ name: 'add_or_update_api', arguments: record('third') });
    assert.equal(theirs.content[0].text, '{"code":0,"data":null,"msg":""}');
  } finally {
    await other.close();
  }
  const noticed = await watcher.next();
  assert.equal(noticed.error, null);
  assert.deepEqual(noticed.names, ['first', 'second', 'third']);
});

// `transport` with every message it sends and receives noted in `lines`.
function recorded(transport, lines) {
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    lines.push(`client> ${JSON.stringify(message)}`);
    return send(message, options);
  };
  let handler;
  Object.defineProperty(transport, 'onmessage', {
    configurable: true,
    get: () =>
      handler &&
      ((message, extra) => {
        lines.push(`server> ${JSON.stringify(message)}`);
        handler(message, extra);
      }),
    set: (h) => {
      handler = h;
    },
  });
  return transport;
}

// A loopback weather API: {city, temperature} for ?city=, each request
// noted in `transcript`. Closed after the test.
async function weatherBackend(t, transcript) {
  const backend = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    transcript.push(`http> ${req.method} ${req.url}`);
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify({ city: url.searchParams.get('city'), temperature: 21.5 }));
  });
  await new Promise((r) => backend.listen(0, '127.0.0.1', r));
  t.after(() => backend.close());
  return backend.address().port;
}

// `client` connected, as a host starts it, to the installation's server
// with `env` added to its environment, every message noted in `transcript`.
// Closed, and the installation removed, after the test.
async function connectHost(t, client, { dir, copy }, env, transcript) {
  const transport = new StdioClientTransport({
    command: copy,
    args: [],
    env: { ...getDefaultEnvironment(), ...env },
    stderr: 'pipe',
  });
  t.after(async () => {
    await client.close();
    rmSync(dir, { recursive: true, force: true });
  });
  await client.connect(recorded(transport, transcript));
}

test('with the management tools listed, the SDK client adds a tool and calls it', async (t) => {
  const transcript = [];
  const port = await weatherBackend(t, transcript);
  const client = new Client({ name: 'interop-host', version: '1.0.0' });
  const changes = [];
  const waiting = [];
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
    const next = waiting.shift();
    if (next) next();
    else changes.push(true);
  });
  const listChanged = () => (changes.length ? Promise.resolve(changes.shift()) : new Promise((r) => waiting.push(r)));
  await connectHost(t, client, installation([]), { VELTRANE_MANAGEMENT_TOOLS: 'listed' }, transcript);

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), ['add_or_update_api', 'remove_api', 'list_api']);
  const add = tools[0].inputSchema;
  assert.equal(add.type, 'object');
  assert.deepEqual([...add.required].sort(), ['description', 'method', 'name', 'summary', 'url']);
  assert.deepEqual(add.properties.requestParam.items.properties.position.enum, ['header', 'url', 'body', 'path', 'form']);
  assert.equal(tools[2].inputSchema.properties.page.properties.pageNum.type, 'integer');

  const added = await client.callTool({
    name: 'add_or_update_api',
    arguments: {
      name: 'weather_here',
      description: 'Current temperature in a city (loopback test API).',
      url: `http://127.0.0.1:${port}/weather`,
      summary: 'GET with one query parameter',
      method: 'GET',
      requestParam: [{ name: 'city', position: 'url' }],
      schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
    },
  });
  assert.equal(added.content[0].text, '{"code":0,"data":null,"msg":""}');
  await listChanged();

  const again = await client.listTools();
  assert.deepEqual(again.tools.map((tool) => tool.name), ['add_or_update_api', 'remove_api', 'list_api', 'weather_here']);
  assert.deepEqual(again.tools[3].inputSchema.required, ['city']);
  const called = await client.callTool({ name: 'weather_here', arguments: { city: 'Berlin' } });
  assert.equal(called.isError, false);
  assert.equal(called.content[0].text, '{"city":"Berlin","temperature":21.5}');
  if (process.env.VELTRANE_INTEROP_TRANSCRIPT) {
    writeFileSync(process.env.VELTRANE_INTEROP_TRANSCRIPT, transcript.join('\n') + '\n');
  }
});

test('in the discovery mode, the SDK client searches and calls a found tool', async (t) => {
  const transcript = [];
  const port = await weatherBackend(t, transcript);
  const stored = installation([
    record('weather_now', {
      description: 'Current temperature in a city.',
      summary: 'Weather in a city now',
      url: `http://127.0.0.1:${port}/weather`,
      requestParam: [{ name: 'city', position: 'url' }],
      schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
    }),
    record('github_list_issues', { description: 'Lists the issues of a repository.', summary: 'Issues' }),
    record('create_post', { description: 'Creates a blog post.', summary: 'New post', method: 'POST' }),
  ]);
  const client = new Client({ name: 'interop-discovery', version: '1.0.0' });
  await connectHost(t, client, stored, { VELTRANE_TOOLS: 'discover' }, transcript);

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), ['find_apis', 'call_api']);
  assert.deepEqual(tools[0].inputSchema.required, ['query']);
  assert.deepEqual(tools[1].inputSchema.required, ['name']);

  const found = await client.callTool({ name: 'find_apis', arguments: { query: 'temperature in Berlin', limit: 3 } });
  assert.equal(found.isError, false);
  const { matches } = JSON.parse(found.content[0].text);
  assert.deepEqual(matches.map((m) => m.name), ['weather_now']);
  assert.equal(matches[0].title, 'Weather in a city now');
  assert.equal(matches[0].method, 'GET');
  assert.deepEqual(matches[0].inputSchema.required, ['city']);

  const called = await client.callTool({ name: 'call_api', arguments: { name: matches[0].name, arguments: { city: 'Berlin' } } });
  assert.equal(called.isError, false);
  assert.equal(called.content[0].text, '{"city":"Berlin","temperature":21.5}');
  await assert.rejects(client.callTool({ name: 'call_api', arguments: { name: 'no_such_tool' } }), /Unknown tool: no_such_tool/);
  if (process.env.VELTRANE_INTEROP_DISCOVERY_TRANSCRIPT) {
    writeFileSync(process.env.VELTRANE_INTEROP_DISCOVERY_TRANSCRIPT, transcript.join('\n') + '\n');
  }
});

// Drives the real binary with the official MCP TypeScript SDK clients. v1:
// connect, list tools (one record without a schema must not hide the others),
// call each management tool and one stored API served by a loopback HTTP
// server. v2 in auto mode: connect with version negotiation (its
// server/discover probe finds the stateless revision) and follow
// tools/list_changed, for its own changes and for those of another server
// process of the installation. With VELTRANE_MANAGEMENT_TOOLS=listed, a
// host-like session: the client finds the management tools in the list,
// adds an API served by a loopback HTTP server, hears list_changed, lists
// again and calls the new tool. The revisions: the v1 client's own
// 2025-11-25 (titles, annotations, structuredContent, isError for a 404 and
// a 204), and the v2 client pinned to 2026-07-28 and in auto mode
// (discover, list, call, list_changed through subscriptions/listen). With
// VELTRANE_TOOLS=discover, in the v1 client's 2025-11-25: the client finds
// find_apis and call_api in the list, searches and calls the tool it found.
// Set VELTRANE_INTEROP_TRANSCRIPT to a file name to get the host-like
// session's messages written there, and the other sessions' beside it
// (NAME.2025-11-25, NAME.2026-07-28.pin, NAME.2026-07-28.auto,
// NAME.discover).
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

// A loopback API for the revision tests: JSON, a 404 with a JSON body, and a
// 204 without one.
async function revisionBackend(t) {
  const backend = createServer((req, res) => {
    if (req.url.startsWith('/missing')) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: 'no such city' }));
    } else if (req.url.startsWith('/gone')) {
      res.writeHead(204);
      res.end();
    } else {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({ city: new URL(req.url, 'http://h').searchParams.get('city'), temperature: 21.5 }));
    }
  });
  await new Promise((r) => backend.listen(0, '127.0.0.1', r));
  t.after(() => backend.close());
  const base = `http://127.0.0.1:${backend.address().port}`;
  return [
    record('weather', {
      url: `${base}/weather`, summary: 'Weather in a city',
      requestParam: [{ name: 'city', position: 'url' }],
      schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
    }),
    record('missing', { url: `${base}/missing`, summary: 'Always 404' }),
    record('forget', { url: `${base}/gone`, method: 'DELETE' }),
  ];
}

function writeTranscript(suffix, lines) {
  if (process.env.VELTRANE_INTEROP_TRANSCRIPT) {
    writeFileSync(`${process.env.VELTRANE_INTEROP_TRANSCRIPT}.${suffix}`, lines.join('\n') + '\n');
  }
}

test('the SDK client speaks 2025-11-25: titles, annotations, structuredContent, isError', async (t) => {
  const { dir, copy } = installation(await revisionBackend(t));
  const transcript = [];
  const client = new Client({ name: 'interop-2025-11-25', version: '1.0.0' });
  t.after(async () => {
    await client.close();
    rmSync(dir, { recursive: true, force: true });
  });
  await client.connect(recorded(new StdioClientTransport({ command: copy, args: [], stderr: 'pipe' }), transcript));
  const opened = JSON.parse(transcript.find((line) => line.includes('"protocolVersion"') && line.startsWith('server>')).slice(8));
  assert.equal(opened.result.protocolVersion, '2025-11-25');

  const { tools } = await client.listTools();
  const byName = Object.fromEntries(tools.map((tool) => [tool.name, tool]));
  assert.equal(byName.weather.title, 'Weather in a city');
  assert.equal(byName.forget.title, 'forget');
  assert.deepEqual(byName.weather.annotations,
    { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: true });
  assert.deepEqual(byName.forget.annotations,
    { readOnlyHint: false, destructiveHint: true, idempotentHint: true, openWorldHint: true });

  const weather = await client.callTool({ name: 'weather', arguments: { city: 'Oslo' } });
  assert.equal(weather.isError, false);
  assert.deepEqual(weather.structuredContent, { city: 'Oslo', temperature: 21.5 });
  assert.equal(weather.content[0].text, '{"city":"Oslo","temperature":21.5}');

  const missing = await client.callTool({ name: 'missing', arguments: {} });
  assert.equal(missing.isError, true);
  assert.equal(missing.content[0].text, 'HTTP 404 Not Found\n{"error":"no such city"}');
  assert.equal(missing.structuredContent, undefined);

  const forgotten = await client.callTool({ name: 'forget', arguments: {} });
  assert.equal(forgotten.isError, false);
  assert.deepEqual(forgotten.content, [{ type: 'text', text: 'HTTP 204 No Content' }]);
  writeTranscript('2025-11-25', transcript);
});

for (const [mode, versionNegotiation] of [
  ['pinned to 2026-07-28', { mode: { pin: '2026-07-28' } }],
  ['in auto mode', { mode: 'auto' }],
]) {
  test(`the v2 client ${mode} discovers, lists, calls and hears list_changed through a subscription`, async (t) => {
    const { dir, copy } = installation(await revisionBackend(t));
    const transcript = [];
    const watcher = toolListWatcher();
    const client = new ClientV2(
      { name: 'interop-2026-07-28', version: '1.0.0' },
      { versionNegotiation, listChanged: { tools: { onChanged: watcher.onChanged, debounceMs: 0 } } },
    );
    t.after(async () => {
      await client.close();
      rmSync(dir, { recursive: true, force: true });
    });
    await client.connect(recorded(new StdioClientTransportV2({ command: copy, args: [], stderr: 'pipe' }), transcript));
    assert.equal(client.getProtocolEra(), 'modern');
    assert.equal(client.getNegotiatedProtocolVersion(), '2026-07-28');
    assert.equal(client.getServerVersion().name, 'veltrane');
    const discovered = await client.discover();
    assert.ok(discovered.supportedVersions.includes('2026-07-28'));
    assert.equal(discovered.capabilities.tools.listChanged, true);

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), ['weather', 'missing', 'forget']);
    assert.equal(tools[0].annotations.readOnlyHint, true);
    const weather = await client.callTool({ name: 'weather', arguments: { city: 'Lima' } });
    assert.equal(weather.isError, false);
    assert.deepEqual(weather.structuredContent, { city: 'Lima', temperature: 21.5 });
    const missing = await client.callTool({ name: 'missing', arguments: {} });
    assert.equal(missing.isError, true);

    const added = await client.callTool({ name: 'add_or_update_api', arguments: record('added') });
    assert.equal(added.structuredContent.code, 0);
    const changed = await watcher.next();
    assert.equal(changed.error, null);
    assert.deepEqual(changed.names, ['added', 'forget', 'missing', 'weather']);
    assert.ok(transcript.some((line) => line.startsWith('client> ') && line.includes('"subscriptions/listen"')));
    assert.ok(transcript.some((line) => line.includes('"notifications/tools/list_changed"') &&
                                        line.includes('io.modelcontextprotocol/subscriptionId')));
    writeTranscript(`2026-07-28.${versionNegotiation.mode === 'auto' ? 'auto' : 'pin'}`, transcript);
  });
}

test('in the discovery mode, the SDK client (2025-11-25) searches and calls a found tool', async (t) => {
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
  // The client's own 2025-11-25: titles, hints, and find_apis's output schema.
  assert.equal(tools[0].title, 'Find API tools');
  assert.equal(tools[0].annotations.readOnlyHint, true);
  assert.equal(tools[1].annotations.openWorldHint, true);
  assert.deepEqual(tools[0].outputSchema.required, ['matches']);

  const found = await client.callTool({ name: 'find_apis', arguments: { query: 'temperature in Berlin', limit: 3 } });
  assert.equal(found.isError, false);
  const { matches } = JSON.parse(found.content[0].text);
  assert.deepEqual(found.structuredContent, { matches });
  assert.deepEqual(matches.map((m) => m.name), ['weather_now']);
  assert.equal(matches[0].title, 'Weather in a city now');
  assert.equal(matches[0].method, 'GET');
  assert.deepEqual(matches[0].inputSchema.required, ['city']);

  const called = await client.callTool({ name: 'call_api', arguments: { name: matches[0].name, arguments: { city: 'Berlin' } } });
  assert.equal(called.isError, false);
  assert.equal(called.content[0].text, '{"city":"Berlin","temperature":21.5}');
  await assert.rejects(client.callTool({ name: 'call_api', arguments: { name: 'no_such_tool' } }), /Unknown tool: no_such_tool/);
  writeTranscript('discover', transcript);
});

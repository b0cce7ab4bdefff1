// One host-like session with the installed programs, for the package check
// (tests/package/install.sh). Its arguments are the command prefix that runs
// a program of the installation, e.g. `chroot --userspec=U:U ROOT env -i
// HOME=/home/U PATH=/usr/bin:/bin`. It serves one API on 127.0.0.1, stores
// it with `veltrane-catalogue add -`, then starts `veltrane`, lists the
// tools and calls it. Prints each message of the session; exits 1 at the
// first answer that differs from the one expected.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';

const prefix = process.argv.slice(2);
assert.ok(prefix.length > 0, 'usage: session.mjs COMMAND-PREFIX...');

const backend = createServer((req, res) => {
  res.setHeader('content-type', 'application/json');
  res.end(JSON.stringify({ method: req.method, path: req.url }));
});
await new Promise((resolve) => backend.listen(0, '127.0.0.1', resolve));
const record = {
  name: 'echo',
  description: 'Answers the method and path of its request.',
  url: `http://127.0.0.1:${backend.address().port}/echo`,
  summary: 'GET with one query parameter',
  method: 'GET',
  requestParam: [{ name: 'q', position: 'url' }],
  schema: { type: 'object', properties: { q: { type: 'string' } } },
};

const add = spawnSync(prefix[0], [...prefix.slice(1), 'veltrane-catalogue', 'add', '-'], {
  input: JSON.stringify(record),
  encoding: 'utf8',
});
process.stdout.write(`$ veltrane-catalogue add -\n${add.stdout}${add.stderr}`);
assert.equal(add.status, 0, 'veltrane-catalogue add');

const server = spawn(prefix[0], [...prefix.slice(1), 'veltrane'], { stdio: ['pipe', 'pipe', 'inherit'] });
const exited = new Promise((resolve) => server.on('exit', (code) => resolve(code)));
const waiting = new Map();
createInterface({ input: server.stdout }).on('line', (line) => {
  process.stdout.write(`<- ${line}\n`);
  const message = JSON.parse(line);
  waiting.get(message.id)?.(message);
});
let nextId = 1;
function send(message) {
  const line = JSON.stringify(message);
  process.stdout.write(`-> ${line}\n`);
  server.stdin.write(line + '\n');
}
function request(method, params) {
  const id = nextId++;
  const reply = new Promise((resolve) => waiting.set(id, resolve));
  send({ jsonrpc: '2.0', id, method, params });
  return reply;
}

process.stdout.write('$ veltrane\n');
const initialized = await request('initialize', {
  protocolVersion: '2025-06-18',
  capabilities: {},
  clientInfo: { name: 'package-check', version: '1' },
});
assert.equal(initialized.result.serverInfo.name, 'veltrane');
send({ jsonrpc: '2.0', method: 'notifications/initialized' });
const listed = await request('tools/list', {});
assert.deepEqual(listed.result.tools.map((tool) => tool.name), ['echo']);
const called = await request('tools/call', { name: 'echo', arguments: { q: 'from the package' } });
assert.equal(called.result.isError, false);
assert.equal(called.result.content[0].text, '{"method":"GET","path":"/echo?q=from+the+package"}');
server.stdin.end();
assert.equal(await exited, 0, 'veltrane exits 0 at the end of its input');
backend.close();

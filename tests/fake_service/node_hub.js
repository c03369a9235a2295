'use strict';
// Starts the Node programs of the test tree for test programs that cannot
// start them themselves: the Windows tests, which run under Wine while Node
// runs natively on this machine. Listens on 127.0.0.1 with a port the OS
// picks and prints {"port": N} as its first line.
//
//   POST /start  {"script": "fake_service/server.js", "args": [...]}
//                -> {"id": N, "line": "<the program's first line of output>"}
//   POST /stop   {"id": N}   SIGTERM, answered once the program has ended
//   POST /pause  {"id": N}   SIGSTOP
//   POST /resume {"id": N}   SIGCONT
//
// Only scripts inside the tests folder are started. Each program's standard
// input is a pipe held here, so the programs end with the hub. The hub ends
// on SIGTERM, or once the process named by --while-alive PID is gone
// (node_hub, the CTest fixture, names ctest).

const { spawn } = require('child_process');
const http = require('http');
const path = require('path');

const testsDir = path.resolve(__dirname, '..');
const programs = new Map();
let nextId = 1;

function start(body, reply) {
  const script = path.resolve(testsDir, String(body.script || ''));
  if (!script.startsWith(testsDir + path.sep) || !script.endsWith('.js')) {
    return reply(400, { error: 'not a script of the tests folder' });
  }
  const args = Array.isArray(body.args) ? body.args.map(String) : [];
  const child = spawn(process.execPath, [script, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const id = nextId++;
  const entry = { child, exited: false, waiters: [] };
  programs.set(id, entry);
  let line = '';
  let answered = false;
  const answer = () => {
    if (answered) return;
    answered = true;
    reply(200, { id, line });
  };
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    if (answered) return;
    line += chunk;
    const end = line.indexOf('\n');
    if (end >= 0) {
      line = line.slice(0, end);
      answer();
    }
  });
  child.on('error', () => answer());
  child.on('exit', () => {
    entry.exited = true;
    answer();
    for (const w of entry.waiters) w();
    programs.delete(id);
  });
  const timer = setTimeout(answer, 15000);
  timer.unref();
  return undefined;
}

function signal(body, name, reply) {
  const entry = programs.get(Number(body.id));
  if (!entry) return reply(200, { ok: true, exited: true });
  if (name !== 'SIGTERM') {
    entry.child.kill(name);
    return reply(200, { ok: true });
  }
  entry.waiters.push(() => reply(200, { ok: true }));
  entry.child.kill('SIGCONT');
  entry.child.kill('SIGTERM');
  return undefined;
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const reply = (status, value) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    let body;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8') || '{}');
    } catch (e) {
      return reply(400, { error: String(e) });
    }
    if (req.method !== 'POST') return reply(404, { error: 'unknown request' });
    if (req.url === '/start') return start(body, reply);
    if (req.url === '/stop') return signal(body, 'SIGTERM', reply);
    if (req.url === '/pause') return signal(body, 'SIGSTOP', reply);
    if (req.url === '/resume') return signal(body, 'SIGCONT', reply);
    return reply(404, { error: 'unknown request' });
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});

function end() {
  for (const { child } of programs.values()) {
    child.kill('SIGCONT');
    child.kill('SIGTERM');
  }
  process.exit(0);
}
process.on('SIGTERM', end);
const watched = Number(process.argv[process.argv.indexOf('--while-alive') + 1]);
if (process.argv.includes('--while-alive') && watched > 0) {
  setInterval(() => {
    try {
      process.kill(watched, 0);
    } catch (e) {
      end();
    }
  }, 1000);
}

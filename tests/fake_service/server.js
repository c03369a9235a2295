'use strict';
// The service's REST API, played for tests on 127.0.0.1 with a port the OS
// picks. It prints {"port": N} as its first line, records every request
// and answers from a script that the test sends to its control endpoints:
//
//   PUT    /__control/routes    [route, ...]  replaces the script
//   POST   /__control/routes    route         adds one (same method+path replaced)
//   GET    /__control/requests                the recorded requests, oldest first
//                                             (multipart ones also as "bodyHex")
//   DELETE /__control/requests                forgets them
//
// A route: {"method": "POST", "path": "/api/v1/auth/refresh",
//           "responses": [{"status": 200, "json": {...}}, ...]}
// Each request to the route takes the next response; the last one repeats.
// A response gives "json" (sent as application/json), "text" (sent as is),
// "base64" (decoded and sent as bytes) or neither (empty body), and may add
// "headers", "delayMs" (wait before answering), "padTo": N (spaces after
// the body up to N bytes, so JSON stays valid), "holdOpen": true (the head
// and body go out but the answer never ends) or "hang": true (never
// answer). Unscripted requests get 404.
//
// The program ends on SIGTERM, or when its standard input closes, so that a
// test that dies never leaves it behind.

const http = require('http');

let routes = [];
let requests = [];

function send(res, response) {
  if (response.hang) return;
  const headers = Object.assign({}, response.headers || {});
  let body = '';
  if (Object.prototype.hasOwnProperty.call(response, 'json')) {
    body = JSON.stringify(response.json);
    headers['content-type'] = headers['content-type'] || 'application/json';
  } else if (Object.prototype.hasOwnProperty.call(response, 'text')) {
    body = response.text;
  } else if (Object.prototype.hasOwnProperty.call(response, 'base64')) {
    body = Buffer.from(response.base64, 'base64');  // binary bodies (archives)
  }
  if (response.padTo) {
    const bytes = Buffer.from(body);
    body = Buffer.alloc(Math.max(response.padTo, bytes.length), 0x20);
    bytes.copy(body);
  }
  const answer = () => {
    res.writeHead(response.status || 200, headers);
    if (!response.holdOpen) return res.end(body);
    res.flushHeaders();
    if (body.length) res.write(body);
    return undefined;
  };
  if (response.delayMs) setTimeout(answer, response.delayMs);
  else answer();
}

function control(req, res, path, body) {
  const reply = (status, value) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(value));
  };
  try {
    if (path === '/__control/routes' && req.method === 'PUT') {
      routes = JSON.parse(body).map((r) => Object.assign({ hits: 0 }, r));
      return reply(200, { ok: true });
    }
    if (path === '/__control/routes' && req.method === 'POST') {
      const route = Object.assign({ hits: 0 }, JSON.parse(body));
      routes = routes.filter((r) => !(r.method === route.method && r.path === route.path));
      routes.push(route);
      return reply(200, { ok: true });
    }
    if (path === '/__control/requests' && req.method === 'GET') return reply(200, requests);
    if (path === '/__control/requests' && req.method === 'DELETE') {
      requests = [];
      return reply(200, { ok: true });
    }
  } catch (e) {
    return reply(400, { error: String(e) });
  }
  return reply(404, { error: 'unknown control request' });
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://127.0.0.1');
    if (socketControl && socketControl(req, res, url.pathname, body)) return undefined;
    if (url.pathname.startsWith('/__control/')) return control(req, res, url.pathname, body);

    const recorded = {
      method: req.method,
      path: url.pathname,
      rawQuery: url.search.startsWith('?') ? url.search.slice(1) : url.search,
      query: Array.from(url.searchParams.entries()),
      headers: req.headers,
      body,
    };
    // Multipart bodies carry files (replays, archives) that the UTF-8 text
    // above mangles; their exact bytes go along in hex.
    if ((req.headers['content-type'] || '').startsWith('multipart/')) recorded.bodyHex = Buffer.concat(chunks).toString('hex');
    requests.push(recorded);
    const route = routes.find((r) => r.method === req.method && r.path === url.pathname);
    if (!route || !route.responses || route.responses.length === 0) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: 'not scripted' }));
      return;
    }
    const response = route.responses[Math.min(route.hits, route.responses.length - 1)];
    route.hits += 1;
    send(res, response);
  });
});

// The worker socket (worker_socket.js) shares this port.
const socketControl = require('./worker_socket').attach(server);

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});

process.on('SIGTERM', () => process.exit(0));
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();

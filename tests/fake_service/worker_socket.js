'use strict';
// The service's worker socket, played for tests: a Socket.IO 4 server in the
// "/workers" namespace on the REST server's port (path /socket.io/), and a
// raw `ws` server on a port of its own for frames Socket.IO cannot send.
// Every frame a client sends is recorded as its wire text ("3",
// "40/workers,{...}", "42/workers,[...]").
//
//   PUT  /__control/socket/script      {"mode": "accept"|"refuse"|"silent",
//                                       "refusal": {...} (refuse), "onJoin": [[event, payload?], ...]}
//   POST /__control/socket/emit        [event, payload?]  to every joined worker
//   POST /__control/socket/disconnect  {"close": false}? ends every worker's namespace session
//                                      ("41/workers,"); unless close is false, the connection too
//   PUT  /__control/socket/ping        {"interval": ms, "timeout": ms} for connections opened from now on
//   PUT  /__control/socket/raw         {"frames": ["0{...}", ...], "closeAfterMs": n?, "terminateAfterMs": n?}
//                                      sent by the raw server on each connection; terminate drops
//                                      the TCP connection without a close frame
//   PUT  /__control/socket/tls         {"cert": path, "key": path} -> {"port"}: the raw server over TLS
//   GET  /__control/socket/state       {"rawPort", "frames", "rawFrames", "auth", "connections", "rawConnections"}
//   DELETE /__control/socket/state     forgets the recorded frames

const fs = require('fs');
const http = require('http');
const https = require('https');
const { Server } = require('socket.io');
const { WebSocketServer } = require('ws');

function attach(server) {
  let script = { mode: 'accept', onJoin: [] };
  let raw = { frames: [] };
  let frames = [];
  let rawFrames = [];
  let auth = [];
  let connections = 0;
  let rawConnections = 0;
  const sockets = new Set();
  const rawSockets = new Set();

  const io = new Server(server, { path: '/socket.io/', transports: ['websocket'], pingInterval: 400, pingTimeout: 5000 });
  io.engine.on('connection', (conn) => {
    connections += 1;
    conn.on('packet', (packet) => {
      const codes = { open: '0', close: '1', ping: '2', pong: '3', message: '4', upgrade: '5', noop: '6' };
      frames.push((codes[packet.type] || '?') + (typeof packet.data === 'string' ? packet.data : ''));
    });
  });
  const workers = io.of('/workers');
  workers.use((socket, next) => {
    auth.push(socket.handshake.auth);
    if (script.mode === 'silent') return undefined;
    if (script.mode === 'refuse') {
      const err = new Error((script.refusal && script.refusal.message) || 'refused');
      if (script.refusal && script.refusal.data) err.data = script.refusal.data;
      return next(err);
    }
    return next();
  });
  workers.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('disconnect', () => sockets.delete(socket));
    for (const [event, ...args] of script.onJoin || []) socket.emit(event, ...args);
  });

  const onRawConnection = (ws) => {
    rawConnections += 1;
    rawSockets.add(ws);
    ws.on('close', () => rawSockets.delete(ws));
    ws.on('message', (data, isBinary) => rawFrames.push(isBinary ? '<binary>' : data.toString('utf8')));
    for (const frame of raw.frames || []) ws.send(frame);
    if (raw.closeAfterMs !== undefined) setTimeout(() => ws.close(1000), raw.closeAfterMs);
    if (raw.terminateAfterMs !== undefined) setTimeout(() => ws.terminate(), raw.terminateAfterMs);
  };
  const rawServer = http.createServer();
  new WebSocketServer({ server: rawServer }).on('connection', onRawConnection);
  rawServer.listen(0, '127.0.0.1');
  let tlsServer = null;

  return function control(req, res, path, body) {
    if (!path.startsWith('/__control/socket/')) return false;
    const reply = (status, value) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    try {
      const name = path.slice('/__control/socket/'.length);
      if (name === 'script' && req.method === 'PUT') {
        script = Object.assign({ mode: 'accept', onJoin: [] }, JSON.parse(body));
        reply(200, { ok: true });
      } else if (name === 'emit' && req.method === 'POST') {
        const [event, ...args] = JSON.parse(body);
        for (const socket of sockets) socket.emit(event, ...args);
        reply(200, { sent: sockets.size });
      } else if (name === 'disconnect' && req.method === 'POST') {
        const close = !(body && JSON.parse(body).close === false);
        for (const socket of sockets) socket.disconnect(close);
        reply(200, { ok: true });
      } else if (name === 'ping' && req.method === 'PUT') {
        const ping = JSON.parse(body);
        io.engine.opts.pingInterval = ping.interval;
        io.engine.opts.pingTimeout = ping.timeout;
        reply(200, { ok: true });
      } else if (name === 'raw' && req.method === 'PUT') {
        raw = JSON.parse(body);
        reply(200, { ok: true });
      } else if (name === 'tls' && req.method === 'PUT') {
        // {"cert": path, "key": path}: a TLS twin of the raw server.
        const files = JSON.parse(body);
        if (tlsServer) tlsServer.close();
        tlsServer = https.createServer({ cert: fs.readFileSync(files.cert), key: fs.readFileSync(files.key) });
        new WebSocketServer({ server: tlsServer }).on('connection', onRawConnection);
        tlsServer.listen(0, '127.0.0.1', () => reply(200, { port: tlsServer.address().port }));
      } else if (name === 'state' && req.method === 'GET') {
        reply(200, { rawPort: rawServer.address().port, frames, rawFrames, auth, connections, rawConnections,
                     joined: sockets.size, rawOpen: rawSockets.size });
      } else if (name === 'state' && req.method === 'DELETE') {
        frames = [];
        rawFrames = [];
        auth = [];
        reply(200, { ok: true });
      } else {
        reply(404, { error: 'unknown socket control request' });
      }
    } catch (e) {
      reply(400, { error: String(e) });
    }
    return true;
  };
}

module.exports = { attach };

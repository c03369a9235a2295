// Local peer for the HTTP client tests: plain Node http (and https when a
// folder with cert.pem and key.pem is given), on 127.0.0.1 with ports the OS
// chooses. Prints {"http":port,"https":port} once listening. Exits when its
// stdin closes, so a crashed test leaves nothing running.
//
//   node server.js [tls-folder]
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const zlib = require('zlib');

const sockets = new Set();

function json(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function handle(req, res) {
  const url = new URL(req.url, 'http://placeholder');
  const q = (name, fallback) => (url.searchParams.has(name) ? url.searchParams.get(name) : fallback);
  const parts = url.pathname.split('/').filter(Boolean);
  if (parts[0] === 'no-read') return req.pause();  // neither reads the request nor answers

  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    switch (parts[0]) {
      case 'echo':
        return json(res, 200, {
          method: req.method,
          url: req.url,
          headers: req.rawHeaders,
          bodyLength: body.length,
          sha256: crypto.createHash('sha256').update(body).digest('hex'),
          body: body.length <= 65536 ? body.toString('latin1') : '',
          socket: req.socket.remotePort,
        });
      case 'status': {
        const code = Number(parts[1]);
        res.writeHead(code, { 'Content-Type': 'text/plain' });
        return res.end(`status ${code}`);
      }
      case 'redirect': {
        const left = Number(parts[1]);
        if (left > 0) {
          res.writeHead(302, { Location: `/redirect/${left - 1}` });
          return res.end();
        }
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        return res.end('done');
      }
      case 'redirect-to':
        res.writeHead(Number(q('code', '302')), { Location: q('url', '/') });
        return res.end();
      case 'stream': {
        const count = Number(q('chunks', '4'));
        const size = Number(q('size', '1000'));
        const delay = Number(q('delay', '5'));
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
        let sent = 0;
        const next = () => {
          if (res.destroyed) return;
          if (sent === count) return res.end();
          res.write(Buffer.alloc(size, sent % 256));
          sent += 1;
          setTimeout(next, delay);
        };
        return next();
      }
      case 'sized': {
        const size = Number(q('size', '0'));
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': size });
        return res.end(Buffer.alloc(size, 0x61));
      }
      case 'slow-head':
        return setTimeout(() => {
          if (res.destroyed) return;
          res.writeHead(200, { 'Content-Type': 'text/plain' });
          res.end('late');
        }, Number(q('ms', '1000')));
      case 'slow-body':
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        res.flushHeaders();
        return setTimeout(() => res.end('body after the head'), Number(q('ms', '1000')));
      case 'hold': {
        // The head and some body, then silence with the answer left open.
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
        res.flushHeaders();
        const bytes = Number(q('bytes', '0'));
        if (bytes > 0) res.write(Buffer.alloc(bytes, 0x68));
        return undefined;
      }
      case 'hang':
        return;  // never answered; the socket is destroyed at exit
      case 'gzip': {
        const text = 'hello '.repeat(200);
        if (/\bgzip\b/.test(req.headers['accept-encoding'] || '')) {
          const packed = zlib.gzipSync(text);
          res.writeHead(200, { 'Content-Encoding': 'gzip', 'Content-Length': packed.length });
          return res.end(packed);
        }
        res.writeHead(200, { 'Content-Length': text.length });
        return res.end(text);
      }
      default:
        res.writeHead(404);
        return res.end();
    }
  });
}

function track(server) {
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  server.on('secureConnection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  return server;
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

async function main() {
  const ports = {};
  ports.http = await listen(track(http.createServer(handle)));
  const tls = process.argv[2];
  if (tls) {
    const options = {
      cert: fs.readFileSync(path.join(tls, 'cert.pem')),
      key: fs.readFileSync(path.join(tls, 'key.pem')),
    };
    ports.https = await listen(track(https.createServer(options, handle)));
  }
  process.stdout.write(JSON.stringify(ports) + '\n');
}

function shutdown() {
  for (const socket of sockets) socket.destroy();
  process.exit(0);
}

process.stdin.on('end', shutdown);
process.stdin.on('error', shutdown);
process.stdin.resume();
process.on('SIGTERM', shutdown);
main();

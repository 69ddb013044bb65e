// A client that keeps connections open for tests: for each target
// ("unix:/path" or "tcp:127.0.0.1:PORT") it holds two connections and opens a
// new one whenever the server drops one (a database ends a login that never
// comes after its own timeout). The second is opened a few seconds after the
// first, so the two never time out together: one is always open. Only loopback TCP targets are accepted, and
// 10.0.0.0/8, which tests give only to lo inside a network namespace of their own.
'use strict';
const net = require('net');

const targets = process.argv.slice(2);
if (targets.length === 0) {
  console.error('usage: nodejs_client.js unix:PATH|tcp:127.0.0.1:PORT...');
  process.exit(2);
}

function options(target) {
  if (target.startsWith('unix:')) return { path: target.slice(5) };
  const m = /^tcp:(127\.[0-9.]+|\[::1\]|10\.[0-9.]+):([0-9]+)$/.exec(target);
  if (!m) {
    console.error(`not a loopback or namespace target: ${target}`);
    process.exit(2);
  }
  return { host: m[1].replace(/[[\]]/g, ''), port: Number(m[2]) };
}

function hold(target) {
  const socket = net.connect(options(target));
  socket.on('data', () => {});  // read the server's greeting and drop it
  socket.on('error', () => {});
  socket.on('close', () => setTimeout(() => hold(target), 100));
}

targets.forEach(options);  // every target checked before any connection
for (const target of targets) {
  hold(target);
  setTimeout(() => hold(target), 3000);
}
process.on('SIGTERM', () => process.exit(0));

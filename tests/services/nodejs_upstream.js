// A loopback HTTP upstream for tests: "/" answers at once, "/hold?ms=N"
// answers after N milliseconds (at most 60 s), so a proxy's connection to it
// stays in use while a test looks. Idle keep-alive connections are kept open.
'use strict';
const http = require('http');

const port = Number(process.argv[2]);
if (!Number.isInteger(port) || port < 1 || port > 65535) {
  console.error('usage: nodejs_upstream.js PORT');
  process.exit(2);
}
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const wait = url.pathname === '/hold' ? Math.min(Number(url.searchParams.get('ms')) || 0, 60000) : 0;
  setTimeout(() => {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('qvwarden test upstream\n');
  }, wait);
});
server.keepAliveTimeout = 10 * 60 * 1000;
server.headersTimeout = server.keepAliveTimeout + 1000;
server.listen(port, '127.0.0.1');
process.on('SIGTERM', () => process.exit(0));

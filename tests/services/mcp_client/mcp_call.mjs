// A stock MCP client of the stateless revision against a test agent's "/mcp":
// every request signed with a controller or observer key the test enrolled,
// over TLS pinned to the certificate the agent announced.
//
//   node mcp_call.mjs PLAN_FILE
//
// The plan (JSON): {"port": P, "fingerprint": "<hex sha256>", "seedFile": F,
// "calls": [{"name": tool, "arguments": {...}}]}; the seed file holds the
// key's 32-byte Ed25519 seed in hex. Prints one JSON line: {"tools": [names],
// "results": [the tool result, or {"error": {...}} when the call threw]}.
import { createHash, createPrivateKey, createPublicKey, randomBytes, sign } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import tls from 'node:tls';

import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const seed = Buffer.from(readFileSync(plan.seedFile, 'utf8').trim(), 'hex');
// PKCS#8 wrapping of a raw Ed25519 seed.
const privateKey = createPrivateKey({
  key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]),
  format: 'der',
  type: 'pkcs8',
});
const rawPublic = createPublicKey(privateKey).export({ format: 'der', type: 'spki' }).subarray(-32);
const keyID = createHash('sha256').update(rawPublic).digest('hex').slice(0, 32);
const wantFingerprint = plan.fingerprint.toLowerCase();

function nonce() {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
  return Array.from(randomBytes(32), (b) => alphabet[b % alphabet.length]).join('');
}

// The four signing headers over the method, the target and the body's digest.
function signingHeaders(method, target, body) {
  const timestamp = String(Math.floor(Date.now() / 1000));
  const n = nonce();
  const digest = createHash('sha256').update(body).digest('hex');
  const message = ['QV1', method, target, timestamp, n, digest].join('\n');
  return {
    'X-Qv-Key': keyID,
    'X-Qv-Timestamp': timestamp,
    'X-Qv-Nonce': n,
    'X-Qv-Sign': sign(null, Buffer.from(message), privateKey).toString('base64'),
  };
}

// A TLS socket to the agent, accepted only for the announced certificate.
function pinnedSocket(url, callback) {
  const socket = tls.connect({ host: url.hostname, port: Number(url.port), rejectUnauthorized: false });
  socket.once('secureConnect', () => {
    const seen = socket.getPeerCertificate().fingerprint256?.replaceAll(':', '').toLowerCase();
    if (seen !== wantFingerprint) {
      socket.destroy(new Error(`certificate ${seen} is not the pinned ${wantFingerprint}`));
      return;
    }
    callback(null, socket);
  });
  socket.once('error', (err) => callback(err));
  return undefined;
}

// The transport's fetch: the request signed and sent over the pinned socket.
async function signedFetch(input, init = {}) {
  const url = new URL(typeof input === 'string' || input instanceof URL ? input : input.url);
  const method = (init.method ?? 'GET').toUpperCase();
  const body = init.body == null ? '' : typeof init.body === 'string' ? init.body : Buffer.from(init.body);
  const headers = Object.fromEntries(new Headers(init.headers).entries());
  Object.assign(headers, signingHeaders(method, url.pathname + url.search, body));
  headers['content-length'] = String(Buffer.byteLength(body));
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        method,
        host: url.hostname,
        port: url.port,
        path: url.pathname + url.search,
        headers,
        createConnection: (options, callback) => pinnedSocket(url, callback),
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const responseHeaders = new Headers();
          for (const [k, v] of Object.entries(res.headers)) {
            for (const item of [].concat(v)) responseHeaders.append(k, item);
          }
          const status = res.statusCode;
          const noBody = status === 204 || status === 304;
          resolve(new Response(noBody ? null : Buffer.concat(chunks), { status, headers: responseHeaders }));
        });
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    init.signal?.addEventListener('abort', () => req.destroy(new Error('aborted')));
    req.end(body);
  });
}

function describeError(err) {
  return { name: err?.name, message: String(err?.message ?? err), code: err?.code, data: err?.data };
}

const client = new Client(
  { name: 'qvwarden-e2e', version: '1.0.0' },
  { versionNegotiation: { mode: { pin: '2026-07-28' } }, logger: {} },
);
const transport = new StreamableHTTPClientTransport(new URL(`https://127.0.0.1:${plan.port}/mcp`), {
  fetch: signedFetch,
});
const out = { tools: [], results: [] };
try {
  await client.connect(transport);
  out.tools = (await client.listTools()).tools.map((t) => t.name);
  for (const call of plan.calls ?? []) {
    try {
      out.results.push(await client.callTool({ name: call.name, arguments: call.arguments ?? {} }));
    } catch (err) {
      out.results.push({ error: describeError(err) });
    }
  }
} catch (err) {
  out.connectError = describeError(err);
}
process.stdout.write(JSON.stringify(out) + '\n');
await client.close().catch(() => {});
process.exit(0);

'use strict';
// Test helpers: an in-process emulator on free ports and a small signing client.
const http = require('node:http');
const https = require('node:https');
const sigv4 = require('../lib/sigv4');
const proto = require('../lib/proto');
const { EmulatorServer } = require('../lib/server');
const { startControl } = require('../lib/control');
const { makeCertificate, removeCertificate } = require('../lib/certificate');

const ACCESS_KEY = 'test-access-key';
const SECRET_KEY = 'test-secret-key';

function amzDateOf(ms) {
  return new Date(ms).toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
}

// With `tls`, HTTPS with a certificate of its own: `ca` is what clients trust.
async function startEmulator({ addresses = ['127.0.0.1'], config = {}, tls = false } = {}) {
  const certificate = tls ? makeCertificate(addresses) : null;
  const emu = new EmulatorServer({ addresses, tls: certificate, startupConfig: config });
  const port = await emu.listen(0);
  const control = await startControl(emu, 0);
  return {
    emu,
    port,
    controlPort: control.address().port,
    ca: certificate?.cert,
    async stop() {
      control.close();
      await emu.close();
      if (certificate) removeCertificate(certificate);
    },
  };
}

// Sends one signed request (over HTTPS when `ca` is given); `tamper` may change the
// request after signing. With `idleMs`, a reply that stalls that long fails the call.
function send(port, { method, path = '/', key, body = Buffer.alloc(0), headers = {}, host = '127.0.0.1',
  now = Date.now(), secretKey = SECRET_KEY, accessKey = ACCESS_KEY, tamper = null, ca = null, idleMs = 0 }) {
  const query = `${key}=`;
  const payloadHash = sigv4.sha256Hex(body);
  const amzDate = amzDateOf(now);
  const all = {
    Authorization: sigv4.authorizationValue({ accessKey, secretKey, method, path, query, payloadHash, amzDate }),
    Host: 'host',
    'tabular-api-version-id': '1',
    'tabular-client-name': 'DivodiRiduDuzodo-0.0.32',
    'x-amz-content-sha256': payloadHash,
    'x-amz-date': amzDate,
    ...(body.length ? { 'Content-Length': String(body.length), 'Content-Type': 'application/octet-stream' } : {}),
    ...headers,
  };
  const request = { method, path: `${path}?${query}`, headers: all, body };
  if (tamper) tamper(request);
  for (const [k, v] of Object.entries(request.headers)) if (v === undefined) delete request.headers[k];
  return new Promise((resolve, reject) => {
    const options = { host, port, method: request.method, path: request.path, headers: request.headers,
      agent: false, setHost: false };
    // The signed Host header is 'host': the certificate is checked for the name it has.
    const req = ca ? https.request({ ...options, ca, servername: 'localhost' }) : http.request(options);
    if (idleMs) req.setTimeout(idleMs, () => req.destroy(new Error(`no reply for ${idleMs} ms`)));
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(request.body);
  });
}

async function control(port, method, path, body) {
  const res = await fetch(`http://127.0.0.1:${port}${path}`, {
    method, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`control ${method} ${path}: ${json.error}`);
  return json;
}

// Polls `condition` (may be async) until it holds; fails after `ms`.
async function until(condition, ms = 10000) {
  const giveUp = Date.now() + ms;
  while (!(await condition())) {
    if (Date.now() > giveUp) throw new Error(`condition not met within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

function xmlCode(body) {
  return /<Code>([^<]*)<\/Code>/.exec(body.toString())?.[1];
}

const XML_ENTITIES = { '&lt;': '<', '&gt;': '>', '&amp;': '&', '&apos;': "'", '&quot;': '"' };

function xmlMessage(body) {
  const text = /<Message>([^<]*)<\/Message>/.exec(body.toString())?.[1];
  return text?.replace(/&(lt|gt|amp|apos|quot);/g, (entity) => XML_ENTITIES[entity]);
}

// A tiny client of the query-engine calls; `options` go to every send() (e.g. `ca`).
function client(port, host, options = {}) {
  const call = async (method, key, type, message, extra = {}) => {
    const body = type ? proto.encode(type, message) : Buffer.alloc(0);
    return send(port, { method, key, body, host, ...options, ...extra });
  };
  return {
    async begin() {
      const r = await send(port, { method: 'POST', key: 'transaction', host, ...options });
      return r.headers['tabular-txid'];
    },
    commit: (txid) => send(port, { method: 'PUT', key: 'transaction', headers: { 'tabular-txid': txid }, host, ...options }),
    rollback: (txid) => send(port, { method: 'DELETE', key: 'transaction', headers: { 'tabular-txid': txid }, host, ...options }),
    async startQuery(txid, sql) {
      const r = await call('POST', 'verodo-run-query', 'StartQueryRequest', { txid, sql });
      if (r.status !== 200) throw new Error(`start query: ${r.status} ${r.body}`);
      return proto.decode('StartQueryResponse', r.body);
    },
    async status(queryId) {
      const r = await call('POST', 'verodo-query-status', 'GetQueryStatusRequest', { query_id: queryId });
      if (r.status !== 200) throw new Error(`status: ${r.status} ${r.body}`);
      return proto.decode('GetQueryStatusResponse', r.body).status;
    },
    async data(queryId, ticketId, offset, h = host) {
      const r = await send(port, { method: 'POST', key: 'verodo-data', host: h, ...options,
        body: proto.encode('GetDataRequest', { query_id: queryId, ticket_id: ticketId, offset: { record_batch_id: offset }, timeout: 5 }) });
      if (r.status !== 200) return { status: r.status, body: r.body };
      const n = Number(r.headers['tabular-protobuf-size']);
      return { status: 200, prefix: proto.decode('GetDataResponse', r.body.subarray(0, n)), batches: r.body.subarray(n) };
    },
    finishData: (queryId, ticketId) => call('DELETE', 'verodo-data', 'FinishDataRequest', { query_id: queryId, ticket_id: ticketId }),
    finishQuery: (queryId, text) => call('DELETE', 'verodo-run-query', 'FinishQueryRequest', { query_id: queryId, reason: { text } }),
  };
}

module.exports = { ACCESS_KEY, SECRET_KEY, amzDateOf, startEmulator, send, control, client, until, xmlCode, xmlMessage };

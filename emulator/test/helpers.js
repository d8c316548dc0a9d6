'use strict';
// Test helpers: an in-process emulator on free ports and a small signing client.
const http = require('node:http');
const sigv4 = require('../lib/sigv4');
const proto = require('../lib/proto');
const { EmulatorServer } = require('../lib/server');
const { startControl } = require('../lib/control');

const ACCESS_KEY = 'test-access-key';
const SECRET_KEY = 'test-secret-key';

function amzDateOf(ms) {
  return new Date(ms).toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
}

async function startEmulator({ addresses = ['127.0.0.1'], config = {} } = {}) {
  const emu = new EmulatorServer({ addresses, startupConfig: config });
  const port = await emu.listen(0);
  const control = await startControl(emu, 0);
  return {
    emu,
    port,
    controlPort: control.address().port,
    async stop() {
      control.close();
      await emu.close();
    },
  };
}

// Sends one signed request; `tamper` may change the request after signing.
function send(port, { method, path = '/', key, body = Buffer.alloc(0), headers = {}, host = '127.0.0.1',
  now = Date.now(), secretKey = SECRET_KEY, accessKey = ACCESS_KEY, tamper = null }) {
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
    const req = http.request({ host, port, method: request.method, path: request.path, headers: request.headers,
      agent: false, setHost: false });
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

// Polls `condition` (async) every few milliseconds until it holds; fails after `limitMs`.
async function until(condition, limitMs = 10000) {
  const giveUp = Date.now() + limitMs;
  while (!(await condition())) {
    if (Date.now() > giveUp) throw new Error(`condition not met within ${limitMs} ms`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

function xmlCode(body) {
  return /<Code>([^<]*)<\/Code>/.exec(body.toString())?.[1];
}

// A tiny client of the query-engine calls.
function client(port, host) {
  const call = async (method, key, type, message, extra = {}) => {
    const body = type ? proto.encode(type, message) : Buffer.alloc(0);
    return send(port, { method, key, body, host, ...extra });
  };
  return {
    async begin() {
      const r = await send(port, { method: 'POST', key: 'transaction', host });
      return r.headers['tabular-txid'];
    },
    commit: (txid) => send(port, { method: 'PUT', key: 'transaction', headers: { 'tabular-txid': txid }, host }),
    rollback: (txid) => send(port, { method: 'DELETE', key: 'transaction', headers: { 'tabular-txid': txid }, host }),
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
      const r = await send(port, { method: 'POST', key: 'verodo-data', host: h,
        body: proto.encode('GetDataRequest', { query_id: queryId, ticket_id: ticketId, offset: { record_batch_id: offset }, timeout: 5 }) });
      if (r.status !== 200) return { status: r.status, body: r.body };
      const n = Number(r.headers['tabular-protobuf-size']);
      return { status: 200, prefix: proto.decode('GetDataResponse', r.body.subarray(0, n)), batches: r.body.subarray(n) };
    },
    finishData: (queryId, ticketId) => call('DELETE', 'verodo-data', 'FinishDataRequest', { query_id: queryId, ticket_id: ticketId }),
    finishQuery: (queryId, text) => call('DELETE', 'verodo-run-query', 'FinishQueryRequest', { query_id: queryId, reason: { text } }),
  };
}

module.exports = { ACCESS_KEY, SECRET_KEY, amzDateOf, startEmulator, send, control, client, xmlCode, until };

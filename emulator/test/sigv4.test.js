'use strict';
const test = require('node:test');
const assert = require('node:assert');
const sigv4 = require('../lib/sigv4');
const h = require('./helpers');

// Golden signatures computed outside Node with the openssl command line
// (`openssl dgst -sha256` for the hashes, `-mac HMAC -macopt hexkey:...` for the
// key chain "AWS4"+secret -> date -> "zerv" -> "s3" -> "aws4_request"), following
// the canonical-request layout line by line.
const VECTORS = [
  { method: 'GET', path: '/', query: 'transaction=', body: '', amzDate: '20240102T030405Z',
    secret: 'test-secret-key', sig: '41b46d3ff4a1488f37bed8d6c0d10a3cbe7c658b343c595bb604bd055dccc6ec' },
  { method: 'POST', path: '/bucket/schema/table', query: 'rows=', body: 'hello zerv', amzDate: '20261212T235959Z',
    secret: 'test-secret-key', sig: '15800b6cc16bc4a3f3e93c6b58f55fefcfad38f61bb275ce3c18cd097e7c9d78',
    payload: 'dc243438df53c309dda62f284c8027a6266b2b321a0b630e7b4c54efe94683bc' },
  { method: 'DELETE', path: '/', query: 'verodo-run-query=', body: '', amzDate: '20240229T000000Z',
    secret: 'other secret/with+chars', sig: 'b64c6acc3ea4e6867ed637c6bac730a77ccfe64d2ac9d8f7415efa53f9bb0e0a' },
];

test('signatures match the golden vectors', () => {
  for (const v of VECTORS) {
    const payloadHash = sigv4.sha256Hex(Buffer.from(v.body));
    if (v.payload) assert.strictEqual(payloadHash, v.payload);
    const sig = sigv4.signature({ secretKey: v.secret, method: v.method, path: v.path, query: v.query,
      payloadHash, amzDate: v.amzDate });
    assert.strictEqual(sig, v.sig, `${v.method} ${v.path}`);
  }
  assert.strictEqual(sigv4.sha256Hex(Buffer.alloc(0)), sigv4.EMPTY_SHA256);
});

// A request for vector 1 as the client would send it, checked at that instant.
function vectorRequest(change = {}) {
  const v = VECTORS[1];
  const body = Buffer.from(v.body);
  const headers = {
    authorization: `AWS4-HMAC-SHA256 Credential=test-access-key/20261212/zerv/s3/aws4_request, ` +
      `SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=${v.sig}`,
    host: 'host',
    'tabular-api-version-id': '1',
    'tabular-client-name': 'DivodiRiduDuzodo-0.0.32',
    'x-amz-content-sha256': v.payload,
    'x-amz-date': v.amzDate,
    'content-length': String(body.length),
    'content-type': 'application/octet-stream',
  };
  const req = { method: v.method, paths: [v.path], query: v.query, headers, body };
  if (change.headers) Object.assign(headers, change.headers);
  for (const k of change.drop ?? []) delete headers[k];
  return { ...req, ...change.req, headers };
}

const credentials = new Map([['test-access-key', 'test-secret-key']]);
const now = sigv4.parseAmzDate('20261212T235959Z');

test('a correctly signed request passes', () => {
  assert.deepStrictEqual(sigv4.verifyRequest(vectorRequest(), { credentials, now }),
    { accessKey: 'test-access-key', path: '/bucket/schema/table' });
});

test('every signed component and fixed header is checked', () => {
  const auth = vectorRequest().headers.authorization;
  const cases = [
    ['method', { req: { method: 'PUT' } }, 'SignatureDoesNotMatch'],
    ['path', { req: { paths: ['/bucket/schema/other'] } }, 'SignatureDoesNotMatch'],
    ['query', { req: { query: 'table=' } }, 'SignatureDoesNotMatch'],
    ['body', { req: { body: Buffer.from('hello zerw') } }, 'XAmzContentSHA256Mismatch'],
    ['signature', { headers: { authorization: auth.replace(/.$/, (c) => (c === '0' ? '1' : '0')) } }, 'SignatureDoesNotMatch'],
    ['date header', { headers: { 'x-amz-date': '20261212T235958Z' } }, 'SignatureDoesNotMatch'],
    ['malformed date', { headers: { 'x-amz-date': '2026-12-12T23:59:59Z' } }, 'AuthorizationHeaderMalformed'],
    ['skewed clock', { req: {} , skew: true }, 'RequestTimeTooSkewed'],
    ['access key', { headers: { authorization: auth.replace('test-access-key', 'nobody') } }, 'InvalidAccessKeyId'],
    ['scope date', { headers: { authorization: auth.replace('/20261212/', '/20261211/') } }, 'AuthorizationHeaderMalformed'],
    ['region', { headers: { authorization: auth.replace('/zerv/', '/us-east-1/') } }, 'AuthorizationHeaderMalformed'],
    ['service', { headers: { authorization: auth.replace('/s3/', '/s4/') } }, 'AuthorizationHeaderMalformed'],
    ['terminator', { headers: { authorization: auth.replace('aws4_request', 'aws4_reqest') } }, 'AuthorizationHeaderMalformed'],
    ['signed headers', { headers: { authorization: auth.replace('host;x-amz', 'x-amz') } }, 'AuthorizationHeaderMalformed'],
    ['host header', { headers: { host: '127.0.0.1' } }, 'SignatureDoesNotMatch'],
    ['api version', { headers: { 'tabular-api-version-id': '2' } }, 'InvalidArgument'],
    ['client name', { headers: { 'tabular-client-name': 'curl/8' } }, 'InvalidArgument'],
    ['missing authorization', { drop: ['authorization'] }, 'MissingSecurityHeader'],
    ['missing content length', { drop: ['content-length'] }, 'MissingContentLength'],
    ['wrong content type', { headers: { 'content-type': 'text/plain' } }, 'InvalidArgument'],
  ];
  for (const [name, change, code] of cases) {
    const at = change.skew ? now + 16 * 60 * 1000 : now;
    assert.throws(() => sigv4.verifyRequest(vectorRequest(change), { credentials, now: at }),
      (e) => e.code === code, name);
  }
});

test('empty bodies carry no Content-Type; Content-Length 0 is tolerated', () => {
  const v = VECTORS[0];
  const base = {
    method: 'GET', paths: ['/'], query: 'transaction=', body: Buffer.alloc(0),
    headers: {
      authorization: `AWS4-HMAC-SHA256 Credential=test-access-key/20240102/zerv/s3/aws4_request, ` +
        `SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=${v.sig}`,
      host: 'host', 'tabular-api-version-id': '1', 'tabular-client-name': 'DivodiRiduDuzodo-0.0.32',
      'x-amz-content-sha256': sigv4.EMPTY_SHA256, 'x-amz-date': v.amzDate,
    },
  };
  const at = sigv4.parseAmzDate(v.amzDate);
  assert.ok(sigv4.verifyRequest(base, { credentials, now: at }));
  assert.ok(sigv4.verifyRequest({ ...base, headers: { ...base.headers, 'content-length': '0' } }, { credentials, now: at }));
  assert.throws(() => sigv4.verifyRequest({ ...base, headers: { ...base.headers, 'content-type': 'application/octet-stream' } },
    { credentials, now: at }), { code: 'InvalidArgument' });
});

test('the server answers a bad signature with 403 and an XML error document', async (t) => {
  const e = await h.startEmulator();
  t.after(() => e.stop());
  const r = await h.send(e.port, { method: 'POST', key: 'transaction', secretKey: 'wrong' });
  assert.strictEqual(r.status, 403);
  assert.match(r.body.toString(), /^<\?xml[^>]*\?>\s*<Error><Code>SignatureDoesNotMatch<\/Code><Message>[^<]+<\/Message><RequestId>[^<]+<\/RequestId><\/Error>$/);
  const noHost = await h.send(e.port, { method: 'POST', key: 'transaction', tamper: (q) => { delete q.headers.Host; } });
  assert.deepStrictEqual([noHost.status, h.xmlCode(noHost.body)], [403, 'MissingSecurityHeader']);
  const ok = await h.send(e.port, { method: 'POST', key: 'transaction' });
  assert.strictEqual(ok.status, 200);
  // A path the URL layer percent-encodes is verified against the raw text as signed.
  const txid = ok.headers['tabular-txid'];
  const stats = await h.send(e.port, { method: 'GET', key: 'stats', path: '/b/s/t',
    headers: { 'tabular-txid': txid }, tamper: (q) => { q.path = '/b/%73/t?stats='; } });
  assert.strictEqual(h.xmlCode(stats.body), 'NoSuchKey');
});

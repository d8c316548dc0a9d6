'use strict';
const test = require('node:test');
const assert = require('node:assert');
const proto = require('../lib/proto');
const h = require('./helpers');

test('version probe and capabilities follow the configured release', async (t) => {
  const e = await h.startEmulator({ addresses: ['127.0.0.1', '127.0.0.2', '127.0.0.3'] });
  t.after(() => e.stop());
  const probe = () => h.send(e.port, { method: 'GET', key: 'transaction', headers: { 'tabular-get-zerv-version': 'true' } });
  const caps = (method) => h.send(e.port, { method, key: 'query-engine-capabilities' });
  // release -> [legacy GET answered, POST answered]
  const table = [['4.9.0', false, false], ['5.4.9', false, false], ['5.5.0', true, false], ['5.5.17', true, false],
    ['5.6.0', true, true], ['5.10.0', true, true]];
  for (const [release, legacy, current] of table) {
    await h.control(e.controlPort, 'PATCH', '/config', { release, protocol: 2, featuresHash: 123 });
    const p = await probe();
    assert.strictEqual(p.status, 200);
    assert.strictEqual(p.headers.server, `zerv ${release}.2`);
    assert.strictEqual((await caps('GET')).status === 200, legacy, `GET on ${release}`);
    const post = await caps('POST');
    assert.strictEqual(post.status === 200, current, `POST on ${release}`);
    if (current) {
      const reply = proto.decode('GetCapabilitiesResponse', post.body);
      assert.strictEqual(reply.server_version, `${release}.2.123`);
      assert.deepStrictEqual(reply.vips_per_cnode, [{ env_id: 1, vip_ranges: [{ base: '127.0.0.1', count: 3 }] }]);
    }
  }
});

test('virtual-IP ranges and host name styles are configurable', async (t) => {
  const e = await h.startEmulator({ addresses: ['127.0.0.1', '127.0.0.2'] });
  t.after(() => e.stop());
  await h.control(e.controlPort, 'PATCH', '/config', { vipStyle: 'ipv4', supportsSessionOptions: false });
  let reply = proto.decode('GetCapabilitiesResponse', (await h.send(e.port, { method: 'POST', key: 'query-engine-capabilities' })).body);
  assert.deepStrictEqual(reply.vips_per_cnode[0].vip_ranges, [{ base: 'ipv4-127-0-0-1', count: 2 }]);
  assert.strictEqual(reply.supports_session_options, undefined); // false is not written
  const vips = [{ envId: 7, ranges: [{ base: '127.0.0.2', count: 1 }] }, { envId: 9, ranges: [{ base: 'ipv4-127-0-0-1', count: 1 }] }];
  await h.control(e.controlPort, 'PATCH', '/config', { vips });
  reply = proto.decode('GetCapabilitiesResponse', (await h.send(e.port, { method: 'POST', key: 'query-engine-capabilities' })).body);
  assert.deepStrictEqual(reply.vips_per_cnode.map((c) => c.env_id), [7, 9]);
  // Every address answers on the same port.
  const other = await h.send(e.port, { method: 'GET', key: 'transaction', host: '127.0.0.2', headers: { 'tabular-get-zerv-version': 'true' } });
  assert.strictEqual(other.status, 200);
  const log = await h.control(e.controlPort, 'GET', '/requests?kind=version');
  assert.strictEqual(log.at(-1).localAddress, '127.0.0.2');
});

test('malformed requests are refused', async (t) => {
  const e = await h.startEmulator();
  t.after(() => e.stop());
  const cases = [
    [{ method: 'GET', key: 'transaction' }, 400], // version probe without its header
    [{ method: 'PATCH', key: 'transaction' }, 405],
    [{ method: 'POST', key: 'verodo-query-status', body: Buffer.from([0x0a, 0x05, 0x08]) }, 400],
    [{ method: 'PUT', key: 'transaction' }, 400], // commit without transaction id
    [{ method: 'POST', key: 'transaction', path: '/somewhere' }, 400],
  ];
  for (const [request, status] of cases) {
    const r = await h.send(e.port, request);
    assert.strictEqual(r.status, status, JSON.stringify(request));
    assert.ok(h.xmlCode(r.body));
  }
  const r = await h.send(e.port, { method: 'POST', key: 'transaction', tamper: (q) => { q.path = '/?transaction=&x='; } });
  assert.strictEqual(r.status, 400);
});

test('protobuf bodies must be canonically encoded', async (t) => {
  const e = await h.startEmulator();
  t.after(() => e.stop());
  const status = (bytes) => h.send(e.port, { method: 'POST', key: 'verodo-query-status', body: Buffer.from(bytes) });
  const cases = [
    [[0x0a, 0x02, 0x08, 0x00], /req_id: implicit field written with its default/], // req_id 0 written
    [[0x0a, 0x00, 0x10, 0x01], /wait_millis: field is never set/],
    [[0x0a, 0x04, 0x10, 0x01, 0x08, 0x01], /req_id: field 1 after field 2/],
  ];
  for (const [bytes, message] of cases) {
    const r = await status(bytes);
    assert.strictEqual(h.xmlCode(r.body), 'NonCanonicalProtobuf');
    assert.match(r.body.toString(), message);
  }
  // The canonical form of the same request reaches the handler (the query is unknown).
  assert.strictEqual(h.xmlCode((await status([0x0a, 0x00])).body), 'NoSuchQuery');
  await h.control(e.controlPort, 'PATCH', '/config', { strictProtobuf: false });
  assert.strictEqual(h.xmlCode((await status([0x0a, 0x02, 0x08, 0x00])).body), 'NoSuchQuery');
});

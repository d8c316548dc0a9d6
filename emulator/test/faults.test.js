'use strict';
const test = require('node:test');
const assert = require('node:assert');
const net = require('node:net');
const h = require('./helpers');

const begin = (e) => h.send(e.port, { method: 'POST', key: 'transaction', ca: e.ca });

// Every fault acts the same over HTTPS as over HTTP.
for (const scheme of ['http', 'https']) {
  const start = (options = {}) => h.startEmulator({ ...options, tls: scheme === 'https' });

  test(`error faults answer chosen requests with XML errors, then stop (${scheme})`, async (t) => {
    const e = await start();
    t.after(() => e.stop());
    await h.control(e.controlPort, 'POST', '/faults', [
      { kind: 'start-transaction', action: 'slowdown', times: 2 },
      { kind: 'commit', action: 'error', status: 500, code: 'InternalError', message: 'disk on fire' },
    ]);
    const codes = [];
    for (let i = 0; i < 3; i++) {
      const r = await begin(e);
      codes.push([r.status, h.xmlCode(r.body) ?? r.headers['tabular-txid']]);
    }
    assert.deepStrictEqual(codes, [[503, 'SlowDown'], [503, 'SlowDown'], [200, '1000']]);
    const c = h.client(e.port, undefined, { ca: e.ca });
    const commit = await c.commit('1000');
    assert.deepStrictEqual([commit.status, h.xmlCode(commit.body)], [500, 'InternalError']);
    // The failed commit had no effect: the transaction is still open.
    assert.strictEqual((await c.commit('1000')).status, 204);
    const log = await h.control(e.controlPort, 'GET', '/requests');
    assert.deepStrictEqual(log.map((r) => [r.kind, r.status, r.fault?.action]), [
      ['start-transaction', 503, 'slowdown'], ['start-transaction', 503, 'slowdown'], ['start-transaction', 200, undefined],
      ['commit', 500, 'error'], ['commit', 204, undefined]]);
  });

  // A reset ends the connection with a TCP reset on HTTPS as on HTTP (there the TLS
  // socket cannot be reset itself): the client sees its connection reset, neither an
  // error reply nor a stall, and the emulator goes on serving.
  test(`connection resets: before, after and in the middle of the reply (${scheme})`, async (t) => {
    const e = await start();
    t.after(() => e.stop());
    const fault = (rule) => h.control(e.controlPort, 'POST', '/faults', rule);
    const open = async () => (await h.control(e.controlPort, 'GET', '/state')).transactions;
    const c = h.client(e.port, undefined, { ca: e.ca, idleMs: 5000 });
    const reset = /socket hang up|ECONNRESET/;
    const tx = await c.begin();

    await fault({ kind: 'commit', action: 'reset' });
    await assert.rejects(c.commit(tx), reset);
    assert.deepStrictEqual(await open(), [tx]); // refused before it was processed
    await fault({ kind: 'commit', action: 'reset-after' });
    await assert.rejects(c.commit(tx), reset);
    assert.deepStrictEqual(await open(), []); // committed, only the reply was lost

    const reader = await c.begin();
    const q = await c.startQuery(reader, 'SELECT range AS i FROM range(1000)');
    const ticket = (await c.status(q.status.query_id)).tickets[0].ticket_id;
    await fault({ kind: 'get-data', action: 'reset-mid-body' });
    await assert.rejects(c.data(q.status.query_id, ticket, 0), /aborted|ECONNRESET|terminated/);
    assert.strictEqual((await c.data(q.status.query_id, ticket, 0)).status, 200);

    const log = await h.control(e.controlPort, 'GET', '/requests');
    assert.deepStrictEqual(log.filter((r) => r.fault).map((r) => [r.kind, r.fault.action, r.status]),
      [['commit', 'reset', 'reset'], ['commit', 'reset-after', 'reset'], ['get-data', 'reset-mid-body', 200]]);
  });

  test(`connection faults: truncated and malformed bodies, dropped and bad headers (${scheme})`, async (t) => {
    const e = await start();
    t.after(() => e.stop());
    const c = h.client(e.port, undefined, { ca: e.ca });
    const tx = await c.begin();
    const q = await c.startQuery(tx, 'SELECT range AS i FROM range(1000)');
    const st = await c.status(q.status.query_id);
    const ticket = st.tickets[0].ticket_id;
    await h.control(e.controlPort, 'POST', '/faults', { kind: 'get-data', action: 'truncate-body', bytes: 10 });
    await assert.rejects(c.data(q.status.query_id, ticket, 0), /aborted|ECONNRESET|terminated/);
    await h.control(e.controlPort, 'POST', '/faults', { kind: 'get-data', action: 'malformed-body', offset: 0 });
    await assert.rejects(c.data(q.status.query_id, ticket, 0), /invalid|index out of range|wire type/i);
    await h.control(e.controlPort, 'POST', '/faults', { kind: 'get-data', action: 'drop-header', header: 'tabular-protobuf-size' });
    const raw = await h.send(e.port, { method: 'POST', key: 'verodo-data', ca: e.ca,
      body: require('../lib/proto').encode('GetDataRequest', { query_id: q.status.query_id, ticket_id: ticket, offset: {} }) });
    assert.strictEqual(raw.status, 200);
    assert.strictEqual(raw.headers['tabular-protobuf-size'], undefined);
    await h.control(e.controlPort, 'POST', '/faults', { kind: 'get-data', action: 'set-header', header: 'tabular-protobuf-size', value: 'x1' });
    const bad = await h.send(e.port, { method: 'POST', key: 'verodo-data', ca: e.ca,
      body: require('../lib/proto').encode('GetDataRequest', { query_id: q.status.query_id, ticket_id: ticket, offset: {} }) });
    assert.strictEqual(bad.headers['tabular-protobuf-size'], 'x1');
    // Without faults the same request is served.
    assert.strictEqual((await c.data(q.status.query_id, ticket, 0)).status, 200);
  });

  test(`held replies wait for release; delays and skips (${scheme})`, async (t) => {
    const e = await start();
    t.after(() => e.stop());
    await h.control(e.controlPort, 'POST', '/faults', { kind: 'start-transaction', action: 'hold', skip: 1 });
    assert.strictEqual((await begin(e)).status, 200); // skipped
    let done = false;
    const held = begin(e).then((r) => { done = true; return r; });
    await h.until(async () => (await h.control(e.controlPort, 'GET', '/requests')).some((r) => r.held));
    assert.strictEqual(done, false);
    assert.deepStrictEqual(await h.control(e.controlPort, 'POST', '/release'), { released: 1 });
    assert.strictEqual((await held).status, 200);

    await h.control(e.controlPort, 'POST', '/faults', { kind: '*', action: 'delay', ms: 80, times: null });
    const t0 = Date.now();
    await begin(e);
    assert.ok(Date.now() - t0 >= 75);
    await h.control(e.controlPort, 'DELETE', '/faults');
    const before = (await begin(e)).headers['tabular-txid'];
    await h.control(e.controlPort, 'POST', '/reset');
    assert.deepStrictEqual(await h.control(e.controlPort, 'GET', '/requests'), []);
    assert.deepStrictEqual(await h.control(e.controlPort, 'GET', '/faults'), []);
    // A reset starts no transaction id anew: one left over from before names nothing.
    assert.ok(BigInt((await begin(e)).headers['tabular-txid']) > BigInt(before));
  });

  test(`the request log records peers, local addresses and connections (${scheme})`, async (t) => {
    const e = await start({ addresses: ['127.0.0.1', '127.0.0.2'] });
    t.after(() => e.stop());
    await begin(e);
    await h.send(e.port, { method: 'POST', key: 'transaction', host: '127.0.0.2', ca: e.ca });
    const log = await h.control(e.controlPort, 'GET', '/requests');
    assert.deepStrictEqual(log.map((r) => r.localAddress), ['127.0.0.1', '127.0.0.2']);
    assert.notStrictEqual(log[0].connectionId, log[1].connectionId);
    assert.match(log[0].peer, /^127\.0\.0\.1:\d+$/);
    assert.strictEqual(log[0].headers['tabular-client-name'], 'DivodiRiduDuzodo-0.0.32');
    assert.strictEqual(log[0].txid, '1000');
    assert.strictEqual(net.isIP(log[1].localAddress), 4);
  });

  test(`framing, redirect, error-body and IPC faults (${scheme})`, async (t) => {
    const e = await start();
    t.after(() => e.stop());
    const fault = (rule) => h.control(e.controlPort, 'POST', '/faults', rule);
    const c = h.client(e.port, undefined, { ca: e.ca });
    const tx = await c.begin();
    const q = await c.startQuery(tx, 'SELECT range AS i FROM range(1000)');
    const ticket = (await c.status(q.status.query_id)).tickets[0].ticket_id;
    const clean = await c.data(q.status.query_id, ticket, 0);

    await fault({ kind: 'get-data', action: 'close-delimited' });
    const closed = await c.data(q.status.query_id, ticket, 0);
    assert.strictEqual(closed.batches.compare(clean.batches), 0);
    await fault({ kind: 'get-data', action: 'bad-chunk' });
    await assert.rejects(c.data(q.status.query_id, ticket, 0), /chunk|Parse Error/i);
    await fault({ kind: 'get-data', action: 'redirect', location: 'http://127.0.0.9:1/' });
    const moved = await c.data(q.status.query_id, ticket, 0);
    assert.strictEqual(moved.status, 307);
    await fault({ kind: 'get-data', action: 'error-body', code: 'SlowDown' });
    const error = await h.send(e.port, { method: 'POST', key: 'verodo-data', ca: e.ca,
      body: require('../lib/proto').encode('GetDataRequest', { query_id: q.status.query_id, ticket_id: ticket, offset: {} }) });
    assert.deepStrictEqual([error.status, h.xmlCode(error.body)], [200, 'SlowDown']);

    await fault({ kind: 'get-data', action: 'ipc-garbage' });
    const garbage = await c.data(q.status.query_id, ticket, 0);
    assert.deepStrictEqual(garbage.prefix, clean.prefix);
    assert.notStrictEqual(garbage.batches.compare(clean.batches), 0);
    await fault({ kind: 'get-data', action: 'ipc-buffer', field: 'length' });
    const edited = await c.data(q.status.query_id, ticket, 0);
    assert.strictEqual(edited.batches.length, clean.batches.length);
    const differing = [...edited.batches].filter((b, i) => b !== clean.batches[i]).length;
    assert.ok(differing > 0 && differing <= 8, `${differing} bytes changed`);

    const log = await h.control(e.controlPort, 'GET', '/requests');
    assert.deepStrictEqual(log.filter((r) => r.fault).map((r) => r.fault.action),
      ['close-delimited', 'bad-chunk', 'redirect', 'error-body', 'ipc-garbage', 'ipc-buffer']);
  });
}

// Removing the faults releases every held reply, also one whose request took its
// hold rule before the removal and comes to be held only after it: that reply
// goes out instead of waiting for a release that nobody will send.
test('a hold whose rule was removed while its request was processed holds nothing', async () => {
  const { Faults } = require('../lib/faults');
  const faults = new Faults();
  const early = faults.add({ kind: 'commit', action: 'hold', times: null });
  faults.take({ kind: 'commit' });
  const held = faults.hold(early);
  assert.ok(held);
  faults.take({ kind: 'commit' }); // a second request, still being processed
  faults.clear();
  await held; // released by the removal
  assert.strictEqual(faults.hold(early), null);
  assert.deepStrictEqual(faults.held, []);
});

// A request is logged as it arrives: one whose body is still on its way comes
// before a later one that ended first. One whose connection closes before its
// body ends is marked incomplete and has no effect.
test('the request log keeps arrival order; a request cut short is incomplete', async (t) => {
  const e = await h.startEmulator();
  t.after(() => e.stop());
  const partial = net.connect(e.port, '127.0.0.1');
  await new Promise((resolve) => partial.once('connect', resolve));
  partial.write('POST /?verodo-data= HTTP/1.1\r\nHost: host\r\nContent-Length: 64\r\n\r\n0123');
  await h.until(async () => (await h.control(e.controlPort, 'GET', '/requests')).length === 1);
  await h.send(e.port, { method: 'POST', key: 'transaction' });
  partial.destroy();
  await h.until(async () => (await h.control(e.controlPort, 'GET', '/requests'))[0].incomplete);
  const log = await h.control(e.controlPort, 'GET', '/requests');
  assert.deepStrictEqual(log.map((r) => [r.seq, r.kind, r.status ?? null, r.incomplete ?? false]),
    [[1, 'get-data', null, true], [2, 'start-transaction', 200, false]]);
  assert.strictEqual(log[0].bodyLength, 4);
});

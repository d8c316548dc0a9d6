'use strict';
const test = require('node:test');
const assert = require('node:assert');
const arrow = require('apache-arrow');
const flatbuf = require('../lib/flatbuf');
const conv = require('../lib/arrow_convert');
const h = require('./helpers');

const schema = new arrow.Schema([
  new arrow.Field('x', new arrow.Int64(), false),
  new arrow.Field('y', new arrow.Utf8(), true),
]);

function rowsPayload(xs, ys) {
  const table = new arrow.Table({
    x: arrow.vectorFromArray(xs.map(BigInt), new arrow.Int64()),
    y: arrow.vectorFromArray(ys, new arrow.Utf8()),
  });
  return Buffer.from(arrow.tableToIPC(table, 'stream'));
}

async function setup(t, config) {
  const e = await h.startEmulator({ config });
  t.after(() => e.stop());
  const c = h.client(e.port);
  const req = (txid, method, key, path, extra = {}) =>
    h.send(e.port, { method, key, path, ...extra, headers: { 'tabular-txid': txid, ...(extra.headers ?? {}) } });
  return { e, c, req };
}

test('tables are created, filled and dropped inside transactions', async (t) => {
  const { e, c, req } = await setup(t);
  const tx = await c.begin();
  assert.strictEqual((await req(tx, 'POST', 'table', '/bucket/s1/t', { body: conv.schemaMessage(schema) })).status, 204);
  assert.strictEqual((await req(tx, 'POST', 'rows', '/bucket/s1/t', { body: rowsPayload([1, 2, 3], ['a', null, 'c']) })).status, 204);
  // Not visible to another transaction before the commit.
  const other = await c.begin();
  assert.strictEqual(h.xmlCode((await req(other, 'GET', 'stats', '/bucket/s1/t')).body), 'NoSuchKey');
  await c.rollback(other);
  assert.strictEqual((await c.commit(tx)).status, 204);

  const tx2 = await c.begin();
  const stats = await req(tx2, 'GET', 'stats', '/bucket/s1/t');
  assert.strictEqual(stats.status, 200);
  assert.strictEqual(flatbuf.readInt64Field(stats.body, 0), 3n);
  const columns = await req(tx2, 'GET', 'column', '/bucket/s1/t', { headers: { 'tabular-next-key': '0', 'tabular-max-keys': '1000' } });
  const fields = arrow.tableFromIPC(Buffer.concat([columns.body, Buffer.from([255, 255, 255, 255, 0, 0, 0, 0])])).schema.fields;
  assert.deepStrictEqual(fields.map((f) => [f.name, String(f.type), f.nullable]), [['x', 'Int64', false], ['y', 'Utf8', true]]);
  const q = await c.startQuery(tx2, 'SELECT x, y FROM "bucket/s1".t ORDER BY x');
  assert.strictEqual(q.is_blocking, undefined);
  // Rolled back drop: the table stays.
  assert.strictEqual((await req(tx2, 'DELETE', 'table', '/bucket/s1/t')).status, 204);
  await c.rollback(tx2);
  const tx3 = await c.begin();
  assert.strictEqual((await req(tx3, 'GET', 'stats', '/bucket/s1/t')).status, 200);
  // Creating it again fails; an unknown transaction is refused.
  assert.strictEqual((await req(tx3, 'POST', 'table', '/bucket/s1/t', { body: conv.schemaMessage(schema) })).status, 409);
  assert.strictEqual(h.xmlCode((await req('999999', 'GET', 'stats', '/bucket/s1/t')).body), 'NoSuchTransaction');
  assert.strictEqual(h.xmlCode((await c.commit('999999')).body), 'NoSuchTransaction');
  const state = await h.control(e.controlPort, 'GET', '/state');
  assert.deepStrictEqual(state.transactions, [tx3]);
});

test('listings are paged by max keys and server page size, with a name prefix', async (t) => {
  const { e, c, req } = await setup(t, { pageSize: 2 });
  for (const s of ['alpha', 'beta', 'bravo', 'charlie', 'delta']) {
    await h.control(e.controlPort, 'POST', '/schemas', { name: `b/${s}` });
  }
  await h.control(e.controlPort, 'POST', '/sql', { sql: 'CREATE TABLE "b/alpha".t1 (a INT); CREATE TABLE "b/alpha".t2 (a INT)' });
  const tx = await c.begin();
  const listAll = async (key, path, headers = {}) => {
    const pages = [];
    let next = '0';
    for (;;) {
      const r = await req(tx, 'GET', key, path, { headers: { 'tabular-next-key': next, 'tabular-max-keys': '1000', ...headers } });
      assert.strictEqual(r.status, 200, r.body.toString());
      pages.push(flatbuf.readNames(r.body, key === 'schema' ? 1 : 2));
      if (r.headers['tabular-is-truncated'] === 'false') {
        assert.strictEqual(r.headers['tabular-next-key'], '');
        return pages;
      }
      assert.strictEqual(r.headers['tabular-is-truncated'], 'true');
      next = r.headers['tabular-next-key'];
    }
  };
  assert.deepStrictEqual(await listAll('schema', '/b/'), [['alpha', 'beta'], ['bravo', 'charlie'], ['delta']]);
  assert.deepStrictEqual(await listAll('schema', '/b/', { 'tabular-name-prefix': 'b' }), [['beta', 'bravo']]);
  assert.deepStrictEqual(await listAll('table', '/b/alpha'), [['t1', 't2']]);
  assert.deepStrictEqual(await listAll('table', '/b/beta'), [[]]);
  const one = await req(tx, 'GET', 'schema', '/b/', { headers: { 'tabular-next-key': '0', 'tabular-max-keys': '1' } });
  assert.deepStrictEqual(flatbuf.readNames(one.body, 1), ['alpha']);
  assert.strictEqual(h.xmlCode((await req(tx, 'GET', 'table', '/b/nothing', { headers: { 'tabular-next-key': '0', 'tabular-max-keys': '5' } })).body), 'NoSuchKey');
  assert.strictEqual((await req(tx, 'GET', 'table', '/b/alpha', { headers: { 'tabular-next-key': '0' } })).status, 400);

  await h.control(e.controlPort, 'PATCH', '/config', { listingAlwaysTruncated: true });
  const r = await req(tx, 'GET', 'table', '/b/alpha', { headers: { 'tabular-next-key': '10', 'tabular-max-keys': '5' } });
  assert.strictEqual(r.headers['tabular-is-truncated'], 'true');
  assert.deepStrictEqual(flatbuf.readNames(r.body, 2), []);
});

test('table statistics can be extended by configuration', async (t) => {
  const { e, c, req } = await setup(t);
  await h.control(e.controlPort, 'POST', '/schemas', { name: 'b/s' });
  await h.control(e.controlPort, 'POST', '/sql', { sql: 'CREATE TABLE "b/s".t AS SELECT range AS a FROM range(7)' });
  await h.control(e.controlPort, 'PATCH', '/config', { tableStats: { 'b/s/t': { sortingKeyEnabled: true, sortingScore: 42 } } });
  const tx = await c.begin();
  const r = await req(tx, 'GET', 'stats', '/b/s/t');
  assert.strictEqual(flatbuf.readInt64Field(r.body, 0), 7n);
  assert.strictEqual(flatbuf.readInt64Field(r.body, 6), 42n);
});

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
    x: arrow.vectorFromArray(xs.map((x) => (x === null ? null : BigInt(x))), new arrow.Int64()),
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
  // Rows breaking a constraint abort the transaction: its commit is refused, it stays open until rolled back.
  const bad = await req(tx3, 'POST', 'rows', '/bucket/s1/t', { body: rowsPayload([null], ['d']) });
  assert.strictEqual(bad.status, 400);
  const refused = await c.commit(tx3);
  assert.deepStrictEqual([refused.status, h.xmlCode(refused.body)], [409, 'TransactionConflict']);
  assert.match(refused.body.toString(), /NOT NULL constraint failed/);
  const state = await h.control(e.controlPort, 'GET', '/state');
  assert.deepStrictEqual(state.transactions, [tx3]);
  assert.strictEqual((await c.rollback(tx3)).status, 204);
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

test('ingested rows of nested and temporal types round-trip', async (t) => {
  const { c, req } = await setup(t);
  const { Field, Schema, List, Struct, Map_, Decimal, TimestampMicrosecond, DateDay, Utf8, Int32, Float64, Binary, Bool } = arrow;
  const nested = new Schema([
    new Field('l', new List(new Field('item', new Float64(), true)), true),
    new Field('s', new Struct([new Field('a', new Int32(), true), new Field('b', new Utf8(), true)]), true),
    new Field('m', new Map_(new Field('entries', new Struct([new Field('key', new Utf8(), false), new Field('value', new Int32(), true)]), false)), true),
    new Field('d', new Decimal(2, 12, 128), true),
    new Field('ts', new TimestampMicrosecond('UTC'), true),
    new Field('dt', new DateDay(), true),
    new Field('bin', new Binary(), true),
    new Field('flag', new Bool(), true),
  ]);
  // Build the payload through the emulator's own result path: DuckDB values -> Arrow.
  const e2 = await h.startEmulator();
  t.after(() => e2.stop());
  const c2 = h.client(e2.port);
  const tx2 = await c2.begin();
  const src = await c2.startQuery(tx2, `SELECT [1.5, NULL]::DOUBLE[] l, {'a': 1, 'b': 'x'} s, MAP(['k'], [7]) m,
    123.45::DECIMAL(12,2) d, TIMESTAMPTZ '2024-05-06 07:08:09.123456+00' ts, DATE '1999-12-31' dt, '\\xAB'::BLOB bin, NULL::BOOLEAN flag`);
  const st = await c2.status(src.status.query_id);
  const data = await c2.data(src.status.query_id, st.tickets[0].ticket_id, 0);
  const payload = Buffer.concat([src.arrow_schema, data.batches, Buffer.from([255, 255, 255, 255, 0, 0, 0, 0])]);

  const tx = await c.begin();
  assert.strictEqual((await req(tx, 'POST', 'table', '/b/s/n', { body: conv.schemaMessage(nested) })).status, 204);
  const r = await req(tx, 'POST', 'rows', '/b/s/n', { body: payload });
  assert.strictEqual(r.status, 204, r.body.toString());
  const q = await c.startQuery(tx, 'SELECT * FROM "b/s".n');
  const s2 = await c.status(q.status.query_id);
  const d2 = await c.data(q.status.query_id, s2.tickets[0].ticket_id, 0);
  const row = arrow.tableFromIPC(Buffer.concat([q.arrow_schema, d2.batches, Buffer.from([255, 255, 255, 255, 0, 0, 0, 0])])).get(0);
  assert.deepStrictEqual([...row.l], [1.5, null]);
  assert.deepStrictEqual([row.s.a, row.s.b], [1, 'x']);
  assert.deepStrictEqual(row.m.toJSON(), { k: 7 });
  assert.strictEqual(row.ts, Date.UTC(2024, 4, 6, 7, 8, 9, 123) + 0.456);
  assert.deepStrictEqual([...row.bin], [0xab]);
  assert.strictEqual(row.flag, null);
  // A payload that does not fit the table is refused.
  const wrong = await req(tx, 'POST', 'rows', '/b/s/n', { body: rowsPayload([1], ['a']) });
  assert.strictEqual(wrong.status, 400);
});

test('dictionary-encoded columns are ingested as their values', async (t) => {
  const { c, req } = await setup(t);
  const dict = new arrow.Dictionary(new arrow.Utf8(), new arrow.Int32());
  const table = new arrow.Table({ d: arrow.vectorFromArray(['x', 'y', 'x', null], dict) });
  const tx = await c.begin();
  const textSchema = new arrow.Schema([new arrow.Field('d', new arrow.Utf8(), true)]);
  assert.strictEqual((await req(tx, 'POST', 'table', '/b/s/d', { body: conv.schemaMessage(textSchema) })).status, 204);
  const r = await req(tx, 'POST', 'rows', '/b/s/d', { body: Buffer.from(arrow.tableToIPC(table, 'stream')) });
  assert.strictEqual(r.status, 204, r.body.toString());
  const q = await c.startQuery(tx, 'SELECT d FROM "b/s".d');
  const st = await c.status(q.status.query_id);
  const d = await c.data(q.status.query_id, st.tickets[0].ticket_id, 0);
  const out = arrow.tableFromIPC(Buffer.concat([q.arrow_schema, d.batches, Buffer.from([255, 255, 255, 255, 0, 0, 0, 0])]));
  assert.deepStrictEqual(out.getChild('d').toArray(), ['x', 'y', 'x', null]);
});

test('inserted rows can be counted without being stored', async (t) => {
  const { e, c, req } = await setup(t, { storeInsertedRows: false });
  const tx = await c.begin();
  await req(tx, 'POST', 'table', '/b/s/t', { body: conv.schemaMessage(schema) });
  assert.strictEqual((await req(tx, 'POST', 'rows', '/b/s/t', { body: rowsPayload([1, 2], ['a', 'b']) })).status, 204);
  const stats = await req(tx, 'GET', 'stats', '/b/s/t');
  assert.strictEqual(flatbuf.readInt64Field(stats.body, 0), 0n); // num_rows
  assert.strictEqual(flatbuf.readInt64Field(stats.body, 8), 2n); // rows ever inserted
  const log = await h.control(e.controlPort, 'GET', '/requests?kind=insert-rows');
  assert.strictEqual(log[0].body.rows, 2);
});

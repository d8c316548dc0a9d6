'use strict';
// The emulator stores what it is given or refuses it: every Arrow type it takes comes
// back with the values it was given, and a type (or a value) it cannot hold exactly is
// refused, naming the column, with nothing of the request stored.
const test = require('node:test');
const assert = require('node:assert');
const arrow = require('apache-arrow');
const conv = require('../lib/arrow_convert');
const h = require('./helpers');

const { Field, Schema } = arrow;
const END_OF_STREAM = Buffer.from([255, 255, 255, 255, 0, 0, 0, 0]);

async function setup(t) {
  const e = await h.startEmulator({ config: { rowsPerBatch: 100000 } });
  t.after(() => e.stop());
  const c = h.client(e.port);
  const call = (txid, method, key, path, body) =>
    h.send(e.port, { method, key, path, body, headers: { 'tabular-txid': txid } });
  const createTable = (txid, path, fields) => call(txid, 'POST', 'table', path, conv.schemaMessage(new Schema(fields)));
  const insert = (txid, path, payload) => call(txid, 'POST', 'rows', path, payload);
  // The whole result of `sql` (one ticket, one chunk) as an Arrow table.
  const query = async (txid, sql) => {
    const q = await c.startQuery(txid, sql);
    const st = await c.status(q.status.query_id);
    const data = await c.data(q.status.query_id, st.tickets[0].ticket_id, 0);
    return arrow.tableFromIPC(Buffer.concat([q.arrow_schema, data.batches ?? Buffer.alloc(0), END_OF_STREAM]));
  };
  const sql = async (text) => (await h.control(e.controlPort, 'POST', '/sql', { sql: text })).rows;
  return { e, c, createTable, insert, query, sql };
}

// An IPC stream of record batches, each a list of columns (Arrow Data) named as `fields`.
function payload(fields, ...batches) {
  const schema = new Schema(fields);
  const records = batches.map((columns) => conv.recordBatch(schema, columns, columns[0].length));
  return Buffer.from(arrow.RecordBatchStreamWriter.writeAll(records).toUint8Array(true));
}

// A column of one value and one null, from the value's raw Arrow representation.
function valueAndNull(type, raw) {
  return arrow.makeData({ type, length: 2, nullCount: 1, nullBitmap: Uint8Array.of(1), data: raw });
}

const vectorData = (values, type) => arrow.vectorFromArray(values, type).data[0];

test('float16 values are stored as the float32 values they are, all 65536 of them', async (t) => {
  const { c, createTable, insert, query } = await setup(t);
  const field = new Field('h', new arrow.Float16(), true);
  const bits = Uint16Array.from({ length: 65536 }, (_, i) => i);
  const every = arrow.makeData({ type: field.type, length: bits.length, nullCount: 0, data: bits });
  const tx = await c.begin();
  assert.strictEqual((await createTable(tx, '/b/s/h', [field])).status, 204);
  const r = await insert(tx, '/b/s/h', payload([field], [every], [valueAndNull(field.type, Uint16Array.of(0x3e00, 0))]));
  assert.strictEqual(r.status, 204, r.body.toString());

  const out = await query(tx, 'SELECT h FROM "b/s".h ORDER BY rowid');
  assert.strictEqual(String(out.schema.fields[0].type), 'Float32');
  const got = out.getChild('h').toArray();
  const named = {
    0x0000: 0, 0x8000: -0, 0x0001: 2 ** -24, 0x03ff: 1023 * 2 ** -24, 0x0400: 2 ** -14, 0x3e00: 1.5,
    0x7bff: 65504, 0xfbff: -65504, 0x7c00: Infinity, 0xfc00: -Infinity, 0x7e00: NaN, 0xfe01: NaN,
  };
  for (const [b, value] of Object.entries(named)) assert.ok(Object.is(got[Number(b)], value), `0x${Number(b).toString(16)}: ${got[b]}`);
  const wrong = [];
  for (let b = 0; b < 65536; b++) {
    if (!Object.is(got[b], Math.fround(arrow.util.uint16ToFloat64(b)))) wrong.push(`0x${b.toString(16)} -> ${got[b]}`);
  }
  assert.deepStrictEqual(wrong.slice(0, 5), []);
  assert.deepStrictEqual([out.getChild('h').get(65536), out.getChild('h').get(65537)], [1.5, null]);
});

// Each storable type, one value and a null, read back through DuckDB's own rendering
// of what it holds (`how`, default c::VARCHAR).
const STORED = [
  ['uint64', new arrow.Uint64(), BigUint64Array.of(2n ** 64n - 1n, 0n), '18446744073709551615'],
  ['int8', new arrow.Int8(), Int8Array.of(-128, 0), '-128'],
  ['float32', new arrow.Float32(), Float32Array.of(0.1, 0), String(Math.fround(0.1)), 'c::DOUBLE::VARCHAR'],
  ['decimal256 of 38 digits', new arrow.Decimal(2, 38, 256),
    Uint32Array.of(0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, ...new Array(8).fill(0)), '-0.01'],
  ['decimal32', new arrow.Decimal(2, 5, 32), Uint32Array.of(12345, 0), '123.45'],
  ['decimal64', new arrow.Decimal(3, 12, 64), Uint32Array.of(0xfffffc18, 0xffffffff, 0, 0), '-1.000'],
  ['date32', new arrow.DateDay(), Int32Array.of(-1, 0), '1969-12-31'],
  ['date64', new arrow.DateMillisecond(), BigInt64Array.of(3n * 86400000n, 0n), '1970-01-04'],
  ['time32[s]', new arrow.TimeSecond(), Int32Array.of(3723, 0), '01:02:03'],
  ['time32[ms]', new arrow.TimeMillisecond(), Int32Array.of(3723004, 0), '01:02:03.004'],
  ['time64[us]', new arrow.TimeMicrosecond(), BigInt64Array.of(3723000005n, 0n), '01:02:03.000005'],
  ['time64[ns]', new arrow.TimeNanosecond(), BigInt64Array.of(3723000000007n, 0n), '01:02:03.000000007'],
  ['timestamp[s]', new arrow.TimestampSecond(), BigInt64Array.of(1700000000n, 0n), '2023-11-14 22:13:20'],
  ['timestamp[ms]', new arrow.TimestampMillisecond(), BigInt64Array.of(1700000000123n, 0n), '2023-11-14 22:13:20.123'],
  ['timestamp[us]', new arrow.TimestampMicrosecond(), BigInt64Array.of(-1n, 0n), '1969-12-31 23:59:59.999999'],
  ['timestamp[ns]', new arrow.TimestampNanosecond(), BigInt64Array.of(1700000000123456789n, 0n), '2023-11-14 22:13:20.123456789'],
  ['timestamp[s, tz]', new arrow.TimestampSecond('Europe/Paris'), BigInt64Array.of(1700000000n, 0n), '1700000000000000', 'epoch_us(c)::VARCHAR'],
  ['timestamp[ms, tz]', new arrow.TimestampMillisecond('UTC'), BigInt64Array.of(-1n, 0n), '-1000', 'epoch_us(c)::VARCHAR'],
  ['timestamp[us, tz]', new arrow.TimestampMicrosecond('+01:00'), BigInt64Array.of(7n, 0n), '7', 'epoch_us(c)::VARCHAR'],
  ['duration[s]', new arrow.DurationSecond(), BigInt64Array.of(90061n, 0n), '25:01:01'],
  ['duration[ms]', new arrow.DurationMillisecond(), BigInt64Array.of(-1n, 0n), '-00:00:00.001'],
  ['duration[us]', new arrow.DurationMicrosecond(), BigInt64Array.of(1n, 0n), '00:00:00.000001'],
  ['interval[year_month]', new arrow.IntervalYearMonth(), Int32Array.of(14, 0), '1 year 2 months'],
  ['interval[day_time]', new arrow.IntervalDayTime(), Int32Array.of(3, 4001, 0, 0), '3 days 00:00:04.001'],
  ['fixed_size_binary', new arrow.FixedSizeBinary(2), Uint8Array.of(0xab, 0x00, 0, 0), '\\xAB\\x00'],
];

const NESTED = [
  ['large_string', vectorData(['ä€😀\0x', null], new arrow.LargeUtf8()), 'ä€😀\0x'],
  ['string_view', vectorData(['more than twelve bytes: ä', null], new arrow.Utf8View()), 'more than twelve bytes: ä'],
  ['binary_view', vectorData([Uint8Array.of(1, 2, 255), null], new arrow.BinaryView()), '\\x01\\x02\\xFF'],
  ['large_binary', vectorData([Uint8Array.of(0x41), null], new arrow.LargeBinary()), 'A'],
  ['large_list', vectorData([[1, null], null], new arrow.LargeList(new Field('item', new arrow.Int16(), true))), '[1, NULL]'],
  ['fixed_size_list', vectorData([[1.5, -0], null], new arrow.FixedSizeList(2, new Field('item', new arrow.Float16(), true))), '[1.5, -0.0]'],
  ['struct of float16', vectorData([{ h: 65504 }, null], new arrow.Struct([new Field('h', new arrow.Float16(), true)])), '{\'h\': 65504.0}'],
  ['dictionary of strings', vectorData(['x', null], new arrow.Dictionary(new arrow.Utf8(), new arrow.Int8())), 'x'],
  ['null', arrow.makeData({ type: new arrow.Null(), length: 2, nullCount: 2 }), null],
];

test('every storable type keeps its values', async (t) => {
  const { c, createTable, insert, query } = await setup(t);
  const cases = [
    ...STORED.map(([name, type, raw, text, how]) => ({ name, data: valueAndNull(type, raw), text, how })),
    ...NESTED.map(([name, data, text]) => ({ name, data, text })),
  ];
  const fields = cases.map((x, k) => new Field(`c${k}`, x.data.type, true));
  const tx = await c.begin();
  const created = await createTable(tx, '/b/s/all', fields);
  assert.strictEqual(created.status, 204, created.body.toString());
  const r = await insert(tx, '/b/s/all', payload(fields, cases.map((x) => x.data)));
  assert.strictEqual(r.status, 204, r.body.toString());
  const select = cases.map((x, k) => `${(x.how ?? 'c::VARCHAR').replace(/\bc\b/g, `c${k}`)} AS c${k}`).join(', ');
  const out = await query(tx, `SELECT ${select} FROM "b/s".all ORDER BY rowid`);
  const got = cases.map((x, k) => [x.name, out.getChild(`c${k}`).get(0), out.getChild(`c${k}`).get(1)]);
  assert.deepStrictEqual(got, cases.map((x) => [x.name, x.text, null]));
});

// Types DuckDB cannot hold every value of, at the top level and nested.
const decimal40 = new arrow.Decimal(2, 40, 256);
const REFUSED = [
  [decimal40, 'decimal256(40, 2)', /38 digits/],
  [new arrow.Decimal(-1, 5, 128), 'decimal128(5, -1)', /scale/],
  [new arrow.TimestampNanosecond('UTC'), 'timestamp[ns, tz=UTC]', /microseconds/],
  [new arrow.DurationNanosecond(), 'duration[ns]', /microseconds/],
  [new arrow.IntervalMonthDayNano(), 'interval[month_day_nano]', /microseconds/],
  [new arrow.DenseUnion([0, 1], [new Field('i', new arrow.Int32()), new Field('s', new arrow.Utf8())]),
    'dense_union<i: int32, s: string>', /no type/],
  [new arrow.SparseUnion([0], [new Field('i', new arrow.Int32())]), 'sparse_union<i: int32>', /no type/],
  [new arrow.Struct([]), 'struct<>', /at least one field/],
  [new arrow.List(new Field('item', decimal40, true)), 'list<decimal256(40, 2)>', /38 digits/],
  [new arrow.Map_(new Field('entries', new arrow.Struct([new Field('key', new arrow.Utf8(), false),
    new Field('value', new arrow.DurationNanosecond(), true)]), false)), 'map<string, duration[ns]>', /microseconds/],
  [new arrow.Dictionary(new arrow.TimestampNanosecond('UTC'), new arrow.Int32()),
    'dictionary<values=timestamp[ns, tz=UTC], indices=int32>', /microseconds/],
];

test('a table with a column type the server cannot store exactly is refused, and nothing is made', async (t) => {
  const { c, createTable, sql } = await setup(t);
  for (const [type, name, reason] of REFUSED) {
    const tx = await c.begin();
    const r = await createTable(tx, '/fresh/s/t', [new Field('ok', new arrow.Int32(), true), new Field('odd col', type, true)]);
    const message = h.xmlMessage(r.body);
    assert.deepStrictEqual([r.status, h.xmlCode(r.body)], [400, 'InvalidArgument'], name);
    assert.ok(message.startsWith(`Column 'odd col' has type ${name}, which the server cannot store exactly: `), message);
    assert.match(message, reason);
    assert.strictEqual((await c.commit(tx)).status, 204, name); // the transaction stays usable
    assert.deepStrictEqual(await sql("SELECT schema_name FROM duckdb_schemas() WHERE schema_name LIKE 'fresh%'"), [], name);
  }
});

// Payloads of types or values the server cannot store, each into a table it could
// otherwise fill: refused with the column named, and neither the payload's other
// batches nor the transaction's earlier rows are lost or half-stored.
test('a payload the server cannot store exactly is refused whole, naming the column', async (t) => {
  const { c, insert, sql } = await setup(t);
  const int64 = (values) => vectorData(values.map(BigInt), new arrow.Int64());
  const cases = [
    ['type', 'DECIMAL(38,2)', new Field('d', decimal40, true),
      arrow.makeData({ type: decimal40, length: 1, nullCount: 0, data: new Uint32Array(8) }),
      "Column 'd' has type decimal256(40, 2), which the server cannot store exactly"],
    ['type', 'INTERVAL', new Field('i', new arrow.IntervalMonthDayNano(), true),
      arrow.makeData({ type: new arrow.IntervalMonthDayNano(), length: 1, nullCount: 0, data: Int32Array.of(0, 0, 1, 0) }),
      "Column 'i' has type interval[month_day_nano], which the server cannot store exactly"],
    ['another type', 'BIGINT', new Field('n', new arrow.Int32(), true), vectorData([1], new arrow.Int32()),
      "Column 'n' has type int32, stored as INTEGER, but the table's column 'v' is BIGINT"],
    ['another type', 'INTEGER', new Field('f', new arrow.Float16(), true), vectorData([1], new arrow.Float16()),
      "Column 'f' has type float16, stored as FLOAT, but the table's column 'v' is INTEGER"],
    ['value', 'VARCHAR', new Field('s', new arrow.Utf8(), true),
      arrow.makeData({ type: new arrow.Utf8(), length: 2, nullCount: 0, valueOffsets: Int32Array.of(0, 1, 3), data: Uint8Array.of(0x61, 0xc3, 0x28) }),
      "Column 's' (string) cannot be stored: row 2: a value is not valid UTF-8"],
    ['value', 'VARCHAR', new Field('s', new arrow.LargeUtf8(), true),
      arrow.makeData({ type: new arrow.LargeUtf8(), length: 1, nullCount: 0, valueOffsets: BigInt64Array.of(0n, 1n), data: Uint8Array.of(0xff) }),
      "Column 's' (large_string) cannot be stored: row 1: a value is not valid UTF-8"],
    ['value', 'DATE', new Field('d', new arrow.DateMillisecond(), true),
      arrow.makeData({ type: new arrow.DateMillisecond(), length: 1, nullCount: 0, data: BigInt64Array.of(86400001n) }),
      "Column 'd' (date64) cannot be stored: row 1: date64 value 86400001 is not a whole day"],
    ['value', 'DECIMAL(5,2)', new Field('d', new arrow.Decimal(2, 5, 128), true),
      arrow.makeData({ type: new arrow.Decimal(2, 5, 128), length: 1, nullCount: 0, data: Uint32Array.of(0, 1, 0, 0) }),
      "Column 'd' (decimal128(5, 2)) cannot be stored: "],
  ];
  for (const [what, tableType, field, bad, expected] of cases) {
    const label = `${what} ${field.type} into ${tableType}`;
    await sql('DROP SCHEMA IF EXISTS "b/s" CASCADE; CREATE SCHEMA "b/s"');
    await sql(`CREATE TABLE "b/s".t (k BIGINT, v ${tableType})`);
    const key = new Field('k', new arrow.Int64(), true);
    const tx = await c.begin();
    const nulls = arrow.makeData({ type: new arrow.Null(), length: 2, nullCount: 2 });
    assert.strictEqual((await insert(tx, '/b/s/t', payload([key, new Field('v', new arrow.Null(), true)], [int64([1, 2]), nulls]))).status, 204, label);
    // The refused column's batch comes after one the table could take.
    const firstBatch = arrow.makeData({ type: bad.type, length: 1, nullCount: 1, nullBitmap: Uint8Array.of(0), ...dataOf(bad) });
    const r = await insert(tx, '/b/s/t', payload([key, field], [int64([3]), firstBatch], [int64(Array(bad.length).fill(4)), bad]));
    assert.deepStrictEqual([r.status, h.xmlCode(r.body)], [400, 'InvalidArgument'], label);
    assert.ok(h.xmlMessage(r.body).startsWith(expected), `${label}: ${r.body}`);
    assert.strictEqual((await c.commit(tx)).status, 204, label);
    assert.deepStrictEqual(await sql('SELECT k::INTEGER FROM "b/s".t ORDER BY k'), [[1], [2]], label);
  }
});

// The buffers of `data` for a one-row null copy of it.
function dataOf(data) {
  if (data.valueOffsets) {
    const Offsets = data.valueOffsets.constructor;
    return { valueOffsets: new Offsets(2), data: new Uint8Array(0) };
  }
  return { data: data.values.slice(0, data.values.length / data.length) };
}

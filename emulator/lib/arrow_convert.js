'use strict';
// DuckDB results as Arrow: result columns become Arrow arrays (written as IPC
// record-batch messages without a schema message). Ingested Arrow data goes the
// other way in arrow_ingest.js.
const arrow = require('apache-arrow');
const duck = require('@duckdb/node-api');
const { ServerError } = require('./errors');

const T = duck.DuckDBTypeId;

const nullableField = (name, type) => new arrow.Field(name, type, true);

// ---------------------------------------------------------------- DuckDB -> Arrow

function arrowType(t) {
  switch (t.typeId) {
    case T.BOOLEAN: return new arrow.Bool();
    case T.TINYINT: return new arrow.Int8();
    case T.SMALLINT: return new arrow.Int16();
    case T.INTEGER: return new arrow.Int32();
    case T.BIGINT: return new arrow.Int64();
    case T.UTINYINT: return new arrow.Uint8();
    case T.USMALLINT: return new arrow.Uint16();
    case T.UINTEGER: return new arrow.Uint32();
    case T.UBIGINT: return new arrow.Uint64();
    case T.HUGEINT:
    case T.UHUGEINT: return new arrow.Decimal(0, 38, 128);
    case T.FLOAT: return new arrow.Float32();
    case T.DOUBLE: return new arrow.Float64();
    case T.DECIMAL: return new arrow.Decimal(t.scale, t.width, 128);
    case T.BLOB: return new arrow.Binary();
    case T.DATE: return new arrow.DateDay();
    case T.TIME: return new arrow.TimeMicrosecond();
    case T.TIME_NS: return new arrow.TimeNanosecond();
    case T.TIMESTAMP: return new arrow.TimestampMicrosecond();
    case T.TIMESTAMP_TZ: return new arrow.TimestampMicrosecond('UTC');
    case T.TIMESTAMP_S: return new arrow.TimestampSecond();
    case T.TIMESTAMP_MS: return new arrow.TimestampMillisecond();
    case T.TIMESTAMP_NS: return new arrow.TimestampNanosecond();
    case T.INTERVAL: return new arrow.IntervalMonthDayNano();
    case T.LIST:
    case T.ARRAY: return new arrow.List(nullableField('item', arrowType(t.valueType)));
    case T.STRUCT:
      return new arrow.Struct(t.entryNames.map((n, i) => nullableField(n, arrowType(t.entryTypes[i]))));
    case T.MAP:
      return new arrow.Map_(new arrow.Field('entries', new arrow.Struct([
        new arrow.Field('key', arrowType(t.keyType), false),
        nullableField('value', arrowType(t.valueType)),
      ]), false), false);
    case T.SQLNULL: return new arrow.Null();
    default: return new arrow.Utf8(); // VARCHAR, UUID, ENUM, BIT, TIME_TZ and the rest as text
  }
}

function validity(values) {
  let nullCount = 0;
  const bitmap = new Uint8Array((values.length + 7) >> 3);
  for (let i = 0; i < values.length; i++) {
    if (values[i] === null || values[i] === undefined) nullCount++;
    else bitmap[i >> 3] |= 1 << (i & 7);
  }
  return { nullCount, nullBitmap: nullCount ? bitmap : undefined };
}

function fill(ArrayType, values, convert) {
  const out = new ArrayType(values.length);
  for (let i = 0; i < values.length; i++) {
    const v = values[i];
    if (v !== null && v !== undefined) out[i] = convert(v);
  }
  return out;
}

function decimalWords(values, toBigInt) {
  const words = new Uint32Array(values.length * 4);
  for (let i = 0; i < values.length; i++) {
    if (values[i] === null || values[i] === undefined) continue;
    let v = BigInt.asUintN(128, toBigInt(values[i]));
    for (let w = 0; w < 4; w++) {
      words[i * 4 + w] = Number(v & 0xffffffffn);
      v >>= 32n;
    }
  }
  return words;
}

// A result value is sent as it is or refused, never wrapped into another value.
const refusedValue = (message) => new ServerError(400, 'QueryError', message);

// HUGEINT results go out as decimal(38, 0), which has no room for a 39th digit.
const DECIMAL38_BOUND = 10n ** 38n;
function decimal38(value) {
  const v = BigInt(value);
  if (v >= DECIMAL38_BOUND || v <= -DECIMAL38_BOUND) {
    throw refusedValue(`Result value ${v} has more digits than decimal(38, 0), the Arrow type of 128-bit integers`);
  }
  return v;
}

// An interval's microseconds as the 64-bit nanoseconds of Arrow's month-day-nano.
const INT64_MAX = 2n ** 63n - 1n;
function intervalNanos(micros) {
  const nanos = BigInt(micros) * 1000n;
  if (nanos > INT64_MAX || nanos < -INT64_MAX - 1n) {
    throw refusedValue(`Result interval of ${micros} microseconds does not fit the 64-bit nanoseconds ` +
      'of an Arrow interval');
  }
  return nanos;
}

function bytesColumn(values, toBytes) {
  const parts = values.map((v) => (v === null || v === undefined ? null : toBytes(v)));
  const offsets = new Int32Array(values.length + 1);
  let total = 0;
  parts.forEach((p, i) => { total += p ? p.length : 0; offsets[i + 1] = total; });
  const data = new Uint8Array(total);
  parts.forEach((p, i) => { if (p) data.set(p, offsets[i]); });
  return { valueOffsets: offsets, data };
}

const utf8 = (s) => Buffer.from(String(s), 'utf8');

function textOf(v) {
  return typeof v === 'object' && v !== null && typeof v.toString === 'function' ? v.toString() : String(v);
}

// Builds the Arrow data of one column from DuckDB values of type `t`.
function columnData(t, values) {
  const type = arrowType(t);
  const length = values.length;
  if (type instanceof arrow.Null) return arrow.makeData({ type, length, nullCount: length });
  const { nullCount, nullBitmap } = validity(values);
  const base = { type, length, nullCount, nullBitmap };
  const num = (A, f = (v) => v) => arrow.makeData({ ...base, data: fill(A, values, f) });
  switch (t.typeId) {
    case T.BOOLEAN: {
      const bits = new Uint8Array((length + 7) >> 3);
      values.forEach((v, i) => { if (v) bits[i >> 3] |= 1 << (i & 7); });
      return arrow.makeData({ ...base, data: bits });
    }
    case T.TINYINT: return num(Int8Array);
    case T.SMALLINT: return num(Int16Array);
    case T.INTEGER: return num(Int32Array);
    case T.BIGINT: return num(BigInt64Array, BigInt);
    case T.UTINYINT: return num(Uint8Array);
    case T.USMALLINT: return num(Uint16Array);
    case T.UINTEGER: return num(Uint32Array);
    case T.UBIGINT: return num(BigUint64Array, BigInt);
    case T.FLOAT: return num(Float32Array);
    case T.DOUBLE: return num(Float64Array);
    case T.HUGEINT:
    case T.UHUGEINT: return arrow.makeData({ ...base, data: decimalWords(values, decimal38) });
    case T.DECIMAL: return arrow.makeData({ ...base, data: decimalWords(values, (v) => v.value) });
    case T.BLOB: return arrow.makeData({ ...base, ...bytesColumn(values, (v) => v.bytes) });
    case T.DATE: return num(Int32Array, (v) => v.days);
    case T.TIME: return num(BigInt64Array, (v) => v.micros);
    case T.TIME_NS: return num(BigInt64Array, (v) => v.nanos);
    case T.TIMESTAMP:
    case T.TIMESTAMP_TZ: return num(BigInt64Array, (v) => v.micros);
    case T.TIMESTAMP_S: return num(BigInt64Array, (v) => v.seconds);
    case T.TIMESTAMP_MS: return num(BigInt64Array, (v) => v.millis);
    case T.TIMESTAMP_NS: return num(BigInt64Array, (v) => v.nanos);
    case T.INTERVAL: {
      const words = new Int32Array(length * 4);
      values.forEach((v, i) => {
        if (v === null || v === undefined) return;
        const nanos = BigInt.asUintN(64, intervalNanos(v.micros));
        words[i * 4] = v.months;
        words[i * 4 + 1] = v.days;
        words[i * 4 + 2] = Number(nanos & 0xffffffffn) | 0;
        words[i * 4 + 3] = Number(nanos >> 32n) | 0;
      });
      return arrow.makeData({ ...base, data: words });
    }
    case T.LIST:
    case T.ARRAY: {
      const offsets = new Int32Array(length + 1);
      const items = [];
      values.forEach((v, i) => {
        if (v !== null && v !== undefined) items.push(...v.items);
        offsets[i + 1] = items.length;
      });
      return arrow.makeData({ ...base, valueOffsets: offsets, child: columnData(t.valueType, items) });
    }
    case T.STRUCT: {
      const children = t.entryNames.map((name, k) =>
        columnData(t.entryTypes[k], values.map((v) => (v === null || v === undefined ? null : v.entries[name]))));
      return arrow.makeData({ ...base, children });
    }
    case T.MAP: {
      const offsets = new Int32Array(length + 1);
      const keys = [];
      const vals = [];
      values.forEach((v, i) => {
        if (v !== null && v !== undefined) {
          for (const e of v.entries) { keys.push(e.key); vals.push(e.value); }
        }
        offsets[i + 1] = keys.length;
      });
      const entriesType = type.children[0].type;
      const entries = arrow.makeData({
        type: entriesType, length: keys.length, nullCount: 0,
        children: [columnData(t.keyType, keys), columnData(t.valueType, vals)],
      });
      return arrow.makeData({ ...base, valueOffsets: offsets, child: entries });
    }
    default:
      return arrow.makeData({ ...base, ...bytesColumn(values, (v) => utf8(textOf(v))) });
  }
}

function resultSchema(names, types) {
  return new arrow.Schema(names.map((n, i) => nullableField(n, arrowType(types[i]))));
}

function recordBatch(schema, columns, length) {
  const data = arrow.makeData({ type: new arrow.Struct(schema.fields), length, nullCount: 0, children: columns });
  return new arrow.RecordBatch(schema, data);
}

// Length of the first encapsulated IPC message of `bytes` (continuation marker,
// metadata length, metadata; a schema message has no body).
function firstMessageLength(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (view.getUint32(0, true) !== 0xffffffff) throw new Error('IPC stream without continuation marker');
  return 8 + view.getInt32(4, true);
}

// The encapsulated schema message alone: no end-of-stream marker, so record-batch
// messages may follow it directly.
function schemaMessage(schema) {
  const stream = arrow.tableToIPC(new arrow.Table(schema), 'stream');
  return Buffer.from(stream.subarray(0, firstMessageLength(stream)));
}

// One record batch as its encapsulated IPC message(s), without schema and end marker.
function batchMessage(batch) {
  const stream = arrow.RecordBatchStreamWriter.writeAll([batch]).toUint8Array(true);
  const start = firstMessageLength(stream);
  return Buffer.from(stream.subarray(start, stream.length - 8));
}

// Converts DuckDB result columns into IPC record-batch messages of at most
// `rowsPerBatch` rows each.
function encodeBatches(schema, types, columns, rowCount, rowsPerBatch) {
  const messages = [];
  for (let start = 0; start < rowCount; start += rowsPerBatch) {
    const end = Math.min(rowCount, start + rowsPerBatch);
    const data = columns.map((col, i) => columnData(types[i], col.slice(start, end)));
    messages.push(batchMessage(recordBatch(schema, data, end - start)));
  }
  return messages;
}

const quoteIdent = (name) => '"' + String(name).replace(/"/g, '""') + '"';

module.exports = {
  arrowType, columnData, encodeBatches, firstMessageLength, quoteIdent, recordBatch, resultSchema, schemaMessage,
  batchMessage,
};

'use strict';
// Conversions between DuckDB results and Arrow: result columns become Arrow arrays
// (written as IPC record-batch messages without a schema message), and ingested
// Arrow data becomes DuckDB values for the appender.
const arrow = require('apache-arrow');
const duck = require('@duckdb/node-api');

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
    case T.UHUGEINT: return arrow.makeData({ ...base, data: decimalWords(values, BigInt) });
    case T.DECIMAL: return arrow.makeData({ ...base, data: decimalWords(values, (v) => v.value) });
    case T.BLOB: return arrow.makeData({ ...base, ...bytesColumn(values, (v) => v.bytes) });
    case T.DATE: return num(Int32Array, (v) => v.days);
    case T.TIME: return num(BigInt64Array, (v) => v.micros);
    case T.TIMESTAMP:
    case T.TIMESTAMP_TZ: return num(BigInt64Array, (v) => v.micros);
    case T.TIMESTAMP_S: return num(BigInt64Array, (v) => v.seconds);
    case T.TIMESTAMP_MS: return num(BigInt64Array, (v) => v.millis);
    case T.TIMESTAMP_NS: return num(BigInt64Array, (v) => v.nanos);
    case T.INTERVAL: {
      const words = new Int32Array(length * 4);
      values.forEach((v, i) => {
        if (v === null || v === undefined) return;
        const nanos = BigInt.asUintN(64, BigInt(v.micros) * 1000n);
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

// ---------------------------------------------------------------- Arrow -> DuckDB

const quoteIdent = (name) => '"' + String(name).replace(/"/g, '""') + '"';

function duckTypeSql(type) {
  const A = arrow.Type;
  switch (type.typeId) {
    case A.Bool: return 'BOOLEAN';
    case A.Int: {
      const names = { 8: 'TINYINT', 16: 'SMALLINT', 32: 'INTEGER', 64: 'BIGINT' };
      return (type.isSigned ? '' : 'U') + names[type.bitWidth];
    }
    case A.Float: return ['FLOAT', 'FLOAT', 'DOUBLE'][type.precision] ?? 'DOUBLE';
    case A.Utf8: case A.LargeUtf8: case A.Utf8View: return 'VARCHAR';
    case A.Binary: case A.LargeBinary: case A.FixedSizeBinary: case A.BinaryView: return 'BLOB';
    case A.Decimal: return `DECIMAL(${Math.min(type.precision, 38)},${type.scale})`;
    case A.Date: return 'DATE';
    case A.Time: return 'TIME';
    case A.Timestamp: {
      if (type.timezone) return 'TIMESTAMPTZ';
      return ['TIMESTAMP_S', 'TIMESTAMP_MS', 'TIMESTAMP', 'TIMESTAMP_NS'][type.unit];
    }
    case A.Interval: return 'INTERVAL';
    case A.Duration: return 'INTERVAL';
    case A.List: case A.LargeList: case A.FixedSizeList:
      return `${duckTypeSql(type.children[0].type)}[]`;
    case A.Struct:
      return `STRUCT(${type.children.map((f) => `${quoteIdent(f.name)} ${duckTypeSql(f.type)}`).join(', ')})`;
    case A.Map: {
      const [k, v] = type.children[0].type.children;
      return `MAP(${duckTypeSql(k.type)}, ${duckTypeSql(v.type)})`;
    }
    case A.Dictionary: return duckTypeSql(type.dictionary);
    case A.Null: return 'INTEGER';
    default: throw new Error(`Unsupported Arrow type ${type}`);
  }
}

function createTableSql(qualifiedName, schema) {
  const cols = schema.fields.map((f) =>
    `${quoteIdent(f.name)} ${duckTypeSql(f.type)}${f.nullable ? '' : ' NOT NULL'}`);
  return `CREATE TABLE ${qualifiedName} (${cols.join(', ')})`;
}

function isValid(data, i) {
  if (data.typeId === arrow.Type.Null) return false;
  if (!data.nullBitmap || data.nullCount === 0) return true;
  const j = data.offset + i;
  return (data.nullBitmap[j >> 3] & (1 << (j & 7))) !== 0;
}

const decoder = new TextDecoder();
const TIME_TO_MICROS = [(v) => BigInt(v) * 1000000n, (v) => BigInt(v) * 1000n, (v) => BigInt(v), (v) => BigInt(v) / 1000n];

// Reads element i of Arrow `data` as a DuckDB value for the appender.
function duckValue(data, i) {
  if (!isValid(data, i)) return null;
  const A = arrow.Type;
  const type = data.type;
  const j = data.offset + i;
  switch (type.typeId) {
    case A.Bool: return (data.values[j >> 3] & (1 << (j & 7))) !== 0;
    case A.Int: case A.Float: return data.values[j];
    case A.Utf8: case A.Binary: {
      const bytes = data.values.subarray(data.valueOffsets[j], data.valueOffsets[j + 1]);
      return type.typeId === A.Utf8 ? decoder.decode(bytes) : duck.blobValue(Buffer.from(bytes));
    }
    case A.LargeUtf8: case A.LargeBinary: {
      const bytes = data.values.subarray(Number(data.valueOffsets[j]), Number(data.valueOffsets[j + 1]));
      return type.typeId === A.LargeUtf8 ? decoder.decode(bytes) : duck.blobValue(Buffer.from(bytes));
    }
    case A.FixedSizeBinary:
      return duck.blobValue(Buffer.from(data.values.subarray(j * type.byteWidth, (j + 1) * type.byteWidth)));
    case A.Decimal: {
      const words = type.bitWidth / 32;
      let v = 0n;
      for (let w = words - 1; w >= 0; w--) v = (v << 32n) | BigInt(data.values[j * words + w] >>> 0);
      v = BigInt.asIntN(type.bitWidth, v);
      return duck.decimalValue(v, Math.min(type.precision, 38), type.scale);
    }
    case A.Date:
      return duck.dateValue(type.unit === arrow.DateUnit.DAY
        ? data.values[j] : Math.floor(Number(data.values[j]) / 86400000));
    case A.Time: return duck.timeValue(TIME_TO_MICROS[type.unit](data.values[j]));
    case A.Timestamp: {
      const raw = BigInt(data.values[j]);
      if (type.timezone) return duck.timestampTZValue(TIME_TO_MICROS[type.unit](raw));
      return [duck.timestampSecondsValue, duck.timestampMillisecondsValue, duck.timestampValue,
        duck.timestampNanosecondsValue][type.unit](raw);
    }
    case A.Interval: {
      const v = data.values;
      if (type.unit === arrow.IntervalUnit.YEAR_MONTH) return duck.intervalValue(v[j], 0, 0n);
      if (type.unit === arrow.IntervalUnit.DAY_TIME) return duck.intervalValue(0, v[2 * j], BigInt(v[2 * j + 1]) * 1000n);
      const nanos = (BigInt(v[4 * j + 3]) << 32n) | BigInt(v[4 * j + 2] >>> 0);
      return duck.intervalValue(v[4 * j], v[4 * j + 1], nanos / 1000n);
    }
    case A.Duration: return duck.intervalValue(0, 0, TIME_TO_MICROS[type.unit](data.values[j]));
    case A.List: case A.LargeList: {
      const child = data.children[0];
      const items = [];
      for (let k = Number(data.valueOffsets[j]); k < Number(data.valueOffsets[j + 1]); k++) items.push(duckValue(child, k));
      return duck.listValue(items);
    }
    case A.FixedSizeList: {
      const child = data.children[0];
      const items = [];
      for (let k = j * type.listSize; k < (j + 1) * type.listSize; k++) items.push(duckValue(child, k));
      return duck.listValue(items);
    }
    case A.Struct: {
      const entries = {};
      type.children.forEach((f, k) => { entries[f.name] = duckValue(data.children[k], i); });
      return duck.structValue(entries);
    }
    case A.Map: {
      const entries = data.children[0];
      const out = [];
      for (let k = data.valueOffsets[j]; k < data.valueOffsets[j + 1]; k++) {
        out.push({ key: duckValue(entries.children[0], k), value: duckValue(entries.children[1], k) });
      }
      return duck.mapValue(out);
    }
    case A.Dictionary: {
      let index = Number(data.values[j]);
      for (const chunk of data.dictionary.data) {
        if (index < chunk.length) return duckValue(chunk, index);
        index -= chunk.length;
      }
      throw new Error(`Dictionary index ${data.values[j]} out of range`);
    }
    default: throw new Error(`Unsupported Arrow type ${type}`);
  }
}

// All values of one Arrow column as DuckDB values, with fast paths for the flat types.
function columnValues(data) {
  const A = arrow.Type;
  const n = data.length;
  const out = new Array(n);
  const flat = data.type.typeId === A.Int || data.type.typeId === A.Float;
  if (flat || data.type.typeId === A.Utf8) {
    const values = data.values;
    const offsets = data.valueOffsets;
    const bytes = flat ? null : Buffer.from(values.buffer, values.byteOffset, values.byteLength);
    for (let i = 0; i < n; i++) {
      if (!isValid(data, i)) { out[i] = null; continue; }
      const j = data.offset + i;
      out[i] = flat ? values[j] : bytes.toString('utf8', offsets[j], offsets[j + 1]);
    }
    return out;
  }
  for (let i = 0; i < n; i++) out[i] = duckValue(data, i);
  return out;
}

// Fits a JS number or bigint to the integer representation a DuckDB column expects.
function coerceInteger(values, duckType) {
  const T64 = new Set([T.BIGINT, T.UBIGINT, T.HUGEINT, T.UHUGEINT]);
  const NUM = new Set([T.TINYINT, T.SMALLINT, T.INTEGER, T.UTINYINT, T.USMALLINT, T.UINTEGER, T.FLOAT, T.DOUBLE]);
  if (T64.has(duckType.typeId)) return values.map((v) => (typeof v === 'number' ? BigInt(v) : v));
  if (NUM.has(duckType.typeId)) return values.map((v) => (typeof v === 'bigint' ? Number(v) : v));
  return values;
}

module.exports = {
  columnValues, coerceInteger,
  arrowType, columnData, createTableSql, duckTypeSql, duckValue, encodeBatches, firstMessageLength,
  quoteIdent, recordBatch, resultSchema, schemaMessage, batchMessage,
};

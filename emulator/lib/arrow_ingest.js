'use strict';
// Ingested Arrow data in DuckDB: the column type a table gets for each Arrow type and
// the appender's values for an Arrow column.
//
// The emulator stores what it is given or refuses it: a peer that changed data would
// hide a client's fault. Each Arrow type is stored in a DuckDB type that holds every
// one of its values exactly (float16 in FLOAT, which holds every half value; a
// dictionary-encoded column as its values; a zoned timestamp as its instant in
// TIMESTAMPTZ, which keeps no zone name), or refused: DuckDB keeps no decimal of more
// than 38 digits, nothing finer than microseconds in an interval or a zoned
// timestamp, no union and no struct without fields.
const { isUtf8 } = require('node:buffer');
const arrow = require('apache-arrow');
const duck = require('@duckdb/node-api');
const { quoteIdent } = require('./arrow_convert');

const A = arrow.Type;
const NANOSECOND = arrow.TimeUnit.NANOSECOND;
const UNIT_NAMES = ['s', 'ms', 'us', 'ns'];

// Why a type or a value cannot be stored; the caller names the column.
class Unstorable extends Error {}

function refuse(reason) {
  throw new Unstorable(reason);
}

// The name a client's developer knows a type by: "decimal256(40, 2)",
// "timestamp[ns, tz=UTC]", "struct<a: float16>".
function typeName(type) {
  const child = (k = 0) => typeName(type.children[k].type);
  switch (type.typeId) {
    case A.Null: return 'null';
    case A.Bool: return 'bool';
    case A.Int: return `${type.isSigned ? '' : 'u'}int${type.bitWidth}`;
    case A.Float: return `float${[16, 32, 64][type.precision]}`;
    case A.Utf8: return 'string';
    case A.LargeUtf8: return 'large_string';
    case A.Utf8View: return 'string_view';
    case A.Binary: return 'binary';
    case A.LargeBinary: return 'large_binary';
    case A.BinaryView: return 'binary_view';
    case A.FixedSizeBinary: return `fixed_size_binary[${type.byteWidth}]`;
    case A.Decimal: return `decimal${type.bitWidth}(${type.precision}, ${type.scale})`;
    case A.Date: return type.unit === arrow.DateUnit.DAY ? 'date32' : 'date64';
    case A.Time: return `time${type.bitWidth}[${UNIT_NAMES[type.unit]}]`;
    case A.Timestamp: return `timestamp[${UNIT_NAMES[type.unit]}${type.timezone ? `, tz=${type.timezone}` : ''}]`;
    case A.Duration: return `duration[${UNIT_NAMES[type.unit]}]`;
    case A.Interval: return `interval[${['year_month', 'day_time', 'month_day_nano'][type.unit]}]`;
    case A.List: return `list<${child()}>`;
    case A.LargeList: return `large_list<${child()}>`;
    case A.FixedSizeList: return `fixed_size_list<${child()}>[${type.listSize}]`;
    case A.Struct: return `struct<${type.children.map((f) => `${f.name}: ${typeName(f.type)}`).join(', ')}>`;
    case A.Map: {
      const [key, value] = type.children[0].type.children;
      return `map<${typeName(key.type)}, ${typeName(value.type)}>`;
    }
    case A.Union:
      return `${type.mode === arrow.UnionMode.Dense ? 'dense' : 'sparse'}_union<${type.children.map((f) =>
        `${f.name}: ${typeName(f.type)}`).join(', ')}>`;
    case A.Dictionary: return `dictionary<values=${typeName(type.dictionary)}, indices=${typeName(type.indices)}>`;
    default: return String(type);
  }
}

const INT_TYPES = { 8: 'TINYINT', 16: 'SMALLINT', 32: 'INTEGER', 64: 'BIGINT' };
const TIMESTAMP_TYPES = ['TIMESTAMP_S', 'TIMESTAMP_MS', 'TIMESTAMP', 'TIMESTAMP_NS'];

// The DuckDB type (as SQL) that holds every value of an Arrow type exactly; throws
// Unstorable for a type whose values DuckDB cannot all hold.
function storedType(type) {
  switch (type.typeId) {
    case A.Null: return 'INTEGER'; // DuckDB has no column type of nulls only; any type holds them
    case A.Bool: return 'BOOLEAN';
    case A.Int: return (type.isSigned ? '' : 'U') + INT_TYPES[type.bitWidth];
    case A.Float: return type.precision === arrow.Precision.DOUBLE ? 'DOUBLE' : 'FLOAT';
    case A.Utf8: case A.LargeUtf8: case A.Utf8View: return 'VARCHAR';
    case A.Binary: case A.LargeBinary: case A.BinaryView: case A.FixedSizeBinary: return 'BLOB';
    case A.Decimal:
      if (type.precision > 38) refuse('DuckDB decimals have at most 38 digits');
      if (type.scale < 0 || type.scale > type.precision) refuse('DuckDB decimal scales lie between 0 and the digits');
      return `DECIMAL(${type.precision},${type.scale})`;
    case A.Date: return 'DATE';
    case A.Time: return type.unit === NANOSECOND ? 'TIME_NS' : 'TIME';
    case A.Timestamp:
      if (!type.timezone) return TIMESTAMP_TYPES[type.unit];
      if (type.unit === NANOSECOND) refuse('DuckDB keeps timestamps with a time zone in microseconds');
      return 'TIMESTAMPTZ';
    case A.Duration:
      if (type.unit === NANOSECOND) refuse('DuckDB keeps intervals in microseconds');
      return 'INTERVAL';
    case A.Interval:
      if (type.unit === arrow.IntervalUnit.MONTH_DAY_NANO) refuse('DuckDB keeps intervals in microseconds');
      return 'INTERVAL';
    case A.List: case A.LargeList: case A.FixedSizeList: return `${storedType(type.children[0].type)}[]`;
    case A.Struct:
      if (type.children.length === 0) refuse('DuckDB structs have at least one field');
      return `STRUCT(${type.children.map((f) => `${quoteIdent(f.name)} ${storedType(f.type)}`).join(', ')})`;
    case A.Map: {
      const [key, value] = type.children[0].type.children;
      return `MAP(${storedType(key.type)}, ${storedType(value.type)})`;
    }
    case A.Dictionary: return storedType(type.dictionary);
    default: return refuse('DuckDB has no type that holds its values');
  }
}

// The refusal of a column's type, or of a value in it: its name, its type and why.
function typeRefusal(field, reason) {
  return `Column '${field.name}' has type ${typeName(field.type)}, which the server cannot store exactly: ${reason}`;
}

function valueRefusal(field, reason) {
  return `Column '${field.name}' (${typeName(field.type)}) cannot be stored: ${reason}`;
}

// The stored type of each field, or the refusal of the first that has none.
function storedFields(fields) {
  const stored = [];
  for (const field of fields) {
    try {
      stored.push(storedType(field.type));
    } catch (e) {
      if (e instanceof Unstorable) return { refusal: typeRefusal(field, e.message) };
      throw e;
    }
  }
  return { stored };
}

function createTableSql(qualifiedName, fields, stored) {
  const cols = fields.map((f, k) => `${quoteIdent(f.name)} ${stored[k]}${f.nullable ? '' : ' NOT NULL'}`);
  return `CREATE TABLE ${qualifiedName} (${cols.join(', ')})`;
}

// ---------------------------------------------------------------- values

function isValid(data, i) {
  if (data.typeId === A.Null) return false;
  if (!data.nullBitmap || data.nullCount === 0) return true;
  const j = data.offset + i;
  return (data.nullBitmap[j >> 3] & (1 << (j & 7))) !== 0;
}

// A half-precision float from its bits; a float32 holds each exactly.
function halfValue(bits) {
  const sign = bits & 0x8000 ? -1 : 1;
  const exponent = (bits >> 10) & 0x1f;
  const fraction = bits & 0x3ff;
  if (exponent === 0) return sign * fraction * 2 ** -24; // zeros and subnormals
  if (exponent === 0x1f) return fraction ? NaN : sign * Infinity;
  return sign * (1024 + fraction) * 2 ** (exponent - 25);
}

// The text of valid UTF-8 bytes; anything else is refused rather than patched with
// replacement characters.
function utf8Text(bytes) {
  if (!isUtf8(bytes)) refuse('a value is not valid UTF-8');
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('utf8');
}

// Element j of a variable-width column: its bytes by offsets, or (views) by a 16-byte
// view holding short values inline and pointing into a data buffer for longer ones.
function variableBytes(data, j) {
  const type = data.type;
  if (type.typeId === A.BinaryView || type.typeId === A.Utf8View) {
    const view = new DataView(data.values.buffer, data.values.byteOffset + 16 * j, 16);
    const length = view.getInt32(0, true);
    if (length <= 12) return data.values.subarray(16 * j + 4, 16 * j + 4 + length);
    const buffer = data.variadicBuffers[view.getInt32(8, true)];
    const start = view.getInt32(12, true);
    if (!buffer || start < 0 || start + length > buffer.length) refuse('a view points past its data buffer');
    return buffer.subarray(start, start + length);
  }
  if (type.typeId === A.FixedSizeBinary) return data.values.subarray(j * type.byteWidth, (j + 1) * type.byteWidth);
  return data.values.subarray(Number(data.valueOffsets[j]), Number(data.valueOffsets[j + 1]));
}

const TEXT_TYPES = new Set([A.Utf8, A.LargeUtf8, A.Utf8View]);
const MICROS_OF = [(v) => BigInt(v) * 1000000n, (v) => BigInt(v) * 1000n, (v) => BigInt(v)];
const TIMESTAMP_VALUES = [
  duck.timestampSecondsValue, duck.timestampMillisValue, duck.timestampValue, duck.timestampNanosValue];
const MILLIS_PER_DAY = 86400000n;

function listItems(data, from, to) {
  const items = [];
  for (let k = from; k < to; k++) items.push(duckValue(data.children[0], k));
  return items;
}

// Reads element i of Arrow `data` as a DuckDB value for the appender.
function duckValue(data, i) {
  if (!isValid(data, i)) return null;
  const type = data.type;
  const j = data.offset + i;
  switch (type.typeId) {
    case A.Bool: return (data.values[j >> 3] & (1 << (j & 7))) !== 0;
    case A.Int: return data.values[j];
    case A.Float: return type.precision === arrow.Precision.HALF ? halfValue(data.values[j]) : data.values[j];
    case A.Utf8: case A.LargeUtf8: case A.Utf8View: case A.Binary: case A.LargeBinary: case A.BinaryView:
    case A.FixedSizeBinary: {
      const bytes = variableBytes(data, j);
      return TEXT_TYPES.has(type.typeId) ? utf8Text(bytes) : duck.blobValue(Buffer.from(bytes));
    }
    case A.Decimal: {
      const words = type.bitWidth / 32;
      let v = 0n;
      for (let w = words - 1; w >= 0; w--) v = (v << 32n) | BigInt(data.values[j * words + w] >>> 0);
      return duck.decimalValue(BigInt.asIntN(type.bitWidth, v), type.precision, type.scale);
    }
    case A.Date: {
      if (type.unit === arrow.DateUnit.DAY) return duck.dateValue(data.values[j]);
      const millis = BigInt(data.values[j]);
      if (millis % MILLIS_PER_DAY !== 0n) refuse(`date64 value ${millis} is not a whole day`);
      return duck.dateValue(Number(millis / MILLIS_PER_DAY));
    }
    case A.Time: {
      const raw = data.values[j];
      return type.unit === NANOSECOND ? duck.timeNSValue(BigInt(raw)) : duck.timeValue(MICROS_OF[type.unit](raw));
    }
    case A.Timestamp: {
      const raw = BigInt(data.values[j]);
      if (type.timezone) return duck.timestampTZValue(MICROS_OF[type.unit](raw));
      return TIMESTAMP_VALUES[type.unit](raw);
    }
    case A.Duration: return duck.intervalValue(0, 0, MICROS_OF[type.unit](data.values[j]));
    case A.Interval: {
      const v = data.values;
      if (type.unit === arrow.IntervalUnit.YEAR_MONTH) return duck.intervalValue(v[j], 0, 0n);
      return duck.intervalValue(0, v[2 * j], BigInt(v[2 * j + 1]) * 1000n); // day-time: days and milliseconds
    }
    case A.List: case A.LargeList:
      return duck.listValue(listItems(data, Number(data.valueOffsets[j]), Number(data.valueOffsets[j + 1])));
    case A.FixedSizeList: return duck.listValue(listItems(data, j * type.listSize, (j + 1) * type.listSize));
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
      for (const chunk of index >= 0 ? data.dictionary.data : []) {
        if (index < chunk.length) return duckValue(chunk, index);
        index -= chunk.length;
      }
      return refuse(`dictionary index ${data.values[j]} is out of range`);
    }
    default: return refuse(`no value of type ${typeName(type)} is stored`);
  }
}

// Whether every valid value of a string column is valid UTF-8, checked at once: the
// bytes of all values are, and no value begins or ends inside a character.
function allUtf8(data) {
  const bytes = data.values;
  const offsets = data.valueOffsets;
  const first = offsets[data.offset];
  const last = offsets[data.offset + data.length];
  if (!isUtf8(bytes.subarray(first, last))) return false;
  const inside = (at) => at < last && (bytes[at] & 0xc0) === 0x80;
  for (let i = 0; i < data.length; i++) {
    const j = data.offset + i;
    if (inside(offsets[j]) || inside(offsets[j + 1])) return false;
  }
  return true;
}

// All values of one Arrow column as DuckDB values, with fast paths for flat numbers
// and valid strings. A value that cannot be stored throws Unstorable, naming its row
// (counted from `firstRow`).
function columnValues(data, firstRow = 0) {
  const n = data.length;
  const out = new Array(n);
  const flat = data.typeId === A.Int || (data.typeId === A.Float && data.type.precision !== arrow.Precision.HALF);
  const text = data.typeId === A.Utf8 && allUtf8(data);
  if (!flat && !text) {
    for (let i = 0; i < n; i++) {
      try {
        out[i] = duckValue(data, i);
      } catch (e) {
        throw e instanceof Unstorable ? new Unstorable(`row ${firstRow + i}: ${e.message}`) : e;
      }
    }
    return out;
  }
  const values = data.values;
  const offsets = data.valueOffsets;
  const bytes = text ? Buffer.from(values.buffer, values.byteOffset, values.byteLength) : null;
  for (let i = 0; i < n; i++) {
    if (!isValid(data, i)) { out[i] = null; continue; }
    const j = data.offset + i;
    out[i] = flat ? values[j] : bytes.toString('utf8', offsets[j], offsets[j + 1]);
  }
  return out;
}

module.exports = {
  Unstorable, columnValues, createTableSql, halfValue, storedFields, typeName, typeRefusal, valueRefusal,
};

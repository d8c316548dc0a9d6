'use strict';
// The synthetic large result: "SELECT * FROM verodo_synthetic(B[, R])" yields B
// record batches of R rows (default 65536) with the columns id BIGINT and value
// DOUBLE. One batch is encoded once per R and the same bytes are re-sent B times,
// so several GB are served at loopback speed without DuckDB or re-encoding.
const arrow = require('apache-arrow');
const conv = require('./arrow_convert');

const PATTERN = /^\s*select\s+\*\s+from\s+verodo_synthetic\s*\(\s*(\d+)\s*(?:,\s*(\d+)\s*)?\)\s*;?\s*$/i;
const DEFAULT_ROWS = 65536;

const schema = new arrow.Schema([
  new arrow.Field('id', new arrow.Int64(), false),
  new arrow.Field('value', new arrow.Float64(), false),
]);
const cache = new Map(); // rows per batch -> encoded record-batch message

function batchBytes(rows) {
  let msg = cache.get(rows);
  if (!msg) {
    const ids = new BigInt64Array(rows);
    const values = new Float64Array(rows);
    for (let i = 0; i < rows; i++) { ids[i] = BigInt(i); values[i] = i * 0.5; }
    const columns = [
      arrow.makeData({ type: schema.fields[0].type, length: rows, nullCount: 0, data: ids }),
      arrow.makeData({ type: schema.fields[1].type, length: rows, nullCount: 0, data: values }),
    ];
    msg = conv.batchMessage(conv.recordBatch(schema, columns, rows));
    cache.set(rows, msg);
  }
  return msg;
}

// The result for a synthetic SQL text, or null for any other text.
function syntheticResult(sql) {
  const m = PATTERN.exec(sql);
  if (!m) return null;
  const batches = Number(m[1]);
  const rows = m[2] !== undefined ? Number(m[2]) : DEFAULT_ROWS;
  if (rows < 1 || rows > 1 << 24) throw new Error(`verodo_synthetic: rows per batch ${rows} out of range`);
  const msg = batchBytes(rows);
  return {
    schemaBytes: conv.schemaMessage(schema),
    messages: new Array(batches).fill(msg),
    totalBytes: batches * msg.length,
    rows: batches * rows,
  };
}

module.exports = { syntheticResult };

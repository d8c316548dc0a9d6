'use strict';
// Flatbuffer replies: schema and table listing pages and table statistics. Written
// with the flatbuffers builder directly; field slots follow the reply layouts.
const flatbuffers = require('flatbuffers');

function vectorOfTables(b, offsets) {
  b.startVector(4, offsets.length, 4);
  for (let i = offsets.length - 1; i >= 0; i--) b.addOffset(offsets[i]);
  return b.endVector();
}

// ListingEntry: 0 name, 1 properties, 2 handle, 3 num_rows, 4 size_in_bytes,
// 5 num_partitions, 6 sorting_key_enabled.
function listingEntry(b, entry) {
  const name = b.createString(entry.name);
  const props = entry.properties !== undefined ? b.createString(entry.properties) : 0;
  b.startObject(7);
  b.addFieldOffset(0, name, 0);
  if (props) b.addFieldOffset(1, props, 0);
  if (entry.numRows !== undefined) b.addFieldInt64(3, BigInt(entry.numRows), 0n);
  if (entry.sizeInBytes !== undefined) b.addFieldInt64(4, BigInt(entry.sizeInBytes), 0n);
  return b.endObject();
}

function finish(b, root) {
  b.finish(root);
  return Buffer.from(b.asUint8Array());
}

// SchemaListing: 0 bucket_name, 1 schemas.
function schemaListing(bucketName, entries) {
  const b = new flatbuffers.Builder(256);
  const items = vectorOfTables(b, entries.map((e) => listingEntry(b, e)));
  const bucket = b.createString(bucketName);
  b.startObject(2);
  b.addFieldOffset(0, bucket, 0);
  b.addFieldOffset(1, items, 0);
  return finish(b, b.endObject());
}

// TableListing: 0 bucket_name, 1 schema_name, 2 tables.
function tableListing(bucketName, schemaName, entries) {
  const b = new flatbuffers.Builder(256);
  const items = vectorOfTables(b, entries.map((e) => listingEntry(b, e)));
  const bucket = b.createString(bucketName);
  const schema = b.createString(schemaName);
  b.startObject(3);
  b.addFieldOffset(0, bucket, 0);
  b.addFieldOffset(1, schema, 0);
  b.addFieldOffset(2, items, 0);
  return finish(b, b.endObject());
}

function vipRange(b, range) {
  const start = b.createString(range.startAddress);
  b.startObject(2);
  b.addFieldOffset(0, start, 0);
  if (range.addressCount !== undefined) b.addFieldInt16(1, range.addressCount, 0);
  return b.endObject();
}

function vectorIndexMetadata(b, vi) {
  const strs = ['column', 'distanceMetric', 'sqlFunctionName', 'clusterQuantization', 'searchQuantization']
    .map((k) => (vi[k] !== undefined ? b.createString(vi[k]) : 0));
  b.startObject(6);
  strs.forEach((off, i) => { if (off) b.addFieldOffset(i, off, 0); });
  return b.endObject();
}

// TableStatsReply: 0 num_rows, 1 size_in_bytes, 2 is_external_rowid_alloc,
// 3 address_type, 4 vips, 5 sorting_key_enabled, 6 sorting_score,
// 7 write_amplification, 8 acummulative_row_inserition_count,
// 9 vector_index_metadata, 10 partitioning_key_enabled, 11 num_partitions,
// 12 vector_indices_metadata.
function tableStats(stats) {
  const b = new flatbuffers.Builder(256);
  const addressType = stats.addressType !== undefined ? b.createString(stats.addressType) : 0;
  const vips = stats.vips ? vectorOfTables(b, stats.vips.map((r) => vipRange(b, r))) : 0;
  const vector = stats.vectorIndex ? vectorIndexMetadata(b, stats.vectorIndex) : 0;
  b.startObject(13);
  b.addFieldInt64(0, BigInt(stats.numRows ?? 0), -1n); // always written
  b.addFieldInt64(1, BigInt(stats.sizeInBytes ?? 0), -1n);
  if (stats.isExternalRowidAlloc !== undefined) b.addFieldInt8(2, stats.isExternalRowidAlloc ? 1 : 0, 2);
  if (addressType) b.addFieldOffset(3, addressType, 0);
  if (vips) b.addFieldOffset(4, vips, 0);
  if (stats.sortingKeyEnabled !== undefined) b.addFieldInt8(5, stats.sortingKeyEnabled ? 1 : 0, 2);
  if (stats.sortingScore !== undefined) b.addFieldInt64(6, BigInt(stats.sortingScore), -1n);
  if (stats.writeAmplification !== undefined) b.addFieldInt64(7, BigInt(stats.writeAmplification), -1n);
  if (stats.rowInsertionCount !== undefined) b.addFieldInt64(8, BigInt(stats.rowInsertionCount), -1n);
  if (vector) b.addFieldOffset(9, vector, 0);
  if (stats.partitioningKeyEnabled !== undefined) b.addFieldInt8(10, stats.partitioningKeyEnabled ? 1 : 0, 2);
  if (stats.numPartitions !== undefined) b.addFieldInt64(11, BigInt.asIntN(64, BigInt(stats.numPartitions)), -1n);
  return finish(b, b.endObject());
}

// Minimal readers used by the emulator's own tests.
function readTable(buf) {
  const bb = new flatbuffers.ByteBuffer(new Uint8Array(buf));
  return { bb, pos: bb.readInt32(bb.position()) + bb.position() };
}

function fieldOffset(bb, table, slot) {
  return bb.__offset(table, 4 + 2 * slot);
}

function readStringField(bb, table, slot) {
  const o = fieldOffset(bb, table, slot);
  return o ? bb.__string(table + o) : undefined;
}

function readNames(buf, vectorSlot) {
  const { bb, pos } = readTable(buf);
  const o = fieldOffset(bb, pos, vectorSlot);
  if (!o) return undefined;
  const vec = bb.__vector(pos + o);
  const n = bb.__vector_len(pos + o);
  const names = [];
  for (let i = 0; i < n; i++) names.push(readStringField(bb, bb.__indirect(vec + 4 * i), 0));
  return names;
}

function readInt64Field(buf, slot) {
  const { bb, pos } = readTable(buf);
  const o = fieldOffset(bb, pos, slot);
  return o ? bb.readInt64(pos + o) : undefined;
}

module.exports = { schemaListing, tableListing, tableStats, readNames, readInt64Field };

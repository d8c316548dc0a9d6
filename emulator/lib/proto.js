'use strict';
// Query-engine protobuf messages, loaded from the project's schema file.
const fs = require('node:fs');
const path = require('node:path');
const protobuf = require('protobufjs');

const CANDIDATES = [
  path.join(__dirname, '..', '..', 'protocol', 'proto', 'queryengine.proto'),
  path.join(__dirname, '..', 'proto', 'queryengine.proto'),
];
const PACKAGE = 'verodo.queryengine.protocol';

const file = CANDIDATES.find((p) => fs.existsSync(p));
if (!file) throw new Error(`queryengine.proto not found (looked in ${CANDIDATES.join(', ')})`);
const root = new protobuf.Root().loadSync(file, { keepCase: true });
const type = (name) => root.lookupType(`${PACKAGE}.${name}`);

const T = Object.fromEntries([
  'StartQueryRequest', 'StartQueryResponse', 'GetQueryStatusRequest', 'GetQueryStatusResponse',
  'FinishQueryRequest', 'GetDataRequest', 'GetDataResponse', 'FinishDataRequest',
  'GetCapabilitiesResponse', 'QueryStatus',
].map((n) => [n, type(n)]));

const QueryState = { INVALID: 0, INIT: 1, IN_PROGRESS: 2, COMPLETED: 3 };

const isDefault = (v) => v === 0 || v === false || v === '' || v === '0' || v === 0n ||
  (Buffer.isBuffer(v) && v.length === 0);

// Drops implicit-presence scalars that hold their default, as proto3 encoders do
// (protobufjs would write a field that is set, even to its default).
function withoutDefaults(type, object) {
  const out = {};
  for (const [key, value] of Object.entries(object)) {
    const field = type.fields[key];
    if (!field || value === undefined || value === null) continue;
    field.resolve();
    const implicit = !field.repeated && !field.partOf && !field.resolvedType;
    if (implicit && isDefault(value)) continue;
    if (field.resolvedType instanceof protobuf.Type) {
      out[key] = field.repeated ? value.map((v) => withoutDefaults(field.resolvedType, v))
        : withoutDefaults(field.resolvedType, value);
    } else {
      out[key] = value;
    }
  }
  return out;
}

function encode(name, object) {
  const t = T[name];
  object = withoutDefaults(t, object);
  return Buffer.from(t.encode(t.fromObject(object)).finish());
}

// Strict decode: protobufjs throws on malformed input; the result is a plain object
// with 64-bit numbers as decimal text and bytes as Buffers.
function decode(name, bytes) {
  const t = T[name];
  const message = t.decode(bytes);
  return t.toObject(message, { longs: String, bytes: Buffer, defaults: false });
}

module.exports = { encode, decode, QueryState, types: T, file };

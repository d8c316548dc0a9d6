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

// Fields that clients leave unset in the requests they send.
const NEVER_SET = {
  StartQueryRequest: [4, 5, 6, 7, 8],
  GetQueryStatusRequest: [2],
  GetDataRequest: [5],
  FinishDataRequest: [3],
  SessionOption: [3, 6],
};

// Deviations of an encoded request from the canonical proto3 encoding that a strict
// server notices: fields out of ascending order, unknown or never-set fields, and
// implicit-presence scalars written although they hold their default.
function encodingIssues(name, bytes) {
  const issues = [];
  try {
    walk(T[name] ?? root.lookupType(`${PACKAGE}.${name}`), bytes, issues, name);
  } catch (e) {
    issues.push(`${name}: unreadable (${e.message})`);
  }
  return issues;
}

function walk(type, bytes, issues, where) {
  const reader = protobuf.Reader.create(bytes);
  const never = new Set(NEVER_SET[type.name] ?? []);
  let last = 0;
  while (reader.pos < reader.len) {
    const tag = reader.uint32();
    const number = tag >>> 3;
    const wire = tag & 7;
    const field = type.fieldsById[number];
    const at = `${where}.${field ? field.name : number}`;
    if (number < last) issues.push(`${at}: field ${number} after field ${last}`);
    if (number === last && !(field && field.repeated)) issues.push(`${at}: written twice`);
    last = number;
    if (!field) issues.push(`${at}: unknown field`);
    else if (never.has(number)) issues.push(`${at}: field is never set by clients`);
    if (field) field.resolve();
    const implicit = field && !field.repeated && !field.partOf && !(field.resolvedType instanceof protobuf.Type);
    let isDefaultValue;
    switch (wire) {
      case 0: isDefaultValue = reader.uint64().toString() === '0'; break;
      case 1: isDefaultValue = [...reader.buf.subarray(reader.pos, reader.pos + 8)].every((b) => b === 0); reader.skip(8); break;
      case 5: isDefaultValue = [...reader.buf.subarray(reader.pos, reader.pos + 4)].every((b) => b === 0); reader.skip(4); break;
      case 2: {
        const inner = reader.bytes();
        isDefaultValue = inner.length === 0;
        if (field && field.resolvedType instanceof protobuf.Type) walk(field.resolvedType, inner, issues, at);
        break;
      }
      default: reader.skipType(wire); isDefaultValue = false;
    }
    if (implicit && isDefaultValue) issues.push(`${at}: implicit field written with its default value`);
  }
}

module.exports.encodingIssues = encodingIssues;

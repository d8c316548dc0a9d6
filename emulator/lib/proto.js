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

function encode(name, object) {
  const t = T[name];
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

'use strict';
// The emulated server: HTTP(S) listeners on one port of several loopback addresses,
// strict request checks, the request handlers, fault injection and the request log.
const http = require('node:http');
const https = require('node:https');
const arrow = require('apache-arrow');
const proto = require('./proto');
const conv = require('./arrow_convert');
const flatbuf = require('./flatbuf');
const sigv4 = require('./sigv4');
const { Engine, splitTablePath } = require('./engine');
const { QueryRegistry, layoutTickets } = require('./queries');
const { Faults } = require('./faults');
const { syntheticResult } = require('./synthetic');
const config = require('./config');
const { ServerError, errorDocument, badRequest } = require('./errors');

const MAX_BODY = 512 * 1024 * 1024;
const H = {
  txid: 'tabular-txid',
  nextKey: 'tabular-next-key',
  maxKeys: 'tabular-max-keys',
  isTruncated: 'tabular-is-truncated',
  protobufSize: 'tabular-protobuf-size',
  namePrefix: 'tabular-name-prefix',
  versionQuery: 'tabular-get-zerv-version',
};

// (method, URL query key) -> request kind. The version probe shares GET on
// "transaction" and is told apart by its header.
const KINDS = {
  'GET transaction': 'version',
  'POST transaction': 'start-transaction',
  'PUT transaction': 'commit',
  'DELETE transaction': 'rollback',
  'GET query-engine-capabilities': 'capabilities-legacy',
  'POST query-engine-capabilities': 'capabilities',
  'POST verodo-run-query': 'start-query',
  'DELETE verodo-run-query': 'finish-query',
  'POST verodo-query-status': 'query-status',
  'POST verodo-data': 'get-data',
  'DELETE verodo-data': 'finish-data',
  'GET schema': 'list-schemas',
  'GET table': 'list-tables',
  'POST table': 'create-table',
  'DELETE table': 'drop-table',
  'GET column': 'list-columns',
  'POST rows': 'insert-rows',
  'GET stats': 'table-stats',
};
const ROOT_PATH_KINDS = new Set(['version', 'start-transaction', 'commit', 'rollback', 'capabilities-legacy',
  'capabilities', 'start-query', 'finish-query', 'query-status', 'get-data', 'finish-data']);
const PROTOBUF_BODIES = {
  'start-query': 'StartQueryRequest',
  'finish-query': 'FinishQueryRequest',
  'query-status': 'GetQueryStatusRequest',
  'get-data': 'GetDataRequest',
  'finish-data': 'FinishDataRequest',
};
const ARROW_BODIES = new Set(['create-table', 'insert-rows']);
const NON_BLOCKING_STATEMENTS = new Set([1, 4, 8, 17, 19]); // SELECT, EXPLAIN, EXECUTE, PRAGMA, CALL

const reply = (status, headers = {}, body = []) => ({ status, headers, body: Array.isArray(body) ? body : [body] });
const empty = () => reply(204);

function hostName(address, style) {
  return style === 'ipv4' ? 'ipv4-' + address.replace(/\./g, '-') : address;
}

// Waits until `res` can take more data or is gone.
function drained(res) {
  return new Promise((resolve) => {
    const done = () => {
      res.off('drain', done);
      res.off('close', done);
      resolve();
    };
    res.on('drain', done);
    res.on('close', done);
  });
}

function percentDecode(path) {
  try {
    return decodeURIComponent(path);
  } catch {
    return path;
  }
}

// JSON-friendly copy of a decoded protobuf body (bytes as base64 and text).
function jsonable(value) {
  if (Buffer.isBuffer(value)) return { base64: value.toString('base64'), text: value.toString('latin1') };
  if (Array.isArray(value)) return value.map(jsonable);
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, jsonable(v)]));
  }
  return typeof value === 'bigint' ? value.toString() : value;
}

// A strict server refuses a request that repeats any header it interprets.
function checkDuplicateHeaders(rawHeaders) {
  const seen = new Set();
  for (let i = 0; i < rawHeaders.length; i += 2) {
    const name = rawHeaders[i].toLowerCase();
    const interpreted = name === 'authorization' || name === 'host' || name.startsWith('x-amz-') ||
      name.startsWith('tabular-') || name === 'content-length' || name === 'content-type' || name === 'end-user';
    if (interpreted && seen.has(name)) throw badRequest(`Header '${name}' given more than once`);
    seen.add(name);
  }
}

function parseTxid(text) {
  if (text === undefined) throw badRequest(`Missing header '${H.txid}'`, 'MissingTransactionId');
  if (!/^\d+$/.test(text) || BigInt(text) > 0xffffffffffffffffn) throw badRequest(`Invalid transaction id '${text}'`);
  return BigInt(text);
}

class EmulatorServer {
  constructor({ addresses, tls = null, startupConfig = {}, log = () => {} }) {
    this.addresses = addresses;
    this.tls = tls;
    this.startupConfig = startupConfig;
    this.debugLog = log;
    this.engine = new Engine();
    this.faults = new Faults();
    this.servers = [];
    this.connectionIds = new WeakMap();
    this.nextConnectionId = 1;
    this.sockets = new Set();
    this.resetState();
  }

  resetState() {
    this.config = config.merge(config.defaults(), this.startupConfig);
    // Query ids stay unique over the server's life, as a real server's are: a
    // request still on its way from before a reset never names a later query.
    this.queries = new QueryRegistry(this.queries?.nextReqId);
    this.requests = [];
    this.nextSeq = 1;
  }

  async reset() {
    this.faults.clear();
    await this.engine.reset();
    this.resetState();
  }

  // Listens on every address with one port. With port 0 the first address picks a
  // free port; should another address have it taken, all are closed and tried anew.
  async listen(port) {
    await this.engine.open();
    for (let attempt = 0; ; attempt++) {
      try {
        return await this.listenAll(port);
      } catch (e) {
        await Promise.all(this.servers.splice(0).map((s) => new Promise((r) => s.close(r))));
        if (port !== 0 || e.code !== 'EADDRINUSE' || attempt >= 10) throw e;
      }
    }
  }

  async listenAll(port) {
    // Requests without Host reach the checks (and the log) instead of Node's own 400.
    const options = { requireHostHeader: false };
    const make = () => (this.tls
      ? https.createServer({ ...options, key: this.tls.key, cert: this.tls.cert }, (q, s) => this.onRequest(q, s))
      : http.createServer(options, (q, s) => this.onRequest(q, s)));
    for (const address of this.addresses) {
      const server = make();
      server.keepAliveTimeout = 60_000;
      server.headersTimeout = 0;
      server.requestTimeout = 0;
      server.on(this.tls ? 'secureConnection' : 'connection', (socket) => {
        this.connectionIds.set(socket, this.nextConnectionId++);
        this.sockets.add(socket);
        socket.on('close', () => this.sockets.delete(socket));
      });
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, address, () => { server.off('error', reject); resolve(); });
      });
      port = server.address().port; // the other addresses share the first one's port
      this.servers.push(server);
    }
    this.port = port;
    return port;
  }

  async close() {
    this.faults.releaseHeld();
    for (const s of this.sockets) s.destroy();
    await Promise.all(this.servers.map((s) => new Promise((r) => s.close(r))));
    this.engine.close();
  }

  capabilities() {
    const c = this.config;
    const envs = c.vips ?? [{ envId: 1, ranges: [{ base: hostName(this.addresses[0], c.vipStyle), count: this.addresses.length }] }];
    return proto.encode('GetCapabilitiesResponse', {
      server_version: `${c.release}.${c.protocol}.${c.featuresHash}`,
      supports_session_options: c.supportsSessionOptions,
      vips_per_cnode: envs.map((e) => ({
        env_id: e.envId,
        vip_ranges: e.ranges.map((r) => ({ base: r.base, count: r.count })),
      })),
    });
  }

  // ------------------------------------------------------------------ requests

  // Whatever goes wrong while one request is answered (a fault on a connection it
  // cannot act on, a peer gone mid-reply) ends that connection, never the emulator.
  onRequest(req, res) {
    this.serve(req, res).catch((e) => {
      this.debugLog(`request failed: ${e.stack}`);
      res.socket?.destroy();
    });
  }

  async serve(req, res) {
    // The entry is logged as the request arrives, so that the log keeps the order
    // in which requests came in, also when a short request ends before a long one.
    const { entry, rawQuery } = this.logArrival(req);
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size <= MAX_BODY) chunks.push(c);
    });
    await new Promise((resolve) => req.on('end', resolve).on('error', resolve).on('close', resolve));
    const body = Buffer.concat(chunks);
    entry.bodyLength = size;
    if (!req.complete) return this.abandon(entry, rawQuery, req);
    if (size > MAX_BODY) return this.send(res, entry, this.errorReply(new ServerError(413, 'EntityTooLarge', 'Body too large'), entry));
    const { headers, rawPath } = entry;

    let out;
    let fault = null;
    try {
      checkDuplicateHeaders(req.rawHeaders);
      entry.kind = this.classify(entry, rawQuery);
      const verified = sigv4.verifyRequest(
        { method: req.method, paths: [...new Set([rawPath, entry.path])], query: rawQuery, headers, body },
        { credentials: new Map(Object.entries(this.config.credentials)), maxSkewMs: this.config.maxSkewSeconds * 1000 });
      entry.path = verified.path;
      entry.body = this.decodeBody(entry.kind, body);
      if (entry.body?.query_id) entry.queryReqId = String(entry.body.query_id.req_id ?? '0');
      // The transaction a request names is logged also when a fault answers it.
      const named = entry.headers[H.txid] ?? entry.body?.txid;
      if (named !== undefined) entry.txid = String(named);
      fault = this.faults.take(entry);
      if (fault) entry.fault = { id: fault.id, action: fault.action };
      if (fault && Faults.isPre(fault)) {
        if (fault.action === 'delay') await new Promise((r) => setTimeout(r, fault.ms ?? 100));
        else if (fault.action === 'reset') return this.resetConnection(res, entry);
        else if (fault.action === 'redirect') {
          return this.send(res, entry, reply(fault.status ?? 307, { Location: fault.location }, []));
        }
        else if (fault.action === 'slowdown') throw new ServerError(503, 'SlowDown', fault.message ?? 'Please reduce your request rate.');
        else throw new ServerError(fault.status ?? 500, fault.code ?? 'InternalError', fault.message ?? 'Injected fault');
      }
      out = await this.handle(entry, body);
    } catch (e) {
      out = this.errorReply(e, entry);
    }
    if (fault && !Faults.isPre(fault)) return this.applyReplyFault(fault, res, entry, out);
    return this.send(res, entry, out);
  }

  logArrival(req) {
    const socket = req.socket;
    const headers = {};
    for (let i = 0; i < req.rawHeaders.length; i += 2) {
      const name = req.rawHeaders[i].toLowerCase();
      if (!(name in headers)) headers[name] = req.rawHeaders[i + 1];
    }
    const url = req.url;
    const cut = url.indexOf('?');
    const rawPath = cut < 0 ? url : url.slice(0, cut);
    const rawQuery = cut < 0 ? '' : url.slice(cut + 1);
    const entry = {
      seq: this.nextSeq++,
      time: new Date().toISOString(),
      connectionId: this.connectionIds.get(socket) ?? 0,
      peer: `${socket.remoteAddress}:${socket.remotePort}`,
      localAddress: socket.localAddress,
      local: `${socket.localAddress}:${socket.localPort}`,
      method: req.method,
      rawPath,
      path: percentDecode(rawPath),
      queryKey: rawQuery.endsWith('=') ? rawQuery.slice(0, -1) : rawQuery,
      kind: 'unknown',
      headers,
      bodyLength: 0,
      body: null,
      // `status` comes with the reply: a request still arriving, processed or held
      // has none.
    };
    this.requests.push(entry);
    return { entry, rawQuery };
  }

  // A request whose connection closed before its body ended never happened for
  // the server: it is logged as incomplete and has no effect.
  abandon(entry, rawQuery, req) {
    entry.incomplete = true;
    try {
      entry.kind = this.classify(entry, rawQuery);
    } catch {
      // an unknown kind stays 'unknown'
    }
    req.socket?.destroy();
  }

  classify(entry, rawQuery) {
    if (!/^[a-z-]+=$/.test(rawQuery)) throw badRequest(`URL query must be a single key followed by '=', got '${rawQuery}'`);
    const kind = KINDS[`${entry.method} ${entry.queryKey}`];
    if (!kind) throw new ServerError(405, 'MethodNotAllowed', `${entry.method} is not allowed for '${entry.queryKey}'`);
    if (kind === 'version') {
      if (entry.headers[H.versionQuery] === undefined) throw badRequest('GET on transaction requires the version query header');
    }
    return kind;
  }

  decodeBody(kind, body) {
    const type = PROTOBUF_BODIES[kind];
    if (type) {
      let decoded;
      try {
        decoded = jsonable(proto.decode(type, body));
      } catch (e) {
        throw badRequest(`Malformed ${type}: ${e.message}`, 'MalformedProtobuf');
      }
      const issues = this.config.strictProtobuf ? proto.encodingIssues(type, body) : [];
      if (issues.length) throw badRequest(`Non-canonical ${type}: ${issues.join('; ')}`, 'NonCanonicalProtobuf');
      return decoded;
    }
    if (ARROW_BODIES.has(kind)) return { arrowBytes: body.length };
    if (body.length > 0) throw badRequest(`Unexpected body on a ${kind} request`);
    return null;
  }

  errorReply(e, entry) {
    if (e instanceof sigv4.AuthError) e = new ServerError(403, e.code, e.message);
    if (!(e instanceof ServerError)) {
      this.debugLog(`internal error on ${entry.kind}: ${e.stack}`);
      e = new ServerError(500, 'InternalError', e.message);
    }
    entry.errorCode = e.code;
    const requestId = `req-${entry.seq}`;
    return reply(e.status, { 'Content-Type': 'application/xml' }, errorDocument(e.code, e.message, requestId));
  }

  // ------------------------------------------------------------------ handlers

  async handle(entry, body) {
    const { kind } = entry;
    const path = entry.path.startsWith('/') ? entry.path.slice(1) : entry.path;
    if (ROOT_PATH_KINDS.has(kind) && path !== '') throw badRequest(`${kind} requests go to '/', not '/${path}'`);
    const c = this.config;
    switch (kind) {
      case 'version':
        if (entry.headers[H.versionQuery] !== 'true') throw badRequest(`'${H.versionQuery}' must be 'true'`);
        return reply(200, { Server: `zerv ${c.release}.${c.protocol}` });
      case 'capabilities-legacy':
        if (!config.releaseAtLeast(c.release, '5.5.0')) throw new ServerError(400, 'InvalidRequest', 'Unknown query key');
        return reply(200, { 'Content-Type': 'application/octet-stream' }, this.capabilities());
      case 'capabilities':
        if (!config.releaseAtLeast(c.release, '5.6.0')) throw new ServerError(405, 'MethodNotAllowed', 'Capabilities via POST are not supported');
        return reply(200, { 'Content-Type': 'application/octet-stream' }, this.capabilities());
      case 'start-transaction': {
        const txid = await this.engine.startTransaction();
        entry.txid = txid.toString();
        return reply(200, { [H.txid]: txid.toString() });
      }
      case 'commit':
      case 'rollback': {
        const txid = parseTxid(entry.headers[H.txid]);
        entry.txid = txid.toString();
        await this.engine.endTransaction(txid, kind === 'commit');
        return empty();
      }
      case 'start-query': return this.startQuery(entry);
      case 'query-status': {
        const q = this.queries.get(entry.body.query_id);
        return reply(200, { 'Content-Type': 'application/octet-stream' },
          proto.encode('GetQueryStatusResponse', { status: q.poll() }));
      }
      case 'get-data': return this.getData(entry);
      case 'finish-data': {
        const q = this.queries.get(entry.body.query_id);
        const ticketId = this.ticketIdOf(entry.body.ticket_id);
        this.checkTicketEndpoint(entry, q.ticket(ticketId));
        q.finishData(ticketId);
        return empty();
      }
      case 'finish-query': {
        const q = this.queries.finish(entry.body.query_id, entry.body.reason?.text);
        entry.queryReqId = q.reqId.toString();
        return empty();
      }
      default:
        return this.handleCatalog(entry, path, body);
    }
  }

  // Records which address the ticket named; in strict mode a request that arrives
  // on another address is refused.
  checkTicketEndpoint(entry, ticket) {
    entry.ticketAddress = ticket.address;
    if (this.config.strictTicketEndpoint && ticket.address !== entry.localAddress) {
      throw new ServerError(421, 'WrongEndpoint', `Ticket is served by ${ticket.endpoint}, not ${entry.localAddress}`);
    }
  }

  ticketIdOf(any) {
    if (!any) throw badRequest('Missing ticket id');
    return { type_url: any.type_url ?? '', value: Buffer.from(any.value?.base64 ?? '', 'base64') };
  }

  async handleCatalog(entry, path, body) {
    const txid = parseTxid(entry.headers[H.txid]);
    entry.txid = txid.toString();
    const tx = this.engine.tx(txid);
    switch (entry.kind) {
      case 'list-schemas': {
        const prefix = entry.headers[H.namePrefix];
        const names = await this.engine.listSchemas(tx, path, prefix);
        const bucket = path.split('/')[0];
        return this.listingPage(entry, names, (page) => flatbuf.schemaListing(bucket, page.map((name) => ({ name }))));
      }
      case 'list-tables': {
        const tables = await this.engine.listTables(tx, path);
        const bucket = path.split('/')[0];
        return this.listingPage(entry, tables, (page) => flatbuf.tableListing(bucket, path, page));
      }
      case 'list-columns': {
        const { schema, table } = splitTablePath(path);
        const fields = await this.engine.tableFields(tx, schema, table);
        return this.listingPage(entry, fields, (page) => conv.schemaMessage(new arrow.Schema(page)));
      }
      case 'create-table': {
        const { schema, table } = splitTablePath(path);
        const arrowSchema = this.readArrowSchema(body);
        entry.body.fields = arrowSchema.fields.map((f) => ({ name: f.name, type: String(f.type), nullable: f.nullable }));
        await this.engine.createTable(tx, schema, table, arrowSchema);
        return empty();
      }
      case 'drop-table': {
        const { schema, table } = splitTablePath(path);
        await this.engine.dropTable(tx, schema, table);
        return empty();
      }
      case 'insert-rows': {
        if (!this.config.decodeInsertedRows) return empty();
        const { schema, table } = splitTablePath(path);
        const data = this.readArrowStream(body);
        entry.body.rows = data.numRows;
        await this.engine.insertRows(tx, schema, table, data, { store: this.config.storeInsertedRows });
        return empty();
      }
      case 'table-stats': {
        const { schema, table } = splitTablePath(path);
        const stats = { ...(await this.engine.tableStats(tx, schema, table)), ...(this.config.tableStats?.[path] ?? {}) };
        return reply(200, { 'Content-Type': 'application/octet-stream' }, flatbuf.tableStats(stats));
      }
      default:
        throw new ServerError(500, 'InternalError', `No handler for ${entry.kind}`);
    }
  }

  readArrowSchema(body) {
    try {
      // The body is one schema message without end-of-stream marker.
      const stream = Buffer.concat([body, Buffer.from([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0])]);
      const reader = arrow.RecordBatchReader.from(stream);
      reader.open();
      if (!reader.schema) throw new Error('no schema message');
      return reader.schema;
    } catch (e) {
      throw badRequest(`Invalid Arrow schema: ${e.message}`, 'InvalidArrowSchema');
    }
  }

  readArrowStream(body) {
    try {
      return arrow.tableFromIPC(body);
    } catch (e) {
      throw badRequest(`Invalid Arrow IPC stream: ${e.message}`, 'InvalidArrowData');
    }
  }

  // One page of a listing: the next key is the index of the first entry of the
  // next page; the last page has an empty next key.
  listingPage(entry, items, encode) {
    const nextKey = entry.headers[H.nextKey];
    const maxKeysText = entry.headers[H.maxKeys];
    if (nextKey === undefined) throw badRequest(`Missing header '${H.nextKey}'`);
    if (maxKeysText === undefined || !/^\d+$/.test(maxKeysText) || Number(maxKeysText) < 1) {
      throw badRequest(`Invalid header '${H.maxKeys}': '${maxKeysText}'`);
    }
    if (!/^\d+$/.test(nextKey)) throw badRequest(`Invalid continuation key '${nextKey}'`);
    const start = Number(nextKey);
    const size = Math.min(Number(maxKeysText), this.config.pageSize);
    const page = items.slice(start, start + size);
    const end = start + page.length;
    const truncated = end < items.length || this.config.listingAlwaysTruncated;
    return reply(200, {
      [H.nextKey]: truncated ? String(end) : '',
      [H.isTruncated]: truncated ? 'true' : 'false',
      'Content-Type': 'application/octet-stream',
    }, encode(page));
  }

  async startQuery(entry) {
    const b = entry.body;
    if (b.sql === undefined) throw badRequest('Only SQL queries are supported');
    if (b.txid === undefined) throw badRequest('Missing transaction id');
    if ((b.session_options ?? []).length > 0 && !this.config.supportsSessionOptions) {
      throw badRequest('Session options are not supported', 'NotSupported');
    }
    const tx = this.engine.tx(b.txid);
    entry.txid = b.txid;
    await this.engine.applySessionOptions(tx, b.session_options ?? []);
    const c = { ...this.config };
    let schemaBytes;
    let messages;
    let blocking;
    const synthetic = syntheticResult(b.sql);
    if (synthetic) {
      ({ schemaBytes, messages } = synthetic);
      blocking = false;
    } else {
      const r = await this.engine.execute(tx, b.sql);
      const schema = conv.resultSchema(r.names, r.types);
      schemaBytes = conv.schemaMessage(schema);
      messages = conv.encodeBatches(schema, r.types, r.columns, r.rowCount, Math.max(1, c.rowsPerBatch));
      blocking = c.blocking === 'auto' ? !NON_BLOCKING_STATEMENTS.has(r.statementType) : Boolean(c.blocking);
    }
    const tickets = layoutTickets(messages, {
      batchesPerChunk: Math.max(1, c.batchesPerChunk),
      chunksPerTicket: c.chunksPerTicket,
      ticketsPerQuery: c.ticketsPerQuery,
    });
    const endpoints = this.addresses.map((address) => ({ address, host: hostName(address, c.ticketHostStyle) }));
    const vipId = Math.max(1, this.addresses.indexOf(entry.localAddress) + 1);
    const q = this.queries.add({
      vipId, txid: BigInt(b.txid), sql: b.sql, schemaBytes, blocking, tickets, endpoints, options: c,
    });
    entry.queryReqId = q.reqId.toString();
    const status = q.status([], false);
    return reply(200, { 'Content-Type': 'application/octet-stream' }, proto.encode('StartQueryResponse', {
      status, arrow_schema: schemaBytes, is_blocking: blocking,
    }));
  }

  getData(entry) {
    const b = entry.body;
    const q = this.queries.get(b.query_id);
    if (!b.offset) throw badRequest('Missing offset');
    const offset = Number(b.offset.record_batch_id ?? 0);
    const ticketId = this.ticketIdOf(b.ticket_id);
    this.checkTicketEndpoint(entry, q.ticket(ticketId));
    const { prefix, messages } = q.data(ticketId, offset);
    return dataReply(entry, prefix, messages);
  }

  // ------------------------------------------------------------------ replies

  async send(res, entry, out, { cutAt = null, destroy = false } = {}) {
    entry.status = out.status;
    const length = out.body.reduce((n, b) => n + b.length, 0);
    const headers = { ...out.headers };
    if (out.status !== 204) headers['Content-Length'] = String(length);
    try {
      res.writeHead(out.status, headers);
      if (cutAt === null) {
        for (const part of out.body) {
          if (!res.write(part)) await drained(res);
          if (res.destroyed) return;
        }
        res.end();
        return;
      }
      // Faulty reply: only the first `cutAt` bytes of the body.
      let left = cutAt;
      for (const part of out.body) {
        if (left <= 0) break;
        res.write(part.subarray(0, left));
        left -= part.length;
      }
      await new Promise((r) => (res.socket ? res.socket.write('', r) : r()));
      if (destroy) {
        // Let the partial reply reach the peer before the reset discards what is unsent.
        await new Promise((r) => setTimeout(r, 20));
        resetSocket(res.socket);
      } else {
        res.socket?.end();
      }
    } catch (e) {
      this.debugLog(`reply failed: ${e.message}`);
    }
  }

  // A reply written on the socket directly, with framing Node would never produce:
  // 'close' (HTTP/1.0, no length, the end of the body is the connection's close) or
  // 'bad-chunk' (chunked, with a chunk size that is not a number).
  async sendRaw(res, entry, out, framing, cutAt = null) {
    entry.status = out.status;
    let body = Buffer.concat(out.body);
    if (cutAt !== null && cutAt !== undefined) body = body.subarray(0, cutAt);
    const head = Object.entries(out.headers).map(([k, v]) => `${k}: ${v}\r\n`).join('');
    const socket = res.socket;
    res.detachSocket?.(socket);
    if (framing === 'close') {
      socket.write(`HTTP/1.0 ${out.status} OK\r\n${head}Connection: close\r\n\r\n`);
      socket.end(body);
    } else {
      socket.write(`HTTP/1.1 ${out.status} OK\r\n${head}Transfer-Encoding: chunked\r\n\r\n`);
      socket.end(Buffer.concat([Buffer.from('zz\r\n'), body, Buffer.from('\r\n0\r\n\r\n')]));
    }
  }

  resetConnection(res, entry) {
    entry.status = 'reset';
    resetSocket(res.socket);
  }

  async applyReplyFault(fault, res, entry, out) {
    const length = out.body.reduce((n, b) => n + b.length, 0);
    switch (fault.action) {
      case 'reset-after': return this.resetConnection(res, entry);
      case 'reset-mid-body': return this.send(res, entry, out, { cutAt: Math.floor(length / 2), destroy: true });
      case 'truncate-body': return this.send(res, entry, out, { cutAt: fault.bytes ?? partsLength(out, fault.parts) ?? Math.floor(length / 2) });
      case 'malformed-body': {
        const bytes = Buffer.concat(out.body);
        for (let i = fault.offset ?? 0; i < bytes.length; i++) bytes[i] = 0xab ^ (i & 0x0f);
        return this.send(res, entry, { ...out, body: [bytes] });
      }
      case 'drop-header': {
        const headers = Object.fromEntries(Object.entries(out.headers)
          .filter(([k]) => k.toLowerCase() !== String(fault.header).toLowerCase()));
        return this.send(res, entry, { ...out, headers });
      }
      case 'set-header': {
        const headers = Object.fromEntries(Object.entries(out.headers)
          .filter(([k]) => k.toLowerCase() !== String(fault.header).toLowerCase()));
        headers[fault.header] = fault.value;
        return this.send(res, entry, { ...out, headers });
      }
      case 'status': return this.send(res, entry, { ...out, status: fault.status });
      case 'data-prefix': return this.send(res, entry, rewriteDataPrefix(fault, entry, out));
      case 'close-delimited': return this.sendRaw(res, entry, out, 'close', partsLength(out, fault.parts));
      case 'bad-chunk': return this.sendRaw(res, entry, out, 'bad-chunk');
      case 'error-body': {
        const document = errorDocument(fault.code ?? 'InternalError', fault.message ?? 'Injected fault', `req-${entry.seq}`);
        return this.send(res, entry, { ...out, headers: { 'Content-Type': 'application/xml' }, body: [document] });
      }
      case 'ipc-garbage': return this.send(res, entry, replaceIpc(entry, out, (messages) => [garbage(Buffer.concat(messages).length)]));
      case 'ipc-buffer': return this.send(res, entry, replaceIpc(entry, out, (messages) => pointPastBody(messages, fault)));
      case 'hold': {
        const held = this.faults.hold(fault);
        if (held) {
          entry.held = true;
          await held;
          entry.held = false;
        }
        return this.send(res, entry, out);
      }
      default: return this.send(res, entry, out);
    }
  }
}

// Ends a connection with a TCP reset, discarding whatever is still unsent. Only a
// TCP socket can be reset: an HTTPS connection's TLS socket wraps the accepted TCP
// socket (its parent) and has no TCP handle of its own, so the parent is reset and
// the TLS socket, left without a transport, destroyed after it.
function resetSocket(socket) {
  if (!socket) return;
  const tcp = socket._parent ?? socket;
  try {
    tcp.resetAndDestroy();
  } catch {
    tcp.destroy(); // not a TCP socket after all: a plain close is the nearest end
  }
  socket.destroy();
}

// A get-data reply with the offset bookkeeping a faulty server might send: the next
// offset moved by `next_delta` from the requested one, and the empty-stream flag set
// as given (the batches go with it).
function rewriteDataPrefix(fault, entry, out) {
  if (entry.kind !== 'get-data') return out;
  const offset = Number(entry.body.offset?.record_batch_id ?? 0);
  const prefix = { empty_stream: Boolean(fault.empty_stream) };
  if (fault.next_delta !== null && fault.next_delta !== undefined) {
    prefix.next = { record_batch_id: offset + fault.next_delta };
  }
  return dataReply(entry, prefix, prefix.empty_stream ? [] : out.body.slice(1));
}

// The length of the first `parts` parts of a reply's body (for a get-data reply:
// the prefix and whole IPC messages); nothing when `parts` is not given.
function partsLength(out, parts) {
  if (parts === undefined || parts === null) return null;
  return out.body.slice(0, parts).reduce((n, b) => n + b.length, 0);
}

// A get-data reply whose IPC messages `edit` rewrites; the prefix is kept.
function replaceIpc(entry, out, edit) {
  if (entry.kind !== 'get-data') return out;
  return { ...out, body: [out.body[0], ...edit(out.body.slice(1))] };
}

function garbage(length) {
  const bytes = Buffer.alloc(Math.max(length, 64));
  for (let i = 0; i < bytes.length; i++) bytes[i] = 0x5a ^ (i & 0x3f);
  return bytes;
}

// The first record batch with one buffer's offset or length beyond the batch's
// body. The message's flatbuffer is walked by hand: Message.header (slot 2) is the
// RecordBatch, whose buffers (slot 2) are 16-byte structs {offset, length}.
function pointPastBody(messages, { field = 'length', buffer = null }) {
  const [first, ...rest] = messages;
  const message = Buffer.from(first);
  const base = 8; // continuation marker and metadata length
  const fieldAt = (table, slot) => {
    const vtable = table - message.readInt32LE(base + table);
    const entry = 4 + 2 * slot;
    if (entry >= message.readUInt16LE(base + vtable)) return 0;
    const offset = message.readUInt16LE(base + vtable + entry);
    return offset ? table + offset : 0;
  };
  const follow = (at) => at + message.readUInt32LE(base + at);
  const root = follow(0);
  const batch = follow(fieldAt(root, 2));
  const buffers = follow(fieldAt(batch, 2));
  const count = message.readUInt32LE(base + buffers);
  const index = buffer ?? count - 1;
  const struct = base + buffers + 4 + 16 * index;
  const bodyLength = message.length - base - message.readInt32LE(4);
  const value = BigInt(bodyLength) + 4096n;
  message.writeBigInt64LE(value, field === 'offset' ? struct : struct + 8);
  return [message, ...rest];
}

// A get-data reply: the protobuf prefix, its size in a header, then the IPC messages.
function dataReply(entry, prefix, messages) {
  const prefixBytes = proto.encode('GetDataResponse', prefix);
  entry.reply = { ...prefix, batches: messages.length };
  return reply(200, {
    [H.protobufSize]: String(prefixBytes.length),
    'Content-Type': 'application/octet-stream',
  }, [prefixBytes, ...messages]);
}

module.exports = { EmulatorServer, KINDS };

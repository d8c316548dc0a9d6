'use strict';
// The control interface: plain HTTP with JSON bodies on a port of its own, used by
// tests to script scenarios, inject faults, read the request log and reset.
const http = require('node:http');
const config = require('./config');
const { quoteIdent } = require('./arrow_convert');

const toJson = (value) => JSON.stringify(value, (k, v) => (typeof v === 'bigint' ? v.toString() : v));

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function routes(emu) {
  const list = (v) => (Array.isArray(v) ? v : [v]);
  const patchConfig = (body) => {
    try {
      config.merge(emu.config, body ?? {});
    } catch (e) {
      throw new HttpError(400, e.message);
    }
    return emu.config;
  };
  return {
    'GET /health': () => ({ ok: true, port: emu.port, addresses: emu.addresses }),
    'POST /reset': async () => { await emu.reset(); return { ok: true }; },
    'GET /config': () => emu.config,
    'PATCH /config': patchConfig,
    'PUT /config': patchConfig,
    'GET /faults': () => emu.faults.rules,
    'POST /faults': (body) => {
      try {
        return { ids: list(body).map((rule) => emu.faults.add(rule).id) };
      } catch (e) {
        throw new HttpError(400, e.message);
      }
    },
    'DELETE /faults': () => { emu.faults.clear(); return { ok: true }; },
    'POST /release': () => ({ released: emu.faults.releaseHeld() }),
    'GET /requests': (body, query) => {
      const since = Number(query.get('since') ?? 0);
      const kind = query.get('kind');
      return emu.requests.filter((r) => r.seq > since && (!kind || r.kind === kind));
    },
    'DELETE /requests': () => { emu.requests = []; return { ok: true }; },
    'GET /state': () => ({ transactions: emu.engine.openTransactions(), queries: emu.queries.summaries() }),
    'POST /sql': async (body) => {
      try {
        const r = await emu.engine.adminRun(body.sql, body.params);
        return { columns: r.columnNames(), rows: await r.getRowsJson() };
      } catch (e) {
        throw new HttpError(400, e.message);
      }
    },
    'POST /transactions': async () => ({ txid: (await emu.engine.startTransaction()).toString() }),
    // As the server's expiry of a transaction: rolled back, and unknown from now on.
    'POST /transactions/expire': async (body) => {
      try {
        await emu.engine.endTransaction(String(body.txid ?? ''), false);
      } catch (e) {
        throw new HttpError(e.status ?? 400, e.message);
      }
      emu.queries.finishOfTransaction(body.txid, 'Transaction expired');
      return { ok: true };
    },
    'POST /schemas': async (body) => {
      const name = String(body.name ?? '');
      if (!name.includes('/')) throw new HttpError(400, 'A schema name is "bucket/path"');
      await emu.engine.adminRun(`CREATE SCHEMA IF NOT EXISTS ${quoteIdent(name)}`);
      emu.engine.buckets.add(name.split('/')[0]);
      return { ok: true };
    },
    'POST /buckets': (body) => { emu.engine.buckets.add(String(body.name)); return { ok: true }; },
  };
}

function startControl(emu, port, host = '127.0.0.1') {
  const table = routes(emu);
  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const url = new URL(req.url, 'http://control');
    const route = table[`${req.method} ${url.pathname.replace(/\/+$/, '') || '/'}`];
    let status = 200;
    let out;
    try {
      if (!route) throw new HttpError(404, `No control route ${req.method} ${url.pathname}`);
      const text = Buffer.concat(chunks).toString('utf8');
      let body = {};
      try {
        body = text ? JSON.parse(text) : {};
      } catch (e) {
        throw new HttpError(400, `Invalid JSON: ${e.message}`);
      }
      out = await route(body, url.searchParams);
    } catch (e) {
      status = e.status ?? 500;
      out = { error: e.message };
    }
    const bytes = Buffer.from(toJson(out));
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': bytes.length });
    res.end(bytes);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server));
  });
}

module.exports = { startControl };

'use strict';
const test = require('node:test');
const assert = require('node:assert');
const arrow = require('apache-arrow');
const h = require('./helpers');

const EOS = Buffer.from([255, 255, 255, 255, 0, 0, 0, 0]);

// Runs a query the way the driver does: polls until Completed, reads each ticket's
// chunks by offset, finishes each ticket and the query. Returns rows and a trace.
async function runQuery(e, sql, { maxPolls = 50 } = {}) {
  const c = h.client(e.port);
  const tx = await c.begin();
  const start = await c.startQuery(tx, sql);
  const id = start.status.query_id;
  const tickets = new Map();
  let polls = 0;
  for (;;) {
    const status = await c.status(id);
    polls++;
    for (const t of status.tickets ?? []) tickets.set(Buffer.from(t.ticket_id.value).toString(), t);
    if (status.state === 3) break;
    assert.ok(polls < maxPolls, 'query never completed');
  }
  const parts = [start.arrow_schema];
  const trace = [];
  for (const t of tickets.values()) {
    let offset = 0;
    for (;;) {
      const d = await c.data(id, t.ticket_id, offset, t.endpoints[0].uri);
      assert.strictEqual(d.status, 200);
      trace.push({ ticket: t.endpoints[0].uri, offset, next: d.prefix.next ? String(d.prefix.next.record_batch_id ?? '0') : undefined, empty: d.prefix.empty_stream, bytes: d.batches.length });
      parts.push(d.batches);
      if (d.prefix.next === undefined) break;
      offset = Number(d.prefix.next.record_batch_id ?? 0);
    }
    assert.strictEqual((await c.finishData(id, t.ticket_id)).status, 204);
  }
  assert.strictEqual((await c.finishQuery(id, 'Reached end of stream')).status, 204);
  assert.strictEqual((await c.commit(tx)).status, 204);
  const table = arrow.tableFromIPC(Buffer.concat([...parts, EOS]));
  return { start, table, trace, polls, tickets: [...tickets.values()], id, c };
}

test('results are split over tickets and chunks as configured', async (t) => {
  const e = await h.startEmulator({ addresses: ['127.0.0.1', '127.0.0.2', '127.0.0.3'] });
  t.after(() => e.stop());
  await h.control(e.controlPort, 'PATCH', '/config', {
    rowsPerBatch: 10, batchesPerChunk: 2, ticketsPerQuery: 3, pollsBeforeTickets: 2, ticketsPerPoll: 1,
    emptyRepliesPerChunk: 1,
  });
  const r = await runQuery(e, 'SELECT range AS i FROM range(100)');
  assert.deepStrictEqual(Array.from(r.table.getChild('i').toArray(), Number).sort((a, b) => a - b), [...Array(100).keys()]);
  assert.strictEqual(r.tickets.length, 3);
  assert.deepStrictEqual(r.tickets.map((x) => x.endpoints[0].uri), ['127.0.0.1', '127.0.0.2', '127.0.0.3']);
  assert.strictEqual(r.polls, 5); // two empty polls, then one ticket per poll
  // 10 batches -> 5 chunks -> tickets of 1, 2 and 2 chunks; each chunk first answers "not yet".
  const first = r.trace.filter((x) => x.ticket === '127.0.0.2');
  assert.deepStrictEqual(first.map((x) => [x.offset, x.next, x.empty]), [
    [0, '0', true], [0, '1', false], [1, '1', true], [1, undefined, false]]);
  const state = await h.control(e.controlPort, 'GET', '/state');
  const q = state.queries[0];
  assert.strictEqual(q.finished, true);
  assert.strictEqual(q.finishReason, 'Reached end of stream');
  assert.deepStrictEqual(q.tickets.map((x) => x.finishData), [1, 1, 1]);
  const log = await h.control(e.controlPort, 'GET', '/requests?kind=get-data');
  assert.deepStrictEqual([...new Set(log.map((x) => x.localAddress))].sort(), ['127.0.0.1', '127.0.0.2', '127.0.0.3']);
  // After finish-query the query is gone.
  const after = await r.c.status(r.id).catch((err) => err.message);
  assert.match(after, /NoSuchQuery/);
});

test('an empty result has one ticket without batches', async (t) => {
  const e = await h.startEmulator();
  t.after(() => e.stop());
  const r = await runQuery(e, 'SELECT 1 AS a WHERE false');
  assert.strictEqual(r.table.numRows, 0);
  assert.deepStrictEqual(r.trace.map((x) => [x.empty, x.next, x.bytes]), [[true, undefined, 0]]);
});

test('column types convert to Arrow', async (t) => {
  const e = await h.startEmulator();
  t.after(() => e.stop());
  const sql = `SELECT 1::TINYINT a, 2::SMALLINT b, 3::INTEGER c, 4::BIGINT d, 5::UBIGINT e, 1.5::FLOAT f,
    2.5::DOUBLE g, 12.34::DECIMAL(10,2) h, 'txt' i, '\\x00\\xff'::BLOB j, true k, DATE '2024-02-29' l,
    TIME '01:02:03.5' m, TIMESTAMPTZ '2024-01-01 00:00:00+00' n, TIMESTAMP '2024-01-01 12:00:00' o,
    INTERVAL '1 month 2 days 3 seconds' p, [1, NULL, 3] q, {'x': 1, 'y': 'z'} r, MAP([1, 2], ['a', 'b']) s,
    NULL::INTEGER t, NULL::VARCHAR[] u, 123456789012345678901234567890::HUGEINT v, TIME_NS '01:02:03.000000004' w,
    -99999999999999999999999999999999999999::HUGEINT x`;
  const r = await runQuery(e, sql);
  const types = Object.fromEntries(r.table.schema.fields.map((f) => [f.name, String(f.type)]));
  assert.deepStrictEqual(types, {
    a: 'Int8', b: 'Int16', c: 'Int32', d: 'Int64', e: 'Uint64', f: 'Float32', g: 'Float64', h: 'Decimal[10e+2]',
    i: 'Utf8', j: 'Binary', k: 'Bool', l: 'Date32<DAY>', m: 'Time64<MICROSECOND>', n: 'Timestamp<MICROSECOND, UTC>',
    o: 'Timestamp<MICROSECOND>', p: 'Interval<MONTH_DAY_NANO>', q: 'List<Int32>', r: 'Struct<{x:Int32, y:Utf8}>',
    s: 'Map<{key:Int32, value:Utf8}>', t: 'Int32', u: 'List<Utf8>', v: 'Decimal[38e0]', w: 'Time64<NANOSECOND>',
    x: 'Decimal[38e0]',
  });
  const row = r.table.get(0);
  assert.strictEqual(row.d, 4n);
  assert.strictEqual(row.i, 'txt');
  assert.deepStrictEqual([...row.j], [0, 255]);
  assert.strictEqual(row.k, true);
  assert.strictEqual(row.m, 3723500000n);
  assert.strictEqual(row.w, 3723000000004n);
  const words = r.table.getChild('x').data[0].values.subarray(0, 4);
  const x = words.reduceRight((v, w) => (v << 32n) | BigInt(w), 0n);
  assert.strictEqual(BigInt.asIntN(128, x), -(10n ** 38n - 1n)); // the widest value of 38 digits
  assert.deepStrictEqual([...row.q], [1, null, 3]);
  assert.strictEqual(row.r.y, 'z');
  assert.strictEqual(row.t, null);
  assert.strictEqual(row.u, null);
  const interval = r.table.getChild('p').data[0].values.subarray(0, 4);
  assert.deepStrictEqual([...interval], [1, 2, 3e9 | 0, 0]);
  const decimal = r.table.getChild('h').data[0].values.subarray(0, 4);
  assert.deepStrictEqual([...decimal], [1234, 0, 0, 0]);
});

// A result value that its Arrow type cannot hold is refused, never wrapped.
test('result values beyond their Arrow types are refused', async (t) => {
  const e = await h.startEmulator();
  t.after(() => e.stop());
  const c = h.client(e.port);
  const tx = await c.begin();
  for (const [sql, message] of [
    ['SELECT 100000000000000000000000000000000000000::HUGEINT', /100000000000000000000000000000000000000 has more digits than decimal\(38, 0\)/],
    ['SELECT 340282366920938463463374607431768211455::UHUGEINT', /340282366920938463463374607431768211455 has more digits/],
    ['SELECT to_microseconds(9223372036854775807)', /9223372036854775807 microseconds does not fit/],
  ]) {
    await assert.rejects(c.startQuery(tx, sql), (err) => message.test(err.message) && /400/.test(err.message));
  }
  assert.strictEqual((await c.commit(tx)).status, 204); // refusing a result leaves the transaction usable
});

test('statements other than queries are blocking and report their update count', async (t) => {
  const e = await h.startEmulator();
  t.after(() => e.stop());
  await h.control(e.controlPort, 'POST', '/sql', { sql: 'CREATE SCHEMA "b/s"; CREATE TABLE "b/s".t (a INT)' });
  const r = await runQuery(e, 'INSERT INTO "b/s".t SELECT range FROM range(4)');
  assert.strictEqual(r.start.is_blocking, true);
  assert.strictEqual(r.table.numRows, 1);
  assert.strictEqual(r.table.get(0).Count, 4n);
  const ddl = await runQuery(e, 'CREATE TABLE "b/s".u (a INT)');
  assert.strictEqual(ddl.start.is_blocking, true);
  assert.strictEqual(ddl.table.numRows, 0);
  const rows = await h.control(e.controlPort, 'POST', '/sql', { sql: 'SELECT count(*) AS n FROM "b/s".t' });
  assert.deepStrictEqual(rows.rows, [['4']]);
});

test('SQL errors, status errors and slow queries', async (t) => {
  const e = await h.startEmulator();
  t.after(() => e.stop());
  const c = h.client(e.port);
  const tx = await c.begin();
  await assert.rejects(c.startQuery(tx, 'SELEC 1'), /400.*QueryError/s);
  await h.control(e.controlPort, 'PATCH', '/config', { statusError: { code: 7, description: 'boom', afterPolls: 1 } });
  const tx2 = await c.begin();
  const q = await c.startQuery(tx2, 'SELECT 1');
  assert.strictEqual((await c.status(q.status.query_id)).status_code, 0);
  const failed = await c.status(q.status.query_id);
  assert.deepStrictEqual([failed.status_code, failed.description], [7, 'boom']);

  // A slow query announces nothing in the polls answered before its time is up,
  // however late a busy machine sends them, and completes in a later one.
  const slowMs = 300;
  await h.control(e.controlPort, 'PATCH', '/config', { statusError: null, slowQueryMs: slowMs });
  const before = Date.now();
  const slow = await c.startQuery(tx2, 'SELECT 1');
  let late;
  await h.until(async () => {
    late = await c.status(slow.status.query_id);
    if (Date.now() - before < slowMs) assert.deepStrictEqual([late.state, late.tickets ?? []], [2, []]);
    return late.state === 3;
  });
  assert.ok(Date.now() - before >= slowMs);
  assert.strictEqual(late.tickets.length, 1);
  // The ticket is gone after finish-data.
  await c.finishData(slow.status.query_id, late.tickets[0].ticket_id);
  const gone = await c.data(slow.status.query_id, late.tickets[0].ticket_id, 0);
  assert.strictEqual(h.xmlCode(gone.body), 'NoSuchTicket');
});

test('the synthetic result re-sends one pre-encoded batch', async (t) => {
  const e = await h.startEmulator();
  t.after(() => e.stop());
  await h.control(e.controlPort, 'PATCH', '/config', { batchesPerChunk: 4, ticketsPerQuery: 2 });
  const r = await runQuery(e, 'SELECT * FROM verodo_synthetic(10, 1000)');
  assert.strictEqual(r.table.numRows, 10000);
  assert.deepStrictEqual(r.table.schema.fields.map((f) => f.name), ['id', 'value']);
  assert.strictEqual(r.table.get(999).id, 999n);
  assert.strictEqual(r.trace.length, 3); // chunks of 4, 4 and 2 batches over two tickets
});

test('session options become DuckDB settings and variables', async (t) => {
  const e = await h.startEmulator();
  t.after(() => e.stop());
  const proto = require('../lib/proto');
  const c = h.client(e.port);
  const tx = await c.begin();
  const start = (sql, options) => h.send(e.port, { method: 'POST', key: 'verodo-run-query',
    body: proto.encode('StartQueryRequest', { txid: tx, sql, session_options: options }) });
  const ok = await start("SELECT getvariable('n') AS n, getvariable('s') AS s, current_setting('TimeZone') AS tz", [
    { name: 'n', int_value: '-1' }, { name: 's', string_value: "it's" }, { name: 'TimeZone', string_value: 'Europe/Paris', scope: 1 }]);
  assert.strictEqual(ok.status, 200);
  const id = proto.decode('StartQueryResponse', ok.body).status.query_id;
  const st = await c.status(id);
  const d = await c.data(id, st.tickets[0].ticket_id, 0);
  const schema = proto.decode('StartQueryResponse', ok.body).arrow_schema;
  const row = arrow.tableFromIPC(Buffer.concat([schema, d.batches, EOS])).get(0);
  assert.deepStrictEqual([row.n, row.s, row.tz], [-1n, "it's", 'Europe/Paris']);
  const bad = await start('SELECT 1', [{ name: 'no_such_setting', string_value: 'x', scope: 1 }]);
  assert.strictEqual(h.xmlCode(bad.body), 'InvalidSessionOption');
  await h.control(e.controlPort, 'PATCH', '/config', { supportsSessionOptions: false });
  assert.strictEqual(h.xmlCode((await start('SELECT 1', [{ name: 'n', int_value: '1' }])).body), 'NotSupported');
});

test('data requests may be held to the ticket\'s address', async (t) => {
  const e = await h.startEmulator({ addresses: ['127.0.0.1', '127.0.0.2'] });
  t.after(() => e.stop());
  await h.control(e.controlPort, 'PATCH', '/config', { ticketsPerQuery: 2, ticketHostStyle: 'ipv4', strictTicketEndpoint: true });
  const c = h.client(e.port);
  const tx = await c.begin();
  const q = await c.startQuery(tx, 'SELECT range FROM range(10)');
  const st = await c.status(q.status.query_id);
  assert.deepStrictEqual(st.tickets.map((x) => x.endpoints[0].uri), ['ipv4-127-0-0-1', 'ipv4-127-0-0-2']);
  const wrong = await c.data(q.status.query_id, st.tickets[1].ticket_id, 0, '127.0.0.1');
  assert.deepStrictEqual([wrong.status, h.xmlCode(wrong.body)], [421, 'WrongEndpoint']);
  assert.strictEqual((await c.data(q.status.query_id, st.tickets[1].ticket_id, 0, '127.0.0.2')).status, 200);
  const log = await h.control(e.controlPort, 'GET', '/requests?kind=get-data');
  assert.deepStrictEqual(log.map((r) => [r.localAddress, r.ticketAddress]), [['127.0.0.1', '127.0.0.2'], ['127.0.0.2', '127.0.0.2']]);
});

test('a statement failing while it runs aborts its transaction; one refused before running does not', async (t) => {
  const e = await h.startEmulator();
  t.after(() => e.stop());
  const proto = require('../lib/proto');
  const c = h.client(e.port);
  await h.control(e.controlPort, 'POST', '/sql', { sql: 'CREATE SCHEMA "b/s"; CREATE TABLE "b/s".t (a INT)' });
  const start = async (tx, sql) => {
    const r = await h.send(e.port, { method: 'POST', key: 'verodo-run-query', body: proto.encode('StartQueryRequest', { txid: tx, sql }) });
    return [r.status, h.xmlCode(r.body), r.body.toString()];
  };
  const reply = (r) => [r.status, h.xmlCode(r.body)];
  const committed = async () => (await h.control(e.controlPort, 'POST', '/sql', { sql: 'SELECT a FROM "b/s".t ORDER BY a' })).rows.map((r) => r[0]);
  const open = async () => (await h.control(e.controlPort, 'GET', '/state')).transactions;
  const cases = [
    { failing: 'SELECT CAST(chr(120) AS INTEGER)', aborts: true, row: 1 },
    { failing: 'SELECT * FROM "b/s".missing', aborts: false, row: 2 },
    { failing: 'SELEC 1', aborts: false, row: 3 },
  ];
  for (const { failing, aborts, row } of cases) {
    const tx = await c.begin();
    assert.strictEqual((await start(tx, `INSERT INTO "b/s".t VALUES (${row})`))[0], 200);
    assert.deepStrictEqual((await start(tx, failing)).slice(0, 2), [400, 'QueryError'], failing);
    const before = await committed();
    const later = await start(tx, 'SELECT 1');
    if (!aborts) {
      assert.strictEqual(later[0], 200, failing);
      assert.deepStrictEqual(reply(await c.commit(tx)), [204, undefined]);
      assert.deepStrictEqual(await committed(), [...before, row]);
      continue;
    }
    // Every later request names the failure; commit is refused and changes nothing.
    assert.deepStrictEqual(later.slice(0, 2), [400, 'QueryError']);
    assert.match(later[2], /aborted by a failed statement \(Conversion Error: [^)]* to INT32\); it can only be rolled back/);
    const stats = await h.send(e.port, { method: 'GET', key: 'stats', path: '/b/s/t', headers: { 'tabular-txid': tx } });
    assert.deepStrictEqual(reply(stats), [409, 'TransactionConflict']);
    assert.deepStrictEqual(reply(await c.commit(tx)), [409, 'TransactionConflict']);
    assert.deepStrictEqual(await committed(), before);
    assert.deepStrictEqual(await open(), [tx]);
    assert.deepStrictEqual(reply(await c.rollback(tx)), [204, undefined]);
    assert.deepStrictEqual(await open(), []);
    assert.deepStrictEqual(reply(await c.rollback(tx)), [404, 'NoSuchTransaction']);
    assert.deepStrictEqual(await committed(), before);
  }
  assert.deepStrictEqual(await committed(), [2, 3]);
});

'use strict';
// Running queries: their result split into tickets and chunks, the status replies
// that announce the tickets over several polls, and the data replies that serve the
// chunks by offset. Also the finish-data / finish-query accounting that tests read.
const proto = require('./proto');
const { notFound, badRequest } = require('./errors');

const TICKET_TYPE_URL = 'type.googleapis.com/verodo.queryengine.protocol.TicketId';

// Splits `messages` (IPC record-batch messages) into chunks of `batchesPerChunk`
// messages, then the chunks into tickets.
function layoutTickets(messages, { batchesPerChunk, chunksPerTicket, ticketsPerQuery }) {
  const chunks = [];
  for (let i = 0; i < messages.length; i += batchesPerChunk) chunks.push(messages.slice(i, i + batchesPerChunk));
  let ticketCount = Math.max(1, ticketsPerQuery);
  if (chunksPerTicket > 0) ticketCount = Math.max(ticketCount, Math.ceil(chunks.length / chunksPerTicket));
  const tickets = [];
  for (let k = 0; k < ticketCount; k++) {
    const from = Math.floor((k * chunks.length) / ticketCount);
    const to = Math.floor(((k + 1) * chunks.length) / ticketCount);
    tickets.push(chunks.slice(from, to));
  }
  return tickets;
}

class Query {
  constructor({ reqId, vipId, txid, sql, schemaBytes, blocking, tickets, endpoints, options }) {
    this.reqId = reqId;
    this.vipId = vipId;
    this.txid = txid;
    this.sql = sql;
    this.schemaBytes = schemaBytes;
    this.blocking = blocking;
    this.options = options; // chunking and status scenario, frozen at start
    this.startedAt = Date.now();
    this.polls = 0;
    this.announced = 0;
    this.finished = null; // finish reason text once finish-query arrived
    this.tickets = tickets.map((chunks, k) => ({
      index: k,
      id: { type_url: TICKET_TYPE_URL, value: Buffer.from(`${reqId}:${k}`) },
      endpoint: endpoints[k % endpoints.length].host, // as announced
      address: endpoints[k % endpoints.length].address, // where it is served
      chunks,
      chunkCount: chunks.length,
      dataRequests: 0,
      emptyRepliesLeft: new Map(), // offset -> empty replies still to give
      finishData: 0,
    }));
  }

  get id() {
    return { req_id: this.reqId.toString(), vip_id: this.vipId };
  }

  ticketsDue() {
    const o = this.options;
    if (Date.now() - this.startedAt < o.slowQueryMs) return this.announced;
    if (this.polls <= o.pollsBeforeTickets) return this.announced;
    const step = o.ticketsPerPoll > 0 ? o.ticketsPerPoll : this.tickets.length;
    return Math.min(this.tickets.length, this.announced + step);
  }

  // One status poll: announces the tickets that are due and reports Completed
  // once every ticket was announced.
  poll() {
    this.polls++;
    const before = this.announced;
    this.announced = this.ticketsDue();
    const visible = this.options.repeatTickets ? this.tickets.slice(0, this.announced)
      : this.tickets.slice(before, this.announced);
    return this.status(visible, this.announced === this.tickets.length);
  }

  status(tickets, completed) {
    const o = this.options;
    const status = {
      query_id: this.id,
      tickets: tickets.map((t) => ({ endpoints: [{ uri: t.endpoint }], ticket_id: t.id })),
      status_code: 0,
      state: completed ? proto.QueryState.COMPLETED : proto.QueryState.IN_PROGRESS,
    };
    if (o.statusError && this.polls > (o.statusError.afterPolls ?? 0)) {
      status.status_code = o.statusError.code ?? 1;
      if (o.statusError.description !== undefined) status.description = o.statusError.description;
    } else if (o.description !== undefined) {
      status.description = o.description;
    }
    return status;
  }

  ticket(ticketId) {
    const value = Buffer.from(ticketId?.value ?? []);
    const t = this.tickets.find((x) => x.id.type_url === ticketId?.type_url && x.id.value.equals(value));
    if (!t) throw notFound('NoSuchTicket', 'Unknown ticket id');
    return t;
  }

  // Body parts of a data reply for `offset`: the protobuf prefix and the messages.
  data(ticketId, offset) {
    const t = this.ticket(ticketId);
    if (t.index >= this.announced) throw notFound('NoSuchTicket', 'Ticket was not announced yet');
    if (t.finishData > 0) throw notFound('NoSuchTicket', 'Ticket was already finished');
    t.dataRequests++;
    if (t.chunks.length === 0) {
      if (offset !== 0) throw badRequest(`Offset ${offset} out of range`);
      return { prefix: { empty_stream: true }, messages: [] };
    }
    if (!Number.isSafeInteger(offset) || offset < 0 || offset >= t.chunks.length) {
      throw badRequest(`Offset ${offset} out of range`);
    }
    const empties = t.emptyRepliesLeft.get(offset) ?? this.options.emptyRepliesPerChunk;
    if (empties > 0) {
      t.emptyRepliesLeft.set(offset, empties - 1);
      return { prefix: { next: { record_batch_id: offset }, empty_stream: true }, messages: [] };
    }
    const last = offset === t.chunks.length - 1;
    const prefix = last ? { empty_stream: false } : { next: { record_batch_id: offset + 1 }, empty_stream: false };
    return { prefix, messages: t.chunks[offset] };
  }

  finishData(ticketId) {
    const t = this.ticket(ticketId);
    t.finishData++;
  }

  summary() {
    return {
      queryId: this.id,
      txid: this.txid.toString(),
      sql: this.sql,
      blocking: this.blocking,
      polls: this.polls,
      finished: this.finished !== null,
      finishReason: this.finished,
      tickets: this.tickets.map((t) => ({
        index: t.index,
        endpoint: t.endpoint,
        chunks: t.chunkCount,
        announced: t.index < this.announced,
        dataRequests: t.dataRequests,
        finishData: t.finishData,
      })),
    };
  }
}

class QueryRegistry {
  constructor(firstReqId = 0x1000n) {
    this.queries = new Map();
    this.nextReqId = firstReqId;
  }

  add(fields) {
    const reqId = this.nextReqId++;
    const q = new Query({ ...fields, reqId });
    this.queries.set(reqId.toString(), q);
    return q;
  }

  get(queryId) {
    const q = this.queries.get(String(queryId?.req_id ?? '0'));
    if (!q || String(q.vipId) !== String(queryId?.vip_id ?? '0')) throw notFound('NoSuchQuery', 'Unknown query id');
    if (q.finished !== null) throw notFound('NoSuchQuery', 'Query was already finished');
    return q;
  }

  finish(queryId, reason) {
    const q = this.get(queryId);
    q.finished = reason ?? '';
    for (const t of q.tickets) t.chunks = []; // release result memory
    return q;
  }

  // Ends the unfinished queries of a transaction that has gone, as the server does.
  finishOfTransaction(txid, reason) {
    for (const q of this.queries.values()) {
      if (q.finished === null && q.txid.toString() === String(txid)) this.finish(q.id, reason);
    }
  }

  summaries() {
    return [...this.queries.values()].map((q) => q.summary());
  }
}

module.exports = { QueryRegistry, layoutTickets, TICKET_TYPE_URL };

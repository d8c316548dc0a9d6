'use strict';
// Run-time settings of the emulated server. Every field can be changed through the
// control interface (PATCH /config); reset restores the start-up values.

function defaults() {
  return {
    // Handshake
    release: '5.6.0', // the server release: below 5.5.0 no capabilities endpoint,
    protocol: 1, //       5.5.x the legacy GET one, 5.6.0 and later the POST one
    featuresHash: 0,
    supportsSessionOptions: true,
    vips: null, // [{envId, ranges: [{base, count}]}]; null: one environment of all addresses
    vipStyle: 'dotted', // 'dotted' (127.0.0.2) or 'ipv4' (ipv4-127-0-0-2) host names
    ticketHostStyle: 'dotted', // the same choice for ticket endpoints
    strictTicketEndpoint: false, // refuse data requests that miss the ticket's address (421)

    // Credentials and request checks
    credentials: { 'test-access-key': 'test-secret-key' },
    maxSkewSeconds: 900,
    strictProtobuf: true, // refuse protobuf bodies that are not canonically encoded

    // Listings
    pageSize: 1000, // entries per page at most (and at most the request's max keys)
    listingAlwaysTruncated: false,

    // Row insertion
    storeInsertedRows: true, // false: payloads are decoded, checked and counted, not stored
    decodeInsertedRows: true, // false: payloads are received and acknowledged unread (upload benchmarks)

    // Query results
    rowsPerBatch: 1024, // rows per IPC record batch
    batchesPerChunk: 1, // record batches per data reply
    chunksPerTicket: 0, // 0: no limit (tickets come from ticketsPerQuery)
    ticketsPerQuery: 1,
    pollsBeforeTickets: 0, // status polls that announce nothing before the first ticket
    ticketsPerPoll: 0, // tickets announced per poll; 0: all at once
    repeatTickets: true, // status replies repeat the tickets already announced
    emptyRepliesPerChunk: 0, // "no batches yet" replies before each chunk is served
    slowQueryMs: 0, // no ticket is announced before this many ms after the start
    statusError: null, // {code, description, afterPolls}: error status code in polls
    description: undefined, // description text of every status
    blocking: 'auto', // 'auto' (statements other than queries), true or false

    // Table statistics: per table path ("bucket/schema/table"), fields added to the
    // computed ones (sortingKeyEnabled, sortingScore, partitioningKeyEnabled,
    // numPartitions, vectorIndex, vips, addressType, ...)
    tableStats: {},
  };
}

function merge(config, patch) {
  const known = defaults();
  for (const [k, v] of Object.entries(patch)) {
    if (!(k in known)) throw new Error(`Unknown setting '${k}'`);
    config[k] = v;
  }
  return config;
}

function parseRelease(text) {
  const m = /^(\d+)\.(\d+)\.(\d+)$/.exec(text);
  if (!m) throw new Error(`Invalid release '${text}'`);
  return m.slice(1).map(Number);
}

function releaseAtLeast(text, min) {
  const a = parseRelease(text);
  const b = parseRelease(min);
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] > b[i];
  return true;
}

module.exports = { defaults, merge, parseRelease, releaseAtLeast };

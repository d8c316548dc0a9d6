'use strict';
// Fault injection: rules that match requests by kind (and optionally path or local
// address) and change how the server answers them.
//
// Actions applied before the request is processed (the request has no effect):
//   error {status, code, message}   XML error reply
//   slowdown                        503 SlowDown
//   reset                           connection closed without a reply
//   delay {ms}                      wait, then process normally
//   redirect {status, location}     3xx reply sending the client elsewhere
// Actions applied to the reply of a processed request:
//   reset-after                     processed, then connection closed without a reply
//   reset-mid-body                  headers and half the body, then connection reset
//   truncate-body {bytes, parts}    headers (full Content-Length) and half the body (or
//                                   `bytes`, or its first `parts` parts: a get-data
//                                   reply's prefix and messages), then close
//   malformed-body {offset}         body bytes from `offset` on replaced by garbage
//   drop-header {header}            reply header removed
//   set-header {header, value}      reply header set to a (malformed) value
//   status {status}                 reply status replaced (body kept)
//   hold                            reply held until POST /release
//   data-prefix {next_delta, empty_stream}
//                                   get-data only: the reply's next offset becomes the
//                                   requested one plus `next_delta` (null: none) and its
//                                   empty-stream flag `empty_stream`; batches are dropped
//                                   when the flag is set
//   close-delimited {parts}         HTTP/1.0 reply without Content-Length, the body ended
//                                   by closing the connection (after `parts` parts if given)
//   bad-chunk                       chunked reply whose first chunk size is not hex
//   error-body {code, message}      body replaced by an XML error document, status kept
//   ipc-garbage                     get-data only: the IPC messages replaced by garbage
//   ipc-buffer {field, buffer}      get-data only: in the first record batch, the
//                                   `field` ('offset' or 'length') of buffer `buffer`
//                                   (default: the last) points past the batch's body
const PRE = new Set(['error', 'slowdown', 'reset', 'delay', 'redirect']);
const POST = new Set(['reset-after', 'reset-mid-body', 'truncate-body', 'malformed-body', 'drop-header',
  'set-header', 'status', 'hold', 'data-prefix', 'close-delimited', 'bad-chunk', 'error-body',
  'ipc-garbage', 'ipc-buffer']);

class Faults {
  constructor() {
    this.rules = [];
    this.nextId = 1;
    this.held = [];
  }

  add(rule) {
    if (!PRE.has(rule.action) && !POST.has(rule.action)) throw new Error(`Unknown fault action '${rule.action}'`);
    const r = { kind: '*', times: 1, skip: 0, ...rule, id: this.nextId++, hits: 0 };
    this.rules.push(r);
    return r;
  }

  clear() {
    this.rules = [];
    this.releaseHeld();
  }

  // Finds the first rule that matches and consumes one use of it.
  take(request) {
    for (const r of this.rules) {
      const kinds = Array.isArray(r.kind) ? r.kind : [r.kind];
      if (!kinds.includes('*') && !kinds.includes(request.kind)) continue;
      if (r.path !== undefined && r.path !== request.path) continue;
      if (r.local !== undefined && r.local !== request.localAddress) continue;
      if (r.skip > 0) { r.skip--; continue; }
      if (r.times !== null && r.times !== undefined && r.times <= 0) continue;
      if (r.times !== null && r.times !== undefined) r.times--;
      r.hits++;
      return r;
    }
    return null;
  }

  static isPre(rule) { return PRE.has(rule.action); }

  // Holds a reply until the next release; nothing when `rule` was removed while
  // its request was being processed (the removal released what it held).
  hold(rule) {
    if (!this.rules.includes(rule)) return null;
    return new Promise((resolve) => this.held.push(resolve));
  }

  releaseHeld() {
    const n = this.held.length;
    for (const resolve of this.held.splice(0)) resolve();
    return n;
  }
}

module.exports = { Faults };

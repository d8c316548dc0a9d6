'use strict';
// Fault injection: rules that match requests by kind (and optionally path or local
// address) and change how the server answers them.
//
// Actions applied before the request is processed (the request has no effect):
//   error {status, code, message}   XML error reply
//   slowdown                        503 SlowDown
//   reset                           connection closed without a reply
//   delay {ms}                      wait, then process normally
// Actions applied to the reply of a processed request:
//   reset-after                     processed, then connection closed without a reply
//   reset-mid-body                  headers and half the body, then connection reset
//   truncate-body                   headers (full Content-Length) and half the body, then close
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
const PRE = new Set(['error', 'slowdown', 'reset', 'delay']);
const POST = new Set(['reset-after', 'reset-mid-body', 'truncate-body', 'malformed-body', 'drop-header',
  'set-header', 'status', 'hold', 'data-prefix']);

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

  hold() {
    return new Promise((resolve) => this.held.push(resolve));
  }

  releaseHeld() {
    const n = this.held.length;
    for (const resolve of this.held.splice(0)) resolve();
    return n;
  }
}

module.exports = { Faults };

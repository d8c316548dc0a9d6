#!/usr/bin/env node
'use strict';
// Starts the server emulator and prints one JSON readiness line on stdout:
//   node main.js --port 0 --control-port 0 --addresses 3 [--tls] [--release 5.6.0]
const { parseArgs } = require('node:util');
const { EmulatorServer } = require('./lib/server');
const { makeCertificate, removeCertificate } = require('./lib/certificate');
const { startControl } = require('./lib/control');

function options() {
  const { values } = parseArgs({
    options: {
      port: { type: 'string', default: '0' },
      'control-port': { type: 'string', default: '0' },
      addresses: { type: 'string', default: '1' },
      tls: { type: 'boolean', default: false },
      release: { type: 'string' },
      'access-key': { type: 'string' },
      'secret-key': { type: 'string' },
      verbose: { type: 'boolean', default: false },
      'exit-on-stdin-close': { type: 'boolean', default: false },
    },
  });
  const count = Number(values.addresses);
  if (!Number.isInteger(count) || count < 1 || count > 250) throw new Error('--addresses must be 1..250');
  return { ...values, addresses: Array.from({ length: count }, (_, i) => `127.0.0.${i + 1}`) };
}

async function main() {
  const opts = options();
  const tls = opts.tls ? makeCertificate(opts.addresses) : null;
  const startupConfig = {};
  if (opts.release) startupConfig.release = opts.release;
  if (opts['access-key'] || opts['secret-key']) {
    startupConfig.credentials = { [opts['access-key'] ?? 'test-access-key']: opts['secret-key'] ?? 'test-secret-key' };
  }
  const log = opts.verbose ? (m) => process.stderr.write(`emulator: ${m}\n`) : () => {};
  const emu = new EmulatorServer({ addresses: opts.addresses, tls, startupConfig, log });
  const port = await emu.listen(Number(opts.port));
  const control = await startControl(emu, Number(opts['control-port']));
  const scheme = tls ? 'https' : 'http';
  process.stdout.write(JSON.stringify({
    ready: true,
    pid: process.pid,
    port,
    controlPort: control.address().port,
    addresses: opts.addresses,
    endpoint: `${scheme}://127.0.0.1:${port}`,
    tls: Boolean(tls),
    caFile: tls ? tls.certFile : null,
  }) + '\n');

  const stop = async () => {
    control.close();
    await emu.close();
    if (tls) removeCertificate(tls);
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (opts['exit-on-stdin-close']) {
    // A parent that dies without killing us closes our stdin: stop then too.
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
}

main().catch((e) => {
  process.stderr.write(`emulator: ${e.stack}\n`);
  process.exit(1);
});

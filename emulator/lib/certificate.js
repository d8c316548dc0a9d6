'use strict';
// The self-signed certificate of an HTTPS emulator: one for every loopback address,
// its "ipv4-a-b-c-d" name and localhost, made with openssl in a temporary folder.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// {dir, key, cert, certFile}: the PEM key and certificate, and the certificate's file
// for clients (SSL_CERT_FILE). The folder goes with removeCertificate().
function makeCertificate(addresses) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'verodo-emulator-'));
  const names = ['DNS:localhost', ...addresses.flatMap((a) => [`IP:${a}`, `DNS:ipv4-${a.replace(/\./g, '-')}`])];
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=verodo-emulator',
    '-addext', `subjectAltName=${names.join(',')}`, '-addext', 'basicConstraints=critical,CA:TRUE'],
  { stdio: ['ignore', 'ignore', 'pipe'] });
  return { dir, key: fs.readFileSync(key), cert: fs.readFileSync(cert), certFile: cert };
}

function removeCertificate(tls) {
  fs.rmSync(tls.dir, { recursive: true, force: true });
}

module.exports = { makeCertificate, removeCertificate };

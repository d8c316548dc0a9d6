'use strict';
// Request signature checks of the server: recomputes the signature of every request
// from its method, path, URL query, the three signed headers and the body, and
// checks the credential scope and the fixed headers around it.
const crypto = require('node:crypto');

const ALGORITHM = 'AWS4-HMAC-SHA256';
const REGION = 'zerv';
const SERVICE = 's3';
const TERMINATOR = 'aws4_request';
const SIGNED_HEADERS = 'host;x-amz-content-sha256;x-amz-date';
const EMPTY_SHA256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';

function sha256Hex(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

function hmac(key, data) {
  return crypto.createHmac('sha256', key).update(data, 'utf8').digest();
}

// Derives the per-day signing key from the secret: a chain of four HMACs over the
// date, region, service and terminator, starting from "AWS4" + secret.
function signingKey(secretKey, date) {
  const kDate = hmac(Buffer.from('AWS4' + secretKey, 'utf8'), date);
  const kRegion = hmac(kDate, REGION);
  const kService = hmac(kRegion, SERVICE);
  return hmac(kService, TERMINATOR);
}

// The canonical request: the Host header is always signed as the literal "host".
function canonicalRequest({ method, path, query, payloadHash, amzDate }) {
  return [
    method,
    path,
    query,
    'host:host',
    `x-amz-content-sha256:${payloadHash}`,
    `x-amz-date:${amzDate}`,
    '',
    SIGNED_HEADERS,
    payloadHash,
  ].join('\n');
}

function stringToSign({ amzDate, date, canonical }) {
  return `${ALGORITHM}\n${amzDate}\n${date}/${REGION}/${SERVICE}/${TERMINATOR}\n${sha256Hex(canonical)}`;
}

function signature({ secretKey, method, path, query, payloadHash, amzDate }) {
  const date = amzDate.slice(0, 8);
  const canonical = canonicalRequest({ method, path, query, payloadHash, amzDate });
  const sts = stringToSign({ amzDate, date, canonical });
  return crypto.createHmac('sha256', signingKey(secretKey, date)).update(sts, 'utf8').digest('hex');
}

function authorizationValue({ accessKey, secretKey, method, path, query, payloadHash, amzDate }) {
  const sig = signature({ secretKey, method, path, query, payloadHash, amzDate });
  return (
    `${ALGORITHM} Credential=${accessKey}/${amzDate.slice(0, 8)}/${REGION}/${SERVICE}/${TERMINATOR}, ` +
    `SignedHeaders=${SIGNED_HEADERS}, Signature=${sig}`
  );
}

const AUTH_RE =
  /^AWS4-HMAC-SHA256 Credential=([^/,\s]+)\/([^/,\s]*)\/([^/,\s]*)\/([^/,\s]*)\/([^/,\s]*), SignedHeaders=([^,\s]*), Signature=([0-9a-f]*)$/;
const AMZ_DATE_RE = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/;

function parseAmzDate(text) {
  const m = AMZ_DATE_RE.exec(text);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  const ms = Date.UTC(y, mo - 1, d, h, mi, s);
  const back = new Date(ms);
  if (back.getUTCFullYear() !== y || back.getUTCMonth() !== mo - 1 || back.getUTCDate() !== d ||
      h > 23 || mi > 59 || s > 59) {
    return null;
  }
  return ms;
}

class AuthError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// Checks one request. `req` holds method, the candidate paths (raw and
// percent-decoded: the signature covers the client's raw text, which the URL library
// may have percent-encoded), query, headers (lower-case names, first value only;
// `rawHeaders` for duplicate detection) and body. Returns the path that matched or
// throws AuthError.
function verifyRequest(req, { credentials, now = Date.now(), maxSkewMs = 15 * 60 * 1000 }) {
  const h = req.headers;
  const need = (name) => {
    const v = h[name];
    if (v === undefined) throw new AuthError('MissingSecurityHeader', `Missing required header: ${name}`);
    return v;
  };
  const auth = need('authorization');
  const amzDate = need('x-amz-date');
  const contentSha = need('x-amz-content-sha256');
  const host = need('host');
  if (host !== 'host') {
    throw new AuthError('SignatureDoesNotMatch', `Host header must be the signed value 'host', got '${host}'`);
  }
  const apiVersion = need('tabular-api-version-id');
  if (apiVersion !== '1') throw new AuthError('InvalidArgument', `Unsupported tabular-api-version-id '${apiVersion}'`);
  const clientName = need('tabular-client-name');
  if (!/^DivodiRiduDuzodo-\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.+-]+)?$/.test(clientName)) {
    throw new AuthError('InvalidArgument', `Unexpected tabular-client-name '${clientName}'`);
  }

  const body = req.body;
  const bodyHash = body.length === 0 ? EMPTY_SHA256 : sha256Hex(body);
  if (contentSha !== bodyHash) {
    throw new AuthError('XAmzContentSHA256Mismatch', 'The provided x-amz-content-sha256 header does not match the body');
  }
  const contentLength = h['content-length'];
  const contentType = h['content-type'];
  if (body.length > 0) {
    if (contentLength === undefined) throw new AuthError('MissingContentLength', 'A body requires Content-Length');
    if (contentLength !== String(body.length)) {
      throw new AuthError('IncompleteBody', `Content-Length ${contentLength} does not match the body of ${body.length} bytes`);
    }
    if (contentType !== 'application/octet-stream') {
      throw new AuthError('InvalidArgument', `Content-Type must be application/octet-stream, got '${contentType}'`);
    }
  } else {
    // HTTP clients may frame an empty body with "Content-Length: 0"; nothing else.
    if (contentLength !== undefined && contentLength !== '0') {
      throw new AuthError('InvalidArgument', `Unexpected Content-Length ${contentLength} without a body`);
    }
    if (contentType !== undefined) {
      throw new AuthError('InvalidArgument', `Unexpected Content-Type '${contentType}' without a body`);
    }
  }
  if (h['transfer-encoding'] !== undefined) {
    throw new AuthError('InvalidArgument', 'Chunked request bodies are not accepted');
  }

  const signedAt = parseAmzDate(amzDate);
  if (signedAt === null) throw new AuthError('AuthorizationHeaderMalformed', `Malformed x-amz-date '${amzDate}'`);
  if (Math.abs(now - signedAt) > maxSkewMs) {
    throw new AuthError('RequestTimeTooSkewed', 'The difference between the request time and the server time is too large');
  }

  const m = AUTH_RE.exec(auth);
  if (!m) throw new AuthError('AuthorizationHeaderMalformed', `Malformed Authorization header '${auth}'`);
  const [, accessKey, scopeDate, region, service, terminator, signedHeaders, sig] = m;
  const secretKey = credentials.get(accessKey);
  if (secretKey === undefined) {
    throw new AuthError('InvalidAccessKeyId', `The access key '${accessKey}' does not exist`);
  }
  if (scopeDate !== amzDate.slice(0, 8)) {
    throw new AuthError('AuthorizationHeaderMalformed', `Credential date '${scopeDate}' does not match x-amz-date`);
  }
  if (region !== REGION) throw new AuthError('AuthorizationHeaderMalformed', `Wrong region '${region}', expected '${REGION}'`);
  if (service !== SERVICE) throw new AuthError('AuthorizationHeaderMalformed', `Wrong service '${service}', expected '${SERVICE}'`);
  if (terminator !== TERMINATOR) {
    throw new AuthError('AuthorizationHeaderMalformed', `Wrong credential terminator '${terminator}'`);
  }
  if (signedHeaders !== SIGNED_HEADERS) {
    throw new AuthError('AuthorizationHeaderMalformed', `SignedHeaders must be '${SIGNED_HEADERS}', got '${signedHeaders}'`);
  }
  for (const path of req.paths) {
    const expected = signature({ secretKey, method: req.method, path, query: req.query, payloadHash: bodyHash, amzDate });
    if (expected.length === sig.length && crypto.timingSafeEqual(Buffer.from(expected), Buffer.from(sig))) {
      return { accessKey, path };
    }
  }
  throw new AuthError('SignatureDoesNotMatch',
    'The request signature we calculated does not match the signature you provided');
}

module.exports = {
  EMPTY_SHA256,
  AuthError,
  authorizationValue,
  canonicalRequest,
  parseAmzDate,
  sha256Hex,
  signature,
  signingKey,
  verifyRequest,
};

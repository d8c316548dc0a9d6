'use strict';
// Server error replies: an HTTP status and the XML document with Code, Message and
// RequestId.

class ServerError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const escapeXml = (s) => String(s).replace(/[<>&'"]/g, (c) =>
  ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', "'": '&apos;', '"': '&quot;' })[c]);

function errorDocument(code, message, requestId) {
  return Buffer.from(
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<Error><Code>${escapeXml(code)}</Code><Message>${escapeXml(message)}</Message>` +
    `<RequestId>${escapeXml(requestId)}</RequestId></Error>`, 'utf8');
}

const notFound = (code, message) => new ServerError(404, code, message);
const badRequest = (message, code = 'InvalidArgument') => new ServerError(400, code, message);

module.exports = { ServerError, errorDocument, notFound, badRequest };

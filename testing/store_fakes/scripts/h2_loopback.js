// An HTTPS server on 127.0.0.1 that speaks HTTP/2 and HTTP/1.1 (chosen by
// ALPN); each answer's body is the HTTP version of its request ("2.0",
// "1.1").
// Usage: node h2_loopback.js PORT CERT_PEM_FILE KEY_PEM_FILE
'use strict';
const fs = require('fs');
const http2 = require('http2');

const [port, certFile, keyFile] = process.argv.slice(2);
const server = http2.createSecureServer(
  { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile), allowHTTP1: true },
  (req, res) => {
    res.setHeader('content-type', 'text/plain');
    res.end(req.httpVersion);
  });
server.listen(Number(port), '127.0.0.1');
process.on('SIGTERM', () => process.exit(0));

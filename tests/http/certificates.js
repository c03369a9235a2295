'use strict';
// Throw-away certificates for the TLS tests, made with the openssl command:
//
//   node certificates.js DIR          a CA (ca.pem, ca.key) and a server
//                                     certificate for 127.0.0.1 and
//                                     localhost (cert.pem, key.pem)
//   node certificates.js DIR other    from the same CA and key, other.pem,
//                                     valid only for elsewhere.test
//
// Prints {"ok": true} (or false with the failing step) as its one line.

const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const [dir, which] = process.argv.slice(2);
const p = (name) => path.join(dir, name);
const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
const extensions = (names) =>
  `subjectAltName=${names}\nbasicConstraints=critical,CA:FALSE\n` +
  'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n';
// RSA, not ECDSA: Wine's crypt32, which checks the chain for schannel in the
// Windows tests, refuses an ECDSA signature whose r or s is shorter than 32
// bytes, as about one random P-256 signature in a hundred is
// ("CertGetCertificateChain error mask: 0x00000008"). An RSA signature always
// has the key's length.
const key = 'rsa:2048';

try {
  if (which === 'other') {
    fs.writeFileSync(p('other.cnf'), extensions('DNS:elsewhere.test'));
    openssl('req', '-new', '-key', p('key.pem'), '-out', p('other.csr'), '-subj', '/CN=elsewhere.test');
    openssl('x509', '-req', '-in', p('other.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'), '-set_serial', '3',
      '-days', '2', '-out', p('other.pem'), '-extfile', p('other.cnf'));
  } else {
    fs.writeFileSync(p('ext.cnf'), extensions('IP:127.0.0.1,DNS:localhost'));
    openssl('req', '-x509', '-newkey', key, '-nodes', '-keyout', p('ca.key'), '-out', p('ca.pem'),
      '-days', '2', '-subj', '/CN=Ravo Test CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext',
      'keyUsage=critical,keyCertSign,cRLSign');
    openssl('req', '-new', '-newkey', key, '-nodes', '-keyout', p('key.pem'), '-out',
      p('leaf.csr'), '-subj', '/CN=127.0.0.1');
    openssl('x509', '-req', '-in', p('leaf.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'), '-set_serial', '2',
      '-days', '2', '-out', p('cert.pem'), '-extfile', p('ext.cnf'));
  }
  process.stdout.write(JSON.stringify({ ok: true }) + '\n');
} catch (e) {
  process.stdout.write(JSON.stringify({ ok: false, error: String(e.stderr || e) }) + '\n');
}

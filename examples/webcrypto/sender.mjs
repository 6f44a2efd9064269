// SPDX-License-Identifier: Apache-2.0
// A sender on WebCrypto (crypto.subtle), written as browser code would be; Node runs it here:
// encrypts each text for the host whose public key is in public-key.pem (SubjectPublicKeyInfo,
// as `openssl pkey -pubout` writes it) and prints, one a line, the texts the host's library takes.
//   node sender.mjs public-key.pem 'first text' 'second text'
//   node sender.mjs public-key.pem --hex 68656c6c6f      (texts given in hex: any bytes)
import {webcrypto} from 'node:crypto';
import {readFileSync} from 'node:fs';

const subtle = webcrypto.subtle; // in a browser: window.crypto.subtle

// The DER between the PEM lines is what importKey('spki', ...) takes.
function spkiFromPem(pem) {
  if (!pem.includes('-----BEGIN PUBLIC KEY-----')) throw new Error('no PEM public key');
  const base64 = pem.replace(/-----(BEGIN|END) PUBLIC KEY-----/g, '').replace(/\s+/g, '');
  return Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
}

// Unpadded standard base64 with what every browser has: btoa over a binary string.
function toBase64(bytes) {
  let binary = '';
  for (const byte of new Uint8Array(bytes)) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/=+$/, '');
}

const [pemFile, ...rest] = process.argv.slice(2);
if (!pemFile || rest.length === 0) {
  console.error('usage: node sender.mjs PUBLIC_KEY_PEM [--hex] TEXT...');
  process.exit(2);
}
const hex = rest[0] === '--hex';
const texts = hex ? rest.slice(1) : rest;

// SHA-1 for OAEP (WebCrypto uses the same hash for MGF1), and no label.
const key = await subtle.importKey('spki', spkiFromPem(readFileSync(pemFile, 'ascii')),
                                   {name: 'RSA-OAEP', hash: 'SHA-1'}, false, ['encrypt']);
for (const text of texts) {
  const data = hex ? Uint8Array.from(text.match(/../g) ?? [], (pair) => parseInt(pair, 16))
                   : new TextEncoder().encode(text);
  console.log(toBase64(await subtle.encrypt({name: 'RSA-OAEP'}, key, data)));
}

// SPDX-License-Identifier: Apache-2.0
// A sender on Node's crypto module, written as a sender's own code would be.
//   node sender.js PUBLIC_KEY_PEM HEX_PLAINTEXT...
// prints the unpadded base64 ciphertext of each plaintext on a line of its own.
const crypto = require('crypto');
const fs = require('fs');

const key = fs.readFileSync(process.argv[2]);
for (const plain of process.argv.slice(3)) {
  const block = crypto.publicEncrypt(
      {key, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha1'},
      Buffer.from(plain, 'hex'));
  console.log(block.toString('base64').replace(/=+$/, ''));
}

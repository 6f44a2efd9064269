// SPDX-License-Identifier: Apache-2.0
// The tools run as a user runs them, with test keys made on first use in a scratch folder of
// this test process.
#ifndef QX_TEST_TOOL_RUNS_H
#define QX_TEST_TOOL_RUNS_H

#include "support/process.h"
#include "support/testKeys.h"

#include <string>
#include <vector>

namespace QxTest {

const EVP_PKEY* hostKey();  // 1024 bits, the deployed size
const EVP_PKEY* bigKey();   // 2048 bits
const EVP_PKEY* otherKey(); // 1024 bits, not deployed anywhere

// `text` with each placeholder replaced:
//   {ct:TEXT} {bigct:TEXT} {other:TEXT}  unpadded base64 OAEP ciphertext of TEXT for hostKey,
//                                        bigKey or otherKey; {padded:TEXT} with "=" left on
//   {nul}                                a zero byte
//   {NAME}                               the key file NAME, written on first use: key, bigKey
//                                        (private, 0600); openKey (0644); missingKey (absent);
//                                        publicKey, bigPublicKey, and publicKey in pemPkcs1,
//                                        derSpki, derPkcs1, pemPkcs8, pemPkcs1Private,
//                                        derPkcs8 forms; junkKey, ecKey, encryptedKey
//                                        (and quotedEncryptedKey, with a space and a quote);
//                                        compositeKey (p not prime), noRoomKey (42-byte
//                                        modulus), nestedKey (PKCS #8 wrapped twice),
//                                        controlKey (control characters in its name);
//                                        fipsOnlyConfig (an OpenSSL configuration); fifo (with no
//                                        writer), folder
std::string expand(const std::string& text);

// Runs `tool` with expanded arguments, environment values and input. The key variable is
// removed unless `environment` sets it, so that the caller's setting cannot leak in.
ProcessResult runTool(const std::string& tool, const std::vector<std::string>& args,
                      const Environment& environment = {}, const std::string& input = "");

#if !defined(_WIN32)
// As runTool, with standard output on a pipe or on a pseudo-terminal.
ProcessResult runTool(OutputTo output, const std::string& tool,
                      const std::vector<std::string>& args, const std::string& input = "");
#endif

std::vector<std::string> lines(const std::string& text);

} // namespace QxTest

#endif

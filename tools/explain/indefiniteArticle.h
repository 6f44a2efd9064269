// SPDX-License-Identifier: Apache-2.0
// "a" or "an" before a word that the tools fill in: a key type OpenSSL names, a number of bits.
#ifndef QX_PLEMVAR_EXPLAIN_INDEFINITE_ARTICLE_H
#define QX_PLEMVAR_EXPLAIN_INDEFINITE_ARTICLE_H

#include <string>

namespace Qx {
namespace PlemvarExplain {

// `word` after "a " or "an ", as it is said: a number as its English name ("an 8192-bit",
// "an 11-bit", "a 1024-bit"); a run of one to four capitals that stands alone or before a digit
// or "-" letter by letter ("an RSA-PSS", "an EC", "an X25519", "an HMAC", "a DSA"); any other
// word by its first letter, "an" for a vowel ("an unknown", "a non-RSA"). A word whose first
// vowel is said otherwise ("a user", "an hour") is beyond it.
std::string withArticle(const std::string& word);

} // namespace PlemvarExplain
} // namespace Qx

#endif

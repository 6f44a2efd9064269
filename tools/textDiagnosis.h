// SPDX-License-Identifier: Apache-2.0
// Why a ciphertext text failed, in words that say what to do: a text the library refused is
// looked at once more here, after the call, so that the library's own outcomes stay as they are.
#ifndef QX_PLEMVAR_TOOLS_TEXT_DIAGNOSIS_H
#define QX_PLEMVAR_TOOLS_TEXT_DIAGNOSIS_H

#include <cstddef>
#include <string>
#include <string_view>

namespace Qx {
namespace PlemvarTools {

// The length of the unpadded base64 text of one block of `blockSize` bytes.
constexpr std::size_t textLength(std::size_t blockSize) {
    return (blockSize * 4 + 2) / 3;
}

// The first character of `text` that makes it no base64 the library takes, with what to do
// about it, e.g. "character 65 is a line break: the text was wrapped or has a line break at its
// end: join it into one line"; or, where every character is base64, why its length is not.
// Empty when neither is found.
std::string base64Fault(std::string_view text);

// For a text that is base64 but does not decrypt: what its form says, each point after "; ", or
// empty. A length that fits another usual key size ("342 characters: a text for a key of 2048
// bits; this key is 1024 bits (171)"), "=" padding at its end, an "=" inside it.
std::string decryptFault(std::string_view text, int keyBits);

// Consecutive lines that failed alone but are the pieces of one text wrapped at one width:
// fed one failed line at a time, in order. Holds at most one text's worth of the longest usual
// key, so that endless lines of one width take no more memory.
class WrappedText {
public:
    explicit WrappedText(int keyBits) : keyBits_(keyBits) {}

    int keyBits() const { return keyBits_; }

    // Whether `line` (the text numbered `position`) may continue, or begin, a wrapped text.
    bool continues(std::size_t position, std::string_view line) const;
    // Takes `line` as the next piece; call only where continues() said so.
    void add(std::size_t position, std::string_view line);
    // Whether the last piece taken was shorter than the first, or padded: no more can follow.
    bool closed() const;
    // Whether the pieces taken so far make up a whole text for this key or one of the usual
    // sizes. A text whose pieces are all of one width may go on: ask once the next line is in.
    bool complete() const;
    std::size_t pieces() const { return pieces_; }
    std::size_t first() const { return first_; }
    const std::string& joined() const { return joined_; }
    void clear();

    // "texts 3 to 5 are one text wrapped at 64 characters a line: ...". `decrypts` tells
    // whether the joined text decrypts with the key.
    std::string describe(bool decrypts) const;

private:
    int keyBits_;
    std::size_t first_ = 0;
    std::size_t last_ = 0;
    std::size_t width_ = 0;
    std::size_t pieces_ = 0;
    std::string joined_;
};

} // namespace PlemvarTools
} // namespace Qx

#endif

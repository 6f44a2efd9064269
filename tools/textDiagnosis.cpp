// SPDX-License-Identifier: Apache-2.0
#include "textDiagnosis.h"

#include <cstdio>

namespace Qx {
namespace PlemvarTools {

namespace {

// Key sizes in use, for naming the one a text was made for: multiples of 512 bits.
constexpr int smallestUsualBits = 512;
constexpr int largestUsualBits = 16384;
constexpr int usualStep = 512;

bool inAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

std::size_t ownTextLength(int keyBits) {
    // Rounds the bits up to whole bytes, as an RSA block is as long as its modulus: 2047 and 2048
    // bits both give 256.
    return textLength((static_cast<std::size_t>(keyBits) + 7) / 8);
}

// The longest text for a usual key, with its padding.
const std::size_t longestText = ownTextLength(largestUsualBits) + 2;

// The usual key size whose texts are `length` characters long, or 0.
int usualBitsFor(std::size_t length) {
    // Only multiples of 512 bits are tried, so the length of a text for a key of another size may
    // give 0.
    for (int bits = smallestUsualBits; bits <= largestUsualBits; bits += usualStep)
        if (ownTextLength(bits) == length)
            return bits;
    return 0;
}

// Where the text's "=" stands in its midst, not as padding: followed by base64 again.
std::size_t equalsInside(std::string_view text) {
    // Gives the first "=" of the run, not the last: "ab==cd" gives 2, while "ab==" gives npos. A
    // run followed by something outside the alphabet, such as a line break, does not count.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=')
            continue;
        std::size_t next = i;
        while (next < text.size() && text[next] == '=')
            ++next;
        if (next < text.size() && inAlphabet(text[next]))
            return i;
        // The loop's own step then passes over text[next] too, which loses nothing, as that
        // character is not an "=".
        i = next;
    }
    return std::string_view::npos;
}

// Counts from 1 for the reader, while the code counts from 0.
std::string at(std::size_t index) {
    return "character " + std::to_string(index + 1);
}

std::string equalsInsideFault(std::size_t index) {
    return at(index) +
           " is an \"=\" inside the text: \"=\" is base64's padding, which belongs at the end "
           "only (and which the sender must strip): two texts joined, or one damaged";
}

} // namespace

// Reports the first fault from the left and stops there; empty when there is none.
std::string base64Fault(std::string_view text) {
    const std::size_t equals = equalsInside(text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inAlphabet(c))
            continue;
        if (c == '=') {
            if (i == equals)
                return equalsInsideFault(i);
            // Other "=" signs are passed over here; decryptFault is what speaks of padding at the
            // end.
            continue;
        }
        if (c == '\n' || c == '\r')
            return at(i) + " is a line break: the text was wrapped or has a line break at its "
                           "end: join it into one line";
        if (c == ' ')
            return at(i) + " is a space: a base64 text holds no spaces: remove them";
        if (c == '\t')
            return at(i) + " is a tab: a base64 text holds no white space: remove it";
        if (c == '-' || c == '_')
            return at(i) + " is \"" + c + "\": the URL-safe alphabet: use + and / (for - and _)";
        const auto byte = static_cast<unsigned char>(c);
        // Printable ASCII is shown as itself. Any other byte is shown as a number, so that no
        // control character or part of a UTF-8 sequence gets into the message: the first byte of
        // an e with an acute accent shows as 0xC3.
        if (byte > 0x20 && byte < 0x7f)
            return at(i) + " is \"" + c + "\", which is not base64 (A-Z, a-z, 0-9, + and / only)";
        char shown[8];
        std::snprintf(shown, sizeof shown, "0x%02X", byte);
        return at(i) + " is the byte " + shown +
               ", which is not base64 (A-Z, a-z, 0-9, + and / only)";
    }
    // Four characters carry three bytes. Two or three left over still carry one or two bytes, but
    // a single one has only six bits, less than a byte.
    if (text.size() % 4 == 1)
        return std::to_string(text.size()) +
               " characters: no base64 text is one more than a multiple of 4 long: a character "
               "was lost or added";
    return {};
}

std::string decryptFault(std::string_view text, int keyBits) {
    std::string said;
    const auto add = [&said](const std::string& point) {
        said += (said.empty() ? "" : "; ") + point;
    };
    const std::size_t equals = equalsInside(text);
    if (equals != std::string_view::npos)
        add(equalsInsideFault(equals));
    std::size_t length = text.size();
    while (length > 0 && text[length - 1] == '=')
        --length;
    const std::size_t own = ownTextLength(keyBits);
    if (length != own) {
        const std::string thisKey =
            "this key is " + std::to_string(keyBits) + " bits (" + std::to_string(own) + ")";
        if (const int bits = usualBitsFor(length); bits != 0)
            add(std::to_string(length) + " characters: a text for a key of " +
                std::to_string(bits) + " bits; " + thisKey);
        else if (length > own && equals == std::string_view::npos)
            add(std::to_string(length) + " characters: longer than a text for this key; " +
                thisKey);
    }
    if (length < text.size() && text.back() == '=')
        add("it ends in \"=\": the sender must strip the base64 padding");
    return said;
}

// Decides whether a line can be the next piece and changes nothing. add() does no checks of its
// own, so this has to be asked before each add().
bool WrappedText::continues(std::size_t position, std::string_view line) const {
    if (line.empty())
        return false;
    std::size_t length = line.size();
    while (length > 0 && line[length - 1] == '=')
        --length;
    for (std::size_t i = 0; i < length; ++i)
        if (!inAlphabet(line[i]))
            return false;
    const bool padded = length < line.size();
    if (pieces_ == 0) // a first piece: a whole number of base64 quads, shorter than a text
        return !padded && line.size() % 4 == 0 && line.size() < longestText;
    // Pieces must stand at consecutive positions; one gap ends the run.
    if (position != last_ + 1 || closed())
        return false; // not next, or the last piece came already
    // No piece may be wider than the first. A shorter one is allowed, and closed() then takes it
    // for the last.
    return line.size() <= width_ && joined_.size() + line.size() <= longestText;
}

// The first piece sets the width that later ones are measured by. It must not be empty, as
// closed() divides by that width; continues() refuses empty lines.
void WrappedText::add(std::size_t position, std::string_view line) {
    if (pieces_ == 0) {
        first_ = position;
        width_ = line.size();
    }
    last_ = position;
    ++pieces_;
    joined_.append(line);
}

// A piece shorter than the width, or one ending in "=", ends the text: at width 76, 76 + 76 + 40 =
// 192 leaves 40 over. A last piece of full width without "=" does not show as the end. The test of
// pieces_ comes first, as without pieces there is no width to divide by and no last character.
bool WrappedText::closed() const {
    return pieces_ > 0 && (joined_.size() % width_ != 0 || joined_.back() == '=');
}

bool WrappedText::complete() const {
    if (pieces_ < 2)
        return false;
    std::size_t length = joined_.size();
    while (length > 0 && joined_[length - 1] == '=')
        --length;
    // This key's length is tested apart from the usual ones, because its size need not be a
    // multiple of 512 bits.
    return length == ownTextLength(keyBits_) || usualBitsFor(length) != 0;
}

// The positions and the width keep their old values, which the first add() overwrites. describe()
// reads them without looking at pieces_, so it has to be called before this.
void WrappedText::clear() {
    pieces_ = 0;
    joined_.clear();
}

// Needs pieces to have been added. Whether the joined text decrypts is for the caller to find out
// and pass in; the positions are shown as add() was given them.
std::string WrappedText::describe(bool decrypts) const {
    std::string said = "texts " + std::to_string(first_) + " to " + std::to_string(last_) +
                       " are one text wrapped at " + std::to_string(width_) +
                       " characters a line: join it into one line (the sender's base64 must not "
                       "wrap: base64 -w0, openssl base64 -A)";
    said += decrypts ? "; joined, it decrypts with this key"
                     : "; joined, it does not decrypt with this key either";
    if (const std::string more = decryptFault(joined_, keyBits_); !more.empty())
        said += "; " + more;
    return said;
}

} // namespace PlemvarTools
} // namespace Qx

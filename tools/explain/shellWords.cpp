// SPDX-License-Identifier: Apache-2.0
#include "explain/shellWords.h"

namespace Qx {
namespace PlemvarExplain {

namespace {

bool plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string("@%+=:,./_-").find(c) != std::string::npos;
}

// The length of the UTF-8 sequence at `at`, or 0 where there is none, or it is a C1 control.
std::size_t sequenceAt(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(text[i]);
    };
    const unsigned lead = byte(at);
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf; // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf)
            return 0;
    if (lead == 0xc2 && byte(at + 1) < 0xa0)
        return 0; // U+0080 to U+009F: controls that some terminals obey
    return length;
}

} // namespace

bool writableInCommand(const std::string& path) {
    if (path.empty())
        return false;
    for (std::size_t at = 0; at < path.size();) {
        const auto byte = static_cast<unsigned char>(path[at]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7f)
                return false;
            ++at;
            continue;
        }
        const std::size_t length = sequenceAt(path, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

std::string shellPath(const std::string& path) {
    const std::string word = path[0] == '-' ? "./" + path : path;
    // zsh takes a leading "=" as a command's path.
    bool quoted = word[0] == '=';
    for (const char c : word)
        quoted = quoted || !plain(c);
    if (!quoted)
        return word;
    std::string text = "'";
    for (const char c : word)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

std::string unwritablePathAdvice() {
    return "no command is shown, as the path holds control characters or bytes that are not "
           "UTF-8, which cannot be written safely in one: rename what holds them, and check again";
}

} // namespace PlemvarExplain
} // namespace Qx

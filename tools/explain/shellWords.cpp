// SPDX-License-Identifier: Apache-2.0
#include "explain/shellWords.h"

#include "explain/visibleText.h"

namespace Qx {
namespace PlemvarExplain {

namespace {

// Makes a path fit to stand as one word in a printed shell command. Callers ask writableInCommand
// first and print unwritablePathAdvice where it says no; otherwise shellPath leaves a word of
// plain characters as it is and puts any other in single quotes.
bool plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string("@%+=:,./_-").find(c) != std::string::npos;
}

} // namespace

bool writableInCommand(const std::string& path) {
    return !path.empty() && allVisible(path);
}

std::string shellPath(const std::string& path) {
    // The prefix is added before the test for quoting, so "-a b" becomes './-a b' with the quotes
    // around the whole word.
    const std::string word = path[0] == '-' ? "./" + path : path;
    // zsh takes a leading "=" as a command's path.
    bool quoted = word[0] == '=';
    for (const char c : word)
        quoted = quoted || !plain(c);
    if (!quoted)
        return word;
    std::string text = "'";
    // Nothing can be escaped inside single quotes, so a ' closes them, stands escaped, and opens
    // them again: it's becomes 'it'\''s'.
    for (const char c : word)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

std::string unwritablePathAdvice() {
    return "no command is shown, as the path holds control or invisible characters or bytes that "
           "are not UTF-8, which cannot be written safely in one: rename what holds them, and "
           "check again";
}

} // namespace PlemvarExplain
} // namespace Qx

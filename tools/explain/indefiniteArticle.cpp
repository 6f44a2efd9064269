// SPDX-License-Identifier: Apache-2.0
#include "explain/indefiniteArticle.h"

#include <cstddef>
#include <string_view>

namespace Qx {
namespace PlemvarExplain {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}

bool isLetter(char c) {
    return isUpper(c) || (c >= 'a' && c <= 'z');
}

// A number said starts with a vowel where it is eight..., eighty..., eight hundred...,
// eighteen or eleven (thousand, million...): 11 and 18 are said so in a group of their own.
bool numberTakesAn(std::string_view word) {
    std::size_t digits = 0;
    while (digits < word.size() && isDigit(word[digits]))
        ++digits;
    if (word[0] == '8')
        return true;
    const bool elevenOrEighteen =
        digits >= 2 && word[0] == '1' && (word[1] == '1' || word[1] == '8');
    return elevenOrEighteen && digits % 3 == 2;
}

// The capitals said with a vowel first: "ay", "ee", "ef", "aitch", "eye", "el", "em", "en",
// "oh", "ar", "es", "ex".
bool letterNameTakesAn(char capital) {
    return std::string_view("AEFHILMNORSX").find(capital) != std::string_view::npos;
}

} // namespace

std::string withArticle(const std::string& word) {
    if (word.empty())
        return "a";
    bool an = false;
    std::size_t capitals = 0;
    while (capitals < word.size() && isUpper(word[capitals]))
        ++capitals;
    const bool spelled =
        capitals >= 1 && capitals <= 4 && (capitals == word.size() || !isLetter(word[capitals]));
    if (isDigit(word[0]))
        an = numberTakesAn(word);
    else if (spelled)
        an = letterNameTakesAn(word[0]);
    else
        an = std::string_view("aeiouAEIOU").find(word[0]) != std::string_view::npos;
    return (an ? "an " : "a ") + word;
}

} // namespace PlemvarExplain
} // namespace Qx

// SPDX-License-Identifier: Apache-2.0
// Paths and names as a printed command holds them, so that pasting it into a shell does what
// it says and nothing else.
#ifndef QX_PLEMVAR_EXPLAIN_SHELL_WORDS_H
#define QX_PLEMVAR_EXPLAIN_SHELL_WORDS_H

#include <string>

namespace Qx {
namespace PlemvarExplain {

// Whether `path` can be shown in a command at all: not empty, and nothing in it that visible()
// escapes (controls, bidi and invisible characters, bytes that are not UTF-8). Anything else
// would act on the terminal, hide what the command does, or be shown in a form that names no
// file.
bool writableInCommand(const std::string& path);

// `path` as one shell word: as it is where every character is plain, otherwise in single quotes
// with each ' written '\'' (and quoted too where it starts with "="); a relative path that
// starts with "-" gets "./" so that no command takes it for an option. Only for paths that are
// writableInCommand.
std::string shellPath(const std::string& path);

// What to say in place of a command for a path that is not writableInCommand; a phrase to
// follow "; ".
std::string unwritablePathAdvice();

} // namespace PlemvarExplain
} // namespace Qx

#endif

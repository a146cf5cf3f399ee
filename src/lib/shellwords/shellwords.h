// Shell words: splitting a command line the way a POSIX shell splits words
// (blanks, single and double quotes, backslash escapes; no expansion), and
// quoting a word so such a shell reads it back unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kx::shellwords {

extern const Error ErrUnterminatedQuote;  // "invalid command line string"

Result<std::vector<std::string>> Split(std::string_view line);

// Words of only letters, digits and @%+=:,./-_ stay as they are; the empty
// word is ''; anything else is single-quoted, each ' written as '"'"'.
std::string Quote(std::string_view word);

// The words quoted and joined by blanks.
std::string Join(const std::vector<std::string>& words);

}  // namespace kx::shellwords

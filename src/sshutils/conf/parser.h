// Reads ssh_config text into a Config.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/oserror.h"
#include "sshutils/conf/config.h"
#include "sshutils/conf/types.h"

namespace kx::sshutils::conf {

// The parser's error; travels as the payload of a kx::Error whose text is Text().
struct ParseError {
  std::string msg;
  std::string file;
  int line = 0;
  std::optional<LexemeError> lexErr;

  std::string Text() const;
  Error ToError() const;
};

// Reads the file at `path`; a read failure is returned unchanged (a missing
// file carries the payload ErrnoPayload{ENOENT}).
Result<Config> ParseSSHConfig(const std::string& path, bool passUnknown);

// Like ParseSSHConfig, but keeps only the blocks `keep` accepts (every block
// when it is empty); the rest are dropped as soon as they end, so a large
// file read for one purpose never holds all its blocks. Errors as
// ParseSSHConfig's, whichever blocks are kept.
using BlockFilter = std::function<bool(const Host&)>;
Result<Config> ParseSSHConfigFiltered(const std::string& path, bool passUnknown, const BlockFilter& keep);

// `sourceFilename` names the text in errors and anchors relative Includes.
Result<Config> ParseStringWithSourceFilename(std::string_view input, const std::string& sourceFilename,
                                             bool passUnknown);

// Trims white space, then drops one leading and one trailing double quote.
std::string DeQuote(std::string_view s);

// Splits `text` into words at any of `separators`, with double-quoted runs
// kept in one word (then DeQuote'd); a `#` outside quotes ends the text.
std::vector<std::string> SplitWords(std::string_view text, const std::string& separators);

// errno of a failed file read.
using ErrnoPayload = Errno;

}  // namespace kx::sshutils::conf

// The ssh_config lexer: turns a file, and every file it includes, into one
// stream of items. Pull-based: Next() runs the states until an item is ready,
// so the lexer is never more than one line ahead of its reader and stopping
// the reader stops the lexer.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sshutils/conf/config.h"

namespace kx::sshutils::conf {

// Item kinds: the option keywords are their Opt values; the rest follow.
enum class TokenKind { Keyword, oValue, oHostValue, oMatchValue, oEOF, oError, oUnknown };

struct item {
  TokenKind typ = TokenKind::oUnknown;
  Opt opt = Opt::Include;  // for Keyword items
  size_t pos = 0;
  std::string_view file;  // owned by the lexer, for as long as it lives
  int line = 0;
  std::string val;
  std::optional<LexemeError> err;
};

// Reads a whole file; a missing file is reported with errno ENOENT in `missing`.
using fileOpener = std::function<Result<std::string>(const std::string& path, bool* missing)>;
// Expands an Include pattern to the matching paths.
using pathGlobber = std::function<Result<std::vector<std::string>>(const std::string& pattern)>;

// Include patterns of one parse: "~" expansion, then a match against the
// current directory, then against SourceDir.
struct sshGlobber {
  std::string SourceDir;
  Result<std::vector<std::string>> Glob(const std::string& pattern) const;
};

// The platform's glob: `*`, `?` and `[...]` within one path element, matches
// sorted per directory level; "syntax error in pattern" when malformed.
Result<std::vector<std::string>> GlobPaths(const std::string& pattern);
// Whole-file read with the file opener contract above.
Result<std::string> ReadWholeFile(const std::string& path, bool* missing);

// A file's text, valid while `keep` lives.
struct ConfigText {
  std::string_view text;
  std::shared_ptr<const void> keep;
};
// ReadWholeFile's contract, for the first file of a parse. A large file is
// read into memory whose pages are all made at once: taking them one fault
// at a time costs more than reading.
Result<ConfigText> ReadConfigText(const std::string& path, bool* missing);

// Larger files are refused.
inline constexpr size_t kMaxConfigFileSize = 16 << 20;

// Include nesting beyond this depth is an error.
inline constexpr int kMaxIncludeDepth = 16;

enum class StartState { Top, String };

class lexer {
 public:
  // `separators` applies to StartState::String.
  lexer(std::string input, std::string source, StartState start, fileOpener opener,
        pathGlobber globber, std::string separators = " \t\n");
  lexer(ConfigText input, std::string source, StartState start, fileOpener opener, pathGlobber globber,
        std::string separators = " \t\n");

  // The next item; after the lexer stopped, an empty oUnknown item.
  item Next();

 private:
  struct File {
    std::shared_ptr<const void> keep;  // owns what `input` views
    std::string_view input;
    std::string_view filename;  // in names_
    int line = 1;
    size_t pos = 0;
    size_t start = 0;
    size_t width = 0;
    int depth = 0;
  };

  static constexpr int32_t kEOF = -1;

  int Step(int state);
  int32_t next();
  int32_t NextOf(std::string_view stops);
  void backup();
  void ignore();
  std::string pending() const;
  void emit(TokenKind k, Opt opt = Opt::Include);
  void errorf(std::string msg);
  bool SkipSeparator();
  int AtEndOfInput();

  int lexTop();
  int lexComment();
  int lexOpCode();
  int lexValue();
  int lexHostValue();
  int lexMatchValue();
  int lexWordList(TokenKind kind, bool quotes);
  int lexQuotedString();
  int lexString();
  int lexChildFilename();

  File& f() { return files_.back(); }

  std::vector<File> files_;  // back() is the current file; the rest are parents
  std::deque<std::string> names_;  // every file name read, for items to refer to
  fileOpener opener_;
  pathGlobber globber_;
  std::string separators_;
  // Items made and not yet read: from head_ on. A vector reused from one
  // line to the next instead of a queue that allocates as it moves along.
  std::vector<item> items_;
  size_t head_ = 0;
  int state_;
  int quote_return_ = 0;
  int words_on_line_ = 0;
};

}  // namespace kx::sshutils::conf

// The token scanner of the native form. Internal to lib/hcl.
#pragma once

#include <string_view>

#include "base/error.h"
#include "lib/hcl/hcl.h"

namespace kx::hcl::internal {

// A cursor over the source that keeps the line and column.
class Cursor {
 public:
  explicit Cursor(std::string_view src) : src_(src) {}

 protected:
  // The byte `ahead` of the cursor, or -1 past the end.
  int Peek(size_t ahead = 0) const;
  void Advance();
  Pos Here() const { return Pos{static_cast<int64_t>(off_), line_, col_}; }

  std::string_view src_;
  size_t off_ = 0;
  int64_t line_ = 1;
  int64_t col_ = 1;
};

class Scanner : private Cursor {
 public:
  explicit Scanner(std::string_view src);
  // The next token, comments included; kEOF at the end. A syntax error
  // is a positioned error.
  Result<Token> Next();

 private:
  Result<Token> ScanNumber(Pos start);
  Result<Token> ScanString(Pos start);
  Result<Token> ScanHeredoc(Pos start);
  Result<Token> ScanComment(Pos start);
};

// The last line a token covers (heredocs and block comments span lines).
int64_t EndLine(const Pos& pos, std::string_view text);

}  // namespace kx::hcl::internal

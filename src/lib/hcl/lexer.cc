/*
 * Turns native-form source into tokens one at a time, and converts numeric and boolean literal
 * text into values. Cursor holds the byte offset, line and column that every token and error
 * position comes from. Scanner::Next skips blanks, then picks a scanner from the first byte and
 * returns the raw source slice, leaving string, heredoc and number decoding to later stages. Each
 * scan error is a positioned error at the token's start. ParseInt, ParseFloat and ParseBool stand
 * alone and report failures as 'Func: parsing "text": reason'.
 */
#include "lib/hcl/lexer.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/errorf.h"

namespace kx::hcl {

namespace internal {

namespace {

// Bytes from 0x80 up count as letters, so UTF-8 text passes in identifiers; the -1 end marker is
// none of these.
bool IsLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsHex(int c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Scanner::Scanner(std::string_view src) : Cursor(src) {
  // A UTF-8 byte order mark is skipped without Advance, so offsets stay absolute while line and
  // column still start at 1:1.
  if (src_.starts_with("\xEF\xBB\xBF")) off_ = 3;
}

int Cursor::Peek(size_t ahead) const {
  size_t i = off_ + ahead;
  // The unsigned cast keeps bytes above 0x7f positive, so only the end of the source yields -1.
  return i < src_.size() ? static_cast<unsigned char>(src_[i]) : -1;
}

void Cursor::Advance() {
  // Advancing at the end does nothing, so scanners may call it without checking first.
  if (off_ >= src_.size()) return;
  unsigned char c = static_cast<unsigned char>(src_[off_++]);
  if (c == '\n') {
    ++line_;
    col_ = 1;
  } else if ((c & 0xC0) != 0x80) {
    ++col_;
  }
}

int64_t EndLine(const Pos& pos, std::string_view text) {
  int64_t n = pos.line;
  for (char c : text)
    if (c == '\n') ++n;
  return n;
}

Result<Token> Scanner::Next() {
  while (true) {
    int c = Peek();
    // Whitespace, newlines included, only separates tokens and leaves no token behind.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      Advance();
      continue;
    }
    break;
  }
  Pos start = Here();
  int c = Peek();
  auto single = [&](TokenType t) {
    Advance();
    return Token{t, start, std::string(1, static_cast<char>(c))};
  };
  switch (c) {
    // At the end, each call returns a fresh EOF token with empty text.
    case -1: return Token{TokenType::kEOF, start, ""};
    case '#':
    case '/': return ScanComment(start);
    case '"': return ScanString(start);
    case '<':
      // A lone '<' falls through to the illegal-character error.
      if (Peek(1) == '<') return ScanHeredoc(start);
      break;
    case '[': return single(TokenType::kLBrack);
    case ']': return single(TokenType::kRBrack);
    case '{': return single(TokenType::kLBrace);
    case '}': return single(TokenType::kRBrace);
    case ',': return single(TokenType::kComma);
    case '=': return single(TokenType::kAssign);
    case '-':
      // '-' starts a number only when a digit follows.
      if (IsDigit(Peek(1))) return ScanNumber(start);
      break;
    default:
      if (IsDigit(c)) return ScanNumber(start);
      // After the first letter, identifiers may hold digits, '-' and '.', so var.x-y is one token;
      // exact 'true' and 'false' become bools.
      if (IsLetter(c)) {
        while (IsLetter(Peek()) || IsDigit(Peek()) || Peek() == '-' || Peek() == '.') Advance();
        std::string text(src_.substr(start.offset, off_ - start.offset));
        TokenType t = text == "true" || text == "false" ? TokenType::kBool : TokenType::kIdent;
        return Token{t, start, std::move(text)};
      }
  }
  // Control bytes and DEL print as \x escapes, e.g. a NUL as \x00, so the message stays readable.
  return MakePosError(start, fmt::format("illegal char {}", c < 0x20 || c >= 0x7f ? fmt::format("\\x{:02x}", c)
                                                                                   : std::string(1, static_cast<char>(c))));
}

Result<Token> Scanner::ScanComment(Pos start) {
  if (Peek() == '/' && Peek(1) == '*') {
    Advance();
    Advance();
    while (!(Peek() == '*' && Peek(1) == '/')) {
      if (Peek() == -1) return MakePosError(start, "comment not terminated");
      Advance();
    }
    Advance();
    Advance();
  } else if (Peek() == '#' || (Peek() == '/' && Peek(1) == '/')) {
    while (Peek() != -1 && Peek() != '\n') Advance();
  } else {
    return MakePosError(start, "illegal char /");
  }
  // A line comment stops before its newline; a CR left from a CRLF ending is dropped from the
  // text.
  std::string text(src_.substr(start.offset, off_ - start.offset));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return Token{TokenType::kComment, start, std::move(text)};
}

// Numbers are only delimited here; their digits are checked later by ParseInt or ParseFloat. A
// base prefix takes any hex digits and underscores whatever the base, so 0b12 scans and fails on
// conversion. A leading zero without a prefix, as in 017, scans as a plain digit run.
Result<Token> Scanner::ScanNumber(Pos start) {
  if (Peek() == '-') Advance();
  bool is_float = false;
  bool prefixed = Peek() == '0' && (Peek(1) == 'x' || Peek(1) == 'X' || Peek(1) == 'b' || Peek(1) == 'B' ||
                                    Peek(1) == 'o' || Peek(1) == 'O');
  if (prefixed) {
    Advance();
    Advance();
    while (IsHex(Peek()) || Peek() == '_') Advance();
  } else {
    while (IsDigit(Peek()) || Peek() == '_') Advance();
    // '.' makes a float only with a digit after it.
    if (Peek() == '.' && IsDigit(Peek(1))) {
      is_float = true;
      Advance();
      while (IsDigit(Peek()) || Peek() == '_') Advance();
    }
    // An exponent needs a digit, or a sign and a digit, after the 'e'.
    if ((Peek() == 'e' || Peek() == 'E') &&
        (IsDigit(Peek(1)) || ((Peek(1) == '+' || Peek(1) == '-') && IsDigit(Peek(2))))) {
      is_float = true;
      Advance();
      if (Peek() == '+' || Peek() == '-') Advance();
      while (IsDigit(Peek())) Advance();
    }
  }
  // Letters, digits or a dot straight after the number make the whole run one error, e.g. 1024x768
  // or 1., instead of a number followed by another token.
  if (IsLetter(Peek()) || IsDigit(Peek()) || Peek() == '.') {
    while (IsLetter(Peek()) || IsDigit(Peek()) || Peek() == '.') Advance();
    return MakePosError(start, fmt::format("illegal number {}", src_.substr(start.offset, off_ - start.offset)));
  }
  return Token{is_float ? TokenType::kFloat : TokenType::kNumber, start,
               std::string(src_.substr(start.offset, off_ - start.offset))};
}

// The token keeps the quotes and escapes as written; UnquoteString decodes them. braces counts
// open '${', so a quote inside an interpolation such as ${var.x["k"]} does not end the string.
Result<Token> Scanner::ScanString(Pos start) {
  Advance();
  int braces = 0;
  while (true) {
    int c = Peek();
    // A raw newline ends the literal with an error, even inside an interpolation.
    if (c == -1 || c == '\n') return MakePosError(start, "literal not terminated");
    if (c == '"' && braces == 0) break;
    if (c == '\\') {
      Advance();
      // The escaped byte is stepped over at the loop's end, so \" never closes the string; escape
      // letters are checked only outside interpolations.
      if (Peek() == -1 || Peek() == '\n') return MakePosError(start, "literal not terminated");
      if (braces == 0 && std::string_view("abfnrtv\\\"01234567xuU").find(static_cast<char>(Peek())) == std::string_view::npos)
        return MakePosError(start, fmt::format("unknown escape sequence \\{}", static_cast<char>(Peek())));
    } else if (c == '$' && Peek(1) == '{') {
      ++braces;
      Advance();
    } else if (c == '}' && braces > 0) {
      --braces;
    }
    Advance();
  }
  Advance();
  return Token{TokenType::kString, start, std::string(src_.substr(start.offset, off_ - start.offset))};
}

// The token spans from '<<' through the closing anchor line, without that line's newline. '<<-'
// lets the closing line carry leading blanks.
Result<Token> Scanner::ScanHeredoc(Pos start) {
  Advance();
  Advance();
  bool indented = Peek() == '-';
  if (indented) Advance();
  size_t anchor_start = off_;
  while (IsLetter(Peek()) || IsDigit(Peek()) || Peek() == '-') Advance();
  std::string_view anchor = src_.substr(anchor_start, off_ - anchor_start);
  if (anchor.empty()) return MakePosError(start, "zero-length heredoc anchor");
  // A CR before the anchor's newline is allowed for CRLF sources.
  if (Peek() == '\r' && Peek(1) == '\n') Advance();
  if (Peek() != '\n') return MakePosError(start, "heredoc anchor must be followed by a new line");
  Advance();
  while (true) {
    if (Peek() == -1) return MakePosError(start, "heredoc not terminated");
    size_t line_start = off_;
    size_t eol = src_.find('\n', line_start);
    std::string_view line = src_.substr(line_start, eol == std::string_view::npos ? std::string_view::npos
                                                                                 : eol - line_start);
    // Each body line is compared with the anchor after a trailing CR is dropped and, for '<<-',
    // after leading spaces and tabs are removed.
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view body = line;
    if (indented) body.remove_prefix(std::min(body.find_first_not_of(" \t"), body.size()));
    if (body == anchor) {
      // Only the anchor line's bytes are consumed, leaving any CR and the newline to whitespace
      // skipping.
      size_t end = line_start + (line.size());
      while (off_ < end) Advance();
      break;
    }
    while (Peek() != -1 && Peek() != '\n') Advance();
    // Steps over the newline; at the end of the source this does nothing and the next turn reports
    // the missing anchor.
    Advance();
  }
  return Token{TokenType::kHeredoc, start, std::string(src_.substr(start.offset, off_ - start.offset))};
}

}  // namespace internal

namespace {

Error NumError(std::string_view func, std::string_view text, bool range) {
  return Errorf("{}: parsing \"{}\": {}", func, text, range ? "value out of range" : "invalid syntax");
}

}  // namespace

// An optional sign, then a base: 0x, 0b and 0o in either case, a bare leading zero for octal,
// otherwise decimal. Digits accumulate in 128 bits, so overflow is detected rather than wrapped.
Result<int64_t> ParseInt(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumError("ParseInt", text, false);
  int base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    // OR-ing 0x20 folds the prefix letter to lower case.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'b' || p == 'o') {
      base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      // '017' reads as octal 17, which is 15, and '08' fails because 8 is not an octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Underscores only between digits, or right after a base prefix.
  bool last_digit = prefixed || base == 8;
  bool any = base == 8 && !prefixed;
  unsigned __int128 v = 0;
  bool range = false;
  for (char c : s) {
    if (c == '_') {
      if (!last_digit) return NumError("ParseInt", text, false);
      last_digit = false;
      continue;
    }
    // Letters map to 10 to 35 and any other byte to 99, so one base check rejects both; 's' in 5s
    // is 28.
    int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? (c | 0x20) - 'a' + 10 : 99;
    if (d >= base) return NumError("ParseInt", text, false);
    last_digit = true;
    any = true;
    v = v * base + d;
    // Once the value passes 2^64 the range flag stays set, whatever the later digits do.
    if (v > (static_cast<unsigned __int128>(1) << 64)) range = true;
  }
  if (!any || !last_digit) return NumError("ParseInt", text, false);
  // The limit is 2^63-1, or 2^63 for negatives, so -9223372036854775808 fits and the same digits
  // without a sign are out of range.
  unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  if (range || v > limit) return NumError("ParseInt", text, true);
  // Negation goes through 128 bits, so 2^63 becomes INT64_MIN without signed overflow.
  return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

// Underscores are dropped. The text must then hold only digits, signs, dots and e/E, which keeps
// strtod from taking hex floats, inf or nan. strtod must then consume all of it.
Result<double> ParseFloat(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != '_') clean += c;
  if (clean.empty() || clean.find_first_of("xXpP") != std::string::npos ||
      clean.find_first_not_of("0123456789+-.eE") != std::string::npos)
    return NumError("ParseFloat", text, false);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return NumError("ParseFloat", text, false);
  // ERANGE with a magnitude above 1 is overflow and reported as out of range; underflow toward
  // zero returns the small value strtod gave.
  if (errno == ERANGE && (v > 1 || v < -1)) return NumError("ParseFloat", text, true);
  return v;
}

Result<bool> ParseBool(std::string_view text) {
  // Only these exact spellings are accepted; any other case mix or word, such as 'yes', is a
  // syntax error.
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return Errorf("ParseBool: parsing \"{}\": invalid syntax", text);
}

}  // namespace kx::hcl

// HCL version 1: lexer, parser (the native form and the JSON form, chosen by
// the first non-blank character) and a printer with a canonical two-space
// layout that keeps comments. Files are outside input: nesting is bounded and
// every syntax error carries its position.
//
//   KX_ASSIGN_OR_RETURN(hcl::File f, hcl::Parse(text));
//   ... edit f.root.items ...
//   KX_ASSIGN_OR_RETURN(std::string out, hcl::Print(f));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kx::hcl {

// A source position; lines and columns count from 1, line 0 means none.
// Columns count characters, not bytes. The file name is not kept here:
// positioned errors carry it.
struct Pos {
  int64_t offset = 0;
  int64_t line = 0;
  int64_t column = 0;

  bool IsValid() const { return line > 0; }
  // "file:line:col", "line:col" without a file name, the file name alone
  // when there is no line, "-" when there is neither.
  std::string String(std::string_view filename = {}) const;
  bool operator==(const Pos&) const = default;
};

// Payload of positioned errors; the error's text is "At <pos>: <message>".
struct PosError {
  std::string filename;
  Pos pos;
  std::string message;
};
Error MakePosError(Pos pos, std::string message);
// `err` with `filename` put into its position when it is a positioned error
// without one; any other error unchanged.
Error FillFilename(const Error& err, std::string_view filename);

enum class TokenType {
  kIllegal,
  kEOF,
  kComment,
  kIdent,
  kNumber,
  kFloat,
  kBool,
  kString,
  kHeredoc,
  kLBrack,
  kRBrack,
  kLBrace,
  kRBrace,
  kComma,
  kAssign,
};
// "IDENT", "STRING", ... (the names errors print).
std::string_view TokenName(TokenType t);

struct Token {
  TokenType type = TokenType::kIllegal;
  Pos pos;
  std::string text;  // as written (quotes, heredoc anchors and all)
};

// The value a literal token stands for.
Result<std::string> StringValue(const Token& t);  // kString, kHeredoc
// The key or name a token stands for: identifiers and numbers as written,
// strings and heredocs unquoted.
Result<std::string> KeyName(const Token& t);

// Number texts: integers with base prefixes ("0x", "0o" or a leading "0",
// "0b") and underscores between digits, as signed 64-bit; floating numbers.
// Errors read `<func>: parsing "<text>": invalid syntax` (or "value out of range").
Result<int64_t> ParseInt(std::string_view text);
Result<double> ParseFloat(std::string_view text);
// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view text);

struct Comment {
  Pos pos;
  std::string text;  // "# x", "// x" or "/* x */", as written
};

struct ObjectItem;

enum class NodeKind { kObjectList, kObject, kList, kLiteral };
// What messages call a node: the token kind for a literal ("NUMBER"),
// else "object list", "object" or "list".
std::string TypeName(const struct Node& n);

struct Node {
  NodeKind kind = NodeKind::kLiteral;
  Token token;                    // kLiteral
  std::vector<ObjectItem> items;  // kObjectList, kObject
  std::vector<Node> elems;        // kList
  Pos open, close;                // braces or brackets
  std::vector<Comment> lead;      // comments on the lines before (list elements)
  std::vector<Comment> line;      // comment after it on its line (list elements)
  std::vector<Comment> trailing;  // comments before the closing brace/bracket or end of file

  Pos position() const;
  // A short rendering for messages: the token text, "{...}" or "[...]".
  std::string Debug() const;
};

struct ObjectItem {
  std::vector<Token> keys;
  Pos assign;  // invalid when written without "="
  Node val;
  std::vector<Comment> lead;
  std::vector<Comment> line;

  Pos position() const { return keys.empty() ? val.position() : keys[0].pos; }
};

struct File {
  Node root;  // kind kObjectList
};

// Object and list nesting deeper than this is refused.
inline constexpr int kMaxDepth = 100;

Result<File> Parse(std::string_view src);
// The canonical text: two-space indentation, blank lines between blocks,
// comments kept beside the items they belong to.
Result<std::string> Print(const File& f);

// A double-quoted string literal: backslash escapes for the quote, the
// backslash and non-printable characters; printable characters as they are.
std::string QuoteString(std::string_view s);

// Literal and item builders for edits.
Token MakeIdent(std::string text);
Node StringLiteral(std::string_view value);
Node NumberLiteral(int64_t v);
Node BoolLiteral(bool v);
Node ListOf(std::vector<Node> elems);

// True when the two trees hold the same items, keys and values (positions,
// comments and the way a value was written left out).
bool SameValues(const Node& a, const Node& b);

}  // namespace kx::hcl

/*
 * Parses configuration text into a File whose root lists items, each with one or more keys and a
 * value node, and decodes, builds and compares such nodes. Parse sends text whose first non-blank
 * byte is '{' to JSONParser and the rest to the recursive-descent Parser. Parser reads the
 * Scanner's tokens with one token of lookahead and attaches comments to the items and list
 * elements beside them: lead comments before, line comments on the same line, trailing comments at
 * the end of a block or list. JSONParser reads bytes directly, re-quotes JSON strings as native
 * string tokens and flattens object nesting into multi-key items. Both stop beyond kMaxDepth
 * levels and report errors as PosError payloads whose text starts 'At line:col:'.
 */
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/errorf.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "lib/hcl/hcl.h"
#include "lib/hcl/lexer.h"

namespace kx::hcl {

std::string Pos::String(std::string_view filename) const {
  // A line of 0 or less prints as '-' or as the bare file name.
  if (line > 0) {
    std::string lc = fmt::format("{}:{}", line, column);
    return filename.empty() ? lc : fmt::format("{}:{}", filename, lc);
  }
  return filename.empty() ? "-" : std::string(filename);
}

namespace {

Error PosErrorOf(std::string filename, Pos pos, std::string message) {
  // The text and the payload both keep the message, so FillFilename can rebuild the text later.
  std::string text = fmt::format("At {}: {}", pos.String(filename), message);
  return Error(std::move(text)).WithPayload(PosError{std::move(filename), pos, std::move(message)});
}

}  // namespace

Error MakePosError(Pos pos, std::string message) { return PosErrorOf("", pos, std::move(message)); }

Error FillFilename(const Error& err, std::string_view filename) {
  const PosError* pe = err.As<PosError>();
  // Errors without a PosError payload, or with a file name already set, come back unchanged.
  if (pe == nullptr || !pe->filename.empty()) return err;
  return PosErrorOf(std::string(filename), pe->pos, pe->message);
}

std::string_view TokenName(TokenType t) {
  switch (t) {
    case TokenType::kIllegal: return "ILLEGAL";
    case TokenType::kEOF: return "EOF";
    case TokenType::kComment: return "COMMENT";
    case TokenType::kIdent: return "IDENT";
    case TokenType::kNumber: return "NUMBER";
    case TokenType::kFloat: return "FLOAT";
    case TokenType::kBool: return "BOOL";
    case TokenType::kString: return "STRING";
    case TokenType::kHeredoc: return "HEREDOC";
    case TokenType::kLBrack: return "LBRACK";
    case TokenType::kRBrack: return "RBRACK";
    case TokenType::kLBrace: return "LBRACE";
    case TokenType::kRBrace: return "RBRACE";
    case TokenType::kComma: return "COMMA";
    case TokenType::kAssign: return "ASSIGN";
  }
  // Reached only for a value outside the enumeration.
  return "ILLEGAL";
}

std::string TypeName(const Node& n) {
  switch (n.kind) {
    case NodeKind::kObjectList: return "object list";
    case NodeKind::kObject: return "object";
    case NodeKind::kList: return "list";
    case NodeKind::kLiteral: return std::string(TokenName(n.token.type));
  }
  return "node";
}

// Containers report the position of their opening bracket or brace.
Pos Node::position() const { return kind == NodeKind::kLiteral ? token.pos : open; }

std::string Node::Debug() const {
  switch (kind) {
    case NodeKind::kLiteral: return token.text;
    case NodeKind::kList: return fmt::format("[...{} elements]", elems.size());
    default: return fmt::format("{{...{} items}}", items.size());
  }
}

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The content of a double-quoted literal; text inside "${...}" is kept as
// written.
Result<std::string> UnquoteString(const Token& t) {
  std::string_view s = t.text;
  // Only a token that starts and ends with a quote is decoded.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return MakePosError(t.pos, "invalid string literal");
  s = s.substr(1, s.size() - 2);
  std::string out;
  int braces = 0;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    // Inside ${...} every byte is copied untouched, escapes included, until the braces balance.
    if (braces > 0) {
      if (c == '{') ++braces;
      if (c == '}') --braces;
      out += c;
      ++i;
      continue;
    }
    if (c == '$' && i + 1 < s.size() && s[i + 1] == '{') {
      braces = 1;
      out += "${";
      i += 2;
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash with nothing after it has nothing to escape.
    if (i + 1 >= s.size()) return MakePosError(t.pos, "invalid escape at end of string");
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '"': out += '"'; continue;
      default: break;
    }
    // Octal escapes take exactly three digits, e.g. \101 is 'A'; values above 255, such as \777 =
    // 511, are rejected.
    if (e >= '0' && e <= '7') {
      if (i + 2 > s.size()) return MakePosError(t.pos, "invalid octal escape");
      int v = e - '0';
      for (int k = 0; k < 2; ++k) {
        char d = s[i + k];
        if (d < '0' || d > '7') return MakePosError(t.pos, "invalid octal escape");
        v = v * 8 + (d - '0');
      }
      if (v > 255) return MakePosError(t.pos, "invalid octal escape");
      out += static_cast<char>(v);
      i += 2;
      continue;
    }
    int n = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (n == 0) return MakePosError(t.pos, fmt::format("unknown escape sequence \\{}", e));
    if (i + n > s.size()) return MakePosError(t.pos, "invalid escape");
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) {
      int h = HexVal(s[i + k]);
      if (h < 0) return MakePosError(t.pos, "invalid escape");
      v = v * 16 + h;
    }
    i += n;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      // Surrogates D800 to DFFF and values past 10FFFF cannot be encoded and fail.
      if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return MakePosError(t.pos, "escape sequence is invalid Unicode code point");
      AppendRune(out, v);
    }
  }
  return out;
}

// The body of a heredoc without the line break before the closing anchor;
// "<<-" removes the closing anchor's indentation from every line when all
// lines carry it.
std::string HeredocValue(std::string_view text) {
  // For '<<-EOT\n    a\n      b\n    EOT' the body is '    a\n      b\n    ' once the anchor is
  // cut off its end; the part after the last newline is the closing line's indent, here four
  // spaces.
  size_t nl = text.find('\n');
  bool indented = text.size() > 2 && text[2] == '-';
  // The anchor runs from after '<<' or '<<-' to the first newline, minus any CR.
  std::string_view anchor = text.substr(indented ? 3 : 2, nl - (indented ? 3 : 2));
  if (anchor.ends_with('\r')) anchor.remove_suffix(1);
  std::string_view body = text.substr(nl + 1, text.size() - (nl + 1) - anchor.size());
  size_t last = body.rfind('\n');
  std::string_view prefix = last == std::string_view::npos ? body : body.substr(last + 1);
  body.remove_suffix(prefix.size());
  if (body.ends_with('\n')) body.remove_suffix(1);
  if (body.ends_with('\r')) body.remove_suffix(1);
  // Without '<<-', or when the anchor line has no indent, the body is returned as is.
  if (!indented || prefix.empty()) return std::string(body);
  std::vector<std::string_view> lines;
  for (size_t p = 0;;) {
    size_t e = body.find('\n', p);
    lines.push_back(body.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p));
    if (e == std::string_view::npos) break;
    p = e + 1;
  }
  // If any line lacks the full indent, nothing is removed; otherwise each line loses it, giving
  // 'a\n  b' in the example.
  for (auto l : lines)
    if (!l.starts_with(prefix)) return std::string(body);
  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out += '\n';
    out.append(lines[k].substr(prefix.size()));
  }
  return out;
}

}  // namespace

Result<std::string> StringValue(const Token& t) {
  // Only quoted strings and heredocs have a string value.
  if (t.type == TokenType::kString) return UnquoteString(t);
  if (t.type == TokenType::kHeredoc) return HeredocValue(t.text);
  return MakePosError(t.pos, fmt::format("expected string type: {}", TokenName(t.type)));
}

Result<std::string> KeyName(const Token& t) {
  switch (t.type) {
    case TokenType::kIdent:
    // Identifiers and numbers name keys as written; quoted and heredoc keys are decoded.
    case TokenType::kNumber: return t.text;
    case TokenType::kString:
    case TokenType::kHeredoc: return StringValue(t);
    default: return MakePosError(t.pos, fmt::format("expected string type: {}", TokenName(t.type)));
  }
}

namespace {

// Recursive descent over the native form, with comments attached to the
// items and list elements they stand next to. Tokens are scanned one ahead.
class Parser {
 public:
  explicit Parser(std::string_view src) : scanner_(src) {}

  Result<File> ParseFile() {
    File f;
    f.root.kind = NodeKind::kObjectList;
    // The top level is not nested, so only EOF ends it; a stray '}' there fails in Item.
    KX_TRY(ObjectList(f.root, /*nested=*/false, 0));
    return f;
  }

 private:
  // The next raw token, comments included; a scan error shows as kIllegal
  // and is kept in scan_error_.
  Token& Raw() {
    // At most one token is buffered; have_ says whether raw_ is still unconsumed.
    if (!have_) {
      auto t = scanner_.Next();
      if (t) {
        raw_ = std::move(*t);
      } else {
        const PosError* pe = t.error().As<PosError>();
        // The illegal token takes the error's position, so later messages point at the bad text.
        raw_ = Token{TokenType::kIllegal, pe ? pe->pos : Pos{}, ""};
        scan_error_ = t.error();
      }
      have_ = true;
    }
    return raw_;
  }
  void Consume() {
    // kIllegal and EOF are never consumed, so every later look sees them again instead of scanning
    // past an error or the end.
    if (raw_.type != TokenType::kIllegal && raw_.type != TokenType::kEOF) have_ = false;
  }

  // The next non-comment token; the comments passed go to pending_.
  const Token& Peek() {
    // Comments are moved from the buffer into pending_ until a real token is reached.
    while (Raw().type == TokenType::kComment) {
      pending_.push_back(Comment{raw_.pos, std::move(raw_.text)});
      Consume();
    }
    return raw_;
  }
  Token Take() {
    Peek();
    // last_line_ is the line the taken token ends on, so a comment after a multi-line heredoc
    // counts as being on its closing line.
    last_line_ = internal::EndLine(raw_.pos, raw_.text);
    Token t = raw_;
    Consume();
    return t;
  }
  std::vector<Comment> Drain() { return std::exchange(pending_, {}); }
  // Comments that start on the line where the last token ended.
  std::vector<Comment> LineComments() {
    std::vector<Comment> out;
    // Uses Raw, not Peek, so a comment on a later line stays buffered and later becomes the next
    // item's lead.
    while (Raw().type == TokenType::kComment && raw_.pos.line == last_line_) {
      out.push_back(Comment{raw_.pos, std::move(raw_.text)});
      Consume();
    }
    return out;
  }

  // A syntax error at `t`, or the scanner's error when `t` is one.
  Error Fail(const Token& t, std::string message) {
    // A kIllegal token means the scanner failed, and its message, such as 'literal not
    // terminated', wins over the parser's wording.
    if (t.type == TokenType::kIllegal && scan_error_) return *scan_error_;
    return MakePosError(t.pos, std::move(message));
  }

  Error Unexpected(const Token& t, std::string_view what) {
    return Fail(t, fmt::format("{}, got: {}", what, TokenName(t.type)));
  }

  Result<void> ObjectList(Node& list, bool nested, int depth) {
    while (true) {
      const Token& t = Peek();
      // EOF closes the top level but is an error inside a block.
      if (t.type == TokenType::kEOF) {
        if (nested) return Fail(t, "object expected closing RBRACE got: EOF");
        break;
      }
      // The closing '}' is left for Object to take.
      if (nested && t.type == TokenType::kRBrace) break;
      ObjectItem item;
      // Comments seen before the item's first key become its lead comments.
      item.lead = Drain();
      KX_TRY(Item(item, depth));
      // Comments met inside the item, e.g. between its keys and '=', also join lead.
      for (auto& c : Drain()) item.lead.push_back(std::move(c));
      // Comments on the line where the item ended become its line comments.
      item.line = LineComments();
      // A comma may separate items, as in 'a = 1, b = 2'; comments after it on the same line also
      // count as line comments.
      if (Peek().type == TokenType::kComma) {
        Take();
        for (auto& c : LineComments()) item.line.push_back(std::move(c));
      }
      list.items.push_back(std::move(item));
    }
    // Comments after the last item belong to the list as trailing comments.
    list.trailing = Drain();
    return Ok();
  }

  Result<void> Item(ObjectItem& item, int depth) {
    // Keys are collected until '=' or '{'; only identifiers and quoted strings may be keys.
    while (true) {
      const Token& t = Peek();
      if (t.type == TokenType::kIdent || t.type == TokenType::kString) {
        item.keys.push_back(Take());
        continue;
      }
      if (item.keys.empty()) return Unexpected(t, "expected: IDENT | STRING");
      if (t.type == TokenType::kAssign) {
        // Several keys form a block header and need '{', so 'a b = 1' fails at the '='.
        if (item.keys.size() > 1)
          return Fail(t, "nested object expected: LBRACE got: ASSIGN");
        item.assign = Take().pos;
        return Value(item.val, depth);
      }
      // A block value is an object; Object adds the level itself.
      if (t.type == TokenType::kLBrace) return Object(item.val, depth);
      return Unexpected(t, "expected: IDENT | STRING | ASSIGN | LBRACE");
    }
  }

  Result<void> Value(Node& n, int depth) {
    const Token& t = Peek();
    switch (t.type) {
      case TokenType::kNumber:
      case TokenType::kFloat:
      case TokenType::kBool:
      case TokenType::kString:
      case TokenType::kHeredoc:
        n.kind = NodeKind::kLiteral;
        n.token = Take();
        return Ok();
      case TokenType::kLBrace: return Object(n, depth);
      case TokenType::kLBrack: return List(n, depth);
      // Identifiers and any other token are not values; for EOF the empty text leaves a trailing
      // space, as in 'Unknown token: EOF '.
      default: return Fail(t, fmt::format("Unknown token: {} {}", TokenName(t.type), t.text));
    }
  }

  Result<void> Object(Node& n, int depth) {
    // Each object or list adds one level, and the error points at the opening brace that would
    // pass kMaxDepth.
    if (depth + 1 > kMaxDepth) return Fail(Peek(), "nesting too deep");
    n.kind = NodeKind::kObject;
    n.open = Take().pos;
    KX_TRY(ObjectList(n, /*nested=*/true, depth + 1));
    // ObjectList returns success here only on '}', so Take consumes that brace.
    n.close = Take().pos;
    return Ok();
  }

  Result<void> List(Node& n, int depth) {
    if (depth + 1 > kMaxDepth) return Fail(Peek(), "nesting too deep");
    n.kind = NodeKind::kList;
    n.open = Take().pos;
    // need_comma is set when an element has no comma after it; any element after that is an error,
    // e.g. '[1 2]' fails at the 2.
    bool need_comma = false;
    while (true) {
      const Token& t = Peek();
      if (t.type == TokenType::kRBrack) break;
      // For kIllegal, Fail returns the scanner's error instead of this message.
      if (t.type == TokenType::kEOF || t.type == TokenType::kIllegal) return Fail(t, "list expected closing RBRACK got: EOF");
      if (need_comma) return Unexpected(t, "unexpected token while parsing list, expected COMMA or RBRACK");
      Node elem;
      elem.lead = Drain();
      // Elements are parsed one level deeper.
      KX_TRY(Value(elem, depth + 1));
      for (auto& c : Drain()) elem.lead.push_back(std::move(c));
      elem.line = LineComments();
      // A trailing comma before ']' is accepted.
      if (Peek().type == TokenType::kComma) {
        Take();
        for (auto& c : LineComments()) elem.line.push_back(std::move(c));
      } else {
        need_comma = true;
      }
      n.elems.push_back(std::move(elem));
    }
    // Comments before ']' become the list's trailing comments.
    n.trailing = Drain();
    n.close = Take().pos;
    return Ok();
  }

  internal::Scanner scanner_;
  // The one-token lookahead buffer.
  Token raw_;
  bool have_ = false;
  // The scanner's error behind the current kIllegal token.
  std::optional<Error> scan_error_;
  // Line where the last taken token ended; 0 before any token is taken.
  int64_t last_line_ = 0;
  // Comments read while looking ahead, waiting to be attached.
  std::vector<Comment> pending_;
};

// The JSON form. Keys keep their quotes; objects whose members are all
// objects are flattened into multi-key items.
class JSONParser : private internal::Cursor {
 public:
  explicit JSONParser(std::string_view src) : Cursor(src) {}

  Result<File> ParseFile() {
    File f;
    f.root.kind = NodeKind::kObjectList;
    Skip();
    Node obj;
    KX_TRY(Value(obj, 0));
    // The top value must be an object; its flattened items become the root's items.
    if (obj.kind != NodeKind::kObject) return MakePosError(obj.position(), "JSON value is not an object");
    Skip();
    // Only blanks may follow the object.
    if (off_ < src_.size()) return MakePosError(Here(), "unexpected text after the JSON object");
    f.root.items = std::move(obj.items);
    return f;
  }

 private:
  // JSON whitespace only; this form has no comments.
  void Skip() {
    while (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r') Advance();
  }

  Result<std::string> String(Pos start) {
    // The scan only finds the closing quote, stepping over escaped bytes. ParseJSON then decodes
    // and validates the whole quoted slice, so a byte it rejects, such as a NUL, gives 'invalid
    // JSON string' at the opening quote.
    size_t begin = off_;
    Advance();
    while (Peek() != '"') {
      if (Peek() == -1 || Peek() == '\n') return MakePosError(start, "literal not terminated");
      if (Peek() == '\\') Advance();
      Advance();
    }
    Advance();
    auto v = ParseJSON(src_.substr(begin, off_ - begin));
    if (!v || !v->is_string()) return MakePosError(start, "invalid JSON string");
    return v->get<std::string>();
  }

  Result<void> Value(Node& n, int depth) {
    Skip();
    Pos start = Here();
    int c = Peek();
    if (c == '{' || c == '[') {
      // Containers count one level each, the outer object being level 1.
      if (depth + 1 > kMaxDepth) return MakePosError(start, "nesting too deep");
      Advance();
      n.open = start;
      n.kind = c == '{' ? NodeKind::kObject : NodeKind::kList;
      int close = c == '{' ? '}' : ']';
      Skip();
      bool first = true;
      // Commas come only between members, so a trailing comma leaves an empty value before the
      // closer and fails.
      while (Peek() != close) {
        if (!first) {
          // A missing closer at the end of input also lands here, since -1 is not a comma.
          if (Peek() != ',') return MakePosError(Here(), "expected comma");
          Advance();
          Skip();
        }
        first = false;
        if (close == ']') {
          Node e;
          KX_TRY(Value(e, depth + 1));
          n.elems.push_back(std::move(e));
        } else {
          if (Peek() != '"') return MakePosError(Here(), "expected a string key");
          Pos kp = Here();
          KX_ASSIGN_OR_RETURN(std::string key, String(kp));
          Skip();
          if (Peek() != ':') return MakePosError(Here(), "expected colon");
          Advance();
          ObjectItem item;
          // The key is decoded, then re-quoted, so the key token reads like a native quoted key,
          // with its quotes.
          item.keys.push_back(Token{TokenType::kString, kp, QuoteString(key)});
          // assign gets the key's position; Expand clears it again when the item ends with several
          // keys.
          item.assign = kp;
          KX_TRY(Value(item.val, depth + 1));
          n.items.push_back(std::move(item));
        }
        Skip();
      }
      n.close = Here();
      Advance();
      // Objects are flattened as soon as they close, innermost first, so a parent sees children
      // that are already flattened.
      if (n.kind == NodeKind::kObject) Flatten(n.items);
      return Ok();
    }
    n.kind = NodeKind::kLiteral;
    if (c == '"') {
      KX_ASSIGN_OR_RETURN(std::string s, String(start));
      // Strings are stored re-quoted, so StringValue decodes them like native strings.
      n.token = Token{TokenType::kString, start, QuoteString(s)};
      return Ok();
    }
    size_t begin = off_;
    // A scalar runs to the next blank, comma, closer or colon. A NUL byte does not stop it, so '1'
    // followed by NUL is one unparseable word.
    while (Peek() != -1 && std::string_view(" \t\r\n,]}:").find(static_cast<char>(Peek())) == std::string_view::npos)
      Advance();
    std::string word(src_.substr(begin, off_ - begin));
    if (word == "true" || word == "false") {
      n.token = Token{TokenType::kBool, start, word};
      return Ok();
    }
    auto num = ParseJSON(word);
    // Any JSON number is accepted; one with '.', 'e' or 'E' becomes a float token, the rest
    // integers. null is not a number and falls to the error.
    if (num && num->is_number()) {
      bool is_float = word.find_first_of(".eE") != std::string::npos;
      n.token = Token{is_float ? TokenType::kFloat : TokenType::kNumber, start, word};
      return Ok();
    }
    // An empty word, as when a closer comes where a value should, reports the byte found, e.g.
    // '}'.
    return MakePosError(start, fmt::format("unexpected JSON value {}", word.empty() ? std::string(1, static_cast<char>(c)) : word));
  }

  // An item whose object holds only objects becomes one item per member,
  // with the keys joined; an item holding a list of objects becomes one item
  // per element.
  static void Flatten(std::vector<ObjectItem>& items) {
    std::vector<ObjectItem> out;
    for (auto& item : items) Expand(std::move(item), out);
    items = std::move(out);
  }
  static void Expand(ObjectItem item, std::vector<ObjectItem>& out) {
    // For {"section": {"ssh": {"keys": ["a"]}}} the item 'section' holds only objects, so it
    // becomes 'section' 'ssh' with ssh's object; that object holds a list, so expansion stops
    // there.
    auto all = [](const std::vector<Node>& v, NodeKind k) {
      return !v.empty() && std::all_of(v.begin(), v.end(), [&](const Node& e) { return e.kind == k; });
    };
    if (item.val.kind == NodeKind::kObject && !item.val.items.empty() &&
        std::all_of(item.val.items.begin(), item.val.items.end(),
                    [](const ObjectItem& s) { return s.val.kind == NodeKind::kObject; })) {
      for (auto& sub : item.val.items) {
        ObjectItem joined;
        joined.keys = item.keys;
        joined.keys.insert(joined.keys.end(), sub.keys.begin(), sub.keys.end());
        joined.val = std::move(sub.val);
        Expand(std::move(joined), out);
      }
      return;
    }
    // A non-empty list whose elements are all objects becomes one item per element, each with the
    // same keys; empty and mixed lists stay as they are.
    if (item.val.kind == NodeKind::kList && all(item.val.elems, NodeKind::kObject)) {
      for (auto& e : item.val.elems) {
        ObjectItem one;
        one.keys = item.keys;
        one.val = std::move(e);
        out.push_back(std::move(one));
      }
      return;
    }
    // Items left with several keys lose the '=' position, since a native block has none.
    if (item.keys.size() > 1) item.assign = Pos{};
    out.push_back(std::move(item));
  }

};

}  // namespace

Result<File> Parse(std::string_view src) {
  // Only the first non-blank byte decides; empty or blank text goes to the native parser and gives
  // an empty file.
  size_t first = src.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && src[first] == '{') return JSONParser(src).ParseFile();
  return Parser(src).ParseFile();
}

std::string QuoteString(std::string_view s) { return Quote(s); }

Token MakeIdent(std::string text) { return Token{TokenType::kIdent, Pos{}, std::move(text)}; }

Node StringLiteral(std::string_view value) {
  Node n;
  n.token = Token{TokenType::kString, Pos{}, QuoteString(value)};
  return n;
}

Node NumberLiteral(int64_t v) {
  Node n;
  n.token = Token{TokenType::kNumber, Pos{}, std::to_string(v)};
  return n;
}

Node BoolLiteral(bool v) {
  Node n;
  n.token = Token{TokenType::kBool, Pos{}, v ? "true" : "false"};
  return n;
}

Node ListOf(std::vector<Node> elems) {
  Node n;
  n.kind = NodeKind::kList;
  n.elems = std::move(elems);
  return n;
}

bool SameValues(const Node& a, const Node& b) {
  // Compares values only: comments and positions are ignored, and both object kinds share the
  // default branch after the kind check.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case NodeKind::kLiteral: {
      bool as = a.token.type == TokenType::kString || a.token.type == TokenType::kHeredoc;
      bool bs = b.token.type == TokenType::kString || b.token.type == TokenType::kHeredoc;
      // Quoted strings and heredocs compare by decoded value, so a heredoc and a quoted string
      // holding the same text match; a string that fails to decode matches nothing.
      if (as && bs) {
        auto va = StringValue(a.token), vb = StringValue(b.token);
        return va && vb && *va == *vb;
      }
      // Other literals compare type and raw text, so 0x1e and 30 differ.
      return a.token.type == b.token.type && a.token.text == b.token.text;
    }
    case NodeKind::kList:
      if (a.elems.size() != b.elems.size()) return false;
      for (size_t i = 0; i < a.elems.size(); ++i)
        if (!SameValues(a.elems[i], b.elems[i])) return false;
      return true;
    default:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); ++i) {
        const auto &x = a.items[i], &y = b.items[i];
        if (x.keys.size() != y.keys.size()) return false;
        // Keys compare as written, so a and "a" differ.
        for (size_t k = 0; k < x.keys.size(); ++k)
          if (x.keys[k].text != y.keys[k].text) return false;
        if (!SameValues(x.val, y.val)) return false;
      }
      return true;
  }
}

}  // namespace kx::hcl

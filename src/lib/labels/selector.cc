/*
 * Parses label selector text and matches the result against label sets. Lex splits the text into
 * tokens ending in one kEnd, and Parser walks them into requirements. NewRequirement validates and
 * normalizes each requirement, sorting and deduplicating its values. Selector keeps requirements
 * ordered by key, so String prints one canonical form that parses back to the same selector.
 * Matching requires every requirement to hold.
 */
#include "lib/labels/selector.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace kx::labels {

namespace {

constexpr size_t kMaxNameLength = 63;
constexpr size_t kMaxPrefixLength = 253;

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// [A-Za-z0-9]([-A-Za-z0-9_.]*[A-Za-z0-9])?
bool IsNamePart(std::string_view s) {
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

// Lower-case DNS subdomain.
bool IsPrefix(std::string_view s) {
  // Unlike the name part, upper-case letters and '_' are refused here.
  if (s.empty() || s.size() > kMaxPrefixLength) return false;
  auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_alnum(s.front()) || !lower_alnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return lower_alnum(c) || c == '-' || c == '.'; });
}

// Only the first '/' splits off a prefix, so a second '/' lands in the name part and fails
// IsNamePart. "example.com/app" passes; "a/b/c" and "/app" (empty prefix) fail.
Result<void> ValidateKey(const std::string& key) {
  std::string_view name = key, prefix;
  if (size_t slash = key.find('/'); slash != std::string::npos) {
    prefix = name.substr(0, slash);
    name = name.substr(slash + 1);
    if (!IsPrefix(prefix)) {
      return Error(fmt::format("invalid label key \"{}\": prefix must be a lower-case DNS subdomain", key));
    }
  }
  if (name.size() > kMaxNameLength) {
    return Error(fmt::format("invalid label key \"{}\": name part must be no more than 63 characters", key));
  }
  if (!IsNamePart(name)) {
    return Error(fmt::format(
        "invalid label key \"{}\": name part must consist of alphanumeric characters, '-', '_' or '.', "
        "and must start and end with an alphanumeric character",
        key));
  }
  return Ok();
}

// The empty value is allowed; any other value follows the same rules and 63-character limit as a
// key's name part.
Result<void> ValidateValue(const std::string& key, const std::string& value) {
  if (value.size() > kMaxNameLength) {
    return Error(fmt::format("invalid label value \"{}\" for key \"{}\": must be no more than 63 characters", value, key));
  }
  if (!value.empty() && !IsNamePart(value)) {
    return Error(fmt::format(
        "invalid label value \"{}\" for key \"{}\": must be empty or consist of alphanumeric characters, "
        "'-', '_' or '.', and must start and end with an alphanumeric character",
        value, key));
  }
  return Ok();
}

// Whole-string base-10 parse: a leading '-' is allowed, while '+', spaces, trailing text and
// out-of-range numbers give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The spaces around in and notin belong to the printed form, e.g. "env in (a,b)"; exists and
// does-not-exist print no operator.
const char* OperatorText(Operator op) {
  switch (op) {
    case Operator::kEquals: return "=";
    case Operator::kDoubleEquals: return "==";
    case Operator::kNotEquals: return "!=";
    case Operator::kIn: return " in ";
    case Operator::kNotIn: return " notin ";
    case Operator::kGreaterThan: return ">";
    case Operator::kLessThan: return "<";
    case Operator::kExists:
    case Operator::kDoesNotExist: return "";
  }
  return "";
}

// ---- lexer ----

enum class Tok { kEnd, kIdent, kComma, kOpen, kClose, kBang, kEq, kDoubleEq, kNotEq, kGt, kLt, kIn, kNotIn };

struct Token {
  Tok tok;
  std::string text;
};

bool IsSpecial(char c) { return c == '!' || c == '=' || c == '>' || c == '<' || c == '(' || c == ')' || c == ','; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whitespace separates tokens and is dropped. "!=" and "==" are matched before single specials, so
// ">=" becomes '>' then '='. Any other run of non-space, non-special characters is one word, with
// "in" and "notin" becoming keywords. A kEnd token is always appended last.
std::vector<Token> Lex(std::string_view in) {
  std::vector<Token> out;
  size_t i = 0;
  while (true) {
    while (i < in.size() && IsSpace(in[i])) ++i;
    if (i == in.size()) break;
    char c = in[i];
    if (IsSpecial(c)) {
      std::string_view two = in.substr(i, 2);
      if (two == "!=") out.push_back({Tok::kNotEq, "!="}), i += 2;
      else if (two == "==") out.push_back({Tok::kDoubleEq, "=="}), i += 2;
      else {
        static constexpr std::pair<char, Tok> singles[] = {{'!', Tok::kBang}, {'=', Tok::kEq},    {'>', Tok::kGt},
                                                           {'<', Tok::kLt},   {'(', Tok::kOpen},  {')', Tok::kClose},
                                                           {',', Tok::kComma}};
        for (auto [ch, t] : singles) {
          // c is special, so exactly one entry matches.
          if (ch == c) out.push_back({t, std::string(1, c)});
        }
        ++i;
      }
      continue;
    }
    size_t start = i;
    while (i < in.size() && !IsSpace(in[i]) && !IsSpecial(in[i])) ++i;
    std::string word(in.substr(start, i - start));
    Tok t = word == "in" ? Tok::kIn : word == "notin" ? Tok::kNotIn : Tok::kIdent;
    out.push_back({t, std::move(word)});
  }
  out.push_back({Tok::kEnd, ""});
  return out;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : toks_(std::move(toks)) {}

  // Empty input gives an empty selector. After each requirement the next token must be ',' or the
  // end, and a ',' must be followed by another requirement, so "a," is refused.
  Result<Selector> Run() {
    Selector sel;
    while (true) {
      Tok t = Peek().tok;
      if (t == Tok::kEnd) return sel;
      if (t != Tok::kIdent && t != Tok::kBang) return Unexpected("!, identifier, or 'end of string'");
      KX_ASSIGN_OR_RETURN(Requirement r, ParseRequirement());
      sel.Add(std::move(r));
      const Token& after = Next();
      if (after.tok == Tok::kEnd) return sel;
      if (after.tok != Tok::kComma) return Found(after, "',' or 'end of string'");
      Tok n = Peek().tok;
      if (n != Tok::kIdent && n != Tok::kBang) return Unexpected("identifier after ','");
    }
  }

 private:
  const Token& Peek() const { return toks_[pos_]; }
  // Never moves past the final kEnd, so reading on at the end keeps returning it.
  const Token& Next() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  static std::string Shown(const Token& t) { return t.tok == Tok::kEnd ? "end of string" : t.text; }
  static Error Found(const Token& t, std::string_view expected) {
    return Error(fmt::format("unable to parse requirement: found '{}', expected: {}", Shown(t), expected));
  }
  Error Unexpected(std::string_view expected) const { return Found(Peek(), expected); }
  // Keywords stand for themselves where a value is expected.
  static bool IsValueToken(Tok t) { return t == Tok::kIdent || t == Tok::kIn || t == Tok::kNotIn; }

  // A leading '!' gives does-not-exist with nothing allowed after the key, so "!a=b" fails back in
  // Run. A bare key before ',' or the end means exists; otherwise one operator must follow.
  Result<Requirement> ParseRequirement() {
    bool negated = false;
    if (Peek().tok == Tok::kBang) {
      negated = true;
      Next();
    }
    const Token& key = Next();
    if (key.tok != Tok::kIdent) return Found(key, "identifier");
    // Checking here reports a bad key before any error about the operator or values.
    KX_TRY(ValidateKey(key.text));
    if (negated) return NewRequirement(key.text, Operator::kDoesNotExist, {});
    Tok t = Peek().tok;
    if (t == Tok::kEnd || t == Tok::kComma) return NewRequirement(key.text, Operator::kExists, {});
    const Token& op_tok = Next();
    Operator op;
    switch (op_tok.tok) {
      case Tok::kEq: op = Operator::kEquals; break;
      case Tok::kDoubleEq: op = Operator::kDoubleEquals; break;
      case Tok::kNotEq: op = Operator::kNotEquals; break;
      case Tok::kGt: op = Operator::kGreaterThan; break;
      case Tok::kLt: op = Operator::kLessThan; break;
      case Tok::kIn: op = Operator::kIn; break;
      case Tok::kNotIn: op = Operator::kNotIn; break;
      default: return Found(op_tok, "=, !=, ==, in, notin, >, <");
    }
    std::vector<std::string> values;
    if (op == Operator::kIn || op == Operator::kNotIn) {
      KX_ASSIGN_OR_RETURN(values, ParseSet());
    } else {
      // "key=" is an empty value.
      Tok v = Peek().tok;
      // Keyword tokens count as values, so "a=in" has the value "in".
      if (IsValueToken(v)) values.push_back(Next().text);
      else if (v == Tok::kEnd || v == Tok::kComma) values.emplace_back();
      else return Unexpected("identifier");
    }
    return NewRequirement(key.text, op, std::move(values));
  }

  // "(a,b)"; an empty entry would not survive printing, so it is refused.
  Result<std::vector<std::string>> ParseSet() {
    // "()" returns no values, which NewRequirement refuses for in and notin. "(a,,b)" fails here
    // because ',' is not a value token.
    const Token& open = Next();
    if (open.tok != Tok::kOpen) return Found(open, "'('");
    std::vector<std::string> values;
    if (Peek().tok == Tok::kClose) {
      Next();
      return values;
    }
    while (true) {
      const Token& v = Next();
      if (!IsValueToken(v.tok)) return Found(v, "identifier");
      values.push_back(v.text);
      const Token& sep = Next();
      if (sep.tok == Tok::kClose) return values;
      if (sep.tok != Tok::kComma) return Found(sep, "',' or ')'");
    }
  }

  std::vector<Token> toks_;
  size_t pos_ = 0;
};

}  // namespace

// A key with an empty value counts as absent: it fails exists and the positive matches, and passes
// does-not-exist and the negative ones.
bool Set::Has(const std::string& key) const {
  auto it = m_.find(key);
  return it != m_.end() && !it->second.empty();
}

std::string Set::Get(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? std::string() : it->second;
}

// Checks the value count for the operator, each value, and that > and < carry an integer. Values
// are then sorted and deduplicated, so in (b,a,a) keeps (a,b). That gives String a single form and
// lets Matches binary-search.
Result<Requirement> NewRequirement(std::string key, Operator op, std::vector<std::string> values) {
  KX_TRY(ValidateKey(key));
  switch (op) {
    case Operator::kIn:
    case Operator::kNotIn:
      if (values.empty()) return Error("for 'in', 'notin' operators, values set can't be empty");
      break;
    case Operator::kEquals:
    case Operator::kDoubleEquals:
    case Operator::kNotEquals:
      if (values.size() != 1) return Error("exact-match compatibility requires one single value");
      break;
    case Operator::kExists:
    case Operator::kDoesNotExist:
      if (!values.empty()) return Error("values set must be empty for exists and does not exist");
      break;
    case Operator::kGreaterThan:
    case Operator::kLessThan:
      if (values.size() != 1) return Error("for 'gt', 'lt' operators, exactly one value is required");
      if (!ParseInt(values[0])) return Error("for 'gt', 'lt' operators, the value must be an integer");
      break;
  }
  for (const auto& v : values) KX_TRY(ValidateValue(key, v));
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  Requirement r;
  r.key_ = std::move(key);
  r.op_ = op;
  r.values_ = std::move(values);
  return r;
}

// NotIn and NotEquals hold when the label is absent. For > and <, both sides must parse as
// integers, else the result is false: replicas>3 matches replicas=5 but not replicas=abc.
bool Requirement::Matches(const Labels& ls) const {
  auto has_value = [&](const std::string& v) { return std::binary_search(values_.begin(), values_.end(), v); };
  switch (op_) {
    case Operator::kIn:
    case Operator::kEquals:
    case Operator::kDoubleEquals:
      return ls.Has(key_) && has_value(ls.Get(key_));
    case Operator::kNotIn:
    case Operator::kNotEquals:
      return !ls.Has(key_) || !has_value(ls.Get(key_));
    case Operator::kExists:
      return ls.Has(key_);
    case Operator::kDoesNotExist:
      return !ls.Has(key_);
    case Operator::kGreaterThan:
    case Operator::kLessThan: {
      if (!ls.Has(key_)) return false;
      auto have = ParseInt(ls.Get(key_));
      auto want = ParseInt(values_.at(0));
      if (!have || !want) return false;
      return op_ == Operator::kGreaterThan ? *have > *want : *have < *want;
    }
  }
  return false;
}

std::string Requirement::String() const {
  switch (op_) {
    case Operator::kExists: return key_;
    case Operator::kDoesNotExist: return "!" + key_;
    case Operator::kIn:
    case Operator::kNotIn: return fmt::format("{}{}({})", key_, OperatorText(op_), fmt::join(values_, ","));
    // Covers =, ==, !=, > and <, each holding exactly one value, e.g. "tier!=web".
    default: return key_ + OperatorText(op_) + values_.at(0);
  }
}

// An empty selector matches every label set.
bool Selector::Matches(const Labels& ls) const {
  return std::all_of(reqs_.begin(), reqs_.end(), [&](const Requirement& r) { return r.Matches(ls); });
}

std::string Selector::String() const {
  std::string out;
  for (const auto& r : reqs_) {
    if (!out.empty()) out += ',';
    out += r.String();
  }
  return out;
}

// upper_bound keeps requirements sorted by key, with equal keys in insertion order. Adding b, then
// a, then a second a gives a, a, b.
void Selector::Add(Requirement r) {
  auto at = std::upper_bound(reqs_.begin(), reqs_.end(), r.Key(),
                             [](const std::string& k, const Requirement& x) { return k < x.Key(); });
  reqs_.insert(at, std::move(r));
}

Result<Selector> Parse(std::string_view text) { return Parser(Lex(text)).Run(); }

}  // namespace kx::labels

/*
 * JSON output and input over nlohmann::json. Write walks a document with an explicit stack,
 * escaping strings through AppendJSONString and laying out floats through FormatJSONFloat. The
 * parse wrappers reject NUL bytes in text input, stop at kMaxJSONDepth through a parser callback,
 * and turn the library's exceptions into Result errors. JSONNestingWithin is a cheap depth check
 * on raw text that does not parse it.
 */
#include "base/json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <istream>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/errorf.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kx {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <typename J>
void WriteLeaf(std::string& out, const J& v) {
  using T = nlohmann::json::value_t;
  // Handles scalars and empty containers only; Write opens non-empty containers itself. A
  // discarded value is written as null.
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      break;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case T::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case T::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case T::number_float:
      out += FormatJSONFloat(v.template get<double>());
      break;
    case T::string:
      AppendJSONString(out, v.template get_ref<const std::string&>());
      break;
    case T::binary: {
      // Bytes travel as standard base64, as the platform's encoders do.
      const auto& b = v.get_binary();
      AppendJSONString(out, Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
      break;
    }
    case T::array:
      out += "[]";  // only empty ones come here
      break;
    case T::object:
      out += "{}";
      break;
  }
}

// Iterative, so that no document, however deep it was built, runs out of
// stack. With `indent`, one member or element per line. nlohmann::json keeps
// object keys in a std::map, already in byte order; ordered_json as inserted.
template <typename J>
void Write(std::string& out, const J& root, const std::string_view* indent) {
  // One open container and the iterator to its next child.
  struct Frame {
    const J* v;
    typename J::const_iterator it;
  };
  std::vector<Frame> stack;
  auto newline = [&](size_t depth) {
    out += '\n';
    // An empty indent still puts each member on its own line, only with no leading indentation.
    if (indent->empty()) return;
    for (size_t i = 0; i < depth; ++i) out += *indent;
  };
  // `next` is the value waiting to be written. Each pass writes it, opening a container if needed,
  // then advances the innermost container by one child. For example, {"a":[1]} gives '{', "a":,
  // '[', 1, ']', '}'.
  const J* next = &root;
  for (;;) {
    if (next != nullptr) {
      if ((next->is_array() || next->is_object()) && !next->empty()) {
        out += next->is_array() ? '[' : '{';
        stack.push_back({next, next->cbegin()});
      } else {
        WriteLeaf(out, *next);
      }
      next = nullptr;
    }
    if (stack.empty()) return;
    Frame& f = stack.back();
    const bool array = f.v->is_array();
    if (f.it == f.v->cend()) {
      stack.pop_back();
      // After the pop, stack.size() is the parent's depth, so the closing bracket lines up with
      // the line that opened it.
      if (indent != nullptr) newline(stack.size());
      out += array ? ']' : '}';
      continue;
    }
    // A comma goes before every child but the first.
    if (f.it != f.v->cbegin()) out += ',';
    if (indent != nullptr) newline(stack.size());
    if (!array) {
      AppendJSONString(out, f.it.key());
      out += indent != nullptr ? ": " : ":";
    }
    next = &*f.it;
    // The iterator moves on before the child is written, so when the child is finished this frame
    // resumes at the following one.
    ++f.it;
  }
}

struct TooDeep {};

// The library's parser keeps its own stack on the heap; the callback stops it
// at the first array or object past the limit, before anything deeper is built.
template <typename J, typename In>
J ParseBounded(In&& in) {
  typename J::parser_callback_t cb = [](int depth, nlohmann::json::parse_event_t ev, J&) {
    using E = nlohmann::json::parse_event_t;
    // Throwing is the only way to abort the library's parser from inside the callback; the throw
    // happens before the container past the limit is built.
    if ((ev == E::array_start || ev == E::object_start) && depth >= kMaxJSONDepth) throw TooDeep{};
    return true;
  };
  return J::parse(std::forward<In>(in), cb, /*allow_exceptions=*/true);
}

template <typename J, typename In>
Result<J> ParseResult(In&& in) {
  // The library's reader takes a NUL byte for the end of the text, which
  // would let anything after it pass unread; JSON has no place for one.
  if constexpr (std::is_convertible_v<In, std::string_view>) {
    std::string_view text = in;
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
      return Errorf("invalid JSON: a NUL byte at offset {}", nul);
    }
  }
  try {
    return ParseBounded<J>(std::forward<In>(in));
  } catch (const TooDeep&) {
    // The error wraps the kErrJSONTooDeep sentinel, so callers can tell a too-deep document from a
    // syntax error.
    return kErrJSONTooDeep.Wrap("invalid JSON");
  } catch (const nlohmann::json::exception& e) {
    return Errorf("invalid JSON: {}", e.what());
  }
}

template <typename J>
J ParseOrDiscarded(std::string_view text) {
  auto r = ParseResult<J>(text);
  // Any parse failure, including a too-deep document, becomes a discarded value, and the error
  // text is lost.
  if (!r) return J(nlohmann::json::value_t::discarded);
  return std::move(*r);
}

}  // namespace

std::string WriteJSONIndent(const nlohmann::ordered_json& v, std::string_view indent) {
  std::string out;
  Write(out, v, &indent);
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (r == kRuneError && w == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  out += '"';
}

std::string FormatJSONFloat(double v) {
  if (!std::isfinite(v)) return "null";
  // Zero is special-cased so that -0 keeps its sign; the layout below would need digits and an
  // exponent.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits and decimal exponent, then lay them out ourselves.
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that round-trip. For
  // example, 1234.5 gives "1.2345e+03": digits "12345", exp 3.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  double a = std::fabs(v);
  // Very small or very large magnitudes keep the exponent form without padding: 1e21 gives
  // "1e+21", and 1.5e-7 gives "1.5e-7".
  if (a < 1e-6 || a >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  int n = static_cast<int>(digits.size());
  if (exp >= 0) {
    // 100 has digits "1" and exp 2, so two zeros are padded to give "100". 1234.5 has n = 5 and
    // exp + 1 = 4, so the point goes after "1234".
    if (exp + 1 >= n) {
      out += digits + std::string(exp + 1 - n, '0');
    } else {
      out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
  } else {
    // 0.0015 has digits "15" and exp -3, giving "0." then two zeros then "15".
    out += "0." + std::string(-exp - 1, '0') + digits;
  }
  return out;
}

std::string WriteJSON(const nlohmann::json& v) {
  std::string out;
  Write(out, v, nullptr);
  return out;
}

std::string WriteJSON(const nlohmann::ordered_json& v) {
  std::string out;
  Write(out, v, nullptr);
  return out;
}

std::string DumpJSON(const nlohmann::json& v, int indent) {
  // Uses the library's own layout; the replace handler substitutes invalid UTF-8 instead of
  // letting dump throw.
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string DumpJSON(const nlohmann::ordered_json& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<nlohmann::json> ParseJSON(std::string_view text) { return ParseResult<nlohmann::json>(text); }

Result<nlohmann::json> ParseJSON(std::istream& in) { return ParseResult<nlohmann::json>(in); }

Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text) {
  return ParseResult<nlohmann::ordered_json>(text);
}

nlohmann::json ParseJSONOrDiscarded(std::string_view text) { return ParseOrDiscarded<nlohmann::json>(text); }

nlohmann::ordered_json ParseOrderedJSONOrDiscarded(std::string_view text) {
  return ParseOrDiscarded<nlohmann::ordered_json>(text);
}

// Counts brackets outside string literals; inside a string a backslash skips the next character,
// so \" does not end it. A closer at depth 0 is ignored and the text is not validated. The scan
// returns false as soon as depth exceeds `max`: "[[1]]" with max 1 fails at the second '['.
bool JSONNestingWithin(std::string_view text, int max) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace kx

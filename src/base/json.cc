#include "base/json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <vector>

#include "base/errorf.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kx {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <typename J>
void Write(std::string& out, const J& v) {
  using T = nlohmann::json::value_t;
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
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        Write(out, e);
      }
      out += ']';
      break;
    }
    case T::object: {
      // nlohmann::json keeps keys in a std::map, already in byte order;
      // ordered_json keeps them as inserted.
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, it.key());
        out += ':';
        Write(out, it.value());
      }
      out += '}';
      break;
    }
  }
}

template <typename J>
void WriteIndented(std::string& out, const J& v, std::string_view indent, int depth) {
  using T = nlohmann::json::value_t;
  bool array = v.type() == T::array;
  if ((!array && v.type() != T::object) || v.empty()) {
    Write(out, v);
    return;
  }
  auto newline = [&](int d) {
    out += '\n';
    for (int i = 0; i < d; ++i) out += indent;
  };
  out += array ? '[' : '{';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ',';
    first = false;
    newline(depth + 1);
    if (!array) {
      AppendJSONString(out, it.key());
      out += ": ";
    }
    WriteIndented(out, it.value(), indent, depth + 1);
  }
  newline(depth);
  out += array ? ']' : '}';
}

}  // namespace

std::string WriteJSONIndent(const nlohmann::ordered_json& v, std::string_view indent) {
  std::string out;
  WriteIndented(out, v, indent, 0);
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
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits and decimal exponent, then lay them out ourselves.
  char buf[64];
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
  if (a < 1e-6 || a >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  int n = static_cast<int>(digits.size());
  if (exp >= 0) {
    if (exp + 1 >= n) {
      out += digits + std::string(exp + 1 - n, '0');
    } else {
      out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
  } else {
    out += "0." + std::string(-exp - 1, '0') + digits;
  }
  return out;
}

std::string WriteJSON(const nlohmann::json& v) {
  std::string out;
  Write(out, v);
  return out;
}

std::string WriteJSON(const nlohmann::ordered_json& v) {
  std::string out;
  Write(out, v);
  return out;
}

Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Errorf("invalid JSON: {}", e.what());
  }
}

}  // namespace kx

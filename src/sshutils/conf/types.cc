/*
 * Parsers and printers for the value types of ssh_config options: byte sizes, durations stored in
 * nanoseconds, rekey limits, host:port pairs, forwarding specs and ControlPersist, plus a signed
 * 64-bit Atoi. Each Parse validates the whole text before storing anything, then keeps the
 * original text so that String returns it unchanged; String rebuilds text from the value only when
 * no original is stored. Value errors are LexemeErrors with no file or line, and callers can
 * recover them through AsLexemeError.
 */
#include "sshutils/conf/types.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <vector>

namespace kx::sshutils::conf {
namespace {

// Duration values are in nanoseconds, so every unit is scaled by this factor.
constexpr int64_t kSecond = 1'000'000'000;

Error Lex(std::string msg) { return LexemeError{std::move(msg), "", 0}.ToError(); }

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The same six ASCII whitespace characters as C isspace, without a locale lookup.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on runs of whitespace and drops empty pieces: "  a \t b " gives {"a","b"}. The views
// point into `s`.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Unsigned 64-bit decimal; false when empty or out of range.
bool ParseUint(std::string_view digits, uint64_t* out) {
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Overflow check before v*10+d: for max 18446744073709551615 and d=6, (max-6)/10 is
    // 1844674407370955160, so any larger v would overflow.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// n * unit as a signed 64-bit value; false on overflow.
bool MulFits(uint64_t n, int64_t unit, int64_t* out) {
  if (unit <= 0) return false;
  // Dividing the limit by `unit` avoids computing the product when it would overflow.
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / unit)) return false;
  *out = static_cast<int64_t>(n) * unit;
  return true;
}

// Escapes quotes and backslashes and wraps the result in double quotes, so error messages show the
// input exactly: a"b becomes "a\"b".
std::string QuoteLiteral(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string LexemeError::Text() const {
  if (line > 0 && !file.empty()) return fmt::format("{}:{}: {}", file, line, msg);
  if (line > 0) return fmt::format("line {}: {}", line, msg);
  if (!file.empty()) return fmt::format("{}:{}", file, msg);
  return msg;
}

Error LexemeError::ToError() const { return Error(Text()).WithPayload(*this); }

// Errors that carry no LexemeError payload get one built from the message alone.
LexemeError AsLexemeError(const Error& err) {
  if (const auto* le = err.As<LexemeError>()) return *le;
  return LexemeError{err.Message(), "", 0};
}

// Accepts one optional sign and then digits only, so "", "+" and "1e3" are invalid syntax. Error
// messages quote the input: parsing "x" as a number: invalid syntax.
Result<int64_t> Atoi(std::string_view s) {
  auto fail = [&](const char* why) {
    return Error(fmt::format("parsing {} as a number: {}", QuoteLiteral(s), why));
  };
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  if (!ParseUint(d, &v)) return fail("value out of range");
  // The negative range reaches one further: "-9223372036854775808" passes with v = 2^63, and 0 - v
  // wraps to the same bit pattern, which converts to INT64_MIN.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return fail("value out of range");
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

Result<void> Size::Parse(std::string_view text) {
  std::string digits;
  int64_t mult = 1;
  // Digits are collected wherever they appear, and the last k/m/g letter sets the multiplier:
  // "10M" is 10 × 1048576 = 10485760 bytes. Text with no digits, such as "k", fails as
  // non-numeric.
  for (char raw : text) {
    char c = Lower(raw);
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c == 'k') {
      mult = 1024;
    } else if (c == 'm') {
      mult = 1024 * 1024;
    } else if (c == 'g') {
      mult = 1024 * 1024 * 1024;
    } else {
      return Lex("only numbers and an optional size specifier (k|m|g) allowed");
    }
  }
  uint64_t n = 0;
  if (!ParseUint(digits, &n)) return Lex("field must be numeric");
  int64_t v = 0;
  if (!MulFits(n, mult, &v)) return Lex("size out of range");
  V = v;
  original = std::string(text);
  return Ok();
}

std::string Size::String() const {
  if (original) return *original;
  // Without original text, the value is divided by 1024 as long as it divides evenly, up to three
  // times: 10485760 becomes "10m", and 1536 stays "1536".
  if (V < 0) return "";
  int64_t v = V;
  int divs = 0;
  while (v % 1024 == 0 && divs < 3) {
    v /= 1024;
    ++divs;
  }
  static constexpr const char* kUnits[] = {"", "k", "m", "g"};
  return fmt::format("{}{}", v, kUnits[divs]);
}

// -1 reads as zero bytes here.
uint64_t Size::Bytes() const { return V == -1 ? 0 : static_cast<uint64_t>(V); }

Result<void> Duration::Parse(std::string_view text) {
  if (text.empty()) return Lex("Duration cannot be empty");
  int64_t total = 0;
  std::string digits;
  // Closes the digits collected so far with `unit` and adds them to the total, checking both the
  // product and the sum for overflow. A unit letter with no digits before it fails as non-numeric.
  auto close_group = [&](int64_t unit) -> Result<void> {
    uint64_t n = 0;
    if (!ParseUint(digits, &n)) return Lex("field must be numeric");
    int64_t add = 0;
    if (!MulFits(n, unit, &add) || total > std::numeric_limits<int64_t>::max() - add) {
      return Lex("duration out of range");
    }
    total += add;
    digits.clear();
    return Ok();
  };
  for (char raw : text) {
    char c = Lower(raw);
    int64_t unit = 0;
    switch (c) {
      case 's': unit = kSecond; break;
      case 'm': unit = 60 * kSecond; break;
      case 'h': unit = 3600 * kSecond; break;
      case 'd': unit = 86400 * kSecond; break;
      case 'w': unit = 604800 * kSecond; break;
      default:
        if (c >= '0' && c <= '9') {
          digits += c;
          continue;
        }
        return Lex("only numbers and an optional time specifier (s|m|h|d|w) allowed");
    }
    KX_TRY(close_group(unit));
  }
  // Digits left at the end count as seconds: "1h30" is 3600 s + 30 s, and "90" is 90 s.
  if (!digits.empty()) KX_TRY(close_group(kSecond));
  V = total;
  original = std::string(text);
  return Ok();
}

std::string Duration::String() const {
  if (original) return *original;
  static constexpr std::pair<char, int64_t> kUnits[] = {
      {'w', 604800 * kSecond}, {'d', 86400 * kSecond}, {'h', 3600 * kSecond},
      {'m', 60 * kSecond},     {'s', kSecond}};
  std::string out;
  int64_t r = V;
  // Without original text, the value is split greedily from weeks down to seconds: 5400 s prints
  // as "1h30m".
  for (auto [letter, unit] : kUnits) {
    if (r >= unit) {
      int64_t n = r / unit;
      out += fmt::format("{}{}", n, letter);
      r -= n * unit;
    }
  }
  return out;
}

Result<void> RekeyLimit::Parse(std::string_view text) {
  auto f = Fields(text);
  // The first field is a size and the optional second is a duration or "none". Empty text leaves a
  // zero size and no duration.
  if (f.size() > 2) return Lex("RekeyLimit takes a size and an optional time limit");
  conf::Size size{0, std::nullopt};
  if (!f.empty()) KX_TRY(size.Parse(f[0]));
  std::optional<conf::Duration> dur;
  if (f.size() == 2) {
    conf::Duration d;
    std::string low;
    for (char c : f[1]) low += Lower(c);
    // "none" is stored as V = -1 with its original spelling, which String prints as "none".
    if (low == "none") {
      d.V = -1;
      d.original = std::string(f[1]);
    } else {
      KX_TRY(d.Parse(f[1]));
    }
    dur = d;
  }
  // Both members are assigned only after every field has parsed, so a failure leaves the limit
  // unchanged.
  Size = size;
  Duration = dur;
  return Ok();
}

std::string RekeyLimit::String() const {
  std::string size = Size ? Size->String() : "";
  if (!Duration) return size;
  if (Duration->V < 0) {
    if (Size && Size->V < 0) return "default none";
    return size + " none";
  }
  return size + " " + Duration->String();
}

// Splits at the last colon. A bracketed host must be followed directly by ":port": "[::1]:22"
// gives "::1" and "22". An unbracketed host with a further colon, as in "a:b:22", is rejected, as
// are stray brackets.
Result<void> SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  auto fail = [&](const char* why) { return Error(fmt::format("address {}: {}", hp, why)); };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  size_t j = 0, k = 0;
  std::string_view h;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    h = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hp.substr(0, i);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  *host = std::string(h);
  *port = std::string(hp.substr(i + 1));
  return Ok();
}

Result<void> HostPort::Parse(std::string_view text) {
  Wildcard = false;
  std::string host, port;
  // Text without a colon is a bare port with no host and no wildcard.
  if (text.find(':') == std::string_view::npos) {
    port = std::string(text);
  } else {
    KX_TRY(SplitHostPort(text, &host, &port));
    if (host.empty() || host == "*" || host == "0.0.0.0" || host == "::") {
      Wildcard = true;
      host.clear();
    }
  }
  KX_ASSIGN_OR_RETURN(int64_t p, Atoi(port));
  Host = host;
  Port = p;
  return Ok();
}

std::string HostPort::String() const {
  if (!Host.empty()) {
    // Hosts containing a colon are bracketed so the printed form can be split again.
    if (Host.find(':') != std::string::npos) return fmt::format("[{}]:{}", Host, Port);
    return fmt::format("{}:{}", Host, Port);
  }
  if (Wildcard) return fmt::format("*:{}", Port);
  return fmt::format("{}", Port);
}

std::string ForwardPart::String() const {
  if (const auto* hp = std::get_if<HostPort>(&v)) return hp->String();
  if (const auto* us = std::get_if<unixSocketForwardPart>(&v)) return us->String();
  return "";
}

Result<void> Forward::Parse(std::string_view text) {
  auto f = Fields(text);
  if (f.size() != 2) return Lex("Forwarding specification must contain 2 fields");
  // A field starting with "/" is a unix socket path; anything else must parse as host:port or a
  // bare port.
  if (f[0].starts_with('/')) {
    Listen.v = unixSocketForwardPart{std::string(f[0])};
  } else {
    HostPort hp;
    if (!hp.Parse(f[0])) {
      return Lex("First argument of Forwarding specification must be host:port, port, or /path/to/unix.socket");
    }
    Listen.v = hp;
  }
  if (f[1].starts_with('/')) {
    Connect.v = unixSocketForwardPart{std::string(f[1])};
  } else {
    HostPort hp;
    if (!hp.Parse(f[1])) {
      return Lex("Second argument of a Forwarding specification must be host:port or /path/to/unix.socket");
    }
    // The connect side needs an address, so a bare port such as "22" is rejected here.
    if (hp.Host.empty()) {
      return Lex("Second argument of a Forwarding specification must include an address");
    }
    Connect.v = hp;
  }
  return Ok();
}

std::string Forward::String() const { return Listen.String() + " " + Connect.String(); }

Result<void> ControlPersist::Parse(std::string_view text) {
  std::string low;
  for (char c : text) low += Lower(c);
  auto d = std::make_shared<conf::Duration>();
  // "no" maps to -1 and "yes" to 0. Any other text must be a duration, and a parse error is
  // re-worded with the duration's own message appended.
  if (low == "no") {
    d->V = -1;
    d->original = std::string(text);
  } else if (low == "yes") {
    d->V = 0;
    d->original = std::string(text);
  } else if (auto st = d->Parse(text); !st) {
    return Lex("ControlPersist must specify a duration: " + AsLexemeError(st.error()).msg);
  }
  duration = d;
  return Ok();
}

std::string ControlPersist::String() const {
  // These two cases apply only when no original text is stored; otherwise the duration prints its
  // original text or its rebuilt units.
  if (!duration->original) {
    if (duration->V < 0) return "no";
    if (duration->V == 0) return "yes";
  }
  return duration->String();
}

}  // namespace kx::sshutils::conf

/*
 * Validates host names as internationalized domain names and checks IP address text. A name is
 * decoded from UTF-8, NFC-normalized and lowercased, then split at '.' into labels. Each code
 * point is classified into an IDNA property using the generated Unicode tables, and contextual,
 * hyphen and bidi rules are applied label by label. ToASCII then Punycode-encodes non-ASCII labels
 * so the validator can bound the ASCII length. HostnameOrIpValidator tries inet_pton first and
 * falls back to the host-name path.
 */
#include "fieldcheck/validators/validators.h"

#include <arpa/inet.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace kx::fieldcheck::validators {

namespace {

// An inclusive code-point range; every table of these must be sorted by lo and must not overlap
// for In() to work.
struct CodeRange {
  char32_t lo, hi;
};
// One simple case-folding pair; SimpleCaseFolding must be sorted by from for Fold's binary search.
struct CodeMap {
  char32_t from, to;
};

#include "fieldcheck/validators/tables.inc"

// upper_bound finds the first range starting after c, so only the range just before it can hold c.
// Example: c = 0x5F4 in exceptionpCONTEXTOPDISALLOWED lands on {0x30FB, 0x30FB}; the previous
// range {0x5F3, 0x5F4} ends at 0x5F4, so c is in.
template <size_t N>
bool In(const CodeRange (&t)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(t), std::end(t), c, [](char32_t v, const CodeRange& r) { return v < r.lo; });
  return it != std::begin(t) && c <= std::prev(it)->hi;
}

constexpr CodeRange exceptionpPVALID[] = {{0xDF, 0xDF},   {0x3C2, 0x3C2}, {0x6FD, 0x6FE},
                                          {0xF0B, 0xF0B}, {0x3007, 0x3007}};
constexpr CodeRange exceptionpDISALLOWED[] = {{0x640, 0x640},   {0x7FA, 0x7FA},   {0x302E, 0x302F},
                                              {0x3031, 0x3035}, {0x303B, 0x303B}};
constexpr CodeRange exceptionpCONTEXTOPDISALLOWED[] = {{0xB7, 0xB7},   {0x375, 0x375}, {0x5F3, 0x5F4},
                                                       {0x30FB, 0x30FB}};
constexpr CodeRange exceptionpCONTEXTOPPVALID[] = {{0x660, 0x669}, {0x6F0, 0x6F9}};
constexpr CodeRange ldhpoints[] = {{0x2D, 0x2D}, {0x30, 0x39}, {0x5F, 0x5F}, {0x61, 0x7A}};
constexpr CodeRange ignorableBlocksTable[] = {{0x20D0, 0x20FF}, {0x1D100, 0x1D1FF}, {0x1D200, 0x1D24F}};
constexpr CodeRange hangulSyllableType[] = {
    {0x1100, 0x11FF}, {0xA960, 0xA97C}, {0xD7B0, 0xD7C6}, {0xD7CB, 0xD7FB}};
constexpr CodeRange exceptionsForDefaultIgnorable[] = {{0x600, 0x605}, {0x6DD, 0x6DD}, {0x70F, 0x70F},
                                                       {0x110BD, 0x110BD}};
constexpr CodeRange arabicIndicDigits[] = {{0x660, 0x669}};
constexpr CodeRange extendedArabicIndicDigits[] = {{0x6F0, 0x6F9}};

enum class Prop { kPVALID, kCONTEXTJ, kCONTEXTO, kDISALLOWED, kUNASSIGNED };
enum class Bidi { kNone, kL, kR, kAL, kEN, kES, kET, kAN, kCS, kNSM, kBN, kON };

std::string Utf8(char32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  return std::string(reinterpret_cast<char*>(buf), n);
}

std::string Utf8(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t c : cps) out += Utf8(c);
  return out;
}

// Invalid bytes read as U+FFFD.
std::vector<char32_t> Decode(std::string_view s) {
  // After a failure the scan moves on by a single byte, so a bad multi-byte sequence yields one
  // replacement per byte and the loop always progresses.
  std::vector<char32_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t c;
    auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    if (n <= 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(static_cast<char32_t>(c));
      i += static_cast<size_t>(n);
    }
  }
  return out;
}

// Re-encoding through Decode first gives utf8proc only valid UTF-8. If normalization still fails,
// the cleaned text is returned unnormalized. compat selects NFKC over NFC, and the malloc'd result
// is copied and then freed.
std::string Normalize(std::string_view s, bool compat) {
  std::string clean = Utf8(Decode(s));
  utf8proc_uint8_t* out = compat ? utf8proc_NFKC(reinterpret_cast<const utf8proc_uint8_t*>(clean.c_str()))
                                 : utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(clean.c_str()));
  if (!out) return clean;
  std::string r(reinterpret_cast<char*>(out));
  std::free(out);
  return r;
}

bool IsLetterCategory(char32_t c) {
  return In(categoryLu, c) || In(categoryLl, c) || In(categoryLt, c) || In(categoryLm, c) || In(categoryLo, c);
}

// Binary search of SimpleCaseFolding; code points without an entry fold to themselves.
char32_t Fold(char32_t c) {
  auto it = std::lower_bound(std::begin(SimpleCaseFolding), std::end(SimpleCaseFolding), c,
                             [](const CodeMap& m, char32_t v) { return m.from < v; });
  return it != std::end(SimpleCaseFolding) && it->from == c ? it->to : c;
}

// The order of checks decides the result. Exception tables override everything, unassigned code
// points fail before any property is consulted, and LDH code points and join controls are settled
// before the stability test. A code point that changes under NFKC, folding and NFKC again is
// disallowed. The rest are valid only in the listed letter, digit and mark categories.
Prop classifyRune(char32_t c) {
  if (In(exceptionpPVALID, c)) return Prop::kPVALID;
  if (In(exceptionpDISALLOWED, c)) return Prop::kDISALLOWED;
  if (In(exceptionpCONTEXTOPDISALLOWED, c) || In(exceptionpCONTEXTOPPVALID, c)) return Prop::kCONTEXTO;
  if (!In(assignedCodepoints, c)) return Prop::kUNASSIGNED;
  if (In(ldhpoints, c)) return Prop::kPVALID;
  if (In(propertyJoinControl, c)) return Prop::kCONTEXTJ;
  if (ToNFKC(Fold(ToNFKC(c))) != c) return Prop::kDISALLOWED;  // unstable
  bool ignorable = In(propertyOtherDefaultIgnorableCodePoint, c) || In(propertyWhiteSpace, c) ||
                   In(propertyNoncharacterCodePoint, c) || In(propertyVariationSelector, c) || In(categoryCf, c);
  // exceptionsForDefaultIgnorable exempts its code points from this rule only; they still face the
  // checks below.
  if (ignorable && !In(exceptionsForDefaultIgnorable, c)) return Prop::kDISALLOWED;
  if (In(ignorableBlocksTable, c)) return Prop::kDISALLOWED;
  if (In(hangulSyllableType, c) && IsLetterCategory(c)) return Prop::kDISALLOWED;
  if (In(categoryLl, c) || In(categoryLu, c) || In(categoryLo, c) || In(categoryNd, c) || In(categoryLm, c) ||
      In(categoryMn, c) || In(categoryMc, c))
    return Prop::kPVALID;
  return Prop::kDISALLOWED;
}

// The first table containing c wins. kNone means none does, and both label checks treat it as
// invalid.
Bidi BidiClass(char32_t c) {
  if (In(bidiClassL, c)) return Bidi::kL;
  if (In(bidiClassR, c)) return Bidi::kR;
  if (In(bidiClassAL, c)) return Bidi::kAL;
  if (In(bidiClassEN, c)) return Bidi::kEN;
  if (In(bidiClassES, c)) return Bidi::kES;
  if (In(bidiClassET, c)) return Bidi::kET;
  if (In(bidiClassAN, c)) return Bidi::kAN;
  if (In(bidiClassCS, c)) return Bidi::kCS;
  if (In(bidiClassNSM, c)) return Bidi::kNSM;
  if (In(bidiClassBN, c)) return Bidi::kBN;
  if (In(bidiClassON, c)) return Bidi::kON;
  return Bidi::kNone;
}

// The label must be non-empty. A hyphen at either end is rejected, as are hyphens at both the
// third and fourth positions, as in "ab--c".
Result<void> verifyRFC5891_4_2_3_1(const std::vector<char32_t>& l) {
  auto hyphen = [](char32_t c) { return In(propertyHyphen, c); };
  if (hyphen(l.front()) || hyphen(l.back())) return Error("leading or trailing hyphen");
  if (l.size() >= 4 && hyphen(l[2]) && hyphen(l[3])) return Error("Consecutive hyphens");
  return {};
}

Result<void> verifyRFC5891_4_2_3_3(const std::vector<char32_t>& l) {
  // The first code point fixes the direction: L means left-to-right, R or AL means right-to-left,
  // and anything else fails.
  Bidi first = BidiClass(l.front());
  bool rtl;
  if (first == Bidi::kL) {
    rtl = false;
  } else if (first == Bidi::kR || first == Bidi::kAL) {
    rtl = true;
  } else {
    return Error("Invalid Bidi class for first character of label");
  }
  // In right-to-left labels, AN and EN digits exclude each other; whichever appears first makes
  // the other an error.
  bool seen_an = false, seen_en = false;
  for (char32_t c : l) {
    Bidi b = BidiClass(c);
    if (rtl) {
      switch (b) {
        case Bidi::kR: case Bidi::kAL: case Bidi::kES: case Bidi::kCS: case Bidi::kET: case Bidi::kON:
        case Bidi::kBN: case Bidi::kNSM: break;
        case Bidi::kAN:
          if (seen_en) return Error("label cannot have both AN and EN Bidi");
          seen_an = true;
          break;
        case Bidi::kEN:
          if (seen_an) return Error("label cannot have both AN and EN Bidi");
          seen_en = true;
          break;
        default: return Error("Invalid bidi for RTL label");
      }
    } else {
      switch (b) {
        case Bidi::kL: case Bidi::kEN: case Bidi::kES: case Bidi::kCS: case Bidi::kET: case Bidi::kON:
        case Bidi::kBN: case Bidi::kNSM: break;
        default: return Error("Invalid bidi for LTR label");
      }
    }
  }
  // Trailing NSM marks are skipped. The last other code point must be R, AL, EN or AN for
  // right-to-left labels, or L or EN for left-to-right ones.
  for (auto it = l.rbegin(); it != l.rend(); ++it) {
    Bidi b = BidiClass(*it);
    if (b == Bidi::kNSM) continue;
    if (rtl && b != Bidi::kR && b != Bidi::kAL && b != Bidi::kEN && b != Bidi::kAN)
      return Error("Invalid termination for RTL label");
    if (!rtl && b != Bidi::kL && b != Bidi::kEN)
      return Error(fmt::format("Invalid termination for LTR label ({:04X})", static_cast<uint32_t>(*it)));
    break;
  }
  return {};
}

// Always returns at least one label. Leading, trailing or repeated dots give empty labels: "a..b"
// gives a, empty, b, and "a." gives a, empty.
std::vector<std::vector<char32_t>> SplitLabels(const std::vector<char32_t>& cps) {
  std::vector<std::vector<char32_t>> out(1);
  for (char32_t c : cps) {
    if (c == '.') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

}  // namespace

// NFKC of a single code point, cut to the first code point of the result, or c itself when that is
// empty.
char32_t ToNFKC(char32_t c) {
  std::vector<char32_t> n = Decode(Normalize(Utf8(c), true));
  return n.empty() ? c : n[0];
}

// The first join table containing c wins; otherwise the result is kJoinNone.
JoinType GetJoinType(char32_t c) {
  if (In(joiningTableR, c)) return kJoinR;
  if (In(joiningTableL, c)) return kJoinL;
  if (In(joiningTableD, c)) return kJoinD;
  if (In(joiningTableC, c)) return kJoinC;
  if (In(joiningTableT, c)) return kJoinT;
  return kJoinNone;
}

// Scans left from pos, skipping T-type code points; the nearest other must be L or D. Then scans
// right the same way; the nearest other must be R or D. Reaching either label edge fails.
bool ZeroWidthNonJoiner(const std::vector<char32_t>& l, size_t pos) {
  bool before = false;
  for (size_t i = pos; i-- > 0;) {
    JoinType t = GetJoinType(l[i]);
    if (t == kJoinT) continue;
    before = t == kJoinL || t == kJoinD;
    break;
  }
  if (!before) return false;
  for (size_t i = pos + 1; i < l.size(); ++i) {
    JoinType t = GetJoinType(l[i]);
    if (t == kJoinT) continue;
    return t == kJoinR || t == kJoinD;
  }
  return false;
}

// Decides context by value. Some code points need a neighbour of a given kind, 0x30FB needs any
// Hiragana, Katakana or Han code point in the label, and the two digit ranges may not be mixed in
// one label. Code points with no rule fail.
bool ContextualRules(const std::vector<char32_t>& l, size_t pos) {
  char32_t c = l[pos];
  std::optional<char32_t> before = pos > 0 ? std::optional(l[pos - 1]) : std::nullopt;
  std::optional<char32_t> after = pos + 1 < l.size() ? std::optional(l[pos + 1]) : std::nullopt;
  switch (c) {
    case 0x200C:
      // A preceding virama is enough; otherwise the joining-type context decides.
      if (before && In(viramaCombiningClass, *before)) return true;
      return ZeroWidthNonJoiner(l, pos);
    case 0x200D: return before && In(viramaCombiningClass, *before);
    case 0xB7: return before && after && *before == 0x6C && *after == 0x6C;
    case 0x375: return after && In(scriptGreek, *after);
    case 0x5F3:
    case 0x5F4: return before && In(scriptHebrew, *before);
    case 0x30FB:
      return std::any_of(l.begin(), l.end(), [](char32_t x) {
        return In(scriptHiragana, x) || In(scriptKatakana, x) || In(scriptHan, x);
      });
    default: break;
  }
  if (In(arabicIndicDigits, c))
    return std::none_of(l.begin(), l.end(), [](char32_t x) { return In(extendedArabicIndicDigits, x); });
  if (In(extendedArabicIndicDigits, c))
    return std::none_of(l.begin(), l.end(), [](char32_t x) { return In(arabicIndicDigits, x); });
  return false;
}

// Every code point must be PVALID, or CONTEXTJ/CONTEXTO with its rule met; the first failure ends
// the check with its reason.
Result<void> RFC5892(const std::vector<char32_t>& label) {
  if (label.size() > 252) return Error("label too long");
  for (size_t i = 0; i < label.size(); ++i) {
    switch (classifyRune(label[i])) {
      case Prop::kPVALID: break;
      case Prop::kCONTEXTJ:
      case Prop::kCONTEXTO:
        if (!ContextualRules(label, i)) return Error("disallowed based on context");
        break;
      case Prop::kDISALLOWED: return Error("disallowed value '" + Utf8(label[i]) + "'");
      case Prop::kUNASSIGNED: return Error("unassigned");
    }
  }
  return {};
}

// Bidi rules apply to every label once any code point in the name is outside LDH and not a dot. An
// empty label may only come last: "a." passes, while ".a" and "a..b" fail when the label after the
// empty one is reached. An empty name is one empty label and passes.
Result<void> RFC5891DNS(std::string_view record) {
  std::string nfc = Normalize(record, false);
  std::vector<char32_t> cps = Decode(nfc);
  bool bidi = std::any_of(cps.begin(), cps.end(), [](char32_t c) { return c != '.' && !In(ldhpoints, c); });
  bool prev_empty = false;
  for (const auto& label : SplitLabels(cps)) {
    if (prev_empty) return Error(nfc + ": Cannot contain non-terminating null label");
    if (label.empty()) {
      prev_empty = true;
      continue;
    }
    Result<void> r = RFC5892(label);
    // Hyphen rules run only after the code points pass, and bidi rules only after that.
    if (r) r = verifyRFC5891_4_2_3_1(label);
    if (r && bidi) r = verifyRFC5891_4_2_3_3(label);
    if (!r) return Error(nfc + ": " + r.error().Message());
  }
  return {};
}

// Lowercases every code point after NFC, so the label rules judge the lowercase form; RFC5891DNS
// then normalizes again.
Result<void> RFC5891DNSIgnoreCase(std::string_view record) {
  std::vector<char32_t> cps = Decode(Normalize(record, false));
  for (char32_t& c : cps) c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  return RFC5891DNS(Utf8(cps));
}

// Punycode encoding of one label. Code points below 0x80 are copied in order, followed by '-' if
// there are any. Each larger code point becomes variable-length base-36 digits of a delta, with an
// adapting bias. Example: for 'b', 0xFC, 'c', 'h', 'e', 'r' the output starts "bcher-"; the delta
// is (0xFC - 0x80) * 6 + 1 = 745, emitted as k, v, a, giving "bcher-kva".
Result<std::string> PunycodeEncode(const std::vector<char32_t>& input) {
  constexpr uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700, kMax = 0x7FFFFFFF;
  auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  auto adapt = [&](uint32_t delta, uint32_t numpoints, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / numpoints;
    uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::string out;
  for (char32_t c : input)
    if (c < 0x80) out.push_back(static_cast<char>(c));
  uint32_t b = static_cast<uint32_t>(out.size()), h = b;
  if (b > 0) out.push_back('-');
  uint32_t n = 0x80, delta = 0, bias = 72;
  while (h < input.size()) {
    uint32_t m = kMax;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    // This check and the ++delta test below keep delta within 32 bits; on overflow the label is
    // rejected.
    if ((m - n) > (kMax - delta) / (h + 1)) return Error("overflow");
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return Error("overflow");
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = base;; k += base) {
        // Clamps k minus bias into [tmin, tmax]; a digit below this threshold ends the number.
        uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (base - t)));
        q = (q - t) / (base - t);
      }
      out.push_back(digit(q));
      // The first adaptation divides delta by damp and later ones by 2; numpoints counts the code
      // points handled so far.
      bias = adapt(delta, h + 1, h == b);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return out;
}

// All-ASCII labels pass through unchanged, and others become "xn--" plus Punycode. Empty labels
// are kept, so the dots survive in place.
Result<std::string> ToASCII(std::string_view name) {
  std::string out;
  bool first = true;
  for (const auto& label : SplitLabels(Decode(name))) {
    if (!first) out.push_back('.');
    first = false;
    if (std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; })) {
      out += Utf8(label);
      continue;
    }
    KX_ASSIGN_OR_RETURN(std::string p, PunycodeEncode(label));
    out += "xn--" + p;
  }
  return out;
}

// The returned value is the original text, not the lowercased or ASCII form. The 256-byte bound
// applies to the whole ASCII name, dots included.
Result<Validated> HostNameValidator::Validate(const std::any& value) const {
  std::string scratch;
  const std::string* s = TextOf(value, scratch);
  if (!s) return Invalid("invalid type");
  if (auto r = RFC5891DNSIgnoreCase(*s); !r) return Invalid("invalid hostname: " + r.error().Message());
  auto ascii = ToASCII(*s);
  if (!ascii) return Invalid("punycode error: " + ascii.error().Message());
  if (ascii->size() >= 256) return Invalid("punycode translation exceeds maximum length");
  return Validated::Of(*s);
}

Result<Validated> IPValidator::Validate(const std::any& value) const {
  std::string scratch;
  const std::string* s = TextOf(value, scratch);
  if (!s) return Invalid("invalid type");
  unsigned char buf[16];
  // An embedded NUL is rejected because c_str() would cut the text short and let a valid prefix
  // pass. buf's 16 bytes hold either an IPv4 or an IPv6 result, and inet_pton signals success with
  // 1.
  if (s->find('\0') == std::string::npos &&
      (inet_pton(AF_INET, s->c_str(), buf) == 1 || inet_pton(AF_INET6, s->c_str(), buf) == 1))
    return Validated::Of(*s);
  return Invalid("invalid ip address");
}

Result<Validated> HostnameOrIpValidator::Validate(const std::any& value) const {
  // The IP form is tried first; if it fails, the host-name result is returned, error included.
  if (auto r = IPValidator().Validate(value)) return r;
  return HostNameValidator().Validate(value);
}

}  // namespace kx::fieldcheck::validators

#include "base/urlmask.h"

#include <optional>
#include <utility>

namespace kx {
namespace {

constexpr size_t npos = std::string_view::npos;

// The password's place in `rest`, the text after "scheme://": from after the
// first ':' of the user information to the '@' that ends it.
std::optional<std::pair<size_t, size_t>> PasswordSpan(std::string_view rest) {
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  size_t at = authority.rfind('@');
  if (at == npos) {
    // "user:pa/ss@proxy:3128": a password as typed may hold '/', '?' or '#'
    // and then ends at the last '@' before the host's own end. An address
    // with a port and an '@' in its path reads the same way: masking too much
    // beats showing a password.
    if (authority_end == npos || authority.starts_with('[') || authority.find(':') == npos) return std::nullopt;
    size_t first = rest.find('@', authority_end);
    if (first == npos) return std::nullopt;
    at = rest.substr(0, rest.find_first_of("/?#", first)).rfind('@');
  }
  size_t colon = rest.find(':');
  if (colon >= at) return std::nullopt;
  return std::make_pair(colon + 1, at);
}

bool SchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where a URL in free text ends: blanks, control characters and '"' (never
// part of a URL; the quote closes a JSON, YAML or TOML string).
bool EndsURL(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '"';
}

}  // namespace

std::string MaskURLPassword(std::string_view url) {
  size_t sep = url.find("://");
  size_t start = sep == npos ? 0 : sep + 3;
  auto span = PasswordSpan(url.substr(start));
  if (!span) return std::string(url);
  std::string out(url.substr(0, start + span->first));
  out += kMaskedPassword;
  out += url.substr(start + span->second);
  return out;
}

std::string MaskURLPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t sep = text.find("://", pos); sep != npos; sep = text.find("://", pos)) {
    size_t scheme = sep;
    while (scheme > pos && SchemeChar(text[scheme - 1])) --scheme;
    while (scheme < sep && !Alpha(text[scheme])) ++scheme;
    const size_t start = sep + 3;
    size_t end = start;
    while (end < text.size() && !EndsURL(text[end])) ++end;
    auto span = scheme < sep ? PasswordSpan(text.substr(start, end - start)) : std::nullopt;
    if (!span) {
      // Scanning goes on inside: a URL may carry another in its query.
      out.append(text.substr(pos, start - pos));
      pos = start;
      continue;
    }
    out.append(text.substr(pos, start + span->first - pos));
    out += kMaskedPassword;
    pos = start + span->second;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace kx

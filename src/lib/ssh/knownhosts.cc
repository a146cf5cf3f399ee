/*
 * Splits and parses OpenSSH known_hosts lines in two ways. SplitKnownHostsLine cuts a line into
 * string_view fields and returns none for anything that is not an entry, leaving the key
 * undecoded. ParseKnownHostsLine returns an error for such lines instead, decodes the key through
 * ParseAuthorizedKey and splits the host list. Both first drop trailing CR and LF characters, and
 * both treat only spaces and tabs as separators.
 */
#include "lib/ssh/knownhosts.h"

#include "base/errorf.h"
#include "lib/ssh/wire.h"

namespace kx::ssh {

namespace {
bool Blank(char c) { return c == ' ' || c == '\t'; }

// Skips leading blanks, returns the next run of non-blank characters and advances s past it. If s
// is empty or all blank, it returns an empty view and leaves s empty.
std::string_view NextField(std::string_view& s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  size_t n = 0;
  while (n < s.size() && !Blank(s[n])) ++n;
  std::string_view f = s.substr(0, n);
  s.remove_prefix(n);
  return f;
}
}  // namespace

std::optional<KnownHostsFields> SplitKnownHostsLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  KnownHostsFields f;
  std::string_view w = NextField(line);
  // An empty first field means the line was empty or all blank, since NextField has already
  // skipped any leading blanks.
  if (w.empty() || w.front() == '#') return std::nullopt;
  if (w.front() == '@') {
    if (w != "@cert-authority" && w != "@revoked") return std::nullopt;
    // For example, "@revoked h ssh-ed25519 AAAA c d" gives marker "revoked", hosts "h", type
    // "ssh-ed25519", key "AAAA" and comment "c d".
    f.marker = w.substr(1);
    w = NextField(line);
  }
  f.hosts = w;
  f.type = NextField(line);
  f.key = NextField(line);
  if (f.hosts.empty() || f.type.empty() || f.key.empty()) return std::nullopt;
  while (!line.empty() && Blank(line.front())) line.remove_prefix(1);
  f.comment = line;
  return f;
}

Result<std::optional<KnownHostsLine>> ParseKnownHostsLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string_view rest = line;
  while (!rest.empty() && Blank(rest.front())) rest.remove_prefix(1);
  if (rest.empty() || rest.front() == '#') return std::optional<KnownHostsLine>();
  KnownHostsLine out;
  std::string_view f = NextField(rest);
  if (f.starts_with("@")) {
    if (f != "@cert-authority" && f != "@revoked")
      return kErrMalformed.Wrap(fmt::format("known_hosts: unknown marker {:?}", std::string(f).substr(0, 64)));
    out.marker = std::string(f.substr(1));
    f = NextField(rest);
  }
  if (f.empty()) return kErrMalformed.Wrap("known_hosts: missing host names");
  out.hosts = SplitNameList(f);
  std::string_view key_part = rest;
  while (!key_part.empty() && Blank(key_part.front())) key_part.remove_prefix(1);
  if (key_part.empty()) return kErrMalformed.Wrap("known_hosts: missing key");
  // The rest of the line is read as an authorized_keys line, so that parser may find options ahead
  // of the key type; known_hosts has no such field, so the next check rejects them.
  KX_ASSIGN_OR_WRAP(AuthorizedKeyLine k, ParseAuthorizedKey(key_part), "known_hosts key");
  if (!k.options.empty()) return kErrMalformed.Wrap("known_hosts: unexpected field before the key");
  out.key = k.key;
  out.comment = k.comment;
  return std::optional<KnownHostsLine>(std::move(out));
}

}  // namespace kx::ssh

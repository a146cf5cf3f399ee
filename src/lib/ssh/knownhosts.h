// OpenSSH known_hosts lines (sshd(8) "SSH_KNOWN_HOSTS FILE FORMAT").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/ssh/keys.h"

namespace kx::ssh {

struct KnownHostsLine {
  std::string marker;               // "cert-authority", "revoked" or empty (no "@")
  std::vector<std::string> hosts;   // patterns, "[host]:port" forms or hashed "|1|salt|hash" names
  PublicKey key;
  std::string comment;
};

// The fields of an entry line, the key left undecoded (cheap for scanning
// large files): none for blank and comment lines, an unknown marker, or a
// line without hosts, key type and key. The comment is the rest, trimmed.
struct KnownHostsFields {
  std::string_view marker;  // without "@"
  std::string_view hosts, type, key, comment;
};
std::optional<KnownHostsFields> SplitKnownHostsLine(std::string_view line);

// One line: none for blank and comment lines; an error for anything else
// that is not an entry (unknown marker, missing fields, bad key).
Result<std::optional<KnownHostsLine>> ParseKnownHostsLine(std::string_view line);

}  // namespace kx::ssh

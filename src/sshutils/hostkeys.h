// Host-key verification against OpenSSH known_hosts files, the known_hosts
// writer, hashed host names, and the host key of the local proxy command.
//
// Writers of one known_hosts file serialise through "<file>.lock" and replace
// the file atomically, so readers (Init) need no lock. A HostkeyChecker is
// used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "lib/ssh/keys.h"
#include "sshutils/errors.h"

namespace kx::sshutils {

namespace conf {
struct Host;
}

// One loaded known_hosts entry.
class KnownHost {
 public:
  KnownHost() = default;
  KnownHost(std::string marker, std::vector<std::string> hosts, ssh::PublicKey pubkey, std::string comment,
            std::string file, int line);

  // An entry of a known_hosts line whose key is decoded on first use;
  // Pubkey() of a line whose key does not decode is not valid(), and the
  // checker then drops the entry from every lookup.
  static KnownHost FromLine(std::string marker, std::vector<std::string> hosts, std::string comment,
                            std::string line, std::string file, int line_no);

  const std::string& Marker() const { return marker; }
  std::vector<std::string> Hosts() const { return hosts; }
  const ssh::PublicKey& Pubkey() const;
  const std::string& Comment() const { return comment; }
  const std::string& File() const { return file; }
  int Line() const { return line; }

  // Whether one of the hosts names `x` (hashed names by their salt, others
  // as lower-cased patterns).
  bool Matches(std::string_view x) const;

  std::string marker;  // without "@"
  std::vector<std::string> hosts;
  std::string comment;
  std::string file;
  int line = 0;

 private:
  void IndexHosts();
  // Decoding every key of a large file costs more than the lookup itself;
  // only the entries a name matches are ever decoded.
  mutable std::optional<ssh::PublicKey> pubkey_;
  std::string raw_;  // the line, while pubkey_ is not decoded
  struct Hashed {
    std::string salt, hash;
  };
  std::vector<std::optional<Hashed>> hashed_;  // per host: salt and digest of a hashed name
};

// The peer's address as the connection knows it.
struct RemoteAddr {
  enum class Kind { kTCP, kIP, kOther };
  Kind kind = Kind::kTCP;
  std::string ip;  // without brackets
  int port = 0;    // kTCP only
};

// A check result: no value means the key was found.
using HostCheck = std::optional<Error>;

struct HostkeyStatus {
  HostCheck host;
  HostCheck address;
  std::optional<KnownHost> host_entry;
  std::optional<KnownHost> address_entry;
};

class HostkeyChecker {
 public:
  // (Re)loads knownHosts from UserKnownHostsFile; a missing file is skipped,
  // one that cannot be opened is an error.
  Result<void> Init();
  HostkeyStatus GetHostkeyStatus(std::string_view host, const std::optional<RemoteAddr>& addr,
                                 const ssh::PublicKey& key) const;

  std::vector<KnownHost> knownHosts;
  int Port = 0;
  bool ProxyCommand = false;
  std::optional<std::string> HostKeyAlias;
  std::optional<bool> CheckHostIP;
  std::vector<std::string> UserKnownHostsFile;
  bool NoHostAuthenticationForLocalhost = false;
  Clock* clock = &SystemClock();  // certificate validity
};

Result<HostkeyChecker> NewHostkeyChecker(const conf::Host& block);

enum HostkeyPromptStatus : int {
  HOSTKEY_KNOWN = 0,
  HOSTKEY_INCORRECT = 1,
  HOSTKEY_INCORRECT_TYPE = 2,
  HOSTKEY_VALID_ADD_IP = 3,
  HOSTKEY_VALID_IP_CHANGED = 4,
  HOSTKEY_REVOKED = 5,
  HOSTKEY_NEW = 6,
  HOSTKEY_DNSSPOOFED_UNCHANGED = 7,
  HOSTKEY_DNSSPOOFED_UNKNOWN = 8,
  HOSTKEY_DNSSPOOFED_CHANGED = 9,
  HOSTKEY_INVALID_CERT = 10,
};

HostkeyPromptStatus GetHostkeyPromptStatus(const HostCheck& host, const HostCheck& address);

// "|1|<base64 salt>|<base64 HMAC-SHA1(salt, name)>"; no salt: 20 fresh bytes.
Result<std::string> HashHostEntry(std::string_view name, std::optional<std::string_view> salt = std::nullopt);
// The salt of a hashed name, or ErrInvalidHash.
Result<std::string> HashedSalt(std::string_view stored);

struct HostKeyEntry {
  std::string Marker;  // written as given, "@" included
  std::vector<std::string> Hosts;
  ssh::PublicKey Key;
  std::string Comment;

  std::string Marshal() const;
};

// Lines longer than this are never parsed: skipped when loading, kept as they
// are when rewriting.
inline constexpr size_t kMaxKnownHostsLine = 64 * 1024;

// Rewrites `path` without the lines that name one of the entry's hosts with
// the entry's key type, then appends the entry. "NUL" and non-regular files
// are left alone.
Result<void> AddToKnownHosts(const Context& ctx, const std::string& path, const HostKeyEntry& entry);

// The proxy command's host key (made once, 1024-bit RSA, 0600), recorded for
// `host` in the known_hosts file beside it.
Result<std::shared_ptr<ssh::Signer>> GetHostKeyWithPath(const Context& ctx, std::string_view host,
                                                        const std::string& known_hosts_path,
                                                        const std::string& key_path);
// The same in the data directory: proxycommand_known_hosts, proxycommand_host_key.
Result<std::shared_ptr<ssh::Signer>> GetProxyCommandHostKey(const Context& ctx, std::string_view host);

}  // namespace kx::sshutils

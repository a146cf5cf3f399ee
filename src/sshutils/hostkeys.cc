/*
 * Checks an SSH server's host key against known_hosts files and records new keys in them.
 * HostkeyChecker::Init reads every configured file into KnownHost entries that keep the raw line
 * and decode its key only when first needed. GetHostkeyStatus builds the name and address forms
 * ssh writes, collects the entries matching them, and lets CheckKey classify the key or
 * certificate for the name and, when enabled, for the address. GetHostkeyPromptStatus turns the
 * two results into one prompt decision, and AddToKnownHosts rewrites a file under a lock,
 * replacing older lines for the same hosts and key type.
 */
#include "sshutils/hostkeys.h"

#include <arpa/inet.h>
#include <limits.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "appdir/appdir.h"
#include "base/filelock.h"
#include "base/fs.h"
#include "base/oserror.h"
#include "base/random.h"
#include "base/text.h"
#include "lib/log/logger.h"
#include "lib/ssh/cert.h"
#include "lib/ssh/knownhosts.h"
#include "mkdirperms/mkdirperms.h"
#include "safefile/safefile.h"
#include "sshutils/conf/config.h"
#include "sshutils/match/match.h"
#include "utils/sshkeygen/sshkeygen.h"

namespace kx::sshutils {

namespace {

// Writers wait for the lock as long as it takes; the context still ends the wait.
constexpr Duration kLockWait = std::chrono::hours(24 * 365);

// HMAC-SHA1 with a digest fetched once: hashed known_hosts files mean one
// HMAC per hashed host per name looked up.
std::string HmacSha1(std::string_view key, std::string_view data) {
  // Fetched on the first call and kept for the process, so every HMAC reuses it.
  static EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  // SHA-1's block size: a longer key is hashed down first, while a shorter one is copied and the
  // rest of k stays zero, as HMAC requires.
  constexpr size_t kBlock = 64;
  unsigned char k[kBlock] = {};
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (key.size() > kBlock) {
    EVP_DigestInit_ex(ctx, sha1, nullptr);
    EVP_DigestUpdate(ctx, key.data(), key.size());
    EVP_DigestFinal_ex(ctx, k, &n);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  unsigned char pad[kBlock];
  // The HMAC inner pad; the inner digest covers the padded key followed by data.
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  unsigned char inner[EVP_MAX_MD_SIZE];
  EVP_DigestInit_ex(ctx, sha1, nullptr);
  EVP_DigestUpdate(ctx, pad, kBlock);
  EVP_DigestUpdate(ctx, data.data(), data.size());
  EVP_DigestFinal_ex(ctx, inner, &n);
  // The outer pad reuses the buffer; the result is the digest of the outer padded key followed by
  // the inner digest, 20 bytes for SHA-1.
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int m = 0;
  EVP_DigestInit_ex(ctx, sha1, nullptr);
  EVP_DigestUpdate(ctx, pad, kBlock);
  EVP_DigestUpdate(ctx, inner, n);
  EVP_DigestFinal_ex(ctx, out, &m);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), m);
}

// IPv4 counts as loopback when its first byte is 127, IPv6 when it is ::1 or an IPv4-mapped
// address whose embedded first byte, s6_addr[12], is 127; text that is neither kind of address is
// not loopback.
bool IsLoopback(const std::string& ip) {
  in_addr a4;
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

// "h:p", with h in brackets when it holds a colon.
std::string JoinHostPort(const std::string& h, int p) {
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + std::to_string(p);
  return h + ":" + std::to_string(p);
}

// The entry that decided the check, if any, and the result, where an empty HostCheck means the key
// was accepted.
struct KeyCheck {
  std::optional<KnownHost> entry;
  HostCheck result;
};

// Only lines whose key decodes are entries; the key of a matching line is
// decoded here, the first time the line is looked at.
std::vector<const KnownHost*> EntriesFor(const std::vector<KnownHost>& all, const std::vector<std::string>& xs) {
  // Entries are gathered name by name, so an entry matching two names appears twice, and the order
  // follows the names before the file order.
  std::vector<const KnownHost*> out;
  for (const std::string& x : xs)
    for (const KnownHost& e : all)
      if (e.Matches(x) && e.Pubkey().valid()) out.push_back(&e);
  return out;
}

void LogMatch(const KnownHost& e) { log::Debugf("Matching key found: {}:{}", e.File(), e.Line()); }

KeyCheck CheckPlainKey(const std::vector<const KnownHost*>& es, const ssh::PublicKey& k) {
  // Only entries with the same key type as k count; a revoked equal key wins at once, and
  // otherwise the first equal key is the match.
  const KnownHost* first_same_type = nullptr;
  const KnownHost* holder = nullptr;
  for (const KnownHost* e : es) {
    if (!e->Pubkey().valid() || e->Pubkey().Type() != k.Type()) continue;
    if (!first_same_type) first_same_type = e;
    if (e->Pubkey() == k) {
      if (e->Marker() == "revoked") return {*e, ErrHostRevoked};
      if (!holder) holder = e;
    }
  }
  if (holder) {
    LogMatch(*holder);
    return {*holder, std::nullopt};
  }
  // Entries of the same type with no equal key mean the key changed; no entry of this type at all
  // means only other types are known.
  if (first_same_type) return {*first_same_type, ErrHostkeyChanged};
  return {std::nullopt, ErrHostkeyChangedType};
}

KeyCheck CheckKey(const std::vector<const KnownHost*>& es, const ssh::PublicKey& k) {
  // No entry for any of the names means the host is unknown.
  if (es.empty()) return {std::nullopt, ErrHostNotFound};
  if (const ssh::Certificate* cert = k.Cert()) {
    // A revoked authority or a revoked host key is refused before any
    // authority may vouch for the certificate.
    for (const KnownHost* e : es)
      if (e->Marker() == "revoked" && e->Pubkey().valid() &&
          (e->Pubkey() == cert->signature_key || e->Pubkey() == cert->key))
        return {*e, ErrHostRevoked};
    // The first cert-authority entry whose key equals the signing key vouches for the certificate;
    // entries of the right type that are not equal are only logged.
    for (const KnownHost* e : es) {
      if (e->Marker() != "cert-authority" || !e->Pubkey().valid()) continue;
      if (e->Pubkey().Type() != cert->signature_key.Type()) continue;
      if (e->Pubkey() == cert->signature_key) {
        LogMatch(*e);
        return {*e, std::nullopt};
      }
      log::Debug("Matching certificate authority signature does not match");
    }
    // No authority vouched, so the certificate's own key is checked as a plain key against the
    // ordinary entries.
    return CheckPlainKey(es, k.Plain());
  }
  return CheckPlainKey(es, k);
}

// Splits on every comma and keeps empty pieces: a,,b gives a, an empty name and b, and an empty
// list gives one empty name because the loop runs while start is at most the size.
std::vector<std::string> SplitHosts(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t c = list.find(',', start);
    if (c == std::string_view::npos) c = list.size();
    out.emplace_back(list.substr(start, c - start));
    start = c + 1;
  }
  return out;
}

// A HostCheck holds an error only on failure, so no value means the key was found.
bool Found(const HostCheck& r) { return !r.has_value(); }
bool IsErr(const HostCheck& r, const Error& e) { return r.has_value() && r->Is(e); }

}  // namespace

KnownHost::KnownHost(std::string marker_, std::vector<std::string> hosts_, ssh::PublicKey pubkey_,
                     std::string comment_, std::string file_, int line_)
    : marker(std::move(marker_)),
      hosts(std::move(hosts_)),
      comment(std::move(comment_)),
      file(std::move(file_)),
      line(line_),
      pubkey_(std::move(pubkey_)) {
  // The key is given here, so only the host names need indexing.
  IndexHosts();
}

KnownHost KnownHost::FromLine(std::string marker, std::vector<std::string> hosts, std::string comment,
                              std::string text, std::string file, int line_no) {
  // The key stays as raw line text and is decoded by Pubkey() on first use, so lines that no
  // lookup matches are never decoded.
  KnownHost k;
  k.comment = std::move(comment);
  k.marker = std::move(marker);
  k.hosts = std::move(hosts);
  k.file = std::move(file);
  k.line = line_no;
  k.raw_ = std::move(text);
  k.IndexHosts();
  return k;
}

const ssh::PublicKey& KnownHost::Pubkey() const {
  // A line that fails to decode caches an empty key, so it is parsed at most once and reads as not
  // valid afterwards.
  if (!pubkey_) {
    auto parsed = ssh::ParseKnownHostsLine(raw_);
    if (parsed && parsed->has_value()) {
      pubkey_ = (*parsed)->key;
    } else {
      pubkey_ = ssh::PublicKey();
    }
  }
  return *pubkey_;
}

// Builds hashed_ parallel to hosts: a salt and hash for each well-formed hashed name, an empty
// Hashed for a hashed name of any other shape, and no value for a plain pattern.
void KnownHost::IndexHosts() {
  hashed_.clear();
  hashed_.reserve(hosts.size());
  for (const std::string& h : hosts) {
    auto salt = HashedSalt(h);
    std::string salt_text = salt ? Base64Encode(*salt) : std::string();
    // Only a name in the form HashHostEntry writes can ever equal one of its results.
    if (salt && h.compare(3, salt_text.size(), salt_text) == 0 && h.size() > 3 + salt_text.size() &&
        h[3 + salt_text.size()] == '|') {
      // The hash is the text after the bar that follows the salt, kept in base64 form for
      // comparison.
      hashed_.push_back(Hashed{std::move(*salt), h.substr(4 + salt_text.size())});
    } else if (salt) {
      hashed_.push_back(Hashed{});  // hashed, but never matches
    } else {
      hashed_.push_back(std::nullopt);
    }
  }
}

// Plain patterns match the lowercased name with pattern rules; hashed names match only the exact
// HMAC of x under the stored salt, with no lowercasing.
bool KnownHost::Matches(std::string_view x) const {
  std::string lx;
  for (size_t i = 0; i < hosts.size(); ++i) {
    std::optional<Hashed> h;
    if (i < hashed_.size()) {
      h = hashed_[i];
    } else if (auto salt = HashedSalt(hosts[i])) {
      auto want = HashHostEntry(x, *salt);
      if (want && *want == hosts[i]) return true;
      continue;
    }
    if (h) {
      if (!h->hash.empty() && Base64Encode(HmacSha1(h->salt, x)) == h->hash) return true;
      continue;
    }
    // The lowercased name is made once, at the first plain pattern.
    if (lx.empty()) lx = ToLowerASCII(x);
    if (match::MatchPattern(lx, ToLowerASCII(hosts[i]))) return true;
  }
  return false;
}

// Accepts |1|salt|... where the base64 salt between the bars is 1 to 1024 characters long and
// decodes; anything else is ErrInvalidHash.
Result<std::string> HashedSalt(std::string_view stored) {
  if (stored.size() <= 3 || !stored.starts_with("|1|")) return ErrInvalidHash;
  size_t bar = stored.find('|', 3);
  if (bar == std::string_view::npos || bar - 3 < 1 || bar - 3 > 1024) return ErrInvalidHash;
  auto salt = Base64Decode(stored.substr(3, bar - 3));
  if (!salt) return ErrInvalidHash;
  return *salt;
}

// Without a salt, a fresh random 20-byte one is drawn, and a failure of the random source is
// returned; the result is |1|, the salt, a bar and the HMAC of the name, both in base64.
Result<std::string> HashHostEntry(std::string_view name, std::optional<std::string_view> salt) {
  std::string s;
  if (salt) {
    s = std::string(*salt);
  } else {
    s.resize(20);
    KX_TRY(CryptoRand().TryFill(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size())));
  }
  return "|1|" + Base64Encode(s) + "|" + Base64Encode(HmacSha1(s, name));
}

// One known_hosts line: optional marker, comma-joined hosts, key type, base64 key blob, optional
// comment, then a newline.
std::string HostKeyEntry::Marshal() const {
  std::string out;
  if (!Marker.empty()) out += Marker + " ";
  for (size_t i = 0; i < Hosts.size(); ++i) {
    if (i) out += ",";
    out += Hosts[i];
  }
  out += " " + Key.Type() + " " + Base64Encode(Key.Blob());
  if (!Comment.empty()) out += " " + Comment;
  out += "\n";
  return out;
}

Result<HostkeyChecker> NewHostkeyChecker(const conf::Host& block) {
  HostkeyChecker c;
  // An unset port is 0, so GetHostkeyStatus adds no bracketed port form for it; CheckHostIP stays
  // optional and counts as on when unset.
  c.Port = static_cast<int>(block.Port.value_or(0));
  c.NoHostAuthenticationForLocalhost = block.NoHostAuthenticationForLocalhost.value_or(false);
  c.ProxyCommand = block.ProxyCommand.has_value();
  c.HostKeyAlias = block.HostKeyAlias;
  c.CheckHostIP = block.CheckHostIP;
  c.UserKnownHostsFile = block.UserKnownHostsFile.value_or(std::vector<std::string>{});
  KX_TRY(c.Init());
  return c;
}

Result<void> HostkeyChecker::Init() {
  // Each call reloads every file from scratch.
  knownHosts.clear();
  FileSystem& fs = DefaultFileSystem();
  for (const std::string& path : UserKnownHostsFile) {
    struct stat st;
    // A path that cannot be stat'ed or is not a regular file is skipped with a debug log; only a
    // failed read of a regular file ends Init with an error.
    if (::stat(path.c_str(), &st) != 0) {
      log::WithFields({{"path", path}, {"error", PathError("stat", path, errno)}})
          .Debug("Failed to load known hosts at path");
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      log::WithFields({{"path", path}}).Debug("Not a regular file, no known hosts loaded");
      continue;
    }
    KX_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(fs, path));
    // Reserves one slot per line plus one for a last line without a newline.
    knownHosts.reserve(knownHosts.size() + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::string_view rest = text;
    int line_no = 0;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      // Counting before the skips keeps line numbers equal to the file's own line numbers.
      ++line_no;
      // Overlong lines and lines that do not split into fields are left out.
      if (line.size() > kMaxKnownHostsLine) continue;
      auto f = ssh::SplitKnownHostsLine(line);
      if (!f) continue;
      knownHosts.push_back(
          KnownHost::FromLine(std::string(f->marker), SplitHosts(f->hosts), std::string(f->comment),
                              std::string(line), path, line_no));
    }
  }
  std::string paths;
  for (const std::string& p : UserKnownHostsFile) paths += (paths.empty() ? "" : " ") + p;
  log::WithFields({{"paths", paths}, {"count", static_cast<int64_t>(knownHosts.size())}}).Debug("Loaded known_hosts");
  return {};
}

HostkeyStatus HostkeyChecker::GetHostkeyStatus(std::string_view host, const std::optional<RemoteAddr>& addr,
                                               const ssh::PublicKey& key) const {
  // Address checking is on unless the block turned it off.
  bool check_ip = CheckHostIP.value_or(true);
  bool has_alias = HostKeyAlias.has_value() && !HostKeyAlias->empty();
  bool ip_kind = addr && (addr->kind == RemoteAddr::Kind::kTCP || addr->kind == RemoteAddr::Kind::kIP);
  bool loopback = ip_kind && IsLoopback(addr->ip);
  // With loopback, NoHostAuthenticationForLocalhost set and no alias, a default status is returned
  // without looking at any entry.
  if (loopback && NoHostAuthenticationForLocalhost && !HostKeyAlias.has_value()) return HostkeyStatus{};

  int port = Port;
  std::vector<std::string> addrs;
  if (ip_kind) {
    // A TCP address brings its own port, which replaces the configured one for the name forms too.
    if (addr->kind == RemoteAddr::Kind::kTCP) {
      port = addr->port;
      addrs = {addr->ip, JoinHostPort(addr->ip, port)};
    } else {
      addrs = {addr->ip};
      if (port != 0) addrs.push_back(JoinHostPort(addr->ip, port));
    }
    // What ssh records for another port: "[address]:port".
    if (port != 0 && port != 22 && addr->ip.find(':') == std::string::npos)
      addrs.push_back("[" + addr->ip + "]:" + std::to_string(port));
  }
  // The placeholder joins the address forms only for the certificate principal check below, since
  // a proxy command turns address checking off.
  if (addr && ProxyCommand) addrs.push_back("<no hostip for proxy command>");
  std::string first = has_alias ? *HostKeyAlias : std::string(host);
  std::vector<std::string> names = {first, JoinHostPort(first, port)};
  if (port != 0 && port != 22 && first.find(':') == std::string::npos)
    names.push_back("[" + first + "]:" + std::to_string(port));

  // The address check is skipped for loopback, when the name already equals the address, or behind
  // a proxy command.
  if (loopback || (!addrs.empty() && first == addrs[0]) || ProxyCommand) check_ip = false;

  std::vector<const KnownHost*> host_entries = EntriesFor(knownHosts, names);
  KeyCheck h = CheckKey(host_entries, key);
  HostkeyStatus st;
  st.host = h.result;
  st.host_entry = h.entry;
  // Until the address is checked, its result mirrors the name's result.
  st.address = h.result;
  if (check_ip) {
    std::vector<const KnownHost*> addr_entries;
    // A certificate is never looked up by address, so its address result is ErrHostNotFound.
    if (!key.IsCertificate()) addr_entries = EntriesFor(knownHosts, addrs);
    KeyCheck a = CheckKey(addr_entries, key);
    st.address = a.result;
    st.address_entry = a.entry;
    // A changed key for the name becomes an IP mismatch unless the address saw the same change:
    // both must be ErrHostkeyChanged, with equal keys in their deciding entries.
    if (IsErr(h.result, ErrHostkeyChanged) &&
        (!IsErr(a.result, ErrHostkeyChanged) || !a.entry || !h.entry || !(a.entry->Pubkey() == h.entry->Pubkey()))) {
      st.host = ErrHostIPMismatch;
      return st;
    }
  }
  // An accepted certificate must also be valid now for some host principal among the names, then
  // the addresses; otherwise both results become ErrInvalidCertificate.
  if (Found(h.result) && key.IsCertificate()) {
    auto now = clock->Now();
    bool ok = false;
    for (const auto* list : {&names, &addrs}) {
      for (const std::string& p : *list) {
        if (key.Cert()->Check(ssh::CertType::kHost, p, now)) {
          ok = true;
          break;
        }
      }
      if (ok) break;
    }
    if (!ok) {
      st.host = ErrInvalidCertificate;
      st.address = ErrInvalidCertificate;
    }
  }
  return st;
}

// The checks run in order, so earlier cases win: a found name with a found, unknown or changed
// address comes first, a changed name key is reported before revocation, and any combination not
// listed ends as HOSTKEY_INCORRECT.
HostkeyPromptStatus GetHostkeyPromptStatus(const HostCheck& host, const HostCheck& address) {
  if (Found(host) && Found(address)) return HOSTKEY_KNOWN;
  if (Found(host) && IsErr(address, ErrHostNotFound)) return HOSTKEY_VALID_ADD_IP;
  if (Found(host) && IsErr(address, ErrHostkeyChanged)) return HOSTKEY_VALID_IP_CHANGED;
  if (IsErr(host, ErrHostkeyChanged)) return HOSTKEY_INCORRECT;
  if (IsErr(host, ErrHostkeyChangedType)) return HOSTKEY_INCORRECT_TYPE;
  if (IsErr(host, ErrHostRevoked) || IsErr(address, ErrHostRevoked)) return HOSTKEY_REVOKED;
  if (IsErr(host, ErrHostIPMismatch)) {
    if (Found(address)) return HOSTKEY_DNSSPOOFED_UNCHANGED;
    if (IsErr(address, ErrHostNotFound)) return HOSTKEY_DNSSPOOFED_UNKNOWN;
    if (IsErr(address, ErrHostkeyChanged) || IsErr(address, ErrHostkeyChangedType))
      return HOSTKEY_DNSSPOOFED_CHANGED;
  }
  if (IsErr(host, ErrInvalidCertificate)) return HOSTKEY_INVALID_CERT;
  if (IsErr(host, ErrHostNotFound)) return HOSTKEY_NEW;
  return HOSTKEY_INCORRECT;
}

Result<void> AddToKnownHosts(const Context& ctx, const std::string& path, const HostKeyEntry& entry) {
  // NUL names the null device, so the request is skipped with a warning and reports success.
  if (path == "NUL") {
    log::Warnf("skipping request to add key to {}", path);
    return {};
  }
  std::string target = path;
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // Renaming over a device or a FIFO would replace it.
    log::Warnf("skipping request to add key to {}", path);
    return {};
  }
  if (exists) {
    // Replace a symbolic link's target, not the link.
    char buf[PATH_MAX];
    // If realpath fails, the path as given is the one replaced.
    if (::realpath(path.c_str(), buf)) target = buf;
  }
  // The lock sits next to the given path, not the resolved target, so every writer using that path
  // shares it.
  std::string lock_path = path + ".lock";
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A missing parent directory is created with mode 0700 so the lock file can be made there.
  if (!dir.empty() && ::access(dir.c_str(), F_OK) != 0) {
    if (auto r = mkdirperms::MakeDirsWithPerms(dir, 0700); !r) {
      log::WithFields({{"error", r.error()}, {"lock", lock_path}})
          .Error("AddToKnownHosts: failed to create parent directory");
      return r.error();
    }
  }
  // The lock is held across read, filter and replace, so two writers cannot lose each other's
  // lines.
  auto lock = FileLock::Acquire(ctx, lock_path, kLockWait);
  if (!lock) {
    log::WithFields({{"error", lock.error()}, {"lock", lock_path}}).Error("NewFileLock known_hosts failed");
    return lock.error();
  }
  std::string old;
  mode_t mode = 0644;
  // Keeps the target's permission bits; a new file gets 0644.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto r = ReadWholeFile(DefaultFileSystem(), target); r) {
    old = std::move(*r);
  } else if (!IsNotExist(r.error())) {
    return r.error();
  }
  std::string out;
  out.reserve(old.size() + 1024);
  std::string_view rest = old;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // A trailing carriage return is dropped, so kept lines are written back with a plain newline.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Overlong lines are not split and are kept as they are.
    auto fields = line.size() <= kMaxKnownHostsLine ? ssh::SplitKnownHostsLine(line) : std::nullopt;
    bool names_host = false;
    if (fields)
      for (const std::string& h : SplitHosts(fields->hosts))
        names_host |= std::find(entry.Hosts.begin(), entry.Hosts.end(), h) != entry.Hosts.end();
    // A line is dropped only when it names one of the entry's hosts exactly as written and decodes
    // to a key of the same type; lines that fail to parse are logged and kept. A hashed name
    // matches only if the entry lists that same hashed text.
    if (names_host) {
      auto parsed = ssh::ParseKnownHostsLine(line);
      if (!parsed) {
        log::WithFields({{"path", path}, {"error", parsed.error()}}).Debugf("unable to parse {}", path);
      } else if (parsed->has_value() && (*parsed)->key.Type() == entry.Key.Type()) {
        const auto& hs = (*parsed)->hosts;
        bool drop = std::any_of(hs.begin(), hs.end(), [&](const std::string& h) {
          return std::find(entry.Hosts.begin(), entry.Hosts.end(), h) != entry.Hosts.end();
        });
        if (drop) continue;
      }
    }
    out.append(line);
    out.push_back('\n');
  }
  // The new entry is always written last.
  out += entry.Marshal();
  // Mode and owner as the file had them; the umask must not narrow what readers had.
  Result<void> w = safefile::ReplaceFile(target, out, mode);
  if (!w) {
    log::WithFields({{"error", w.error()}}).Error("WriteFile new known_hosts failed");
    return w.error();
  }
  return {};
}

Result<std::shared_ptr<ssh::Signer>> GetHostKeyWithPath(const Context& ctx, std::string_view host,
                                                        const std::string& known_hosts_path,
                                                        const std::string& key_path) {
  std::optional<FileLock> lock;
  // The key is made only when missing; the lock and the second check keep two processes from both
  // generating it.
  if (::access(key_path.c_str(), F_OK) != 0) {
    std::string dir = std::filesystem::path(key_path).parent_path().string();
    // The result is not checked; any failure shows up in the lock or the write that follows.
    if (!dir.empty()) (void)mkdirperms::MkdirAll(dir, 0700, 0700);
    std::string lock_path = key_path + ".lock";
    auto l = FileLock::Acquire(ctx, lock_path, kLockWait);
    if (!l) {
      log::WithFields({{"error", l.error()}, {"lock", lock_path}}).Error("Failed to lock the proxy host key");
      return l.error();
    }
    // The lock is held until the function returns, covering the key read and the known_hosts
    // update.
    lock.emplace(std::move(*l));
    // Another process may have made the key while this one waited.
    if (::access(key_path.c_str(), F_OK) != 0) {
      auto pair = utils::sshkeygen::GenerateRSAKeyPair(1024);
      if (!pair) {
        log::WithFields({{"error", pair.error()}}).Error("sshkeygen.GenerateRSAKeyPair failed");
        return pair.error();
      }
      if (auto w = safefile::WriteFile(key_path, pair->private_pem, 0600); !w) {
        log::WithFields({{"error", w.error()}}).Error("WriteFile proxy private key failed");
        return w.error();
      }
    }
  }
  // Reached both for an existing key and for one just written.
  auto pem = ReadWholeFile(DefaultFileSystem(), key_path);
  if (!pem) {
    log::WithFields({{"error", pem.error()}}).Error("ReadFile proxyKeyPath failed");
    return pem.error();
  }
  auto key = ssh::ParsePrivateKey(*pem);
  if (!key) {
    log::WithFields({{"error", key.error()}}).Error("ParsePrivateKey failed");
    return key.error();
  }
  // Records the key for host on each call; AddToKnownHosts replaces any older line of the same
  // type for that host.
  HostKeyEntry e{"", {std::string(host)}, key->key.Public(), ""};
  if (auto r = AddToKnownHosts(ctx, known_hosts_path, e); !r) {
    log::WithFields({{"error", r.error()}}).Error("AddToKnownHosts failed");
    return r.error();
  }
  return std::shared_ptr<ssh::Signer>(std::make_shared<ssh::PrivateKey>(key->key));
}

// Both files live in the application data directory taken from the context.
Result<std::shared_ptr<ssh::Signer>> GetProxyCommandHostKey(const Context& ctx, std::string_view host) {
  std::string data = appdir::FromContext(ctx).Data;
  return GetHostKeyWithPath(ctx, host, (std::filesystem::path(data) / "proxycommand_known_hosts").string(),
                            (std::filesystem::path(data) / "proxycommand_host_key").string());
}

}  // namespace kx::sshutils

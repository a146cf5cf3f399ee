/*
 * Resolves the facts that ssh_config expansion needs and rewrites host settings with them.
 * SystemFacts answers account and host-name queries from the passwd database, the HOME variable
 * and gethostname. ExpandCtx asks for each fact lazily and caches it in a string field, where an
 * empty field means not yet known. PercentExpand and TildeExpand read those facts through
 * ExpandInfo to rewrite one string each. Host::Expand applies them to path and command options,
 * and UpdateConfig with PopulateDefaults merge values from another block without overwriting
 * anything a host already holds.
 */
#include "sshutils/conf/expand.h"

#include <openssl/sha.h>
#include <pwd.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstdlib>
#include <vector>

#include "sshutils/conf/config.h"

namespace kx::sshutils::conf {
namespace {

// Answers HostFacts from the process's real user id, its passwd entry, HOME and gethostname.
class SystemFacts : public HostFacts {
 public:
  // Name of the passwd entry for getuid(); fails when that uid has no entry.
  Result<std::string> CurrentUserName() const override {
    auto pw = Lookup(nullptr);
    if (!pw) return pw.error();
    return pw->first;
  }
  Result<std::string> CurrentHomeDir() const override {
    auto pw = Lookup(nullptr);
    // The passwd home wins; HOME is used only when the lookup failed or gave an empty directory.
    if (pw && !pw->second.empty()) return pw->second;
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
    return Error("current home directory unknown");
  }
  // May yield an empty string when the entry has no home directory; GetHomedir then treats the
  // result as unknown.
  Result<std::string> HomeDirOf(const std::string& user) const override {
    auto pw = Lookup(&user);
    if (!pw) return pw.error();
    return pw->second;
  }
  Result<std::string> LocalHostname() const override {
    char buf[256] = {};
    // One byte is held back, so the zero-filled array stays terminated even if the name is cut
    // short.
    if (::gethostname(buf, sizeof buf - 1) != 0) return Error("gethostname failed");
    return std::string(buf);
  }

 private:
  // (name, home) of the current account or of `user`.
  static Result<std::pair<std::string, std::string>> Lookup(const std::string* user) {
    // getpw*_r points the entry's strings into this scratch buffer, so both fields are copied into
    // std::string before it is freed.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* out = nullptr;
    int rc = user ? ::getpwnam_r(user->c_str(), &pw, buf.data(), buf.size(), &out)
                  : ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out);
    // An error code and a plain miss (null result) become the same error.
    if (rc != 0 || out == nullptr) return Error("unknown account");
    return std::make_pair(std::string(pw.pw_name), std::string(pw.pw_dir ? pw.pw_dir : ""));
  }
};

// Encodes cp as UTF-8; utf8proc_encode_char returns the number of bytes it wrote, 1 to 4 for a
// valid code point.
void AppendRune(std::string& out, int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

// One function-local static, built on the first call; ExpandCtx falls back to it when its facts
// pointer is null.
const HostFacts& SystemHostFacts() {
  static const SystemFacts facts;
  return facts;
}

std::string ExpandCtx::GetLocalUser() {
  if (LocalUser.empty()) {
    auto name = Facts().CurrentUserName();
    if (!name) return "";
    std::string n = *name;
    if (auto bs = n.find('\\'); bs != std::string::npos) n = n.substr(bs + 1);
    LocalUser = n;
  }
  return LocalUser;
}

std::string ExpandCtx::GetRemoteUser() {
  // An unset remote user takes the local one and keeps it; a later SetRemoteUser still replaces
  // it.
  if (RemoteUser.empty()) RemoteUser = GetLocalUser();
  return RemoteUser;
}

std::string ExpandCtx::GetRemoteHostname() { return RemoteHostname; }

std::string ExpandCtx::GetOrigHostname() {
  // Takes the remote hostname current at the first call; once cached, a later SetRemoteHostname no
  // longer changes it.
  if (OrigHostname.empty()) OrigHostname = RemoteHostname;
  return OrigHostname;
}

std::string ExpandCtx::GetDestPort() {
  // 22 is the default; once filled, only SetDestPort changes it.
  if (DestPort.empty()) DestPort = "22";
  return DestPort;
}

void ExpandCtx::SetDestPort(int64_t port) { DestPort = std::to_string(port); }

std::string ExpandCtx::GetFQDN() {
  // On failure returns empty and leaves the cache empty, so a later call retries.
  if (FQDN.empty()) {
    auto h = Facts().LocalHostname();
    if (!h) return "";
    FQDN = *h;
  }
  return FQDN;
}

std::string ExpandCtx::GetHostname() {
  if (Hostname.empty()) {
    std::string fqdn = GetFQDN();
    size_t dot = fqdn.find('.');
    // The short name is the text before the first dot, e.g. host.example.org gives host; a name
    // with no dot, or one starting with a dot, is kept whole.
    Hostname = dot == std::string::npos || dot == 0 ? fqdn : fqdn.substr(0, dot);
  }
  return Hostname;
}

std::string ExpandCtx::GetHomedir(const std::string& user) {
  // An empty name or the own account goes through CurrentHomeDir so HOME can stand in; other users
  // need a passwd entry. Any error collapses to empty.
  Result<std::string> home = (user.empty() || user == GetLocalUser()) ? Facts().CurrentHomeDir()
                                                                       : Facts().HomeDirOf(user);
  return home ? *home : "";
}

// Walks s one code point at a time, copying all text except %x sequences, which are replaced with
// facts from info. Invalid UTF-8 bytes come out as U+FFFD.
std::string PercentExpand(std::string_view s, ExpandInfo& info) {
  std::string out;
  // Only a capacity hint, since expansions usually lengthen the text.
  out.reserve(s.size() * 2 + 32);
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  auto next = [&](int32_t* cp) -> bool {
    if (i >= s.size()) return false;
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    // An invalid or truncated sequence consumes one byte and yields U+FFFD, so the loop always
    // advances.
    if (n <= 0) {
      c = 0xFFFD;
      n = 1;
    }
    i += static_cast<size_t>(n);
    *cp = c;
    return true;
  };
  int32_t c;
  while (next(&c)) {
    if (c != '%') {
      AppendRune(out, c);
      continue;
    }
    int32_t t;
    if (!next(&t)) break;  // a trailing % is dropped
    switch (t) {
      case 'C': {
        // %C is the SHA-1 of local FQDN, remote host, port and remote user run together, printed
        // as 40 lowercase hex digits. The inner string contains no %C, so the recursion goes one
        // level deep.
        std::string in = PercentExpand("%l%h%p%r", info);
        unsigned char md[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
        static constexpr char kHex[] = "0123456789abcdef";
        // High nibble first, so byte 0x3a prints as 3a.
        for (unsigned char b : md) {
          out += kHex[b >> 4];
          out += kHex[b & 15];
        }
        break;
      }
      // %L is the part of gethostname before the first dot, and %l is the whole name.
      case 'L': out += info.GetHostname(); break;
      case 'h': out += info.GetRemoteHostname(); break;
      case 'l': out += info.GetFQDN(); break;
      case 'n': out += info.GetOrigHostname(); break;
      case 'p': out += info.GetDestPort(); break;
      case 'r': out += info.GetRemoteUser(); break;
      case 'u': out += info.GetLocalUser(); break;
      case '%': out += '%'; break;
      default:
        // An unknown sequence survives with its percent sign, e.g. %z stays %z.
        out += '%';
        AppendRune(out, t);
    }
  }
  return out;
}

// A tilde is expanded only as the first character after leading whitespace. On expansion the
// whitespace is dropped from the result; otherwise the input comes back unchanged.
std::string TildeExpand(std::string_view s, ExpandInfo& info) {
  size_t lead = 0;
  while (lead < s.size() && (s[lead] == ' ' || s[lead] == '\t' || s[lead] == '\n' || s[lead] == '\r' ||
                             s[lead] == '\v' || s[lead] == '\f')) {
    ++lead;
  }
  std::string_view t = s.substr(lead);
  if (t.empty() || t[0] != '~') return std::string(s);
  std::string home;
  size_t prefix = 0;
  // ~ or ~/x means the own home; prefix 1 keeps /x after it.
  if (t.size() == 1 || t[1] == '/') {
    home = info.GetHomedir(info.GetLocalUser());
    prefix = 1;
  } else {
    size_t slash = t.find('/');
    if (slash == std::string_view::npos) {
      // ~svc with no slash: all text after the tilde is the user name.
      home = info.GetHomedir(std::string(t.substr(1)));
      prefix = t.size();
    } else {
      // ~svc/x: the user is between the tilde and the first slash, and the slash starts the kept
      // suffix.
      home = info.GetHomedir(std::string(t.substr(1, slash - 1)));
      prefix = slash;
    }
  }
  // An unknown user or home leaves the text untouched, whitespace included.
  if (home.empty()) return std::string(s);
  return home + std::string(t.substr(prefix));
}

// --- block operations ---------------------------------------------------

namespace {

// Appends each value of theirs that mine lacks, compared with ==, keeping mine's order first. An
// unset theirs leaves mine as it is, even unset; a set but empty theirs makes mine set and empty.
template <typename T>
void Gather(Slot<std::vector<T>>& mine, const Slot<std::vector<T>>& theirs) {
  if (!theirs) return;
  if (!mine) mine.emplace();
  for (const auto& v : *theirs) {
    if (std::find(mine->begin(), mine->end(), v) == mine->end()) mine->push_back(v);
  }
}

}  // namespace

// Merges o into this host without replacing anything already set. Map entries fill keys that are
// missing or empty, list options grow by union, and any other option node is cloned only when this
// host has no node with that id.
void Host::UpdateConfig(const Host& o) {
  if (o.zzzCustomOptions) {
    if (!zzzCustomOptions) zzzCustomOptions.emplace();
    for (const auto& [ns, v] : *o.zzzCustomOptions) {
      auto it = zzzCustomOptions->find(ns);
      // A null value counts as unset and may be filled.
      if (it == zzzCustomOptions->end() || it->second == nullptr) (*zzzCustomOptions)[ns] = v;
    }
  }
  if (o.ZZZUnknownOptions) {
    if (!ZZZUnknownOptions) ZZZUnknownOptions.emplace();
    for (const auto& [k, v] : *o.ZZZUnknownOptions) {
      auto it = ZZZUnknownOptions->find(k);
      if (it == ZZZUnknownOptions->end() || it->second.empty()) (*ZZZUnknownOptions)[k] = v;
    }
  }
  Gather(SendEnv, o.SendEnv);
  Gather(IdentityFile, o.IdentityFile);
  Gather(CertificateFile, o.CertificateFile);
  // Forwards are held by identity: an equal but separate record is appended.
  Gather(LocalForward, o.LocalForward);
  Gather(RemoteForward, o.RemoteForward);
  // Walks o's option nodes in list order.
  for (const SlotNode* n = o.values_.get(); n; n = n->next.get()) {
    if (n->id >= kUnknownOptionsSlot) continue;  // merged above
    switch (Opt(n->id)) {
      // These nodes are not copied: Host and Match describe the block itself, and the list options
      // were already merged by Gather.
      case Opt::Host_:
      case Opt::Match:
      case Opt::SendEnv:
      case Opt::IdentityFile:
      case Opt::CertificateFile:
      case Opt::LocalForward:
      case Opt::RemoteForward:
        continue;
      default:
        break;
    }
    if (!FindNode(n->id)) AddNode(n->Clone());
  }
}

// Builds a host d holding defaults and merges it in through UpdateConfig, so every option already
// set keeps its value. Returns *this for chaining.
Host& Host::PopulateDefaults() {
  Host d;
  d.AddressFamily = "any";
  d.AddKeysToAgent = OptNO;
  d.AskPassGUI = true;
  d.BatchMode = false;
  d.CanonicalDomains.emplace();
  d.CanonicalizeFallbackLocal = true;
  d.CanonicalizeHostname = OptNO;
  d.CanonicalizeMaxDots = 1;
  d.CanonicalizePermittedCNAMEs.emplace();
  d.ChallengeResponseAuthentication = true;
  d.CheckHostIP = true;
  d.Ciphers = std::vector<std::string>{"aes128-ctr", "aes256-ctr", "aes192-ctr", "aes128-gcm@openssh.com",
                                       "aes256-gcm@openssh.com"};
  d.ClearAllForwardings = false;
  d.Compression = false;
  d.CompressionLevel = 5;
  d.ConnectionAttempts = 1;
  d.ConnectTimeout = -1;
  d.ControlMaster = OptNO;
  {
    conf::ControlPersist cp;
    cp.duration->V = -1;
    cp.duration->original = "no";
    d.ControlPersist = cp;
  }
  d.EnableSSHKeysign = false;
  d.EscapeChar = "~";
  d.ExitOnForwardFailure = false;
  d.FingerprintHash = "sha256";
  d.ForwardAgent = false;
  d.ForwardX11 = false;
  d.ForwardX11Timeout = Duration::FromSeconds(1200);
  d.ForwardX11Trusted = false;
  d.GatewayPorts = false;
  // The known-hosts and identity-file defaults are added only when this host has none, because
  // UpdateConfig would otherwise append them to a configured list.
  if (!GlobalKnownHostsFile || GlobalKnownHostsFile->empty()) {
    d.GlobalKnownHostsFile = std::vector<std::string>{"/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"};
  }
  d.GSSAPIAuthentication = false;
  d.GSSAPIKeyExchange = false;
  d.GSSAPIDelegateCredentials = false;
  d.GSSAPIRenewalForcesRekey = false;
  d.GSSAPITrustDNS = false;
  d.HashKnownHosts = false;
  d.HostbasedAuthentication = false;
  d.HostbasedKeyTypes = std::vector<std::string>{"*"};
  d.HostKeyAlgorithms = std::vector<std::string>{
      "ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp384-cert-v01@openssh.com",
      "ecdsa-sha2-nistp521-cert-v01@openssh.com", "ssh-ed25519-cert-v01@openssh.com",
      "ssh-rsa-cert-v01@openssh.com",             "ssh-dss-cert-v01@openssh.com",
      "ssh-rsa-cert-v00@openssh.com",             "ssh-dss-cert-v00@openssh.com",
      "ecdsa-sha2-nistp256",                      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521",                      "ssh-ed25519",
      "ssh-rsa",                                  "ssh-dss"};
  d.IdentitiesOnly = false;
  d.IdentityAgent = "SSH_AUTH_SOCK";
  if (!IdentityFile || IdentityFile->empty()) {
    d.IdentityFile = std::vector<std::string>{"~/.ssh/id_dsa", "~/.ssh/id_ecdsa", "~/.ssh/id_ed25519",
                                              "~/.ssh/id_rsa"};
  }
  d.IPQoS = std::vector<std::string>{"lowdelay"};
  d.KbdInteractiveAuthentication = true;
  d.KexAlgorithms = std::vector<std::string>{"curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                                             "ecdh-sha2-nistp384",           "ecdh-sha2-nistp521",
                                             "diffie-hellman-group-exchange-sha256",
                                             "diffie-hellman-group14-sha1"};
  d.LogLevel = "INFO";
  d.MACs = std::vector<std::string>{"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256", "hmac-sha1"};
  d.NoHostAuthenticationForLocalhost = false;
  d.NumberOfPasswordPrompts = 3;
  d.PasswordAuthentication = true;
  d.PermitLocalCommand = false;
  d.Port = 22;
  d.PreferredAuthentications = std::vector<std::string>{"publickey", "keyboard-interactive", "password"};
  d.Protocol = std::vector<int64_t>{2};
  d.ProxyUseFdpass = false;
  d.PubkeyAuthentication = true;
  {
    conf::RekeyLimit rl;
    rl.Size = conf::Size{-1, std::nullopt};
    rl.Duration = conf::Duration{0, std::nullopt};
    d.RekeyLimit = rl;
  }
  d.RequestTTY = OptAUTO;
  d.RhostsRSAAuthentication = false;
  d.ServerAliveCountMax = 3;
  d.StreamLocalBindMask = "0177";
  d.StreamLocalBindUnlink = false;
  d.StrictHostKeyChecking = OptASK;
  d.TCPKeepAlive = false;
  d.Tunnel = OptNO;
  d.UpdateHostKeys = OptNO;
  d.UsePrivilegedPort = false;
  {
    // A fresh context with system facts; User stays empty if the account lookup fails.
    ExpandCtx ctx;
    d.User = ctx.GetLocalUser();
  }
  if (!UserKnownHostsFile || UserKnownHostsFile->empty()) {
    d.UserKnownHostsFile = std::vector<std::string>{"~/.ssh/known_hosts", "~/.ssh/known_hosts2"};
  }
  d.VerifyHostKeyDNS = OptNO;
  d.VisualHostKey = false;
  d.XAuthLocation = "xauth";
  UpdateConfig(d);
  return *this;
}

// Unset options are skipped. Paths get tilde expansion before percent expansion, so a tilde
// produced by a % sequence is never expanded. ProxyCommand, LocalCommand and HostName get percent
// expansion only.
void Host::Expand(ExpandInfo& info) {
  for (auto* f : {&ControlPath, &XAuthLocation, &IdentityAgent}) {
    if (*f) **f = TildeExpand(**f, info);
  }
  for (auto* l : {&GlobalKnownHostsFile, &IdentityFile, &CertificateFile, &UserKnownHostsFile}) {
    if (*l) {
      for (auto& e : **l) e = TildeExpand(e, info);
    }
  }
  for (auto* f : {&ProxyCommand, &LocalCommand, &HostName, &ControlPath, &XAuthLocation, &IdentityAgent}) {
    if (*f) **f = PercentExpand(**f, info);
  }
  for (auto* l : {&GlobalKnownHostsFile, &IdentityFile, &CertificateFile, &UserKnownHostsFile}) {
    if (*l) {
      for (auto& e : **l) e = PercentExpand(e, info);
    }
  }
}

void Config::Expand() {
  // A new context each call: facts are looked up afresh and the remote fields start empty, so %h
  // and %n expand to nothing and %r to the local user.
  ExpandCtx ctx;
  ExpandWithInfo(ctx);
}

void Config::ExpandWithInfo(ExpandInfo& info) {
  // One info is shared across hosts, so facts cached while expanding one host are reused for the
  // next.
  for (auto& h : hosts) h->Expand(info);
}

}  // namespace kx::sshutils::conf

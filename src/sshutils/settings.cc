/*
 * Turns a parsed ssh_config host block into client settings. Identity files and, unless
 * IdentitiesOnly is set, agent signers feed a public-key method, while PreferredAuthentications
 * picks further methods after any override method. Cipher, MAC and key-exchange lists are narrowed
 * to names found both in the local tables and in the SSH library's supported lists. Also provides
 * banner escaping, a password method that decrypts a JWE password only when asked, and user@host
 * splitting.
 */
#include "sshutils/settings.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/cause.h"
#include "base/text.h"
#include "lib/jose/jwe.h"
#include "lib/jose/jwk.h"
#include "lib/log/logger.h"
#include "lib/ssh/transport.h"
#include "sshutils/conf/config.h"
#include "sshutils/identity.h"

namespace kx::sshutils {

namespace {

// Upper bound in bytes (10^12), reported as 1TB in the error.
constexpr uint64_t kMaxRekeyBytes = 1'000'000'000'000ull;
// Used when ConnectTimeout is absent, zero or negative.
constexpr Duration kDefaultTimeout = std::chrono::seconds(50);

// Joins with comma and space, e.g. {"a", "b"} gives "a, b".
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The block's names that are in `set` and that the protocol library speaks.
Result<std::vector<std::string>> Filter(const std::vector<std::string>& names, const std::vector<std::string>& set,
                                        const std::vector<std::string>& spoken, std::string_view what) {
  // Keeps the block's order and any duplicates; an empty result is an error that lists the local
  // table, not the library's list.
  std::vector<std::string> out;
  for (const std::string& n : names)
    if (std::find(set.begin(), set.end(), n) != set.end() && std::find(spoken.begin(), spoken.end(), n) != spoken.end())
      out.push_back(n);
  if (out.empty()) return Error(fmt::format("{}: Must include one of: {}", what, Join(set)));
  return out;
}

}  // namespace

const std::vector<std::string>& supportedCiphers() {
  static const std::vector<std::string> v = {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr",
                                             "aes192-ctr", "aes256-ctr"};
  return v;
}
const std::vector<std::string>& supportedMACs() {
  static const std::vector<std::string> v = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256", "hmac-sha1",
                                             "hmac-sha1-96"};
  return v;
}
const std::vector<std::string>& supportedKEX() {
  static const std::vector<std::string> v = {"diffie-hellman-group1-sha1",  "diffie-hellman-group14-sha1",
                                             "ecdh-sha2-nistp256",          "ecdh-sha2-nistp384",
                                             "ecdh-sha2-nistp521",          "curve25519-sha256@libssh.org",
                                             "diffie-hellman-group-exchange-sha256"};
  return v;
}

Result<std::string> EncryptedPasswordAuthOverrider::Password() const {
  // Checked before parsing, so a missing key fails even when the password text is malformed.
  if (!encryptionKey_) return Error("cannot decrypt encrypted password for SSH login: missing encryption key");
  auto jwe = jose::Parse(encryptedPassword_);
  if (!jwe) return jwe.error().Embed("could not parse encrypted password for SSH login: " + jwe.error().Message());
  auto jwk = jose::Jwk::FromKey(*encryptionKey_);
  if (!jwk) return jwk.error().Embed("could not decrypt encrypted password for SSH login: " + jwk.error().Message());
  jwk->set_alg("RS256");
  auto plain = jose::Decrypt(*jwe, *jwk);
  if (!plain)
    return plain.error().Embed("could not decrypt encrypted password for SSH login: " + plain.error().Message());
  return *plain;
}

Result<ssh::AuthMethodPtr> EncryptedPasswordAuthOverrider::GetAuthMethod() {
  // Decrypted only when the server asks; the copy keeps the method independent of this object.
  EncryptedPasswordAuthOverrider self = *this;
  return ssh::PasswordAuth([self]() { return self.Password(); });
}

std::shared_ptr<EncryptedPasswordAuthOverrider> NewEncryptedPasswordAuthOverrider(
    std::string username, std::string encryptedPassword, std::optional<ossl::Key> encryptionKey) {
  return std::make_shared<EncryptedPasswordAuthOverrider>(std::move(username), std::move(encryptedPassword),
                                                         std::move(encryptionKey));
}

std::string SafeBannerText(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == '\r' && i + 1 < b.size() && b[i + 1] == '\n') continue;
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < b.size() && static_cast<unsigned char>(b[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(b[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(b[++i]));  // C1 controls
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Result<ClientSettings> HostToClientConfig(const Context& ctx, const conf::Host& cfg,
                                          const HostToClientConfigArgs& args) {
  // A block without User is rejected before any identity file is loaded.
  if (!cfg.User) return ErrInvalidConfigNoUser;
  std::vector<SignerPtr> signers;
  for (const std::string& path : cfg.IdentityFile.value_or(std::vector<std::string>{})) {
    auto s = LoadIdentityFile(ctx, path, args.promptCallback, args.savePasswords);
    if (!s) continue;  // the loader logged why
    signers.push_back(*s);
    log::WithField("path", path).Debug("Loaded IdentityFile");
  }
  // Agent signers are appended after the file signers, so file keys are offered first.
  if (!cfg.IdentitiesOnly.value_or(false) && args.agentSigners)
    signers.insert(signers.end(), args.agentSigners->begin(), args.agentSigners->end());

  ClientSettings out;
  ssh::ClientConfig& c = out.Config;
  // A caller's banner callback takes precedence; otherwise banners go to stderr only when LogLevel
  // is set and is not QUIET, FATAL or ERROR, so an absent LogLevel shows no banner.
  if (args.bannerCallback) {
    c.banner_callback = args.bannerCallback;
  } else if (cfg.LogLevel && *cfg.LogLevel != "QUIET" && *cfg.LogLevel != "FATAL" && *cfg.LogLevel != "ERROR") {
    c.banner_callback = [](const std::string& banner) {
      std::string text = SafeBannerText(banner);
      std::fwrite(text.data(), 1, text.size(), stderr);
    };
  }
  c.user = *cfg.User;
  c.host_key_callback = args.hostkeyChecker;

  if (cfg.RekeyLimit) {
    uint64_t bytes = cfg.RekeyLimit->Bytes();
    if (bytes > kMaxRekeyBytes) return Error(fmt::format("RekeyLimit: Maximum RekeyLimit is 1TB: {}", bytes));
    // A zero limit leaves the library's default rekey threshold in place.
    if (bytes > 0) c.rekey_bytes = bytes;
  }
  int64_t timeout = cfg.ConnectTimeout.value_or(0);
  out.Timeout = timeout > 0 ? Duration(std::chrono::seconds(timeout)) : kDefaultTimeout;

  std::vector<std::string> methods = cfg.PreferredAuthentications.value_or(std::vector<std::string>{});
  // An absent or empty PreferredAuthentications falls back to this order.
  if (methods.empty()) methods = {"publickey", "keyboard-interactive", "password"};
  // The override method goes first in c.auth, and its username replaces the block's User.
  if (args.authOverrider) {
    c.user = args.authOverrider->Username();
    KX_ASSIGN_OR_RETURN(ssh::AuthMethodPtr m, args.authOverrider->GetAuthMethod());
    c.auth.push_back(m);
    log::WithFields({{"username", c.user}, {"authOverrideType", args.authOverrider->Type()}})
        .Debug("attempting login with auth override");
  }
  // Names are compared lowercased; unknown names, and keyboard-interactive or password without a
  // method in args, are skipped, and a repeated name adds its method again.
  for (const std::string& name : methods) {
    std::string n = ToLowerASCII(name);
    if (n == "publickey") {
      // Added even when no signer was loaded.
      c.auth.push_back(ssh::PublicKeysAuth(signers));
    } else if (n == "keyboard-interactive" && args.keyboardAuth) {
      c.auth.push_back(args.keyboardAuth);
    } else if (n == "password" && args.passwordAuth) {
      c.auth.push_back(args.passwordAuth);
    }
  }

  // An absent or empty list leaves the library defaults; a non-empty list with no usable name
  // fails the whole conversion.
  if (cfg.Ciphers && !cfg.Ciphers->empty()) {
    KX_ASSIGN_OR_RETURN(c.algorithms.ciphers,
                        Filter(*cfg.Ciphers, supportedCiphers(), ssh::SupportedCiphers(), "Ciphers"));
  }
  if (cfg.MACs && !cfg.MACs->empty()) {
    KX_ASSIGN_OR_RETURN(c.algorithms.macs, Filter(*cfg.MACs, supportedMACs(), ssh::SupportedMacs(), "MACs"));
  }
  if (cfg.KexAlgorithms && !cfg.KexAlgorithms->empty()) {
    KX_ASSIGN_OR_RETURN(c.algorithms.kex,
                        Filter(*cfg.KexAlgorithms, supportedKEX(), ssh::SupportedKex(), "KeyExchanges"));
  }
  return out;
}

UserHost SplitUserHost(std::string_view input) {
  // Splits at the last '@', so "a@b@host" gives user "a@b" and host "host"; without '@' the flag
  // is false and the whole input is the host.
  size_t at = input.rfind('@');
  if (at == std::string_view::npos) return {"", false, std::string(input)};
  return {std::string(input.substr(0, at)), true, std::string(input.substr(at + 1))};
}

}  // namespace kx::sshutils

// Disconnected mode's trust decisions: the gateway's certificate (trusted on
// first use, then pinned per address) and the targets' SSH host keys
// (known_hosts and the console).
#include <fmt/format.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "appdir/appdir.h"
#include "base/errorf.h"
#include "base/filelock.h"
#include "base/oserror.h"
#include "lib/log/logger.h"
#include "localkx/gwclient/client_impl.h"
#include "localkx/sshclient/client.h"
#include "safefile/safefile.h"
#include "sshutils/conf/parser.h"

namespace kx::localkx::gwclient {

namespace {

// The banner that is printed ahead of the fingerprint only when CheckOrRecord has just stored a
// gateway certificate for an address; a later connection whose fingerprint matches the stored one
// prints nothing.
constexpr const char* kDMWarning =
    " --- Warning, Host key validation is not yet implemented in disconnected mode ---\n"
    "     This client will trust the following host with the following key fingerprint.\n"
    "     There is no protection against person-in-the-middle attacks\n\n";

// Produces the pin format used by the store: the SHA-256 of the DER bytes, each of the 32 digest
// bytes written as two uppercase hex digits, which gives 64 characters with no separators.
// CheckOrRecord compares pins by exact string equality, so a lowercase or colon-separated
// fingerprint would never match a stored one.
std::string UpperHexSHA256(std::string_view der) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02X}", c);
  return out;
}

// "<address> <hex>" lines; later lines for one address win.
std::map<std::string, std::string> ReadPins(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at the last space lets the address itself contain spaces. For example,
    // "gw.example:8443 AB12" maps the key "gw.example:8443" to "AB12". Empty lines, lines starting
    // with '#', and lines with no space at all are skipped.
    auto sp = line.rfind(' ');
    if (line.empty() || line[0] == '#' || sp == std::string::npos) continue;
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

// A missing file (ENOENT) reads as empty text, so every address counts as a first use. Any other
// open failure is returned as an error instead of being treated as an empty store.
Result<std::string> ReadFileIfAny(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (errno == ENOENT) return std::string();
    return PathError("open", path, errno);
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// First use records the certificate for the address; later uses compare.
Result<void> CheckOrRecord(const std::string& storePath, const std::string& address, const std::string& fp,
                           bool* recorded) {
  *recorded = false;
  // The sibling ".lock" file is held across the read, the compare and the rewrite, so two callers
  // of this function cannot both append to the same old text and lose one of the lines. Acquiring
  // the lock waits up to 10 seconds, and a failure is returned as the check's error.
  KX_ASSIGN_OR_RETURN(auto lock,
                      FileLock::Acquire(Context::Background(), storePath + ".lock", std::chrono::seconds(10)));
  KX_ASSIGN_OR_RETURN(std::string text, ReadFileIfAny(storePath));
  auto pins = ReadPins(text);
  // An address that is already pinned is never rewritten. A matching fingerprint passes; a
  // different one fails with the new fingerprint in the message, and the file is left as it was.
  if (auto it = pins.find(address); it != pins.end()) {
    if (it->second == fp) return Ok();
    return Errorf(
        "Gateway host certificate for {} differs from the one trusted on first use (SHA256 Fingerprint: {})",
        address, fp);
  }
  // Adds a missing final newline so that the new pin starts on its own line. Without it, the new
  // pin would be glued onto the last one and ReadPins would misparse both. The whole file is then
  // rewritten with mode 0600, and recorded is set only after that write succeeds.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += address + " " + fp + "\n";
  KX_TRY(safefile::WriteFile(storePath, text, 0600));
  *recorded = true;
  return Ok();
}

}  // namespace

std::string GatewayCertificateStorePath(const Context& ctx) {
  return appdir::FromContext(ctx).Data + "/gateway_known_certificates";
}

// Builds a client TLS config that requires at least TLS 1.3 and carries the client key pair. The
// gateway's certificate is judged only by VerifyPeerCertificate, against the pin for
// gatewayAddress in storePath. The lambda captures copies of the address and path, so the callback
// stays usable after the caller's strings are gone.
Result<utils::ugrpc::TLSConfig> GatewayClientSkipHostVerificationWithStore(
    std::string_view clientCertificate, std::string_view clientPrivateKey, const std::string& gatewayAddress,
    const std::string& storePath, std::function<void(std::string_view)> warn) {
  KX_ASSIGN_OR_RETURN(auto kp, utils::ugrpc::X509KeyPair(clientCertificate, clientPrivateKey));
  utils::ugrpc::TLSConfig tls;
  tls.ClientCertificate = std::move(kp);
  tls.MinVersion = utils::ugrpc::TLSVersion::k13;
  tls.VerifyPeerCertificate = [gatewayAddress, storePath,
                               warn = std::move(warn)](const std::vector<std::string>& raw) -> Result<void> {
    // Every presented certificate must parse as DER before the count is checked. A malformed chain
    // therefore fails with the parse error rather than the count error.
    for (const auto& der : raw) KX_TRY(ossl::ParseCertDer(der));
    // Exactly one certificate is accepted, and its fingerprint is the pin. A
    // leaf-plus-intermediate chain (size 2) is refused before the store file is even locked.
    if (raw.size() != 1) {
      return Errorf("Exepcted a single host certificate, received {}", raw.size());
    }
    std::string fp = UpperHexSHA256(raw[0]);
    bool recorded = false;
    KX_TRY(CheckOrRecord(storePath, gatewayAddress, fp, &recorded));
    if (recorded) {
      std::string text = kDMWarning;
      text += fmt::format("Gateway host certificate SHA256 Fingerprint: {}\n", fp);
      warn(text);
    }
    return Ok();
  };
  return tls;
}

// Uses the per-user data folder's store and writes the first-use warning straight to stderr.
Result<utils::ugrpc::TLSConfig> GatewayClientSkipHostVerification(std::string_view clientCertificate,
                                                                  std::string_view clientPrivateKey,
                                                                  const std::string& gatewayAddress) {
  return GatewayClientSkipHostVerificationWithStore(
      clientCertificate, clientPrivateKey, gatewayAddress, GatewayCertificateStorePath(Context::Background()),
      [](std::string_view t) { (void)!fwrite(t.data(), 1, t.size(), stderr); });
}

// Prints the target's fingerprint to stderr, then hands the verdict to the SSH client's own host
// key callback. That callback is set up from the user's SSH config for this hostname.
Result<void> defaultSshHostKeyCallback(const std::string& hostname, const std::string& address,
                                       const ssh::PublicKey& key) {
  std::string line = fmt::format("Hostname: {} ({}) - Key fingerprint {}\n", hostname, address,
                                 key.FingerprintSHA256());
  (void)!fwrite(line.data(), 1, line.size(), stderr);

  // The user's own settings for the name decide which known_hosts files count;
  // an unreadable file counts as none. Only the blocks that can apply are kept.
  Result<std::shared_ptr<sshutils::conf::Host>> block = Error("no home folder");
  // If HOME is unset or empty, the "no home folder" error stays in block, and the fallback on the
  // next step is taken.
  if (const char* home = getenv("HOME"); home && *home) {
    block = sshclient::GetConfigForHostFromFile(Context::Background(), hostname, std::string(home) + "/.ssh/config");
  }
  // Any failure to read the user's config falls back to an empty Config. Only a failure there as
  // well aborts the check.
  if (!block) block = sshclient::GetConfigForHost(Context::Background(), hostname, sshutils::conf::Config{});
  KX_TRY(block);
  KX_ASSIGN_OR_RETURN(sshclient::Callbacks cb, sshclient::DefaultCallbacks());
  // The skip-verification hook from the default callbacks is cleared before GoClient is built, so
  // the judge is constructed without it.
  cb.AllowSkipHostKeyVerificationCallback = nullptr;
  sshclient::GoClient judge(std::move(cb), *block, hostname, nullptr, false);
  sshclient::Addr addr;
  if (auto colon = address.rfind(':'); colon != std::string::npos) {
    addr.ip = address.substr(0, colon);
    // Drops the first and last characters whenever ip starts with '[', which assumes the last one
    // is ']'.
    if (addr.ip.size() >= 2 && addr.ip.front() == '[') addr.ip = addr.ip.substr(1, addr.ip.size() - 2);
    addr.port = std::atoi(address.c_str() + colon + 1);
  } else {
    addr.ip = address;
  }
  return judge.hostkeyCallbackFunc(hostname, addr, key);
}

}  // namespace kx::localkx::gwclient

/*
 * Implements the disconnected-mode commands that talk to a gateway: activation, deactivation, an
 * SSH wrapper, and developer and connectivity-test variants. Activation presents a throwaway
 * self-signed client certificate. For an address with no pinned certificate, it first probes the
 * gateway over TLS 1.3, shows the user the SHA-256 fingerprint and waits for confirmation. After
 * that, only that fingerprint is accepted on the real handshake. Deactivation presents the team's
 * stored offline credential instead. Both client factories sit in replaceable function objects so
 * the commands can run without a gateway.
 */
#include "kxt/gateways/activate.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/errorf.h"
#include "base/fs.h"
#include "base/oserror.h"
#include "base/stream.h"
#include "certcodec/certcodec.h"
#include "crypto/crypto.h"
#include "kxt/cli.h"
#include "kxt/commands.h"
#include "kxt/config/config.h"
#include "kxt/gateways/dm.h"
#include "kxt/interaction/interaction.h"
#include "kxt/kxtui.h"
#include "lib/log/typed.h"
#include "localkx/sshclient/client.h"
#include "localkx/sshto/sshto.h"
#include "localkx/sshto/wrapper.h"
#include "utils/ugrpc/tls.h"

namespace kx::kxt {

namespace gwclient = localkx::gwclient;
using localkx::state::DMCredential;
using localkx::state::TeamPtr;

namespace {

// Each digest byte becomes two uppercase hex digits, so the result is always 64 characters. The
// same form is shown to the user and compared in the verifier.
std::string UpperHexSHA256(std::string_view der) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), d);
  std::string out;
  for (unsigned char ch : d) out += fmt::format("{:02X}", ch);
  return out;
}

// A self-signed client certificate that identifies nobody: RSA 2048, serial
// 0, empty subject, not a CA.
struct Throwaway {
  // PEM text of the certificate and of its RSA private key, in the form the TLS config builders
  // take.
  std::string cert_pem, key_pem;
};
// Builds on NewCert's bare certificate (serial 0, a validity window, the public key), marks it
// critical CA:FALSE and signs it with its own key.
Result<Throwaway> throwawayCert() {
  KX_ASSIGN_OR_RETURN(ossl::Key key, crypto::GenerateRSAKeyPair(2048));
  KX_ASSIGN_OR_RETURN(ossl::Cert cert, NewCert(key));
  X509* x = cert.get();
  KX_TRY(ossl::AddExtension(x, x, NID_basic_constraints, "critical,CA:FALSE"));
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return ossl::LastError("x509: sign");
  return Throwaway{certcodec::MarshalX509Certificate(cert), certcodec::MarshalRSAPrivateKey(key)};
}

// Whether the pin file records a certificate for `address` ("<address> <hex>" lines).
bool Pinned(const std::string& store, const std::string& address) {
  // A missing or unreadable store gives a failed stream, so the loop does not run and the address
  // counts as not pinned.
  std::ifstream f(store);
  std::string line;
  while (std::getline(f, line)) {
    // Skips empty lines, lines starting with '#' and lines without a space. The text before the
    // last space must equal the address exactly: "gw:443 AB12" matches "gw:443".
    auto sp = line.rfind(' ');
    if (!line.empty() && line[0] != '#' && sp != std::string::npos && line.substr(0, sp) == address) return true;
  }
  return false;
}

// The SHA-256 fingerprint of the one certificate the gateway presents.
Result<std::string> probeFingerprint(const Context& ctx, const std::string& address,
                                     const utils::ugrpc::KeyPair& client) {
  // Splitting at the last colon keeps IPv6 colons in the host: "[::1]:8443" gives host "::1" once
  // the brackets are stripped, and port 8443.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Errorf("dial tcp {}: missing port in address", address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // atoi gives 0 for a non-numeric port, and the range check below rejects it.
  int port = std::atoi(address.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return Errorf("dial tcp {}: invalid port", address);
  KX_ASSIGN_OR_RETURN(StreamPtr raw, DialTCP(ctx, host, uint16_t(port)));
  std::vector<std::string> seen;
  utils::ugrpc::TLSConfig probe;
  probe.ClientCertificate = client;
  probe.MinVersion = utils::ugrpc::TLSVersion::k13;
  // This verifier only records the presented chain and accepts it, because the handshake exists
  // just to read the certificate. seen is captured by reference and filled while the handshake
  // runs.
  probe.VerifyPeerCertificate = [&seen](const std::vector<std::string>& certs) -> Result<void> {
    seen = certs;
    return Ok();
  };
  KX_ASSIGN_OR_RETURN(auto conn, utils::ugrpc::ClientHandshake(ctx, std::move(raw), probe));
  (void)conn->Close();
  // Exactly one certificate is required, so the single fingerprint shown stands for the gateway; a
  // chain of two fails here.
  if (seen.size() != 1) return Errorf("Exepcted a single host certificate, received {}", seen.size());
  return UpperHexSHA256(seen[0]);
}

}  // namespace

// pinned picks the text for an address that is already recorded. Otherwise the user is told to
// confirm the fingerprint printed next.
std::string ActivationTrustNotice(const std::string& address, bool pinned) {
  if (pinned) {
    return fmt::format(
        "The gateway's certificate is not checked against a certificate authority: it must match the one recorded "
        "for {} when it was first confirmed.\n",
        address);
  }
  return fmt::format(
      "The gateway's certificate is not checked against a certificate authority: confirm its fingerprint below; "
      "it is then recorded for {} and required on every later connection.\n",
      address);
}

Result<gwclient::GatewayClientPtr> getNoVerificationGWClient(const Context& ctx, const std::string& address) {
  KX_ASSIGN_OR_RETURN(Throwaway mine, throwawayCert());
  const std::string store = gwclient::GatewayCertificateStorePath(ctx);
  const bool known = Pinned(store, address);
  // Printed and flushed before any network traffic, so the notice comes ahead of the fingerprint
  // prompt.
  std::printf("%s", ActivationTrustNotice(address, known).c_str());
  std::fflush(stdout);
  KX_ASSIGN_OR_RETURN(utils::ugrpc::TLSConfig tls,
                      gwclient::GatewayClientSkipHostVerificationWithStore(
                          mine.cert_pem, mine.key_pem, address, store, [](std::string_view) {}));
  if (!known) {
    // The activation secret goes only to a gateway the user has recognised.
    KX_ASSIGN_OR_RETURN(std::string fp, probeFingerprint(ctx, address, *tls.ClientCertificate));
    // A refusal or a failed prompt returns here, before any gateway client is built.
    KX_TRY(waitForConfirmation(
        ctx,
        interaction::User().ConfirmWithWarning(
            ctx, fmt::format("The gateway at {} presents a certificate with SHA256 Fingerprint {}.\n"
                             "Send the activation secret to this gateway?",
                             address, fp)),
        "activation"));
    // Wraps the store's verifier. A single certificate whose fingerprint differs from the
    // confirmed one is rejected, so a different gateway answering after the probe is not accepted.
    // A matching certificate, or a chain of any other length, goes on to the inner check.
    tls.VerifyPeerCertificate = [inner = tls.VerifyPeerCertificate, fp](const std::vector<std::string>& raw) {
      if (raw.size() == 1 && UpperHexSHA256(raw[0]) != fp) {
        return Result<void>(Error("Gateway host certificate differs from the one confirmed (SHA256 Fingerprint: " +
                                  UpperHexSHA256(raw[0]) + ")"));
      }
      return inner(raw);
    };
  }
  // tls is moved into the client, together with the wrapped verifier.
  return gwclient::NewWithTLSConfig(log::typed::L(), address, std::move(tls), {});
}

Result<gwclient::GatewayClientPtr> getCredentialedGWClient(const Context& ctx, const std::string& address,
                                                           const DMCredential& cred) {
  // The credential's private key is decrypted first; if that fails, no connection is made.
  KX_ASSIGN_OR_RETURN(std::string key, cred.GetDecryptedPrivateKey(ctx));
  KX_ASSIGN_OR_RETURN(utils::ugrpc::TLSConfig tls,
                      gwclient::GatewayClientSkipHostVerification(cred.Certificate, key, address));
  return gwclient::NewWithTLSConfig(log::typed::L(), address, std::move(tls), {});
}

// Default factories. The commands reach a gateway client only through these variables, so tests
// can assign replacements.
std::function<Result<gwclient::GatewayClientPtr>(const Context&, const std::string&)> dmActivateGetGWClientFunc =
    getNoVerificationGWClient;
std::function<Result<gwclient::GatewayClientPtr>(const Context&, const std::string&, const DMCredential&)>
    dmDeactivateGetGWClientFunc = getCredentialedGWClient;

Result<void> dmActivateFn(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  KX_ASSIGN_OR_RETURN(TeamPtr team, getTeamState(ui, c));
  KX_ASSIGN_OR_RETURN(std::string group, getGroupIDOrDefaultForActivation(c, *team));
  KX_ASSIGN_OR_RETURN(std::string address, getGatewayFlagOrDefault(c, *team));
  // --secret-file is required, and "-" reads all of standard input.
  const std::string file = c.String("secret-file");
  if (file.empty()) return Error("Keyfile must be set or '-' to denote STDIN");
  // shown is only the label used in the progress line, so the path or "STDIN" is printed, never
  // the secret itself.
  std::string secret, shown = file;
  if (file == "-") {
    shown = "STDIN";
    std::stringstream in;
    in << std::cin.rdbuf();
    if (std::cin.bad()) return Error("Error reading key from STDIN: read failed");
    secret = in.str();
  } else {
    auto read = ReadWholeFile(DefaultFileSystem(), file);
    // Embed keeps the read error's details while the message gains the file name.
    if (!read) return read.error().Embed(fmt::format("Error reading key from {}: {}", file, read.error().Message()));
    secret = std::move(*read);
  }
  std::printf("Activating disconnected mode for group '%s' on gateway '%s' using the secret from '%s'.\n",
              group.c_str(), address.c_str(), shown.c_str());
  std::fflush(stdout);
  KX_ASSIGN_OR_RETURN(auto gw, dmActivateGetGWClientFunc(ctx, address));
  // The result is held so the client is closed before an activation error is returned.
  Result<void> activated = gw->ActivateOfflineGroup(ctx, group, secret);
  (void)gw->Close();
  KX_TRY(activated);
  std::printf("Success!\n");
  return Ok();
}

Result<void> dmDeactivateFn(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  KX_ASSIGN_OR_RETURN(TeamPtr team, getTeamState(ui, c));
  // Unlike activation, which uses getGroupIDOrDefaultForActivation, deactivation fails when
  // neither the flag nor a team default gives a group.
  KX_ASSIGN_OR_RETURN(std::string group, getGroupFlagOrDefault(c, *team));
  if (group.empty()) return Error("Group flag not set and no default found");
  KX_ASSIGN_OR_RETURN(std::string address, getGatewayFlagOrDefault(c, *team));
  // The credential is looked up by group id, so a group with no stored credential fails before any
  // connection is made.
  KX_ASSIGN_OR_RETURN(DMCredential cred, team->FindDMCredentialByGroupID(group));
  KX_ASSIGN_OR_RETURN(auto gw, dmDeactivateGetGWClientFunc(ctx, address, cred));
  Result<void> done = gw->DeactivateOfflineGroup(ctx, group);
  (void)gw->Close();
  KX_TRY(done);
  std::printf("Deactivated gateway at %s\n", address.c_str());
  return Ok();
}

Result<void> dmSSHViaGateway(const Context& ctx, const flag::CliContext& c) {
  // Exactly one positional argument, the target host.
  if (c.Args().size() != 1) return ErrSingleTargetHostExpected;
  const std::string target = c.Args()[0];
  KX_ASSIGN_OR_RETURN(config::Config conf, getConfig(c));
  kxtui ui(c, ctx);
  KX_ASSIGN_OR_RETURN(TeamPtr team, getTeamState(ui, c));
  KX_ASSIGN_OR_RETURN(std::string group, getGroupFlagOrDefault(c, *team));
  if (group.empty()) return Error("Group flag not set and no default found");
  KX_ASSIGN_OR_RETURN(std::string address, getGatewayFlagOrDefault(c, *team));
  std::printf("Connecting to: %s\n", target.c_str());
  std::fflush(stdout);
  // The bastion list is logged empty because this path goes through the gateway.
  log::typed::L().Debug("v2 SSH Client Enabled", {log::typed::String("target", target),
                                                    log::typed::Strings("bastions", {})});
  localkx::sshto::SSHCommandOptions sco;
  sco.RemoteCmd = c.String("command");
  sco.RemotePortForwards = c.StringSlice("remote-port-forward");
  sco.LocalPortForwards = c.StringSlice("local-port-forward");
  // The group and gateway reach the wrapper as flag and value pairs, next to the remote command
  // and the port forwards read above.
  return localkx::sshto::SSHCommandWrapper(conf, target, {}, {"--group", group, "--gateway", address}, sco, true);
}

Result<void> devDMActivateFn(const Context& ctx, const flag::CliContext& c) {
  // Developer variant: a fresh throwaway certificate, no host verification, no pin check and no
  // confirmation.
  KX_ASSIGN_OR_RETURN(Throwaway mine, throwawayCert());
  const std::string address = c.String("gateway");
  KX_ASSIGN_OR_RETURN(auto tls, gwclient::GatewayClientSkipHostVerification(mine.cert_pem, mine.key_pem, address));
  auto gw = gwclient::NewWithTLSConfig(log::typed::L(), address, std::move(tls), {});
  const std::string file = c.String("key");
  auto key = ReadWholeFile(DefaultFileSystem(), file);
  if (!key) return key.error().Embed(fmt::format("Error reading key from {}: {}", file, key.error().Message()));
  Result<void> r = gw->ActivateOfflineGroup(ctx, c.String("group"), *key);
  (void)gw->Close();
  // The error is printed and also returned.
  if (!r) std::printf("Error activating: %s\n", r.error().Message().c_str());
  return r;
}

Result<void> devDMDeactivateFn(const Context& ctx, const flag::CliContext& c) {
  // The client certificate is minted from the given trust certificate and key for the group, with
  // a fixed text as user id.
  KX_ASSIGN_OR_RETURN(MintedCert minted,
                      makeClientCert(c.String("gwTrust"), c.String("gwTrustKey"), c.String("group"), "doesn't matter"));
  const std::string address = c.String("gateway");
  KX_ASSIGN_OR_RETURN(auto tls, gwclient::GatewayClientSkipHostVerification(minted.cert_pem, minted.key_pem, address));
  auto gw = gwclient::NewWithTLSConfig(log::typed::L(), address, std::move(tls), {});
  Result<void> r = gw->DeactivateOfflineGroup(ctx, c.String("group"));
  (void)gw->Close();
  return r;
}

Result<void> dmConnectFn(const Context& ctx, const flag::CliContext& c) {
  const std::string group = c.String("group"), address = c.String("gateway");
  KX_ASSIGN_OR_RETURN(MintedCert minted,
                      makeClientCert(c.String("gwTrust"), c.String("gwTrustKey"), group, c.String("userid")));
  KX_ASSIGN_OR_RETURN(auto tls, gwclient::GatewayClientSkipHostVerification(minted.cert_pem, minted.key_pem, address));
  auto gw = gwclient::NewWithTLSConfig(log::typed::L(), address, tls, {});
  // Exactly one positional argument, the destination.
  if (c.Args().size() != 1) return Errorf("Expected 1 arg (destination), got {}", c.Args().size());
  const std::string dest = c.Args()[0];
  std::printf("Connecting to: %s\n", dest.c_str());
  std::fflush(stdout);
  // A single ssh hop whose address and credential key are both the destination.
  client::sdk::ConnectionInfo info;
  client::sdk::SSHConnectionHop hop;
  hop.Address = dest;
  hop.CredentialKey = dest;
  info.Hops.push_back({"ssh", hop});
  // The transport carries the SSH session over the gateway client's disconnected-mode stream for
  // this group.
  auto transport = gwclient::NewOfflineGatewayTransport(gw, group, info, nullptr);

  // Cancelling cctx ends work started under it; stop runs cancel if setup returns early.
  auto [cctx, cancel] = WithCancel(ctx);
  Cleanup stop(cancel);
  localkx::sshto::Options options;
  options.ProxyMode = false;
  options.UseInternalClientForPortForwarding = true;
  // Proxy mode is off and internal port forwarding is on. Here the orchestrator only turns info
  // into a host config.
  auto orchestrator = localkx::sshto::NewWithOptions(config::NewDefaultConfig(), options);
  if (!orchestrator) return orchestrator.error().Embed("Error creating sshto: " + orchestrator.error().Message());
  auto generated = (*orchestrator)->CreateConfig(cctx, info);
  if (!generated) return generated.error().Embed("Error creating host config for hop: " + generated.error().Message());
  // The first generated host entry is copied, so PopulateDefaults changes the copy and not the
  // generated config.
  if (generated->first.hosts.empty()) return Error("Error creating host config for hop: no entry");
  auto entry = std::make_shared<sshutils::conf::Host>(*generated->first.hosts[0]);
  entry->PopulateDefaults();
  auto client = localkx::sshclient::NewGoClientWithTransport(cctx, "local", entry, transport, false, nullptr, nullptr);
  if (!client) return client.error().Embed("Error creating internal SSH client: " + client.error().Message());
  // Cancelled first, the transport's copy loops end quietly.
  stop.Cancel();
  Cleanup closeClient([&] {
    cancel();
    (void)(*client)->Close();
  });
  // Runs the SSH connection over the gateway transport built above.
  auto conn = (*client)->Connect(cctx);
  if (!conn) return conn.error().Embed("Error connecting: " + conn.error().Message());
  // A second stream on the client that carries the session would take its
  // place under the running connection; it gets a client of its own.
  auto probe = gwclient::NewWithTLSConfig(log::typed::L(), address, tls, {});
  // ConnectOffline goes through the separate probe client, and its result decides whether
  // "Connected" is reported.
  Result<void> opened = probe->ConnectOffline(cctx, group, info);
  (void)probe->Close();
  if (!opened) return opened.error().Embed("Connect error: " + opened.error().Message());
  std::printf("Connected...\n");
  std::fflush(stdout);
  (void)SleepFor(cctx, std::chrono::seconds(1));
  // A close error is printed but does not fail the command.
  if (auto r = (*conn)->Close(); !r) std::printf("%s\n", r.error().Message().c_str());
  std::printf("Closing\n");
  std::fflush(stdout);
  return Ok();
}

}  // namespace kx::kxt

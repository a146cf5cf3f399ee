/*
 * Carries out one Remote Desktop launch: Launch runs resolve, showWarnings and runResolved in that
 * order, and the later steps read the connectionInfo_ and server_ that resolve stored. runResolved
 * picks the mode from the last hop, forwards over any earlier hops through SSH, then hands off to
 * performBrokeredRDP or performGatewayedRDP. Each of those opens a loopback ClientProxy and passes
 * a ViewerSetup to setupAndRunViewer, which runs the proxy and the RDP client program on their own
 * threads, lets either end the other through a shared cancel, and merges their errors.
 */
#include "localkx/rdpto/launcher.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/errorf.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/stream.h"
#include "base/threads.h"
#include "cachedhttp/tracing.h"
#include "certcodec/certcodec.h"
#include "lib/jose/jwe.h"
#include "lib/jose/jwk.h"
#include "localkx/uam_misc/uam_misc.h"

namespace kx::localkx::rdpto {

namespace sdk = client::sdk;

const Error ErrNoRDPInDisconnectedMode = Error::Sentinel("disconnected mode not implemented for RDP connections");
const Error ErrInvalidInfoNoHops =
    Error::Sentinel("invalid connection info received from ZNA platform: no connection hops found");
const Error ErrInvalidConnectionInfo = Error::Sentinel("invalid connection information received from ZNA platform");

namespace {

// The two variables are read differently: kAllowInsecureSHA1 counts only with a non-empty value,
// while kNoViewer counts when set at all, even to an empty string.
constexpr const char* kAllowInsecureSHA1 = "KXT_ALLOW_INSECURE_SHA1_SSH";
constexpr const char* kNoViewer = "KXT_DEBUG_RDP_GATEWAY_NO_VIEWER";

typed::Field Bastions(const std::vector<std::string>& b) { return typed::Strings("bastions", b); }

bool isCancellation(const Error& e) { return e.Is(kErrCanceled); }

}  // namespace

// Bracketed addresses have a port only when ":" follows the "]"; otherwise exactly one colon means
// host:port. With broker port 8443: "host" gives "host:8443", "host:22" stays, and "fe80::1",
// having several colons, gives "[fe80::1]:8443".
std::string brokerDestination(const std::string& address, int64_t broker_port) {
  bool has_port = false;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    has_port = close != std::string::npos && close + 1 < address.size() && address[close + 1] == ':';
  } else {
    has_port = std::count(address.begin(), address.end(), ':') == 1;
  }
  if (has_port) return address;
  if (address.find(':') != std::string::npos) return fmt::format("[{}]:{}", address, broker_port);
  return fmt::format("{}:{}", address, broker_port);
}

// Draws one byte at a time until seven characters are kept; a failed random read returns its error
// with no partial password.
Result<std::string> gatewayPlaceholderPassword() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 7) {
    uint8_t b = 0;
    KX_TRY(CryptoRand().TryFill(std::span<uint8_t>(&b, 1)));
    if (b >= 248) continue;  // 248 = 4 * 62: keeps the draw uniform
    out.push_back(kAlphabet[b % kAlphabet.size()]);
  }
  return out;
}

// Falls back to the console from interaction::User() when deps.user is unset.
interaction::Activities& defaultClientLauncher::user() { return deps.user ? *deps.user : interaction::User(); }

// Any state other than "ready" fails, and an early return leaves "active", so a launcher object
// can be launched at most once.
Result<void> defaultClientLauncher::Launch(const Context& ctx) {
  if (state != "ready") return Errorf("RDP client launcher is not ready to be launched (state is \"{}\")", state);
  state = "active";
  if (auto r = resolve(ctx); !r) {
    l.Error("Failed to resolve target",
            {typed::String("target", rdpTargetServer), Bastions(bastions), typed::Err(r.error())});
    return r;
  }
  KX_TRY(showWarnings(ctx));
  Result<void> r = runResolved(ctx);
  state = "done";
  return r;
}

// Sets connectionInfo_ only on success, and Launch stops on failure, so the later steps can
// dereference it.
Result<void> defaultClientLauncher::resolve(const Context& ctx) {
  if (!deps.resolve) return Error("no target resolution available");
  auto resolved = deps.resolve(ctx, *teamClient, rdpTargetServer, bastions);
  if (!resolved) {
    l.Error("Failed to resolve targets",
            {typed::Err(resolved.error()), typed::String("dest", rdpTargetServer), Bastions(bastions)});
    return resolved.error();
  }
  std::optional<sdk::UserAccessMethod> method;
  if (deps.selectUserAccessMethod) {
    KX_ASSIGN_OR_RETURN(method, deps.selectUserAccessMethod(ctx, *teamClient, resolved->servers));
  } else {
    KX_ASSIGN_OR_RETURN(method, uam_misc::SelectUserAccessMethod(ctx, *teamClient, resolved->servers,
                                                                 interaction::RDPUserAccessMethods));
  }
  sdk::ConnectionInfoOptions opts{.Targets = resolved->targets,
                                  .ClientFeatures = sdk::AllReleasedClientFeatures(),
                                  .ConnectionType = "rdp"};
  // The chosen method is keyed by its server's id; with no method the map stays empty.
  if (method) opts.UserAccessMethods[method->ServerID] = *method;
  auto info = teamClient->ConnectionInfo(ctx, opts);
  if (!info) {
    std::vector<std::string> targets;
    for (const auto& t : opts.Targets) targets.push_back(t.key() + "=" + t.value());
    l.Error("Failed to get RDPConnectionInfo from platform", {typed::Err(info.error()), typed::Strings("targets", targets)});
    return info.error();
  }
  // An empty method is stored when none was chosen; performGatewayedRDP reads its
  // AccessCredential.
  info->ChosenUserAccessMethod = method.value_or(sdk::UserAccessMethod{});
  if (deps.calculateResolvedSSHAddresses) KX_TRY(deps.calculateResolvedSSHAddresses(*info, *resolved));
  // The destination is the last resolved server, after the bastions; its BrokerHostCerts become
  // the trusted CA in brokered mode.
  if (!resolved->servers.empty()) server_ = resolved->servers.back().Server;
  connectionInfo_ = std::move(*info);
  return Ok();
}

// Every warning is logged. With a non-empty kAllowInsecureSHA1, the ssh-rsa warning is only shown
// without a prompt; all others are gathered into a single yes/no question.
Result<void> defaultClientLauncher::showWarnings(const Context& ctx) {
  const char* allow = std::getenv(kAllowInsecureSHA1);
  bool allowed = allow && *allow;
  std::string prompt;
  for (const std::string& w : connectionInfo_->Metadata.Warnings) {
    l.Warn(w);
    if (allowed && w.find("This connection uses the deprecated ssh-rsa algorithm") != std::string::npos) {
      auto r = user().WarningWithoutPrompt(
          ctx, fmt::format("{}\nWarning ignored as {} is set. Continuing...\n\n", w, kAllowInsecureSHA1));
      if (!r) l.Warn("failed to send warning to user", {typed::String("warning", w), typed::Err(r.error())});
      continue;
    }
    prompt += w + "\n";
  }
  if (prompt.empty()) return Ok();
  // For warnings "A" and "B" the question reads "A\nB\n\nDo you want to continue".
  prompt += "\nDo you want to continue";
  auto answer = user().ConfirmWithWarning(ctx, prompt).Wait(ctx);
  // A failed wait, a closed channel, an error in the answer and a "no" each end the launch with a
  // different error; a cancellation gives the plain "RDP cancelled".
  if (!answer) return answer.error().Embed("RDP cancelled: " + answer.error().Message());
  if (!*answer) return interaction::ErrChannelClosed.Embed("RDP cancelled: " + interaction::ErrChannelClosed.Message());
  const interaction::ConfirmResult& res = **answer;
  if (res.Err) {
    if (isCancellation(*res.Err)) return Error("RDP cancelled");
    return res.Err->Embed("RDP cancelled: " + res.Err->Message());
  }
  if (!res.Result) return interaction::ErrUserCancelled;
  return Ok();
}

// The viewer is made and located before any network work, so a missing RDP client fails early. An
// "ssh" last hop gives ErrInvalidInfoNoHops; an unknown type leaves Mode::none and ends with
// ErrInvalidConnectionInfo after the forward step.
Result<void> defaultClientLauncher::runResolved(const Context& ctx) {
  viewer_ = deps.newViewer ? deps.newViewer(l) : std::make_unique<windowsRDPViewer>(l);
  if (auto r = viewer_->LocateClient(conf); !r) {
    l.Error("RDP Viewer not available", {typed::Err(r.error())});
    return r;
  }
  const sdk::ConnectionInfo& info = *connectionInfo_;
  if (info.Hops.empty()) return ErrInvalidInfoNoHops;
  const sdk::ConnectionHop& last = info.Hops.back();
  enum class Mode { none, password, broker, gateway } mode = Mode::none;
  std::string destination;
  if (last.Type == "rdp") {
    const auto* hop = std::get_if<sdk::RDPConnectionHop>(&last.Details);
    if (!hop) return ErrInvalidConnectionInfo;
    if (hop->RDPType == "rdp-password") {
      mode = Mode::password;
    } else if (hop->RDPType == "brokered") {
      mode = Mode::broker;
    } else {
      return Errorf(
          "unsupported RDP type received from RUVO platform: target RDP type '{}'. Please upgrade your kxt client to "
          "access this server",
          hop->RDPType);
    }
    destination = brokerDestination(hop->Address, hop->BrokerPort);
  } else if (last.Type == "gateway") {
    const auto* hop = std::get_if<sdk::GatewayConnectionHop>(&last.Details);
    if (!hop) return ErrInvalidConnectionInfo;
    mode = Mode::gateway;
    destination = hop->GatewayAddress;
  } else if (last.Type == "offline_gateway") {
    return ErrNoRDPInDisconnectedMode;
  } else if (last.Type == "ssh") {
    return ErrInvalidInfoNoHops;
  }

  // The forward lives until this function returns.
  auto [fwd_ctx, fwd_cancel] = WithCancel(ctx);
  std::unique_ptr<portforward::Service> forward;
  ThreadGroup forward_run;
  auto stop_forward = [&, cancel = fwd_cancel] {
    cancel();
    forward_run.Join();
  };
  // Stop is declared after forward and forward_run, so its destructor runs first on every return:
  // it cancels the forward and joins its thread while the forward object the thread uses still
  // exists.
  struct Stop {
    std::function<void()> fn;
    ~Stop() { fn(); }
  } stop{stop_forward};
  // All hops but the last go to the forward, with the same credentials and metadata; the
  // destination becomes the forward's local listen address.
  if (info.Hops.size() > 1) {
    cachedhttp::ScopedSpan span(ctx, "rdpto.portforward.establish");
    sdk::ConnectionInfo fwd_info;
    fwd_info.Hops.assign(info.Hops.begin(), info.Hops.end() - 1);
    fwd_info.Creds = info.Creds;
    fwd_info.Metadata = info.Metadata;
    l.Debug("v2 SSH Client Enabled", {typed::Bool("beta.ssh_bridge_v3", conf.Beta.SSHBridgeV3.ValueBool()),
                                      typed::String("destination", destination), Bastions(bastions)});
    Result<std::unique_ptr<portforward::Service>> svc =
        deps.establishSSHPortForwardingV2 ? deps.establishSSHPortForwardingV2(fwd_ctx, fwd_info, destination, conf)
                                          : Result<std::unique_ptr<portforward::Service>>(
                                                Error("no SSH port forwarding available"));
    if (!svc) {
      l.Error("Failed to establish SSH port forwarding",
              {typed::String("target", rdpTargetServer), Bastions(bastions), typed::Err(svc.error())});
      span.SetTag("error", true);
      return svc.error();
    }
    forward = std::move(*svc);
    destination = forward->ListenAddress();
    span.Finish();
    forward_run.Go([&, c = fwd_ctx](const Context&) { forward->Run(c); });
  }

  switch (mode) {
    case Mode::password:
    case Mode::broker:
      // The mode is set only after get_if found an RDPConnectionHop, so std::get here finds the
      // same alternative.
      return performBrokeredRDP(ctx, std::get<sdk::RDPConnectionHop>(last.Details), destination,
                                mode == Mode::password);
    case Mode::gateway:
      return performGatewayedRDP(ctx, std::get<sdk::GatewayConnectionHop>(last.Details), destination);
    case Mode::none:
      break;
  }
  return ErrInvalidConnectionInfo;
}

// Broker mode takes certificate, key and username from the broker RDP credential. Password mode
// needs an "rdp-password" credential, decrypts its JWE password with the client private key, and
// takes certificate and key from its broker details.
Result<void> defaultClientLauncher::performBrokeredRDP(const Context& ctx, const sdk::RDPConnectionHop& hop,
                                                       const std::string& destination, bool password_mode) {
  const sdk::ConnectionInfo& info = *connectionInfo_;
  std::string cert, key, username, vaulted;
  if (!password_mode) {
    KX_ASSIGN_OR_RETURN(sdk::RDPCredential cred, info.GetBrokerRDPCredential(hop.CredentialKey));
    cert = cred.Details.certificate;
    key = cred.Details.private_key;
    username = cred.Details.server_username;
  } else {
    KX_ASSIGN_OR_RETURN(sdk::ConnectionCredential cred, info.GetRDPConnectionCred(hop.CredentialKey));
    if (cred.Type.value != "rdp-password") return Errorf("invalid rdp type for password rdp: {}", cred.Type.value);
    const auto* details = std::get_if<sdk::PasswordCredentialDetails>(&cred.Details);
    if (!details) return Error("invalid credential details for password rdp");
    if (!info.ClientPrivateKey) {
      return Error("the connection information carries no client key to open the vaulted password with");
    }
    KX_ASSIGN_OR_RETURN(jose::Jwe jwe, jose::Parse(details->encrypted_password));
    KX_ASSIGN_OR_RETURN(vaulted, jose::Decrypt(jwe, *info.ClientPrivateKey));
    if (!details->broker_credential_details) return Error("the password credential has no broker credential details");
    cert = details->broker_credential_details->certificate;
    key = details->broker_credential_details->private_key;
    username = details->username;
  }
  clientproxy::ClientOptions co{.Destination = destination,
                                .TrustedServerCA = server_ ? server_->BrokerHostCerts : std::vector<std::string>{},
                                .ClientCertificate = cert,
                                .ClientPrivateKey = key};
  l.Debug("broker_client_options",
          {typed::String("co.Destination", co.Destination), typed::String("co.ClientCertificate", co.ClientCertificate)});
  typed::Field target = typed::String("target", hop.Address);
  auto client = clientproxy::TransportClient::NewTransportClient(co);
  if (!client) {
    l.Error("Failed to connect clientproxy.NewClient", {target, typed::Err(client.error())});
    return client.error();
  }
  auto session = (*client)->CreateSession(ctx, password_mode);
  if (!session) {
    l.Error("Failure in CreateSession call", {target, typed::Err(session.error())});
    return session.error();
  }
  // The decrypted password goes into the session only in password mode.
  if (password_mode) session->Password = std::move(vaulted);
  auto fp = (*client)->GetRemoteServerCert(ctx);
  if (!fp) {
    l.Error("Failure in GetRDPServerCert call", {target, typed::Err(fp.error())});
    return fp.error();
  }
  clientproxy::ClientProxy proxy(*client);
  auto port = proxy.Listen();
  if (!port) {
    l.Error("Failed in Broker.Listen", {target, typed::Err(port.error())});
    return port.error();
  }
  ViewerSetup setup;
  setup.dest = rdpTargetServer;
  setup.conf = conf;
  setup.serverFingerprint = *fp;
  setup.username = username;
  setup.session = std::move(*session);
  setup.proxyPort = *port;
  setup.proxyAddress = "127.0.0.1";
  setup.share = share;
  setup.authenticationLevel = mstscAuthenticationLevel::promptUser;
  return setupAndRunViewer(ctx, proxy, *viewer_, std::move(setup));
}

// Any host certificate that fails to parse ends the launch.
Result<void> defaultClientLauncher::performGatewayedRDP(const Context& ctx, const sdk::GatewayConnectionHop& hop,
                                                        const std::string& destination) {
  const sdk::ConnectionInfo& info = *connectionInfo_;
  GatewayRDPRequest req{.target = rdpTargetServer, .destination = destination, .encryptedHops = hop.EncryptedHops};
  for (const std::string& pem : hop.HostCertificates) {
    KX_ASSIGN_OR_RETURN(ossl::Cert c, certcodec::UnmarshalX509Certificate(pem));
    req.hostCertificates.push_back(std::move(c));
  }
  KX_ASSIGN_OR_RETURN(sdk::BrokerCredential cred, info.GetBrokerConnectionCred(hop.CredentialKey));
  req.clientCertificate = cred.Details.certificate;
  req.clientPrivateKey = cred.Details.private_key;
  // When resolve chose no method, the empty method stored there makes this false.
  req.vaultedPasswordRequired = info.ChosenUserAccessMethod.AccessCredential.value == "encrypted-rdp-password";
  if (!deps.connectRDP) return Error("no gateway client available");
  // The stream closes the gateway client when the last reference goes.
  KX_ASSIGN_OR_RETURN(GatewayRDPStream gw, deps.connectRDP(ctx, l, req));
  clientproxy::ClientProxy proxy(gw.stream);
  auto port = proxy.Listen();
  if (!port) {
    l.Error("Failed in proxy.Listen", {typed::String("target", destination), typed::Err(port.error())});
    return port.error();
  }
  KX_ASSIGN_OR_RETURN(std::string placeholder, gatewayPlaceholderPassword());
  ViewerSetup setup;
  setup.dest = rdpTargetServer;
  setup.conf = conf;
  // The RDP client gets a fixed username and a random placeholder password; the gateway's
  // certificate is passed as serverPublicCert.
  setup.username = "Ignored";
  setup.serverPublicCert = gw.publicCert;
  setup.session = {.Password = std::move(placeholder), .Hostname = rdpTargetServer};
  setup.proxyPort = *port;
  setup.proxyAddress = "127.0.0.1";
  setup.share = share;
  setup.authenticationLevel = mstscAuthenticationLevel::connectWithoutWarning;
  return setupAndRunViewer(ctx, proxy, *viewer_, std::move(setup));
}

Result<void> defaultClientLauncher::setupAndRunViewer(const Context& parent, clientproxy::ClientProxy& proxy,
                                                      Viewer& viewer, ViewerSetup setup) {
  // dest is copied because setup is moved into Setup before the error log needs it.
  std::string dest = setup.dest;
  if (auto r = viewer.Setup(std::move(setup)); !r) {
    l.Error("Failed to setup RDP Viewer", {typed::String("target", dest), typed::Err(r.error())});
    return r;
  }
  auto [ctx, cancel] = WithCancel(parent);
  Mutex mu;
  CondVar cv;
  std::vector<Error> failures;  // in the order they arrived
  int posted = 0;
  auto post = [&](Result<void> r) {
    MutexLock g(mu);
    if (!r) failures.push_back(r.error());
    ++posted;
    cv.SignalAll();
  };
  // A cancellation, or any viewer error when the program was killed by a signal, counts as a
  // normal end and becomes Ok.
  auto swallow = [&](Result<void> r, bool killed) -> Result<void> {
    if (!r && (isCancellation(r.error()) || killed)) {
      l.Debug("Viewer seems to have completed normally, swallowing error!", {typed::Err(r.error())});
      return Ok();
    }
    return r;
  };
  // With kNoViewer set only the proxy runs, so the wait ends when Serve ends.
  int tasks = 1;
  ThreadGroup proxy_task;
  // When Serve ends the shared context is cancelled, which ends the viewer's Run.
  proxy_task.Go([&, c = ctx, cancel = cancel](const Context&) {
    Result<void> r = swallow(proxy.Serve(c), false);
    post(std::move(r));
    cancel();
  });
  ThreadGroup viewer_task;
  if (std::getenv(kNoViewer) == nullptr) {
    tasks = 2;
    viewer_task.Go([&, c = ctx, cancel = cancel](const Context&) {
      Result<bool> r = viewer.Run(c);
      bool keep = r && *r;
      Result<void> res = r ? Ok() : Result<void>(r.error());
      const ProgramExit* exit = r ? nullptr : r.error().As<ProgramExit>();
      res = swallow(std::move(res), exit && exit->status.signal != 0);
      // An error or a false result cancels the shared context and stops the proxy; true leaves the
      // proxy serving.
      if (!r || !keep) cancel();
      post(std::move(res));
    });
  }
  {
    MutexLock g(mu);
    // posted counts both successes and failures, so the wait ends once every started task has
    // finished.
    cv.Wait(mu, [&] {
      mu.AssertHeld();
      return posted == tasks;
    });
  }
  proxy_task.Join();
  viewer_task.Join();
  // One failure is returned unchanged; two are joined, and the message lists them in arrival
  // order, separated by "; ".
  if (failures.empty()) return Ok();
  if (failures.size() == 1) return failures[0];
  std::string text = failures[0].Message() + "; " + failures[1].Message();
  return Error::Join(failures).Embed(text);
}

}  // namespace kx::localkx::rdpto

// The internal client to the last hop: the target itself (directly or behind
// bastions) or a gateway, online or in disconnected mode.
#include "localkx/sshto/internal.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "base/errorf.h"
#include "cachedhttp/tracing.h"
#include "certcodec/certcodec.h"
#include "lib/jose/jwk.h"
#include "lib/log/logger.h"
#include "localkx/gwclient/gwclient.h"
#include "localkx/portforward/portforward.h"
#include "localkx/sshclient/ondemand/trigger.h"
#include "localkx/sshto/wrapper.h"
#include "sshutils/settings.h"

namespace kx::localkx::sshto {

// Builds the SSH client for the last hop of a resolved connection. Resolve and PrepareConfig turn
// a destination into connection information and a config alias. GetDestination reads the last hop
// and yields an SshDestination: a config name with an optional password override, or a gateway
// transport, online or offline. getLastHopGoClient dials that destination. The public entry points
// set useInternalClientForPortForwarding before running this chain, and
// EstablishSSHPortForwardingV2 puts a loopback forward on top of the resulting client.
const Error ErrUnexpectedDestinationType = Error::Sentinel("unexpected destination type");

namespace sdk = client::sdk;

// Turns the destination's flags into client config option keys, giving an empty map when the
// forward-agent flag is off and no client trust target is named. Only the transport path of
// getLastHopGoClient merges these options into the host entry.
std::map<std::string, JsonValue> SshDestination::GetClientConfigOptions() const {
  std::map<std::string, JsonValue> out;
  if (InsecureForwardAgentEnabled) out["ssh.insecure_forward_agent"] = JsonValue(nlohmann::json("host"));
  if (!CTFConfig.target.empty()) out["forward_client_trust.enable"] = JsonValue(nlohmann::json("always"));
  return out;
}

namespace {

// The banner callback in the form gateway clients take.
gwclient::Callbacks GatewayCallbacks(const KXTSSHClient& c) {
  gwclient::Callbacks cb;
  auto banner = CreateBannerCallback(c);
  // Printing a banner can't fail, so every banner yields Ok.
  cb.Banner = [banner](const std::string& text) -> Result<void> {
    banner(text);
    return Ok();
  };
  return cb;
}

}  // namespace

Result<std::shared_ptr<sshutils::AuthProvider>> maybeSetupAuthProvider(const sdk::ConnectionInfo& info) {
  // A provider carried by the information wins before any hop is looked at, even when there are no
  // hops.
  if (info.GatewayAuthProvider) return info.GatewayAuthProvider;
  if (info.Hops.empty()) return std::shared_ptr<sshutils::AuthProvider>();
  auto key = info.Hops.back().GetCredentialKey();
  // A last hop with no credential key, or an empty one, gets a null provider, which means no
  // authentication override.
  if (!key || key->empty()) return std::shared_ptr<sshutils::AuthProvider>();
  // A lookup failure is passed up as this function's error.
  KX_ASSIGN_OR_RETURN(sdk::ConnectionCredential cred, info.GetSSHConnectionCred(*key));
  const std::string& type = cred.Type.value;
  // Certificate ("ssh") and untyped credentials get no override.
  if (type == "ssh" || type.empty()) return std::shared_ptr<sshutils::AuthProvider>();
  if (type == "ssh-password") {
    // The password override is only built when the last hop is the only hop; with two or more hops
    // this fails, as PasswordCredentials checks.
    if (info.Hops.size() > 1) {
      return Error("SSH to servers requiring bastions is not supported in this client version.");
    }
    // Details of another kind give an empty username and encrypted password rather than an error.
    const auto* pw = std::get_if<sdk::PasswordCredentialDetails>(&cred.Details);
    std::string user = pw ? pw->username : "";
    std::string enc = pw ? pw->encrypted_password : "";
    std::optional<ossl::Key> k;
    // The client private key is passed along when present; otherwise the override gets no key.
    if (info.ClientPrivateKey) k = info.ClientPrivateKey->key();
    return std::shared_ptr<sshutils::AuthProvider>(sshutils::NewEncryptedPasswordAuthOverrider(user, enc, k));
  }
  // Any other type, such as "broker", is an error naming it.
  return Errorf("invalid credential type {} when trying to SSH to server", type);
}

// Only the first host entry's LogLevel is read; a missing entry, a null entry or an unset level
// leaves banners shown. The match is case sensitive, so "quiet" still prints.
sshclient::BannerFunc CreateBannerCallback(const KXTSSHClient& c) {
  bool quiet = false;
  if (!c.cfg.hosts.empty() && c.cfg.hosts[0] && c.cfg.hosts[0]->LogLevel) {
    const std::string& lvl = *c.cfg.hosts[0]->LogLevel;
    quiet = lvl == "QUIET" || lvl == "FATAL" || lvl == "ERROR";
  }
  // quiet is captured by value, so the callback stays valid after c is gone and ignores later
  // config changes.
  return [quiet](const std::string& banner) {
    if (quiet) return;
    // A banner is the server's text: control characters are shown escaped.
    std::string text = sshutils::SafeBannerText(banner);
    (void)!fwrite(text.data(), 1, text.size(), stderr);
  };
}

Result<std::shared_ptr<KXTSSHClient>> NewWithOptions(const kxt::config::Config& config, const Options& options) {
  // The ssh binary must be found in both modes; proxy mode skips the user's SSH config and leaves
  // cfgPath empty.
  KX_ASSIGN_OR_RETURN(std::string sshPath, findSSH());
  std::string cfgPath;
  if (!options.ProxyMode) {
    KX_ASSIGN_OR_RETURN(cfgPath, findSSHConfig());
  }
  // Host keys are stored under the ssh directory of the current app data dir, which the tests
  // redirect through appdir::Current.
  auto c = NewWithPaths(config, sshPath, cfgPath, pkistore::NewSSHDiskStore(appdir::Current.Data + "/ssh"));
  // The options are copied onto the client after construction, so getLastHopGoClient sees them on
  // every dial.
  c->proxyMode = options.ProxyMode;
  c->useInternalClientForPortForwarding = options.UseInternalClientForPortForwarding;
  c->hostKeyCallback = options.HostKeyCallback;
  c->bannerCallback = options.BannerCallback;
  return c;
}

Result<std::shared_ptr<sshclient::Client>> KXTSSHClient::GetInternalGoClient(
    const Context& ctx, std::shared_ptr<sdk::ProxyCommandClient> client, const std::string& dest,
    const std::vector<std::string>& bastions) {
  useInternalClientForPortForwarding = true;
  // The connection information is dropped once the destination is built.
  KX_ASSIGN_OR_RETURN(auto prepared, prepareInternalClient(ctx, std::move(client), dest, bastions));
  return getLastHopGoClient(ctx, prepared.first);
}

Result<std::pair<SshDestination, sdk::ConnectionInfo>> KXTSSHClient::prepareInternalClient(
    const Context& ctx, std::shared_ptr<sdk::ProxyCommandClient> client, const std::string& dest,
    const std::vector<std::string>& bastions) {
  useInternalClientForPortForwarding = true;
  // Resolve, PrepareConfig and GetDestination run in this order because GetDestination needs the
  // alias that PrepareConfig returns. The information is returned beside the destination.
  KX_ASSIGN_OR_RETURN(sdk::ConnectionInfo info, Resolve(ctx, std::move(client), dest, bastions));
  KX_ASSIGN_OR_RETURN(std::string alias, PrepareConfig(ctx, info));
  KX_ASSIGN_OR_RETURN(SshDestination d, GetDestination(ctx, alias, info));
  return std::pair{std::move(d), std::move(info)};
}

Result<std::shared_ptr<sshclient::Client>> KXTSSHClient::GetInternalGoClientWithResolved(
    const Context& ctx, const sdk::ConnectionInfo& info) {
  useInternalClientForPortForwarding = true;
  // Same chain as prepareInternalClient, minus Resolve, for information that is already resolved.
  KX_ASSIGN_OR_RETURN(std::string alias, PrepareConfig(ctx, info));
  KX_ASSIGN_OR_RETURN(SshDestination d, GetDestination(ctx, alias, info));
  return getLastHopGoClient(ctx, d);
}

// Chooses by the last hop: a gateway gives a transport, an offline gateway gives a transport to
// its address, and an ssh hop gives the alias. Anything else, such as an rdp hop, gives
// ErrUnexpectedDestinationType. The type string and the details variant must agree, or the hop
// falls through.
Result<SshDestination> KXTSSHClient::GetDestination(const Context& ctx, const std::string& alias,
                                                    const sdk::ConnectionInfo& info) {
  // Checked first because every branch below reads the last hop.
  if (info.Hops.empty()) return Error("connection information holds no hop");
  // Brokers of on-demand hops are reached by the SSH client's dial step.
  sshclient::ondemand::InstallTriggerUserCreation();
  const sdk::ConnectionHop& last = info.Hops.back();

  if (const auto* gw = std::get_if<sdk::GatewayConnectionHop>(&last.Details); gw && last.Type == "gateway") {
    std::string address = gw->GatewayAddress;
    std::shared_ptr<portforward::Service> forward;
    // When the gateway is the lone hop, address stays GatewayAddress and forward stays null.
    if (info.Hops.size() > 1) {
      // The gateway sits behind SSH hops: a loopback forward through the last one.
      SshDestination via;
      via.Type = kDestinationSSHName;
      // The alias from PrepareConfig is dialled as an SSH name to reach the hop in front of the
      // gateway.
      via.SshName = alias;
      KX_ASSIGN_OR_RETURN(auto hopClient, getLastHopGoClient(ctx, via));
      auto pf = portforward::PortForwardViaV2(ctx, *hopClient, gw->GatewayAddress);
      if (!pf) {
        (void)hopClient->Close();
        return pf.error();
      }
      forward = std::shared_ptr<portforward::Service>(std::move(*pf));
      address = forward->ListenAddress();
    }
    // A later failure leaves nobody to run or close the forward: end it here.
    auto closeForward = [&] {
      if (!forward) return;
      auto [c, cancel] = WithCancel(ctx);
      // The context is cancelled before Run, so Run starts with a context that is already done.
      cancel();
      forward->Run(c);
    };
    std::vector<ossl::Cert> pins;
    // Each PEM becomes one of the pins passed to gwclient::New, and a single bad PEM fails the
    // whole destination.
    for (const auto& pem : gw->HostCertificates) {
      auto c = certcodec::UnmarshalX509Certificate(pem);
      if (!c) {
        closeForward();
        return c.error();
      }
      pins.push_back(std::move(*c));
    }
    auto cred = info.GetBrokerConnectionCred(gw->CredentialKey);
    if (!cred) {
      closeForward();
      return cred.error();
    }
    // The client authenticates with the broker credential's certificate and key and connects to
    // the forward's address when there is one; Mode is passed through unchanged.
    auto client = gwclient::New(l, address, std::move(pins), cred->Details.certificate, cred->Details.private_key,
                                gw->Mode, GatewayCallbacks(*this));
    if (!client) {
      closeForward();
      return client.error();
    }
    SshDestination d;
    d.Type = kDestinationTransport;
    d.SshName = address;
    // The transport receives the forward and a pointer into info, so info must outlive the
    // transport.
    d.Transport = gwclient::NewGatewayTransport(*client, gw->EncryptedHops, forward, &info.ChosenUserAccessMethod);
    d.CTFConfig = gw->ClientTrustForward;
    d.InsecureForwardAgentEnabled = gw->InsecureForwardAgentEnabled;
    return d;
  }

  if (const auto* og = std::get_if<sdk::OfflineGatewayConnectionHop>(&last.Details);
      og && last.Type == "offline_gateway") {
    // Offline mode uses only the broker credential with host verification skipped, so
    // HostCertificates are not read.
    KX_ASSIGN_OR_RETURN(sdk::BrokerCredential cred, info.GetBrokerConnectionCred(og->CredentialKey));
    KX_ASSIGN_OR_RETURN(auto tls, gwclient::GatewayClientSkipHostVerification(
                                      cred.Details.certificate, cred.Details.private_key, og->GatewayAddress));
    auto client = gwclient::NewWithTLSConfig(l, og->GatewayAddress, std::move(tls), GatewayCallbacks(*this));
    SshDestination d;
    d.Type = kDestinationTransport;
    d.SshName = og->GatewayAddress;
    d.Transport = gwclient::NewOfflineGatewayTransport(
        client, og->OfflineGroupId, og->OfflineHops ? *og->OfflineHops : sdk::ConnectionInfo{}, nullptr);
    d.CTFConfig = og->ClientTrustForward;
    d.InsecureForwardAgentEnabled = og->InsecureForwardAgentEnabled;
    return d;
  }

  if (last.Type == "ssh") {
    // The provider may be null; it takes effect only on the SSH-name path of getLastHopGoClient.
    KX_ASSIGN_OR_RETURN(auto provider, maybeSetupAuthProvider(info));
    SshDestination d;
    d.Type = kDestinationSSHName;
    d.SshName = alias;
    d.AuthProvider = std::move(provider);
    return d;
  }
  return ErrUnexpectedDestinationType;
}

Result<std::shared_ptr<sshclient::Client>> KXTSSHClient::getLastHopGoClient(const Context& ctx,
                                                                            const SshDestination& dest) {
  // An SSH name is dialled through the user's config with default callbacks. A transport gets a
  // client built over it from an adjusted host entry.
  if (dest.Type == kDestinationSSHName) {
    // On this path the entry is only used for the failure log; a missing entry fails before
    // dialling.
    KX_ASSIGN_OR_RETURN(auto entry, sshclient::GetConfigForHost(ctx, dest.SshName, cfg));
    KX_ASSIGN_OR_RETURN(sshclient::Callbacks cb, sshclient::DefaultCallbacks());
    // Callbacks from Options replace the defaults only when set.
    if (hostKeyCallback) cb.HostKeyCallback = hostKeyCallback;
    if (bannerCallback) cb.BannerCallback = bannerCallback;
    auto client = sshclient::DialWithCallbacks(ctx, std::move(cb), dest.SshName, cfg, proxyMode);
    if (!client) {
      l.Error("sshclient.Dial failed", {log::typed::Err(client.error()),
                                        log::typed::String("target_hostname", entry->HostName.value_or("")),
                                        log::typed::String("target_name", dest.SshName)});
      return client.error();
    }
    // The override is applied only after dialling succeeds.
    if (dest.AuthProvider) (*client)->AProvider = dest.AuthProvider;
    return std::shared_ptr<sshclient::Client>(*client);
  }
  if (dest.Type == kDestinationTransport) {
    KX_ASSIGN_OR_RETURN(auto entry, sshclient::GetConfigForHost(ctx, dest.SshName, cfg));
    (void)mergeClientConfigOptions(baseConfig, dest.GetClientConfigOptions(), *entry, dest.SshName);
    // Without client trust forwarding the target is "local". With it, the target comes from
    // CTFConfig and the entry's user is replaced by the forwarding user.
    std::string target = "local";
    if (!dest.CTFConfig.target.empty()) {
      target = dest.CTFConfig.target;
      l.Info("Enabling client trust forwarding", {log::typed::String("target", target)});
      entry->User = dest.CTFConfig.user;
    }
    // A transport destination carrying an auth provider is refused.
    if (dest.AuthProvider) return Error("auth override found: should only be used with direct SSH connections");
    // The stored callbacks are passed as they are, even when unset, unlike the SSH-name path,
    // which keeps the defaults.
    KX_ASSIGN_OR_RETURN(auto client, sshclient::NewGoClientWithTransport(ctx, target, entry, dest.Transport, proxyMode,
                                                                         hostKeyCallback, bannerCallback));
    return std::shared_ptr<sshclient::Client>(client);
  }
  return ErrUnexpectedDestinationType;
}

Result<std::unique_ptr<portforward::Service>> EstablishSSHPortForwardingV2(const Context& ctx,
                                                                           const sdk::ConnectionInfo& info,
                                                                           const std::string& target,
                                                                           const kxt::config::Config& config) {
  // Client setup and the forward both run under the span's context.
  cachedhttp::ScopedSpan sctx_span(ctx, "portforward.v2.estasblish");
  Context sctx = sctx_span.ctx();
  // Each call builds a fresh client from config, and info must already be resolved.
  KX_ASSIGN_OR_RETURN(auto orchestrator, New(config));
  auto client = orchestrator->GetInternalGoClientWithResolved(sctx, info);
  if (!client) {
    // Client setup failures are logged before being returned; a forward failure is returned
    // without a log.
    log::WithField("error", client.error().Message()).Error("PortForward: Failed client SSH setup");
    return client.error();
  }
  return portforward::PortForwardViaV2(sctx, **client, target);
}

}  // namespace kx::localkx::sshto

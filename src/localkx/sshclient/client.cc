/*
 * Builds and connects SSH clients from an SSH config block. Dial resolves the block for a target,
 * runs on-demand user creation when its options are present, and opens the network connection
 * through dialConn. dialConn follows an internal JSON proxy command (dialling the previous hop and
 * forwarding a port through it), a local proxy command, or plain TCP. GoClient assembles the
 * handshake settings (agent signers, host key checking, retried password and keyboard-interactive
 * handlers), performs the handshake, and then forwards the agent if ForwardAgent is set. Agent
 * state and handles live under mu_, and Close takes them over and marks the client closed.
 */
#include "localkx/sshclient/client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "cachedhttp/tracing.h"
#include "lib/log/logger.h"
#include "lib/ssh/auth.h"
#include "lib/ssh/crypto.h"
#include "lib/ssh/session.h"
#include "localkx/sshclient/console.h"
#include "localkx/sshclient/debug.h"
#include "localkx/sshclient/forwarder.h"
#include "localkx/sshclient/ondemand/ondemand.h"
#include "localkx/sshclient/pubkey.h"
#include "sshutils/agentkeyring.h"
#include "sshutils/conf/expand.h"
#include "sshutils/conf/resolve.h"
#include "sshutils/identity.h"
#include "utils/utils.h"

namespace kx::localkx::sshclient {

namespace conf = sshutils::conf;

// Built once and shared by every caller; logs only when debugging is switched on for "sshclient".
const utils::ScopedDebugLogger& dbg() {
  static const utils::ScopedDebugLogger l = utils::ConditionalDebugLogger("sshclient");
  return l;
}

const Error ErrHostkeyRejected = Error::Sentinel("Hostkey rejected");

namespace {

// Logs at debug level and hands the same error back, so a caller can log and return in one
// expression.
Error Logged(const Error& e) {
  dbg().Debugf("error: {}\n", e.Message());
  return e;
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips ASCII whitespace from both ends; " none\n" becomes "none" and an all-blank string becomes
// "".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// Callbacks that never involve a user. Every prompt answers sshutils::ErrNoMorePrompts, host key
// verification is never skipped, and warnings are dropped.
Callbacks MakeNullCallbacks() {
  Callbacks c;
  c.PubkeyAuthCallbacks = {DefaultPubkeyAuthCallback};
  c.AllowAddHostKeyCallback = [](const std::string&, const std::string&, const std::string&, const std::string&,
                                 sshutils::HostkeyPromptStatus, const std::optional<sshutils::KnownHost>&,
                                 const std::optional<sshutils::KnownHost>&) -> Result<bool> {
    return sshutils::ErrNoMorePrompts;
  };
  c.KBInteractiveCallback = [](const std::string&, const std::string&, const std::vector<sshutils::Question>&,
                               sshutils::KBInteractiveCheckerFunc) -> Result<void> {
    return sshutils::ErrNoMorePrompts;
  };
  c.PasswordCallback = [](const std::string&, const std::string&, sshutils::PasswordCheckerFunc) -> Result<void> {
    return sshutils::ErrNoMorePrompts;
  };
  c.WarningCallback = [](const std::string&) {};
  c.AllowSkipHostKeyVerificationCallback = [](const std::string&, const std::string&) -> Result<bool> {
    return false;
  };
  return c;
}

// Sends the config resolver's debug lines to the log, tagged with the target.
class logDebugger final : public conf::Debugger {
 public:
  explicit logDebugger(std::string target) : target_(std::move(target)) {}
  void Debugf(std::string_view message) override { log::WithField("target", target_).Debug(message); }

 private:
  std::string target_;
};

}  // namespace

const Callbacks& NullCallbacks() {
  static const Callbacks c = MakeNullCallbacks();
  return c;
}

// All prompt callbacks go to one AuthenticationEntry, kept alive by the shared_ptr each lambda
// captures. Skipping host key verification is taken from NullCallbacks, so it always answers
// false.
Result<Callbacks> DefaultCallbacks() {
  auto entry = NewAuthenticationEntry();
  if (!entry) return entry.error();
  std::shared_ptr<AuthenticationEntry> e = *entry;
  Callbacks c;
  c.PubkeyAuthCallbacks = {DefaultPubkeyAuthCallback};
  c.KBInteractiveCallback = [e](const std::string& h, const std::string& u, const std::vector<sshutils::Question>& q,
                                sshutils::KBInteractiveCheckerFunc chk) {
    return e->KBInteractiveCallback(h, u, q, std::move(chk));
  };
  c.PasswordCallback = [e](const std::string& h, const std::string& u, sshutils::PasswordCheckerFunc chk) {
    return e->PasswordCallback(h, u, std::move(chk));
  };
  c.AllowAddHostKeyCallback = [e](const std::string& h, const std::string& a, const std::string& fp,
                                  const std::string& t, sshutils::HostkeyPromptStatus s,
                                  const std::optional<sshutils::KnownHost>& he,
                                  const std::optional<sshutils::KnownHost>& ae) {
    return e->AllowAddHostkeyCallback(h, a, fp, t, s, he, ae);
  };
  c.WarningCallback = [e](const std::string& text) { e->Warn(text); };
  c.AllowSkipHostKeyVerificationCallback = NullCallbacks().AllowSkipHostKeyVerificationCallback;
  return c;
}

// Expects a JSON object with optional string fields host and port_forward_method; a missing or
// null field stays empty. Non-objects and non-string fields fail with the JSON type name; for
// example, {"host":5} gives "json: cannot unmarshal number into field host of type string".
Result<InternalProxyCommand> ParseInternalProxyCommand(std::string_view text) {
  nlohmann::json j = ParseJSONOrDiscarded(text);
  if (j.is_discarded()) return Error("invalid character in internal proxy command JSON");
  if (!j.is_object()) return Error("json: cannot unmarshal " + std::string(j.type_name()) + " into InternalProxyCommand");
  InternalProxyCommand c;
  for (auto [key, field] : {std::pair{"host", &c.Host}, std::pair{"port_forward_method", &c.PortForwardMethod}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Error(fmt::format("json: cannot unmarshal {} into field {} of type string", it->type_name(), key));
    }
    *field = it->get<std::string>();
  }
  return c;
}

std::string MarshalInternalProxyCommand(const InternalProxyCommand& c) {
  // Both fields are written even when empty.
  nlohmann::json j = {{"host", c.Host}, {"port_forward_method", c.PortForwardMethod}};
  return DumpJSON(j);
}

// GoClient

GoClient::GoClient(Callbacks callbacks, std::shared_ptr<conf::Host> cfg, std::string target, NetConnPtr conn,
                   bool proxyMode)
    : callbacks_(std::move(callbacks)),
      cfg_(std::move(cfg)),
      target_(std::move(target)),
      conn_(std::move(conn)),
      proxyMode_(proxyMode) {}

// On first use, stores empty options in cfg_ so later reads and writes share one object. The
// returned reference points into the object cfg_ keeps.
KestrixOptions& GoClient::kestrixOptions() {
  auto opt = std::dynamic_pointer_cast<KestrixOptions>(cfg_->GetCustomOpts(kKestrixOptionsNS));
  if (!opt) {
    opt = std::make_shared<KestrixOptions>();
    cfg_->SetCustomOpts(kKestrixOptionsNS, opt);
  }
  return *opt;
}

std::string GoClient::GetTarget() {
  // A configured HostName takes the place of the name the client was built with.
  if (cfg_->HostName) return *cfg_->HostName;
  return target_;
}

std::string GoClient::GetUser() { return cfg_->User.value_or(""); }

bool GoClient::IsForwardAgentEnabled() { return cfg_->ForwardAgent.value_or(false); }

bool GoClient::IsForwardClientTrustEnabled() {
  auto opt = std::dynamic_pointer_cast<StringMapOption>(cfg_->GetCustomOpts(kClientTrustForwardNS));
  if (!opt) return false;
  auto it = opt->values.find("enable");
  // Any "enable" value other than empty or "never" turns client trust forwarding on.
  if (it == opt->values.end() || it->second.empty() || it->second == "never") return false;
  return true;
}

bool GoClient::IsServiceAuthEnabled() {
  auto opt = std::dynamic_pointer_cast<BoolMapOption>(cfg_->GetCustomOpts(kServiceAuthNS));
  if (!opt) return false;
  auto it = opt->values.find("enable");
  return it != opt->values.end() && it->second;
}

Duration GoClient::ServerAliveInterval() {
  // An unset interval gives zero.
  return std::chrono::seconds(cfg_->ServerAliveInterval.value_or(0));
}

// FingerprintHash "md5" gives "MD5:" and colon-separated hex bytes, so bytes 0a ff print as
// "MD5:0a:ff". Every other value gives "SHA256:" and unpadded base64, with a warning unless the
// value was "sha256".
std::pair<std::string, std::string> GoClient::fingerprint(const ssh::PublicKey& key) {
  std::string hash = cfg_->FingerprintHash.value_or("");
  if (hash == "md5") {
    std::string d = ssh::Digest("MD5", key.Blob());
    std::string hex;
    for (unsigned char c : d) hex += fmt::format("{}{:02x}", hex.empty() ? "" : ":", c);
    return {"MD5:" + hex, key.Type()};
  }
  if (hash != "sha256" && callbacks_.WarningCallback) {
    callbacks_.WarningCallback(fmt::format("Unknown FingerprintHash: {}, using sha256", hash));
  }
  std::string b64 = ssh::Base64Encode(ssh::Digest("SHA256", key.Blob()));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return {"SHA256:" + b64, key.Type()};
}

// Order of checks: the skip callback, then the known_hosts checker, then the add-key prompt. A key
// the user accepts is written to the first UserKnownHostsFile.
Result<void> GoClient::hostkeyCallbackFunc(const std::string& host, const Addr& remote, const ssh::PublicKey& key) {
  dbg().Debugf("Validating hostkeys");
  std::string addr = remote.String();
  if (callbacks_.AllowSkipHostKeyVerificationCallback) {
    auto skip = callbacks_.AllowSkipHostKeyVerificationCallback(host, addr);
    // A failing skip callback aborts the check rather than falling through to known_hosts.
    if (!skip) return Logged(skip.error());
    if (*skip) return Ok();
  }
  auto checker = sshutils::NewHostkeyChecker(*cfg_);
  if (!checker) return Logged(checker.error());
  sshutils::HostkeyStatus st = checker->GetHostkeyStatus(host, remote.ForHostkeys(), key);
  sshutils::HostkeyPromptStatus code = sshutils::GetHostkeyPromptStatus(st.host, st.address);
  // A certificate no authority vouches for is checked, shown and recorded
  // as its plain key: that is what known_hosts files can name.
  ssh::PublicKey checked = key.IsCertificate() && code != sshutils::HOSTKEY_INVALID_CERT ? key.Plain() : key;
  // A known key returns before any fingerprint is computed or prompt shown.
  if (code == sshutils::HOSTKEY_KNOWN) return Ok();

  auto [fp, type] = fingerprint(checked);
  // Without an add-key callback, an unknown or changed key is always rejected.
  if (!callbacks_.AllowAddHostKeyCallback) return ErrHostkeyRejected;
  auto allow = callbacks_.AllowAddHostKeyCallback(host, addr, fp, type, code, st.host_entry, st.address_entry);
  if (!allow) return Logged(allow.error());
  if (!*allow) return ErrHostkeyRejected;

  // ssh looks a host on another port up as "[host]:port", so that form is
  // recorded too.
  std::vector<std::string> names = {host, addr};
  int64_t port = cfg_->Port.value_or(22);
  // Port 0, port 22 and hosts containing ':' add no bracketed name; for host web on port 2222, the
  // names are web, the remote address and [web]:2222.
  if (port != 0 && port != 22 && host.find(':') == std::string::npos)
    names.push_back("[" + host + "]:" + std::to_string(port));
  const ssh::PublicKey& recorded = checked;
  std::vector<sshutils::HostKeyEntry> entries;
  // Hashed entries take one name each, so each name gets its own line; plain entries list every
  // name on one line.
  if (cfg_->HashKnownHosts.value_or(false)) {
    for (const std::string& n : names) {
      auto h = sshutils::HashHostEntry(n);
      if (!h) return h.error();
      entries.push_back({"", {*h}, recorded, ""});
    }
  } else {
    entries.push_back({"", names, recorded, ""});
  }
  const auto& files = cfg_->UserKnownHostsFile.value_or(std::vector<std::string>{});
  // Only the first configured file is written.
  if (files.empty()) return Logged(Error("no UserKnownHostsFile to record the host key in"));
  for (const auto& e : entries) {
    auto r = sshutils::AddToKnownHosts(Context::Background(), files[0], e);
    if (!r) return Logged(r.error());
  }
  return Ok();
}

Result<std::shared_ptr<sshagent::ExtendedAgent>> GoClient::newKestrixAgent(const Context& ctx) {
  KestrixOptions& o = kestrixOptions();
  // With the agent disabled, the result is an empty pointer, not an error.
  if (!o.AgentEnable.value_or(false)) return std::shared_ptr<sshagent::ExtendedAgent>();
  bool save = o.SavePrivatekeyPasswords.value_or(false);
  auto ring = sshutils::NewSignersKeyring();
  // Each AgentKeys file is loaded in order; the first key that fails to load or add fails the
  // whole agent.
  for (const std::string& path : o.AgentKeys) {
    auto s = sshutils::LoadIdentityFile(ctx, path, callbacks_.KBInteractiveCallback, save);
    if (!s) {
      log::WithFields({{"error", s.error()}, {"path", path}}).Error("SSH Agent: failed to load key");
      return s.error();
    }
    log::WithField("path", path).Debug("SSH Agent: loaded key");
    auto added = ring->AddSigner({*s, "", 0, false});
    if (!added) {
      log::WithFields({{"error", added.error()}, {"path", path}}).Error("SSH Agent: failed to add key");
      return added.error();
    }
  }
  return std::shared_ptr<sshagent::ExtendedAgent>(ring);
}

Result<AgentSigners> GoClient::GetSSHAgentSigners(const Context& ctx) {
  cachedhttp::ScopedSpan sctx_span(ctx, "sshclient.GetSSHAgentSigners");
  Context sctx = sctx_span.ctx();
  // agentSetupMu_ lets one setup run at a time, so a second caller sees the agent the first one
  // stored instead of building another.
  MutexLock setup(agentSetupMu_);
  std::shared_ptr<sshagent::ExtendedAgent> agent, osAgent;
  {
    MutexLock l(mu_);
    // agent_ and osAgent_ are copied under mu_ and used outside it, so Close may clear them
    // meanwhile.
    if (closed_) return kErrClientClosed;
    agent = agent_;
    osAgent = osAgent_;
  }
  // Once an agent is built, later calls only ask it for signers again.
  if (agent) {
    auto s = agent->Signers();
    if (!s) return s.error();
    return AgentSigners{agent, *s};
  }
  auto kxAgent = newKestrixAgent(sctx);
  if (!kxAgent) {
    log::WithError(kxAgent.error()).Error("Failed to setup Kestrix Agent");
    return kxAgent.error();
  }
  std::vector<std::shared_ptr<sshagent::ExtendedAgent>> agents;
  std::vector<sshutils::SignerPtr> signers;
  if (*kxAgent) {
    auto s = (*kxAgent)->Signers();
    if (!s) {
      log::WithError(s.error()).Error("Failed to fetch Kestrix Agent signers");
      return s.error();
    }
    signers = *s;
    log::Debug("Kestrix SSH Agent Enabled");
    agents.push_back(*kxAgent);
  }
  StreamPtr opened;  // a local agent connection this call opened
  // Proxy mode never opens the local host agent; otherwise it is opened only if no earlier call
  // kept one.
  if (!proxyMode_ && !osAgent) {
    auto la = sshutils::LocalHostAgent(sctx);
    if (!la) {
      // Having no local agent is not an error; any other failure to open it is.
      if (!la.error().Is(sshutils::ErrNoAgentFound)) {
        log::WithError(la.error()).Error("Failed opening local SSH Agent");
        return la.error();
      }
    } else {
      opened = std::move(la->conn);
      osAgent = la->agent;
    }
  }
  if (osAgent) {
    auto s = osAgent->Signers();
    // Failing to list the local agent's signers is only logged, and that agent is left out of the
    // union.
    if (!s) {
      log::WithError(s.error()).Debug("Failed to fetch Local SSH Agent signers");
    } else {
      signers.insert(signers.end(), s->begin(), s->end());
      log::Debug("Host Local SSH Agent Enabled");
      agents.push_back(osAgent);
    }
  }
  // Signers list the Kestrix agent's keys first, then the local agent's; the union agent follows
  // the same order.
  if (!agents.empty()) agent = sshagent::NewUnionAgent(agents);
  bool closed = false;
  {
    MutexLock l(mu_);
    closed = closed_;
    // The opened connection and its agent are kept only if the client is still open and this call
    // opened them.
    if (!closed) {
      if (opened) {
        agentConn_ = std::move(opened);
        osAgent_ = osAgent;
      }
      agent_ = agent;
    }
  }
  // Close ran during setup, so the connection this call opened is closed here, since Close could
  // not see it.
  if (closed) {
    if (opened) (void)opened->Close();
    return kErrClientClosed;
  }
  // No agent at all gives empty signers and a null agent.
  if (!agent) return AgentSigners{};
  return AgentSigners{agent, signers};
}

Result<sshutils::ClientSettings> GoClient::clientConfig(const Context& ctx) {
  cachedhttp::ScopedSpan sctx_span(ctx, "sshclient.clientConfig");
  Context sctx = sctx_span.ctx();
  conf::ExpandCtx ec;
  // Expands the config in place before any value below is read.
  cfg_->Expand(ec);
  auto agents = GetSSHAgentSigners(sctx);
  if (!agents) {
    log::WithError(agents.error()).Error("Error setting up SSH Agents for local signing");
    return agents.error();
  }
  bool savePasswords = kestrixOptions().SavePrivatekeyPasswords.value_or(false);

  // A caller's HostKeyCallback replaces the known_hosts logic entirely.
  HostKeyCheckFunc check = callbacks_.HostKeyCallback;
  if (!check) {
    check = [this](const std::string& h, const Addr& a, const ssh::PublicKey& k) {
      return hostkeyCallbackFunc(h, a, k);
    };
  }
  // Both interactive methods are retried up to NumberOfPasswordPrompts times, 3 when unset.
  int tries = static_cast<int>(cfg_->NumberOfPasswordPrompts.value_or(3));
  // Both handlers go through authManager_, so retries within one handshake are matched to the
  // prompter that gave the refused answer.
  auto kb = ssh::RetryableAuth(
      ssh::KeyboardInteractiveAuth(authManager_.KeyboardInteractiveHandler(ctx, callbacks_.KBInteractiveCallback,
                                                                           target_)),
      tries);
  auto pw = ssh::RetryableAuth(
      ssh::PasswordAuth(authManager_.PasswordHandler(ctx, callbacks_.PasswordCallback, cfg_->User.value_or(""),
                                                     target_)),
      tries);

  sshutils::HostToClientConfigArgs args;
  args.agentSigners = agents->signers;
  args.authOverrider = AProvider;
  args.passwordAuth = pw;
  args.keyboardAuth = kb;
  // Checks always use target_ and the connection's remote address, or an empty Addr when there is
  // no connection.
  args.hostkeyChecker = [check, target = target_, conn = conn_](const ssh::PublicKey& key) -> Result<void> {
    return check(target, conn ? conn->RemoteAddr() : Addr{}, key);
  };
  args.bannerCallback = callbacks_.BannerCallback;
  args.promptCallback = callbacks_.KBInteractiveCallback;
  args.savePasswords = savePasswords;
  auto settings = sshutils::HostToClientConfig(sctx, *cfg_, args);
  if (!settings) {
    log::WithError(settings.error()).Error("Error building SSH configuration");
    return settings.error();
  }
  return settings;
}

// Builds settings before checking conn_, so agent setup runs even when there is nothing to connect
// over.
Result<RawConn> GoClient::ConnectRaw(const Context& ctx) {
  cachedhttp::ScopedSpan sctx_span(ctx, "sshclient.ConnectRaw");
  Context sctx = sctx_span.ctx();
  log::WithField("target", target_).Debug("Preparing SSH configuration");
  auto settings = clientConfig(sctx);
  if (!settings) {
    log::WithError(settings.error()).Error("Failed to setup SSH Client");
    return settings.error();
  }
  log::WithField("target", target_).Debug("Attempting to Connect");
  if (!conn_) return Error("sshclient: no connection");
  auto conn = ssh::ClientHandshake(sctx, ShareConn(conn_), std::move(settings->Config));
  if (!conn) {
    log::WithError(conn.error()).Error("SSH connection failed");
    return conn.error();
  }
  // The handshake succeeded, so the last prompter is told its answer was accepted.
  authManager_.done();
  log::WithField("target", target_).Debug("Connection Established");
  return RawConn{*conn, &(*conn)->IncomingChannels(), &(*conn)->GlobalRequests()};
}

// The client is returned only if agent forwarding, when configured, also succeeds.
Result<std::shared_ptr<SSHClient>> GoClient::ConnectWith(const Context& ctx, RawConn raw) {
  auto client = SSHClient::New(std::move(raw), conn_);
  auto r = setupSSHAgent(ctx, *client);
  if (!r) {
    log::WithError(r.error()).Error("Kestrix SSH Agent setup failed");
    return r.error();
  }
  return client;
}

Result<std::shared_ptr<SSHClient>> GoClient::Connect(const Context& ctx) {
  auto raw = ConnectRaw(ctx);
  if (!raw) {
    log::WithError(raw.error()).Error("SSH client connection failed");
    return raw.error();
  }
  return ConnectWith(ctx, std::move(*raw));
}

Result<void> GoClient::setupSSHAgent(const Context& ctx, SSHClient& client) {
  if (!cfg_->ForwardAgent.value_or(false)) return Ok();
  // Reuses the agent built for signing rather than opening another.
  KX_ASSIGN_OR_RETURN(AgentSigners a, GetSSHAgentSigners(ctx));
  if (!a.agent) return Ok();
  return forwardAgent(ctx, client, a.agent);
}

// Registers the agent for incoming agent channels, then asks for forwarding on a fresh session,
// which stays in agentSession_ until Close.
Result<void> GoClient::forwardAgent(const Context& ctx, SSHClient& client,
                                    std::shared_ptr<sshagent::ExtendedAgent> agent) {
  cachedhttp::ScopedSpan sctx_span(ctx, "sshclient.forwardAgent");
  Context sctx = sctx_span.ctx();
  if (auto r = client.ForwardToAgent(agent); !r) {
    log::WithError(r.error()).Error("SSH client Agent Forwarding failed");
    return r.error();
  }
  auto session = client.NewSession(sctx);
  if (!session) {
    log::WithError(session.error()).Error("SSH session for Agent Forwarding failed");
    return session.error();
  }
  cachedhttp::ScopedSpan rctx_span(sctx, "sshclient.forwardAgent.RequestAgentForwarding");
  Context rctx = rctx_span.ctx();
  (void)rctx;
  auto ok = (*session)->SendRequest(ssh::kAuthAgentReq, true);
  // A false reply becomes "forwarding request denied"; a failed send keeps its own error.
  if (!ok || !*ok) {
    Error e = ok ? Error("forwarding request denied") : ok.error();
    log::WithError(e).Error("SSH Agent Forwarding request failed");
    return e;
  }
  // The session runs no command and stays open with the connection.
  bool closed = false;
  {
    MutexLock l(mu_);
    closed = closed_;
    if (!closed) agentSession_ = *session;
  }
  // Close already ran, so the session is closed here rather than stored where nothing would close
  // it.
  if (closed) {
    (void)(*session)->Close();
    return kErrClientClosed;
  }
  return Ok();
}

// Closes only once; a second call returns Ok. Handles are taken out under the lock and closed
// outside it. Errors from the agent connection and conn_ are returned (one alone, several joined),
// while session close errors are ignored. done_ is raised on the first close.
Result<void> GoClient::Close() {
  StreamPtr agentConn;
  ssh::ChannelPtr agentSession;
  {
    MutexLock l(mu_);
    if (closed_) return Ok();
    closed_ = true;
    osAgent_.reset();
    agent_.reset();
    agentConn = std::move(agentConn_);
    agentSession = std::move(agentSession_);
  }
  std::vector<Error> errs;
  if (agentConn) {
    if (auto r = agentConn->Close(); !r) errs.push_back(r.error());
  }
  if (agentSession) (void)agentSession->Close();
  if (conn_) {
    if (auto r = conn_->Close(); !r) errs.push_back(r.error());
  }
  done_->Raise();
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return errs[0];
  return Error::Join(errs);
}

// GoClientWithTransport

Result<std::shared_ptr<GoClientWithTransport>> NewGoClientWithTransport(const Context&, const std::string& target,
                                                                        std::shared_ptr<conf::Host> cfg,
                                                                        std::shared_ptr<Transport> transport,
                                                                        bool proxyMode, HostKeyCheckFunc hostKeyCb,
                                                                        BannerFunc bannerCb) {
  KX_ASSIGN_OR_RETURN(Callbacks cb, DefaultCallbacks());
  std::weak_ptr<Transport> wt = transport;
  // Skips verification only when the host is the target, the address equals the transport
  // connection's local address, and the transport reports the host verified. The weak_ptr keeps
  // the callback from owning the transport; once the transport is gone, nothing is skipped.
  cb.AllowSkipHostKeyVerificationCallback = [target, wt](const std::string& host,
                                                         const std::string& addr) -> Result<bool> {
    auto t = wt.lock();
    if (!t) return false;
    NetConnPtr c = t->Conn();
    bool skip = host == target && c && addr == c->LocalAddr().String() && t->HostVerified();
    if (skip) log::Debugf("Skipping host key verification for {},{}", host, addr);
    return skip;
  };
  cb.HostKeyCallback = std::move(hostKeyCb);
  cb.BannerCallback = std::move(bannerCb);
  NetConnPtr conn = transport->Conn();
  auto client = std::make_shared<GoClient>(std::move(cb), std::move(cfg), target, conn, proxyMode);
  return std::make_shared<GoClientWithTransport>(client, std::move(transport));
}

Result<std::shared_ptr<SSHClient>> GoClientWithTransport::Connect(const Context& ctx) {
  // The transport must be connected before the client handshake runs over its connection.
  KX_TRY(transport_->Connect(ctx));
  return client_->Connect(ctx);
}

Result<RawConn> GoClientWithTransport::ConnectRaw(const Context& ctx) {
  KX_TRY(transport_->Connect(ctx));
  return client_->ConnectRaw(ctx);
}

Result<void> GoClientWithTransport::Close() {
  // Both are closed even if the first close fails, and their errors are joined.
  std::vector<Error> errs;
  if (auto r = client_->Close(); !r) errs.push_back(r.error());
  if (auto r = transport_->Close(); !r) errs.push_back(r.error());
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return errs[0];
  return Error::Join(errs);
}

std::shared_ptr<DoneSignal> GoClientWithTransport::Done() {
  // Signals only after both the client and the transport are done.
  return DoneSignal::AllOf({client_->Done(), transport_->Done()});
}

// Dialling

Result<std::shared_ptr<conf::Host>> GetConfigForHost(const Context& ctx, const std::string& target,
                                                     const conf::Config& configuration) {
  // Resolves the host's options with debug lines logged per target, then builds the connection
  // block for the target.
  cachedhttp::ScopedSpan sctx_span(ctx, "sshclient.getConfigForHost");
  Context sctx = sctx_span.ctx();
  sctx_span.SetTag("peer.hostname", target);
  logDebugger d(target);
  conf::Config resolved = configuration.GetConfigForHostWithDbg(target, &d);
  cachedhttp::ScopedSpan ectx_span(sctx, "sshclient.config.expand");
  Context ectx = ectx_span.ctx();
  (void)ectx;
  return conf::ConnectionBlock(resolved, target);
}

Result<std::shared_ptr<conf::Host>> GetConfigForHostFromFile(const Context& ctx, const std::string& target,
                                                             const std::string& path) {
  cachedhttp::ScopedSpan span(ctx, "sshclient.getConfigForHost");
  span.SetTag("peer.hostname", target);
  logDebugger d(target);
  return conf::ConnectionBlockFromFile(path, target, &d);
}

Result<std::shared_ptr<GoClient>> Dial(const Context& ctx, const std::string& target,
                                       const conf::Config& configuration, bool proxyMode) {
  // Dials with DefaultCallbacks, which prompt the user through an AuthenticationEntry.
  KX_ASSIGN_OR_RETURN(Callbacks cb, DefaultCallbacks());
  return DialWithCallbacks(ctx, std::move(cb), target, configuration, proxyMode);
}

Result<std::shared_ptr<GoClient>> DialWithCallbacks(const Context& ctx, Callbacks callbacks,
                                                    const std::string& target, const conf::Config& configuration,
                                                    bool proxyMode) {
  KX_ASSIGN_OR_RETURN(std::shared_ptr<conf::Host> block, GetConfigForHost(ctx, target, configuration));
  std::string logName = block->HostName ? *block->HostName : "<none>";
  log::WithFields({{"target", target}, {"hostname", logName}}).Info("Dialing SSH target");
  cachedhttp::ScopedSpan sctx_span(ctx, "sshclient.dial");
  Context sctx = sctx_span.ctx();
  sctx_span.SetTag("peer.hostname", logName);
  std::string dialTarget = target;
  // The destructor logs on every return path; it holds dialTarget by reference, so the log shows
  // the name finally dialled.
  struct finished {
    std::string& t;
    const std::string& h;
    ~finished() { log::WithFields({{"target", t}, {"hostname", h}}).Info("Dial SSH Target finished"); }
  } fin{dialTarget, logName};
  // A non-empty HostName becomes both the dial address and the client's target.
  if (block->HostName && !block->HostName->empty()) dialTarget = *block->HostName;

  // With on-demand options, a connection to the broker address and port is dialled first to
  // trigger user creation; its failure fails the dial.
  if (auto od = block->GetCustomOpts(kOnDemandOptionsNS)) {
    auto opts = std::dynamic_pointer_cast<ondemand::Options>(od);
    if (!opts) {
      log::WithField("odOpts", std::string(typeid(*od).name())).Error("ondemand.Options of wrong type");
      return Error("internal error: ondemand.Options of wrong type");
    }
    ondemand::Dialer dialer = [block, &configuration, opts, proxyMode](const Context& c) {
      return dialConn(c, *block, configuration, opts->BrokerAddress, opts->BrokerPort, proxyMode);
    };
    if (auto r = ondemand::TriggerUserCreation(sctx, dialer, *opts); !r) {
      log::WithError(r.error()).Error("ondemand.TriggerUserCreation failed");
      return r.error();
    }
  }
  int64_t port = block->Port.value_or(0);
  // An unset port or port 0 means 22.
  if (port == 0) port = 22;
  KX_ASSIGN_OR_RETURN(NetConnPtr conn, dialConn(sctx, *block, configuration, dialTarget, port, proxyMode));
  std::string cerr = sctx.Err() ? sctx.Err()->Message() : "<nil>";
  log::Debugf("dialConn context err {}", cerr);
  return std::make_shared<GoClient>(std::move(callbacks), block, dialTarget, conn, proxyMode);
}

// Chooses one of three paths: an internal proxy command (JSON starting with '{'), a local proxy
// command, or plain TCP.
Result<NetConnPtr> dialConn(const Context& ctx, conf::Host& block, const conf::Config& configuration,
                            const std::string& target, int64_t port, bool proxyMode) {
  std::string pc = block.ProxyCommand.value_or("");
  // "none" in any case, with surrounding whitespace, means no proxy; for example, " None " counts
  // as none.
  bool proxy = !pc.empty() && Lower(Trim(pc)) != "none";
  // The '{' test looks at the untrimmed first character, so JSON with leading spaces runs as a
  // local command.
  if (proxy && pc[0] == '{') {
    cachedhttp::ScopedSpan sctx_span(ctx, "sshclient.dial.proxycommand");
    Context sctx = sctx_span.ctx();
    auto ipc = ParseInternalProxyCommand(pc);
    if (!ipc) {
      log::WithFields({{"error", ipc.error()}, {"data", pc}}).Error("Internal ProxyCommand: Failed to parse");
      return ipc.error();
    }
    // Dials the previous hop through Dial again, so its own proxy command is followed too and hops
    // chain.
    auto previous = Dial(sctx, ipc->Host, configuration, proxyMode);
    if (!previous) {
      log::WithFields({{"error", previous.error()}, {"host", ipc->Host}}).Error("Failed to setup ProxyCommand client");
      return previous.error();
    }
    auto client = (*previous)->Connect(sctx);
    if (!client) {
      log::WithFields({{"error", client.error()}, {"host", ipc->Host}}).Error("Internal ProxyCommand: Failed to connect");
      (void)(*previous)->Close();
      return client.error();
    }
    sctx_span.SetTag("peer.hostname", target);
    sctx_span.SetTag("peer.port", port);
    log::Fields fields = {{"host", ipc->Host},
                          {"port_forward_method", ipc->PortForwardMethod},
                          {"port_forward_target_host", target},
                          {"port_forward_target_port", port}};
    // The forward takes a 32-bit port, so values outside 0 to UINT32_MAX are refused before the
    // cast.
    if (port < 0 || port > UINT32_MAX) {
      (void)(*previous)->Close();
      return Error(fmt::format("invalid port {}", port));
    }
    auto fwd = ForwardPort(*client, target, static_cast<uint32_t>(port), ipc->PortForwardMethod);
    if (!fwd) {
      log::WithFields(fields).WithError(fwd.error()).Error("ProxyCommand: Failed to setup port forwarding");
      (void)(*client)->Close();
      (void)(*previous)->Close();
      return fwd.error();
    }
    // A failed forward connect closes the forwarder and the previous hop's client before
    // returning.
    if (auto r = (*fwd)->Connect(sctx); !r) {
      log::WithFields(fields).WithError(r.error()).Error("ProxyCommand: Failed to setup port forwarding");
      (void)(*fwd)->Close();
      (void)(*previous)->Close();
      return r.error();
    }
    log::WithFields(fields).Info("ProxyCommand: Port forward established");
    // The previous hop's client lives behind the forwarder: closing it
    // closes that connection; the dial's own handle may go.
    return NetConnPtr(*fwd);
  }
  if (proxy) {
    cachedhttp::ScopedSpan sctx_span(ctx, "sshclient.dial.proxycommand");
    Context sctx = sctx_span.ctx();
    // Runs the proxy command locally and uses its stdin and stdout as the connection.
    auto c = NewLocalCommandConn(pc, log::StandardLogger().NewEntry());
    if (auto r = c->Connect(sctx); !r) {
      log::WithFields({{"error", r.error()}, {"command", pc}}).Error("ProxyCommand: local command failed");
      (void)c->Close();
      return r.error();
    }
    log::WithField("cmdt", pc).Info("ProxyCommand: Port forward established");
    return NetConnPtr(c);
  }
  cachedhttp::ScopedSpan sctx_span(ctx, "sshclient.dial.tcp");
  Context sctx = sctx_span.ctx();
  // TCP ports must fit 0 to 65535; for example, 70000 fails with "dial tcp <host>:0: invalid
  // port".
  if (port < 0 || port > 65535) return Error(fmt::format("dial tcp {}: invalid port", JoinHostPort(target, 0)));
  return DialTCPConn(sctx, target, static_cast<uint16_t>(port));
}

}  // namespace kx::localkx::sshclient

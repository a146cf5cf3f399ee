// The internal SSH client: the client side of SSH over a connection opened
// for it (TCP, a local proxy command, a port forward through an earlier hop)
// or over a ready-made Transport, with the user's known_hosts, agents and
// prompts; and the dialling that opens that connection from a resolved
// ssh_config host block.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "lib/ssh/conn.h"
#include "lib/ssh/keys.h"
#include "localkx/sshclient/auth_manager.h"
#include "localkx/sshclient/netconn.h"
#include "localkx/sshclient/sshconn.h"
#include "sshagent/agent.h"
#include "sshutils/conf/config.h"
#include "sshutils/settings.h"

namespace kx::localkx::sshclient {

extern const Error ErrHostkeyRejected;  // "Hostkey rejected"

// A host-key check over the handshake's host name, the peer's address and
// the key; an error refuses the key.
using HostKeyCheckFunc =
    std::function<Result<void>(const std::string& host, const Addr& remote, const ssh::PublicKey& key)>;
using BannerFunc = std::function<void(const std::string& banner)>;

struct Callbacks {
  std::vector<sshutils::PubkeyAuthCallbackFunc> PubkeyAuthCallbacks;  // carried, not consulted here
  sshutils::AllowAddHostKeyCallbackFunc AllowAddHostKeyCallback;
  sshutils::KBInteractiveCallbackFunc KBInteractiveCallback;  // also asks key passphrases
  sshutils::PasswordCallbackFunc PasswordCallback;
  sshutils::WarningCallbackFunc WarningCallback;
  sshutils::AllowSkipHostKeyVerificationCallback AllowSkipHostKeyVerificationCallback;
  HostKeyCheckFunc HostKeyCallback;  // when set, replaces the known_hosts check
  BannerFunc BannerCallback;         // optional
};

// The console entry's prompts and warnings; the error of making the entry.
Result<Callbacks> DefaultCallbacks();
// Refuses every question with ErrNoMorePrompts.
const Callbacks& NullCallbacks();

// Options of a block under "Kestrix Client".
struct KestrixOptions final : sshutils::conf::CustomOption {
  std::optional<bool> SavePrivatekeyPasswords;
  std::optional<bool> AgentEnable;
  std::vector<std::string> AgentKeys;  // private-key paths for the in-process agent
};
// "ClientTrustForward": key "enable" (always, ask, never).
struct StringMapOption final : sshutils::conf::CustomOption {
  std::map<std::string, std::string> values;
};
// "ServiceAuth": key "enable".
struct BoolMapOption final : sshutils::conf::CustomOption {
  std::map<std::string, bool> values;
};
inline constexpr const char* kKestrixOptionsNS = "Kestrix Client";
inline constexpr const char* kClientTrustForwardNS = "ClientTrustForward";
inline constexpr const char* kServiceAuthNS = "ServiceAuth";
inline constexpr const char* kOnDemandOptionsNS = "kxt-ondemand-options";

// The ProxyCommand of a hop reached through the previous hop: a JSON object
// {"host": ..., "port_forward_method": ...}; taken as such when its first
// character is "{".
struct InternalProxyCommand {
  std::string Host;
  std::string PortForwardMethod;
};
Result<InternalProxyCommand> ParseInternalProxyCommand(std::string_view text);
std::string MarshalInternalProxyCommand(const InternalProxyCommand& c);

// The agent of a client and the signers it listed.
struct AgentSigners {
  std::shared_ptr<sshagent::ExtendedAgent> agent;  // null: no agent
  std::vector<sshutils::SignerPtr> signers;
};

// What other parts hold of a client: connect it, use it, close it.
class Client {
 public:
  virtual ~Client() = default;
  virtual std::shared_ptr<sshutils::AuthProvider> AuthProvider() = 0;
  virtual Result<void> Close() = 0;
  virtual Result<std::shared_ptr<SSHClient>> Connect(const Context& ctx) = 0;
  virtual Result<RawConn> ConnectRaw(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<SSHClient>> ConnectWith(const Context& ctx, RawConn raw) = 0;
  virtual std::shared_ptr<DoneSignal> Done() = 0;
  virtual std::optional<Error> Err() = 0;
  virtual Result<AgentSigners> GetSSHAgentSigners(const Context& ctx) = 0;
  virtual std::string GetTarget() = 0;
  virtual std::string GetUser() = 0;
  virtual bool IsForwardAgentEnabled() = 0;
  virtual bool IsForwardClientTrustEnabled() = 0;
  virtual bool IsServiceAuthEnabled() = 0;
  virtual Duration ServerAliveInterval() = 0;
};

// A connection that something else opened and vouches for (a gateway stream).
class Transport {
 public:
  virtual ~Transport() = default;
  // Ends the transport and everything behind it.
  virtual Result<void> Close() = 0;
  // The connection the SSH client runs over; the same object for the
  // transport's whole life, available before Connect.
  virtual NetConnPtr Conn() = 0;
  // Opens what lies behind Conn(); called once, before the handshake.
  virtual Result<void> Connect(const Context& ctx) = 0;
  virtual std::shared_ptr<DoneSignal> Done() = 0;
  virtual std::optional<Error> Err() = 0;
  // True when the transport itself vouches for the server's identity.
  virtual bool HostVerified() = 0;
};

// What a closed client's agent look-up returns.
inline const Error kErrClientClosed = Error::Sentinel("sshclient: client closed");

// Close and the agent look-up may run on different threads (a closer and the
// channels that forward the agent).
class GoClient : public Client {
 public:
  // `cfg` is shared with the caller; the client adds missing custom options
  // to it, so it must not be used elsewhere while the client connects.
  GoClient(Callbacks callbacks, std::shared_ptr<sshutils::conf::Host> cfg, std::string target, NetConnPtr conn,
           bool proxyMode);
  // Not closed when dropped: a hop's connection lives on behind the port
  // forward made over it.
  ~GoClient() override = default;

  std::shared_ptr<sshutils::AuthProvider> AuthProvider() override { return AProvider; }
  // Closes the agent connection and the connection; a second call does nothing.
  Result<void> Close() override;
  Result<std::shared_ptr<SSHClient>> Connect(const Context& ctx) override;
  Result<RawConn> ConnectRaw(const Context& ctx) override;
  Result<std::shared_ptr<SSHClient>> ConnectWith(const Context& ctx, RawConn raw) override;
  std::shared_ptr<DoneSignal> Done() override { return done_; }
  std::optional<Error> Err() override { return std::nullopt; }
  // Builds the agents once; kErrClientClosed after Close.
  Result<AgentSigners> GetSSHAgentSigners(const Context& ctx) override;
  std::string GetTarget() override;
  std::string GetUser() override;
  bool IsForwardAgentEnabled() override;
  bool IsForwardClientTrustEnabled() override;
  bool IsServiceAuthEnabled() override;
  Duration ServerAliveInterval() override;

  // The host-key check of this client (known_hosts and the user's decision).
  Result<void> hostkeyCallbackFunc(const std::string& host, const Addr& remote, const ssh::PublicKey& key);
  // (fingerprint, key type) by the block's FingerprintHash.
  std::pair<std::string, std::string> fingerprint(const ssh::PublicKey& key);

  const NetConnPtr& conn() const { return conn_; }
  sshutils::conf::Host& cfg() { return *cfg_; }
  Callbacks& callbacks() { return callbacks_; }

  // Set by the caller after creation (the last-hop builder for direct hops).
  std::shared_ptr<sshutils::AuthProvider> AProvider;

 private:
  KestrixOptions& kestrixOptions();
  Result<sshutils::ClientSettings> clientConfig(const Context& ctx);
  Result<void> setupSSHAgent(const Context& ctx, SSHClient& client);
  Result<void> forwardAgent(const Context& ctx, SSHClient& client, std::shared_ptr<sshagent::ExtendedAgent> agent);
  Result<std::shared_ptr<sshagent::ExtendedAgent>> newKestrixAgent(const Context& ctx);

  Callbacks callbacks_;
  std::shared_ptr<sshutils::conf::Host> cfg_;
  std::string target_;
  authManager authManager_;
  NetConnPtr conn_;
  bool proxyMode_;
  std::shared_ptr<DoneSignal> done_ = std::make_shared<DoneSignal>();

  // Lock order: agentSetupMu_, then mu_. The agents are built (keys loaded,
  // the local agent asked) under agentSetupMu_ alone, so Close never waits
  // for that.
  Mutex agentSetupMu_;
  Mutex mu_;
  StreamPtr agentConn_ KX_GUARDED_BY(mu_);
  std::shared_ptr<sshagent::ExtendedAgent> agent_ KX_GUARDED_BY(mu_);
  std::shared_ptr<sshagent::ExtendedAgent> osAgent_ KX_GUARDED_BY(mu_);  // uses agentConn_, goes first
  ssh::ChannelPtr agentSession_ KX_GUARDED_BY(mu_);  // the session that asked for agent forwarding
  bool closed_ KX_GUARDED_BY(mu_) = false;
};

// A client over a Transport: connects the transport first, closes both.
class GoClientWithTransport final : public Client {
 public:
  GoClientWithTransport(std::shared_ptr<GoClient> client, std::shared_ptr<Transport> transport)
      : client_(std::move(client)), transport_(std::move(transport)) {}
  std::shared_ptr<sshutils::AuthProvider> AuthProvider() override { return nullptr; }
  Result<void> Close() override;
  Result<std::shared_ptr<SSHClient>> Connect(const Context& ctx) override;
  Result<RawConn> ConnectRaw(const Context& ctx) override;
  Result<std::shared_ptr<SSHClient>> ConnectWith(const Context& ctx, RawConn raw) override {
    return client_->ConnectWith(ctx, std::move(raw));
  }
  std::shared_ptr<DoneSignal> Done() override;
  std::optional<Error> Err() override { return transport_->Err(); }
  Result<AgentSigners> GetSSHAgentSigners(const Context& ctx) override { return client_->GetSSHAgentSigners(ctx); }
  std::string GetTarget() override { return client_->GetTarget(); }
  std::string GetUser() override { return client_->GetUser(); }
  bool IsForwardAgentEnabled() override { return client_->IsForwardAgentEnabled(); }
  bool IsForwardClientTrustEnabled() override { return client_->IsForwardClientTrustEnabled(); }
  bool IsServiceAuthEnabled() override { return client_->IsServiceAuthEnabled(); }
  Duration ServerAliveInterval() override { return client_->ServerAliveInterval(); }
  GoClient& client() { return *client_; }

 private:
  std::shared_ptr<GoClient> client_;
  std::shared_ptr<Transport> transport_;
};

// A client over `transport`; the block is used as it stands. Without
// `hostKeyCb` the key check is skipped exactly when the handshake's host is
// `target`, the peer address is the transport connection's local address and
// the transport vouches for the server.
Result<std::shared_ptr<GoClientWithTransport>> NewGoClientWithTransport(
    const Context& ctx, const std::string& target, std::shared_ptr<sshutils::conf::Host> cfg,
    std::shared_ptr<Transport> transport, bool proxyMode, HostKeyCheckFunc hostKeyCb, BannerFunc bannerCb);

// Dialling (the block is resolved, filled with defaults and expanded).
Result<std::shared_ptr<sshutils::conf::Host>> GetConfigForHost(const Context& ctx, const std::string& target,
                                                              const sshutils::conf::Config& configuration);
// The same from the ssh_config file at `path`, keeping only the blocks that
// can apply while reading (a missing file reads as empty).
Result<std::shared_ptr<sshutils::conf::Host>> GetConfigForHostFromFile(const Context& ctx, const std::string& target,
                                                                      const std::string& path);
// A client that is not yet connected; the caller connects and closes it.
Result<std::shared_ptr<GoClient>> Dial(const Context& ctx, const std::string& target,
                                       const sshutils::conf::Config& configuration, bool proxyMode);
Result<std::shared_ptr<GoClient>> DialWithCallbacks(const Context& ctx, Callbacks callbacks,
                                                    const std::string& target,
                                                    const sshutils::conf::Config& configuration, bool proxyMode);
// The stream to target:port the block's way: internal proxy command, local
// proxy command, or TCP.
Result<NetConnPtr> dialConn(const Context& ctx, sshutils::conf::Host& block,
                            const sshutils::conf::Config& configuration, const std::string& target, int64_t port,
                            bool proxyMode);

}  // namespace kx::localkx::sshclient

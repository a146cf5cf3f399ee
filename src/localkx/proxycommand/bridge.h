// The proxy-command bridge: an SSH server on standard input and output for
// the local SSH client, mirroring every channel and request onto the target
// connection its dialer makes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/stream.h"
#include "lib/log/typed.h"
#include "lib/ssh/agent.h"
#include "lib/ssh/conn.h"
#include "localkx/proxycommand/observer.h"
#include "localkx/proxycommand/proxy.h"
#include "localkx/proxycommand/types.h"
#include "pkistore/pkistore.h"
#include "utils/copier.h"

namespace kx::localkx::proxycommand {

// How the bridge reaches the target.
class FakeClientDialer {
 public:
  virtual ~FakeClientDialer() = default;
  virtual Result<PeerConn> Dial(const Context& ctx) = 0;
  // Ends once the target connection has been closed.
  virtual Context Done() = 0;
  // Why the target connection ended.
  virtual std::optional<Error> Err() = 0;
  // Asks for agent forwarding on the target session; the agent that answers
  // the target's agent channels, or none when forwarding is off.
  virtual Result<std::shared_ptr<ssh::Agent>> ForwardAgent(const Context& ctx, const ssh::ChannelPtr& channel,
                                                           bool clientWantsAgentForwarding) = 0;
  struct ClientTrust {
    std::string socket;        // empty when not forwarded
    RequestCallback callback;  // may be empty
  };
  virtual Result<ClientTrust> ForwardClientTrust(const Context& ctx) = 0;
  // True when the dialer took the channel over; gives up when `ctx` ends.
  virtual Result<bool> HandleForwardedLocalStream(const Context& ctx, const ssh::NewChannelPtr& open) = 0;
  // Sends keepalives on `conn` until `ctx` ends.
  virtual void ServerAlive(const Context& ctx, const PeerConn& conn) = 0;
};

// The bridge as the commands see it.
class ProxyService {
 public:
  virtual ~ProxyService() = default;
  // Serves until the bridge ends; no error after a normal end.
  virtual Result<void> ListenAndServe(std::shared_ptr<Stream> in, std::shared_ptr<Stream> out) = 0;
};

// The dialer failed because the user's access-method choice was invalid
// (the console prompter's error of that kind itself, not one that wraps it):
// the bridge shows the text and serves the handshake only.
bool IsInvalidAccessMethodChoice(const Error& err);

// A store of expiring entries the background cleanup trims.
using CleanupStore = pkistore::StoreRemoveOlderThan;
struct NamedCleanupStore {
  std::string name;
  std::shared_ptr<CleanupStore> store;
};

struct bridgeConfig {
  log::typed::Logger l;
  std::string targetName;
  std::shared_ptr<FakeClientDialer> fakeClientDialer;
  RequestObserverPtr observer;  // may be null
  bool gatewayMode = false;

  // Seams (defaults in brackets): the person at the console [the
  // process-wide User's WarningWithoutPrompt], the stores of the background
  // cleanup [the SSH credential and known-hosts disk stores in the data
  // directory], time and chance.
  std::function<Result<void>(std::string_view text)> warnWithoutPrompt;
  std::function<std::vector<NamedCleanupStore>(const Context&)> cleanupStores;
  Clock* clock = nullptr;
  Random* random = nullptr;
};

// Cut-off of the background cleanup, relative to now.
inline constexpr Duration cleanupDuration = -std::chrono::hours(14 * 24);
inline constexpr std::string_view kServerVersion = "SSH-2.0-KXT-PROXY2";

// The stream under the local connection: reads `stdin`, writes `stdout`.
class fakeConn final : public Stream {
 public:
  fakeConn(std::shared_ptr<Stream> in, std::shared_ptr<Stream> out) : stdout_(std::move(out)), stdin_(std::move(in)) {}
  using Stream::Write;
  Result<size_t> Read(std::span<uint8_t> out) override { return stdin_->Read(out); }
  Result<void> Write(std::span<const uint8_t> data) override { return stdout_->Write(data); }
  Result<void> CloseWrite() override { return stdout_->CloseWrite(); }
  // Closes both streams once; the second call does nothing.
  Result<void> Close() override;
  std::string LocalAddr() const { return ""; }
  std::string RemoteAddr() const { return ""; }
  Result<void> SetDeadline(SteadyTime) { return Error("proxycommand: bridge io: deadline not supported"); }
  Result<void> SetReadDeadline(SteadyTime) { return Error("proxycommand: bridge io: deadline not supported"); }
  Result<void> SetWriteDeadline(SteadyTime) { return Error("proxycommand: bridge io: deadline not supported"); }
  // Closes both streams once `ctx` ends (at once when already closed).
  void Run(const Context& ctx);

 private:
  Mutex closeMtx_;
  bool closed_ KX_GUARDED_BY(closeMtx_) = false;
  CancelFunc cancelFunc_ KX_GUARDED_BY(closeMtx_);
  std::shared_ptr<Stream> stdout_;
  std::shared_ptr<Stream> stdin_;
};

class bridgeServer final : public ProxyService {
 public:
  explicit bridgeServer(const Context& ctx, bridgeConfig conf);
  ~bridgeServer() override;
  Result<void> ListenAndServe(std::shared_ptr<Stream> in, std::shared_ptr<Stream> out) override;

  bool bridgeV3 = false;

  // For tests: the bridge's context.
  const Context& context() const { return ctx_; }

 private:
  struct sessionPreambleRequests {
    std::vector<ssh::RequestPtr> larvalRequests;
    ssh::RequestPtr sessionStartingRequest;
    bool wantAgentForward = false;
  };
  struct ChannelPair {
    ssh::ChannelPtr ch;
    RequestQueue* reqs = nullptr;
    int64_t id = 0;
  };

  Result<void> dial();
  Result<void> listen(std::shared_ptr<Stream> in, std::shared_ptr<Stream> out);
  Result<void> Serve();
  void serviceRequests();
  Result<std::optional<sessionPreambleRequests>> filterSessionSetupRequests(RequestQueue& reqs);
  Result<void> handleClientSession(const ChannelPair& pair);
  void newProxyChannel(PeerConn conn, ssh::NewChannelPtr open);
  void handleClientChannel(const Context& ctx, const ssh::NewChannelPtr& open);
  Result<void> handleClientStreamLocalChannel(const ssh::NewChannelPtr& open);
  void newAgentForwardingChannel(ssh::NewChannelPtr open);
  void runProxyChannel(int64_t id, const std::string& type, ssh::ChannelPtr opened, RequestQueue* openedReqs,
                       ssh::ChannelPtr accepted, RequestQueue* acceptedReqs);
  void serviceGlobalRequests(PeerConn from, PeerConn to);
  void proxyGlobalRequest(ssh::Conn& conn, const ssh::RequestPtr& req);
  void execTerminatorMode();
  void cleanupCruft();
  void maybeCleanupOlderThan(const std::string& name, CleanupStore& store);
  void close();

  // Starts a task counted in wg_; it signals wg_ on every way out.
  void goCounted(std::function<void()> fn);
  // Starts a task that is joined when the bridge ends.
  void goUncounted(std::function<void()> fn);
  void joinTasks();
  void rejectOpen(ssh::NewChannel& open, uint32_t reason, const std::string& message);
  std::string clientTrustSocket();

  std::atomic<int64_t> channelId_{0};
  Context ctx_;
  CancelFunc cfunc_;
  utils::WaitGroup wg_;
  log::typed::Logger l_;
  RequestObserverPtr requestObserver_;
  std::string clientHostname_, clientUsername_;
  std::shared_ptr<FakeClientDialer> fakeClient_;
  PeerConn clientConn_;  // set once by dial, before any task starts
  PeerConn serverConn_;  // set once by listen, before any task starts
  std::shared_ptr<fakeConn> fakeConn_;
  std::atomic<std::shared_ptr<ssh::Agent>> forwardedAgent_;
  Mutex trustMu_;
  std::string forwardedClientTrustSocket_ KX_GUARDED_BY(trustMu_);
  bool gatewayMode_ = false;
  bool terminatorMode_ = false;
  std::function<Result<void>(std::string_view)> warnWithoutPrompt_;
  std::function<std::vector<NamedCleanupStore>(const Context&)> cleanupStores_;
  Clock* clock_;
  Random* random_;

  struct task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  Mutex tasksMu_;
  std::vector<task> tasks_ KX_GUARDED_BY(tasksMu_);  // finished ones are joined as new ones start
};

// Makes the bridge with its context as a child of `ctx`; never fails.
Result<std::shared_ptr<bridgeServer>> newBridgeServer(const Context& ctx, bridgeConfig conf);

}  // namespace kx::localkx::proxycommand

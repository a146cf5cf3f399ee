// A connected SSH client: an authenticated connection whose server-opened
// channels are routed by type (agent forwarding and the like), with the
// helpers for the channels the client opens.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/threads.h"
#include "lib/ssh/agent.h"
#include "lib/ssh/conn.h"
#include "lib/ssh/queue.h"
#include "localkx/sshclient/netconn.h"

namespace kx::localkx::sshclient {

using ChannelQueue = ssh::Queue<ssh::NewChannelPtr>;

// A finish signal: raised once, waited on by anyone. Raising twice is a no-op.
class DoneSignal {
 public:
  void Raise();
  bool Raised() const;
  // False when the context ended first.
  bool Wait(const Context& ctx = Context::Background()) const;
  // Runs `fn` once the signal is raised (at once when it already is), on the
  // raising thread.
  void OnRaise(std::function<void()> fn);
  // A signal raised once every one of `all` is.
  static std::shared_ptr<DoneSignal> AllOf(std::vector<std::shared_ptr<DoneSignal>> all);

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool raised_ KX_GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> fns_ KX_GUARDED_BY(mu_);
};

// The raw connection and the server's requests before a client is made of
// them; the queues belong to `conn`.
struct RawConn {
  std::shared_ptr<ssh::Conn> conn;
  ChannelQueue* chans = nullptr;
  ssh::Queue<ssh::RequestPtr>* reqs = nullptr;
};

class SSHClient {
 public:
  // Starts routing the server's channel opens (types nobody handles are
  // refused) and refusing its global requests. `transport` is the stream the
  // connection runs over, for its addresses.
  static std::shared_ptr<SSHClient> New(RawConn raw, NetConnPtr transport);
  ~SSHClient();
  SSHClient(const SSHClient&) = delete;
  SSHClient& operator=(const SSHClient&) = delete;

  ssh::Conn& Conn() { return *conn_; }
  std::shared_ptr<ssh::Conn> SharedConn() { return conn_; }
  // The session identifier, raw bytes.
  const std::string& SessionID() const { return conn_->Info().session_id; }
  Addr LocalAddr() const;
  Addr RemoteAddr() const;

  // A "direct-tcpip" channel to host:port; the originator is 0.0.0.0:0.
  Result<ssh::ChannelPtr> DialTCP(const Context& ctx, const std::string& host, uint32_t port);
  // The same from "host:port" text (brackets around an IPv6 literal); the
  // port must be a decimal 16-bit number.
  Result<ssh::ChannelPtr> Dial(const Context& ctx, const std::string& hostport);
  Result<ssh::ChannelPtr> NewSession(const Context& ctx);

  // Server-opened channels of `type`; null when the type is handled already.
  std::shared_ptr<ChannelQueue> HandleChannelOpen(const std::string& type);
  // Answers the server's "auth-agent@openssh.com" channels from `agent`.
  Result<void> ForwardToAgent(std::shared_ptr<ssh::Agent> agent);

  // Ends the connection; later calls do nothing.
  Result<void> Close();
  // Blocks until the connection ends.
  Result<void> Wait(const Context& ctx = Context::Background()) { return conn_->Wait(ctx); }

 private:
  SSHClient() = default;
  void Route();
  void StopThreads();

  std::shared_ptr<ssh::Conn> conn_;
  NetConnPtr transport_;
  Mutex close_mu_;  // one Close joins at a time
  Mutex mu_;
  std::map<std::string, std::shared_ptr<ChannelQueue>> handlers_ KX_GUARDED_BY(mu_);
  bool closed_ KX_GUARDED_BY(mu_) = false;
  // A Close from one of these threads leaves it to a later Close (the
  // destructor's) to join them.
  ThreadGroup router_, requests_, served_;  // served_ started under mu_
};

}  // namespace kx::localkx::sshclient

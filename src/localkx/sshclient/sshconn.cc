/*
 * Implements a one-shot completion signal and the connected SSH client. DoneSignal keeps its flag,
 * waiters and callbacks under one mutex, and AllOf joins several signals with a shared countdown.
 * SSHClient::New starts a router thread that hands each server-opened channel to the queue
 * registered for its type through HandleChannelOpen, plus a thread that drains global requests.
 * ForwardToAgent consumes one such queue and serves each accepted channel on its own thread. Close
 * marks the client closed and closes the connection, which ends the router and closes every queue,
 * then joins the threads.
 */
#include "localkx/sshclient/sshconn.h"

#include "lib/ssh/session.h"

namespace kx::localkx::sshclient {

// Callbacks are moved out under the lock and run after it is released, so a callback may use this
// signal again without deadlock. Only the first Raise gets a non-empty list.
void DoneSignal::Raise() {
  std::vector<std::function<void()>> fns;
  {
    MutexLock l(mu_);
    if (raised_) return;
    raised_ = true;
    fns.swap(fns_);
    cv_.SignalAll();
  }
  for (auto& f : fns) f();
}

bool DoneSignal::Raised() const {
  MutexLock l(mu_);
  return raised_;
}

// The OnDone registration wakes this waiter when `ctx` ends; `reg` keeps it alive for the wait.
// The result is `raised_`, so a cancel that races with a raise still reports true.
bool DoneSignal::Wait(const Context& ctx) const {
  auto reg = ctx.OnDone([this] {
    MutexLock l(mu_);
    cv_.SignalAll();
  });
  MutexLock l(mu_);
  cv_.Wait(mu_, [&] {
    mu_.AssertHeld();
    return raised_ || ctx.Done();
  });
  return raised_;
}

// The check and the push share one lock, so a concurrent Raise either finds `fn` in `fns_` or `fn`
// runs here. It is never run twice or missed.
void DoneSignal::OnRaise(std::function<void()> fn) {
  {
    MutexLock l(mu_);
    if (!raised_) {
      fns_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// `left` starts at the number of signals, and each raise decrements it. Only the raise that takes
// it from 1 to 0 raises `out`; with three signals, the third raise does it. An empty list is
// raised at once, and signals already raised count down inside OnRaise.
std::shared_ptr<DoneSignal> DoneSignal::AllOf(std::vector<std::shared_ptr<DoneSignal>> all) {
  auto out = std::make_shared<DoneSignal>();
  auto left = std::make_shared<std::atomic<size_t>>(all.size());
  if (all.empty()) out->Raise();
  for (auto& s : all) {
    s->OnRaise([out, left] {
      if (left->fetch_sub(1) == 1) out->Raise();
    });
  }
  return out;
}

std::shared_ptr<SSHClient> SSHClient::New(RawConn raw, NetConnPtr transport) {
  std::shared_ptr<SSHClient> c(new SSHClient());
  c->conn_ = std::move(raw.conn);
  c->transport_ = std::move(transport);
  SSHClient* self = c.get();
  // The threads capture a raw pointer. This is sound because Close, which the destructor calls,
  // joins them before the object goes away.
  c->router_.Go([self](const Context&) { self->Route(); });
  // Global requests are refused as they are dropped.
  c->requests_.Go([conn = self->conn_.get()](const Context&) {
    while (conn->GlobalRequests().Pop()) {
    }
  });
  return c;
}

SSHClient::~SSHClient() {
  (void)Close();
}

// The handler lookup happens under `mu_` and the push outside it. A push into a closed queue
// becomes a rejection. When the incoming stream ends, every handler queue is closed so its
// consumer's Pop returns empty.
void SSHClient::Route() {
  while (auto nc = conn_->IncomingChannels().Pop()) {
    std::shared_ptr<ChannelQueue> q;
    {
      MutexLock l(mu_);
      auto it = handlers_.find((*nc)->ChannelType());
      if (it != handlers_.end()) q = it->second;
    }
    if (!q) {
      (void)(*nc)->Reject(ssh::kOpenUnknownChannelType, "unknown channel type: " + (*nc)->ChannelType());
      continue;
    }
    if (!q->Push(*nc)) (void)(*nc)->Reject(ssh::kOpenUnknownChannelType, "unknown channel type");
  }
  MutexLock l(mu_);
  for (auto& [_, q] : handlers_) q->Close();
}

Addr SSHClient::LocalAddr() const { return transport_ ? transport_->LocalAddr() : Addr{}; }
Addr SSHClient::RemoteAddr() const { return transport_ ? transport_->RemoteAddr() : Addr{}; }

Result<ssh::ChannelPtr> SSHClient::DialTCP(const Context& ctx, const std::string& host, uint32_t port) {
  ssh::TcpipAddress a;
  a.host = host;
  a.port = port;
  a.origin_host = "0.0.0.0";
  a.origin_port = 0;
  return conn_->OpenChannel(ctx, "direct-tcpip", ssh::MarshalTcpip(a));
}

Result<ssh::ChannelPtr> SSHClient::Dial(const Context& ctx, const std::string& hostport) {
  std::string host, port;
  // In bracketed form, "[::1]:22" gives host "::1" and port "22". Otherwise the last colon splits
  // host from port, and a host with another colon, as in "::1:22", is rejected.
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string::npos || end + 1 >= hostport.size() || hostport[end + 1] != ':')
      return Error("address " + hostport + ": missing port in address");
    host = hostport.substr(1, end - 1);
    port = hostport.substr(end + 2);
  } else {
    size_t colon = hostport.rfind(':');
    if (colon == std::string::npos) return Error("address " + hostport + ": missing port in address");
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string::npos) return Error("address " + hostport + ": too many colons in address");
    port = hostport.substr(colon + 1);
  }
  uint64_t p = 0;
  // Limiting the port to five digits keeps `p` small before the range check. For example, "70000"
  // parses and is then rejected as above 65535.
  if (port.empty() || port.size() > 5) return Error("ssh: invalid port in address " + hostport);
  for (char c : port) {
    if (c < '0' || c > '9') return Error("ssh: invalid port in address " + hostport);
    p = p * 10 + static_cast<uint64_t>(c - '0');
  }
  if (p > 65535) return Error("ssh: invalid port in address " + hostport);
  return DialTCP(ctx, host, static_cast<uint32_t>(p));
}

Result<ssh::ChannelPtr> SSHClient::NewSession(const Context& ctx) { return conn_->OpenChannel(ctx, "session"); }

std::shared_ptr<ChannelQueue> SSHClient::HandleChannelOpen(const std::string& type) {
  MutexLock l(mu_);
  // Only one queue is allowed per type, so a second registration gets null. A queue registered
  // after Close or after the connection ended starts closed, so its consumer does not wait
  // forever.
  if (handlers_.count(type)) return nullptr;
  auto q = std::make_shared<ChannelQueue>();
  if (closed_ || conn_->Done()) q->Close();
  handlers_[type] = q;
  return q;
}

Result<void> SSHClient::ForwardToAgent(std::shared_ptr<ssh::Agent> agent) {
  auto q = HandleChannelOpen(std::string(ssh::kAuthAgent));
  if (!q) return Error("agent: already have handler for " + std::string(ssh::kAuthAgent));
  // Holding `mu_` while starting the serving thread, and taking it again before each per-channel
  // Go, orders those thread starts against Close setting `closed_`.
  MutexLock l(mu_);
  served_.Go([this, q, agent](const Context&) {
    while (auto nc = q->Pop()) {
      auto ch = (*nc)->Accept();
      if (!ch) continue;
      MutexLock l2(mu_);
      // Channels accepted after Close are closed instead of being served, so no new thread joins
      // `served_` while it is being joined.
      if (closed_) {
        (void)(*ch)->Close();
        continue;
      }
      served_.Go([agent, ch = *ch](const Context&) {
        (void)ssh::ServeAgent(Context::Background(), *agent, *ch);
        (void)ch->Close();
      });
    }
  });
  return Ok();
}

Result<void> SSHClient::Close() {
  MutexLock cl(close_mu_);
  {
    MutexLock l(mu_);
    closed_ = true;
  }
  conn_->Close();
  // A group is skipped when Close runs on one of its own threads, since a thread cannot join
  // itself.
  for (ThreadGroup* g : {&router_, &requests_, &served_}) {
    if (!g->IsGroupThread()) g->Join();
  }
  return Ok();
}

}  // namespace kx::localkx::sshclient

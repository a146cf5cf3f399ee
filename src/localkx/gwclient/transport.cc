// The gateway transport: the internal SSH client runs over one end of an
// in-memory connection; two copy loops bridge the other end to a gateway
// stream.
#include <atomic>
#include "base/errorf.h"
#include "base/mutex.h"
#include "base/threads.h"
#include "lib/log/logger.h"
#include "localkx/gwclient/client_impl.h"
#include "localkx/gwclient/pipe.h"
#include "localkx/portforward/portforward.h"

namespace kx::localkx::gwclient {

namespace {

// Size of the read buffer in each copy loop, so a single Write on either side carries at most
// 32768 bytes. A 100000-byte burst takes at least four reads to cross.
constexpr size_t connectorBufSize = 32768;

using connectifier = std::function<Result<void>(const Context& ctx, GatewayClient& client)>;

// Copies both ways between the far end of the in-memory connection and the
// gateway client; the first error is kept and every way out closes all.
class Connector {
 public:
  // When ctx ends, the registration closes the gateway client, which unblocks a loop waiting in
  // client_->Read. The lambda holds its own copy of the client pointer.
  Connector(std::shared_ptr<Stream> conn, GatewayClientPtr client, Context ctx)
      : conn_(std::move(conn)), client_(std::move(client)), ctx_(std::move(ctx)) {
    reg_ = ctx_.OnDone([c = client_] { (void)c->Close(); });
  }
  // The registration is dropped first so its callback cannot run during teardown; then both loops
  // are joined.
  ~Connector() {
    reg_.Reset();
    Wait();
  }

  // Each loop reports through finish, which calls Close on everything. When one direction ends,
  // the other is therefore unblocked too.
  void RunNonBlocking() {
    read_.Go([this](const Context&) { finish(readLoop(), "`out'"); });
    write_.Go([this](const Context&) { finish(writeLoop(), "`in'"); });
  }
  // Waits for both loops; the first error.
  std::optional<Error> Wait() {
    // Both threads are joined before first_ is read, so the returned value is final.
    read_.Join();
    write_.Join();
    MutexLock l(mu_);
    return first_;
  }
  // Acts once: the far end, then the gateway client (once for each side).
  Result<void> Close() {
    // compare_exchange lets only the first caller do the closing. Later calls, including the
    // second loop's finish, return Ok.
    bool expected = false;
    if (!closed_.compare_exchange_strong(expected, true)) return Ok();
    std::vector<Error> errs;
    if (auto r = conn_->Close(); !r) errs.push_back(r.error());
    if (auto r = client_->Close(); !r) errs.push_back(r.error());
    if (auto r = client_->Close(); !r) errs.push_back(r.error());
    if (errs.empty()) return Ok();
    // A single error is returned as is; several are joined into one.
    return errs.size() == 1 ? errs[0] : Error::Join(errs);
  }

 private:
  // conn -> gateway.
  Result<void> readLoop() {
    debugLog().Debugf("starting read loop");
    std::vector<uint8_t> buf(connectorBufSize);
    for (;;) {
      auto n = conn_->Read(buf);
      if (!n) return n.error();
      // A zero-byte read means the far end closed, and the loop ends cleanly. The context check
      // after each read makes cancellation win over further writes.
      if (*n == 0) return Ok();
      if (auto e = ctx_.Err()) return *e;
      auto w = client_->Write(std::span<const uint8_t>(buf.data(), *n));
      // If a write fails after cancellation, the context error is reported instead of the write
      // error, so watch can recognise the shutdown.
      if (!w) return ctx_.Err() ? *ctx_.Err() : w.error();
    }
  }
  // gateway -> conn.
  Result<void> writeLoop() {
    debugLog().Debugf("starting write loop\n");
    std::vector<uint8_t> buf(connectorBufSize);
    for (;;) {
      if (auto e = ctx_.Err()) return *e;
      auto n = client_->Read(buf);
      // As in readLoop, a read failure after cancellation is reported as the context error.
      if (!n) return ctx_.Err() ? *ctx_.Err() : n.error();
      if (*n == 0) return Ok();
      KX_TRY(conn_->Write(std::span<const uint8_t>(buf.data(), *n)));
    }
  }
  // Records the loop's error if it has one, else the close error, else only logs. first_ keeps the
  // earliest recorded error across both loops.
  void finish(Result<void> r, const char* side) {
    auto c = Close();
    MutexLock l(mu_);
    if (!r) {
      if (!first_) first_ = r.error();
    } else if (!c) {
      if (!first_) first_ = c.error();
    } else {
      debugLog().Debugf("{} closed, closing connector: <nil>", side);
    }
  }

  std::shared_ptr<Stream> conn_;
  GatewayClientPtr client_;
  Context ctx_;
  DoneRegistration reg_;
  std::atomic<bool> closed_{false};
  ThreadGroup read_, write_;
  Mutex mu_;
  std::optional<Error> first_;
};

// An sshclient transport whose connection is one end of an in-memory pipe. After Connect,
// Connector bridges the other end to the gateway client.
class gwClientTransport final : public sshclient::Transport {
 public:
  gwClientTransport(connectifier c, GatewayClientPtr client, std::shared_ptr<portforward::Service> pf)
      : connectifier_(std::move(c)), client_(std::move(client)), portForward_(std::move(pf)) {
    // SyncPipe returns two connected ends. a is wrapped with empty addresses for the SSH client,
    // and b is kept for the Connector.
    auto [a, b] = SyncPipe();
    connLocal_ = sshclient::WrapStream(a, sshclient::Addr{}, sshclient::Addr{});
    connRemote_ = b;
  }
  // Teardown order: close, cancel the connect context, join the watcher (which waits on the
  // connector), free the connector, then join the port-forward task.
  ~gwClientTransport() override {
    (void)Close();
    cancel();
    watcher_.Join();
    connector_.reset();
    pfTask_.Join();
  }

  Result<void> Connect(const Context& ctx) override {
    // The cancel function and derived context are stored under mu_ so that cancel() on another
    // thread sees them.
    auto [tctx, cancel] = WithCancel(ctx);
    {
      MutexLock l(mu_);
      cFunc_ = cancel;
      tctx_ = tctx;
    }
    if (portForward_) {
      debugLog().Debugf("Connecting portforward");
      // Port forwarding starts before the gateway connect and runs on tctx, so cancelling the
      // transport stops it.
      pfTask_.Go([pf = portForward_, tctx](const Context&) { pf->Run(tctx); });
    } else {
      debugLog().Debugf("no portforward");
    }
    debugLog().Debugf("Gateway Transport: connecting to gateway {}", client_->Destination());
    // On failure the error gains the "Gateway Transport" prefix, and no connector or watcher is
    // started.
    if (auto r = connectifier_(tctx, *client_); !r) {
      return Wrapf(r.error(), "Gateway Transport: Error connecting to gateway");
    }
    // The connector gets tctx, so cancel() also ends both copy loops.
    connector_ = std::make_unique<Connector>(connRemote_, client_, tctx);
    debugLog().Debugf("starting connector");
    connector_->RunNonBlocking();
    watcher_.Go([this](const Context&) { watch(); });
    return Ok();
  }

  sshclient::NetConnPtr Conn() override { return connLocal_; }
  std::shared_ptr<sshclient::DoneSignal> Done() override { return done_; }
  std::optional<Error> Err() override {
    MutexLock l(errMtx_);
    if (err_.empty()) return std::nullopt;
    return err_.size() == 1 ? err_[0] : Error::Join(err_);
  }
  bool HostVerified() override { return true; }

  // If closing the gateway client fails, that error is returned at once. Otherwise both pipe ends
  // are closed, and cancel runs only when both closed without error. The test expects two calls in
  // a row to both succeed.
  Result<void> Close() override {
    KX_TRY(client_->Close());
    std::vector<Error> errs;
    if (auto r = connLocal_->Close(); !r) errs.push_back(r.error());
    if (auto r = connRemote_->Close(); !r) errs.push_back(r.error());
    if (!errs.empty()) return errs.size() == 1 ? errs[0] : Error::Join(errs);
    cancel();
    return Ok();
  }

 private:
  void cancel() {
    // The function is copied under the lock and called outside it, so mu_ is not held while
    // cancellation runs.
    CancelFunc c;
    {
      MutexLock l(mu_);
      c = cFunc_;
    }
    if (c) c();
  }

  void addErr(const Error& e) {
    MutexLock l(errMtx_);
    err_.push_back(e);
  }

  void watch() {
    debugLog().Debugf("Waiting on connector");
    // Every connector error is kept in err_, so Err() is set even after a clean close by the far
    // side. Cancellation is logged at debug level, anything else as an error. done_ is raised in
    // every case.
    if (auto e = connector_->Wait()) {
      addErr(*e);
      // Matches kErrCanceled itself, or an error that Is kErrCanceled and carries exactly its
      // message.
      if (e->SameAs(kErrCanceled) || (e->Is(kErrCanceled) && e->Message() == kErrCanceled.Message())) {
        log::Debug("gatewayClient transport context closed, shutting down");
      } else {
        log::WithField("error", e->Message()).Error("gatewayClient transport connector failed with error");
      }
      if (auto r = Close(); !r) {
        addErr(r.error());
        log::WithField("error", r.error().Message()).Error("gatewayClient Transport failed to close after connector error");
      }
    }
    done_->Raise();
  }

  connectifier connectifier_;
  GatewayClientPtr client_;
  std::unique_ptr<Connector> connector_;
  sshclient::NetConnPtr connLocal_;
  std::shared_ptr<Stream> connRemote_;
  std::shared_ptr<portforward::Service> portForward_;
  std::shared_ptr<sshclient::DoneSignal> done_ = std::make_shared<sshclient::DoneSignal>();
  Mutex mu_;
  CancelFunc cFunc_;
  Context tctx_;
  Mutex errMtx_;
  std::vector<Error> err_;
  ThreadGroup watcher_, pfTask_;
};

// Only these two credential values count as vaulted; a null method is not vaulted.
bool IsVaulted(const client::sdk::UserAccessMethod* m) {
  if (!m) return false;
  const auto& c = m->AccessCredential.value;
  return c == "encrypted-ssh-password" || c == "encrypted-rdp-password";
}

}  // namespace

std::shared_ptr<sshclient::Transport> NewGatewayTransport(GatewayClientPtr client, std::string encryptedHops,
                                                          std::shared_ptr<portforward::Service> portForward,
                                                          const client::sdk::UserAccessMethod* userAccessMethod) {
  bool vaulted = IsVaulted(userAccessMethod);
  // The hops and the vaulted flag are captured by value, so Connect can call ConnectSSH later.
  connectifier c = [hops = std::move(encryptedHops), vaulted](const Context& ctx, GatewayClient& gc) {
    return gc.ConnectSSH(ctx, hops, vaulted);
  };
  return std::make_shared<gwClientTransport>(std::move(c), std::move(client), std::move(portForward));
}

std::shared_ptr<sshclient::Transport> NewOfflineGatewayTransport(GatewayClientPtr client, std::string offlineGroupId,
                                                                 client::sdk::ConnectionInfo hops,
                                                                 std::shared_ptr<portforward::Service> portForward) {
  // The group id and connection info are captured by value for the later ConnectOffline call.
  connectifier c = [id = std::move(offlineGroupId), hops = std::move(hops)](const Context& ctx, GatewayClient& gc) {
    return gc.ConnectOffline(ctx, id, hops);
  };
  return std::make_shared<gwClientTransport>(std::move(c), std::move(client), std::move(portForward));
}

}  // namespace kx::localkx::gwclient

#include "localkx/portforward/portforward.h"

#include <atomic>
#include <optional>
#include <vector>

#include "base/cleanup.h"
#include "base/mutex.h"
#include "base/threads.h"
#include "cachedhttp/tracing.h"
#include "lib/log/logger.h"
#include "utils/copier.h"

namespace kx::localkx::portforward {

namespace {

std::atomic<int64_t> xpfid{0};

// An accepted connection handed to the copier as a shared stream.
std::shared_ptr<Stream> Shared(StreamPtr s) { return std::shared_ptr<Stream>(std::move(s)); }

class pfService final : public Service {
 public:
  pfService(std::shared_ptr<sshclient::SSHClient> destClient, std::string destAddress,
            std::unique_ptr<Listener> l, ssh::ChannelPtr existingRemote)
      : log_(log::WithField("pfid", ++xpfid)),
        l_(std::move(l)),
        destAddress_(std::move(destAddress)),
        destClient_(std::move(destClient)),
        existingRemote_(std::move(existingRemote)) {}

  ~pfService() override {
    close();
    joinAll();
  }

  std::string ListenAddress() override { return l_->Address(); }

  void Run(const Context& ctx) override {
    wg_.Add(1);
    start([this, ctx] { acceptLoop(ctx); });
    ctx.Wait();
    close();
    wg_.Wait();
    joinAll();
  }

 private:
  void start(std::function<void()> fn) {
    threads_.Go([fn = std::move(fn)](const Context&) { fn(); });
  }
  // Also waits for threads started while it waits.
  void joinAll() { threads_.Join(); }
  void acceptLoop(const Context& ctx) {
    Cleanup leave([this] { wg_.Done(); });
    for (;;) {
      auto c = l_->Accept(ctx);
      if (!c) {
        if (ctx.Done()) return;
        log_.WithFields({{"error", c.error()}, {"listen_address", ListenAddress()}}).Error("PortForward: Accept failed");
        // A lasting failure (too many open files) must not spin.
        if (!SleepFor(ctx, std::chrono::milliseconds(100))) return;
        continue;
      }
      wg_.Add(1);
      auto conn = Shared(std::move(*c));
      start([this, ctx, conn] { handle(ctx, conn); });
    }
  }

  void handle(const Context& ctx, std::shared_ptr<Stream> conn) {
    Cleanup leave([this] { wg_.Done(); });
    ssh::ChannelPtr remote;
    {
      MutexLock g(existingRemoteMtx_);
      remote = std::move(existingRemote_);
      existingRemote_.reset();
    }
    if (!remote) {
      std::shared_ptr<sshclient::SSHClient> c;
      {
        MutexLock g(mu_);
        c = destClient_;
      }
      Result<ssh::ChannelPtr> ch = c ? c->Dial(ctx, destAddress_) : Result<ssh::ChannelPtr>(kErrClosed);
      if (!ch) {
        (void)conn->Close();
        log_.WithFields({{"error", ch.error()}, {"destination_address", destAddress_}})
            .Error("PortForward: Dial destination failed");
        return;
      }
      remote = *ch;
    }
    auto copier = utils::NewCopier(ctx, ++xpfid, true, "port_forward", conn, remote, "port_forward");
    {
      MutexLock g(connsMtx_);
      if (closed_) {
        (void)copier->CopierClose();
        return;
      }
      conns_.push_back(copier);
    }
    copier->Log().WithField("destination_address", destAddress_).Debug("PortForward: Started");
    copier->CopyData();
    copier->Wait();
    if (auto e = copier->CopierGetError()) {
      copier->Log().WithFields({{"error", *e}, {"destination_address", destAddress_}})
          .Error("PortForward: Failed copying data");
    }
  }

  void close() {
    log_.Debug("PortForwardService: Closing...");
    std::shared_ptr<sshclient::SSHClient> c;
    {
      MutexLock g(mu_);
      c = std::move(destClient_);
    }
    (void)l_->Close();
    if (c) (void)c->Close();
    std::vector<std::shared_ptr<utils::Copier>> conns;
    {
      MutexLock g(connsMtx_);
      conns.swap(conns_);
      closed_ = true;
    }
    for (auto& cp : conns) (void)cp->CopierClose();
    {
      MutexLock g(existingRemoteMtx_);
      if (existingRemote_) (void)existingRemote_->Close();
      existingRemote_.reset();
    }
    log_.Debug("PortForwardService: Closed");
  }

  log::Entry log_;
  utils::WaitGroup wg_;
  Mutex mu_;
  const std::unique_ptr<Listener> l_;  // closed by close(), kept until the service goes
  const std::string destAddress_;
  std::shared_ptr<sshclient::SSHClient> destClient_ KX_GUARDED_BY(mu_);
  Mutex connsMtx_;
  std::vector<std::shared_ptr<utils::Copier>> conns_ KX_GUARDED_BY(connsMtx_);
  bool closed_ KX_GUARDED_BY(connsMtx_) = false;
  Mutex existingRemoteMtx_;
  ssh::ChannelPtr existingRemote_ KX_GUARDED_BY(existingRemoteMtx_);
  ThreadGroup threads_;
};

}  // namespace

Result<std::unique_ptr<Service>> PortForwardViaV2(const Context& ctx, sshclient::Client& client,
                                                  const std::string& target, Options opts) {
  cachedhttp::ScopedSpan sctx_span(ctx, "portforward.v2.establish_inner");
  Context sctx = sctx_span.ctx();
  auto sshc = client.Connect(sctx);
  if (!sshc) {
    log::WithError(sshc.error()).Error("PortForward: SSH connection failed");
    return sshc.error();
  }
  std::shared_ptr<sshclient::SSHClient> c = *sshc;
  log::WithField("target", target).Info("PortForward: Connecting to remote port forward");
  cachedhttp::ScopedSpan dctx_span(sctx, "portforward.v2.dial");
  Context dctx = dctx_span.ctx();
  sctx_span.SetTag("peer.hostname", target);

  Mutex mu;
  std::optional<Error> slot KX_GUARDED_BY(mu);
  bool marked KX_GUARDED_BY(mu) = false;
  Clock* clock = opts.clock ? opts.clock : &SystemClock();
  auto [wctx, stop] = clock->WithTimeout(dctx, opts.dialTimeout);
  ThreadGroup watchdog;
  watchdog.Go([&, wctx = wctx](const Context&) {
    wctx.Wait();
    auto err = wctx.Err();
    if (!err || !err->Is(kErrDeadlineExceeded)) return;
    MutexLock g(mu);
    if (slot || marked) return;
    slot = Error("SSH Dial: Timeout Exceeded to " + target);
    (void)c->Close();
  });

  auto ch = c->Dial(dctx, target);

  std::optional<Error> timedOut;
  {
    MutexLock g(mu);
    stop();
    timedOut = slot;
    marked = true;
  }
  watchdog.Join();
  dctx_span.Finish();
  if (timedOut) {
    log::WithFields({{"error", *timedOut}, {"target", target}}).Error("PortForward: Connecting to remote port forward failed");
    if (ch) (void)(*ch)->Close();
    return *timedOut;
  }
  if (!ch) {
    log::WithFields({{"error", ch.error()}, {"target", target}}).Error("PortForward: Connecting to remote port forward failed");
    return ch.error();
  }
  cachedhttp::ScopedSpan lctx_span(sctx, "portforward.v2.listen");
  Context lctx = lctx_span.ctx();
  (void)lctx;
  auto l = ListenTCP("127.0.0.1", 0);
  if (!l) {
    log::WithError(l.error()).Error("PortForward: ListenTCP failed");
    (void)(*ch)->Close();
    (void)c->Close();
    return l.error();
  }
  return std::unique_ptr<Service>(new pfService(c, target, std::move(*l), *ch));
}

}  // namespace kx::localkx::portforward

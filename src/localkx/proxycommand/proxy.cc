/*
 * Bridges SSH channels between a client side and a server side, reporting every request and data
 * chunk to a RequestObserver that may be shared across channels. proxiedChannel (V2) drives data
 * through a copier and runs one request loop per side; it ends when either the copier or the
 * observer ends. proxyDirection and proxy2 (V3) run each direction as four tasks (requests,
 * standard error, data and an ordered half-close) and keep errors per direction. bridgeAgent
 * serves an SSH agent over one channel while refusing that channel's requests. A missing observer
 * becomes NullRequestObserver everywhere; Signal and WaitAny are the primitives used to wait on
 * several contexts.
 */
#include "localkx/proxycommand/proxy.h"

#include <chrono>

#include "base/cleanup.h"
#include "base/eof.h"
#include "base/mutex.h"
#include "base/threads.h"
#include "cachedhttp/tracing.h"

namespace kx::localkx::proxycommand {

using namespace std::chrono_literals;

// Pairs a fresh background context with its cancel function; firing ends ctx for every waiter.
Signal Signal::Make() {
  auto [c, cancel] = WithCancel(Context::Background());
  return Signal{c, cancel};
}

// Returns the index of the first done context in list order, not the one that ended first: with
// both of {a, b} done, it returns 0. The predicate checks every context again on each wake, so a
// context already done before registration is still found.
size_t WaitAny(std::initializer_list<Context> ctxs) {
  Mutex mu;
  CondVar cv;
  std::vector<DoneRegistration> regs;
  for (const Context& c : ctxs) {
    // The callback takes mu before signalling, so a wake cannot fall between the waiter's check
    // and its sleep.
    regs.push_back(c.OnDone([&] {
      MutexLock l(mu);
      cv.SignalAll();
    }));
  }
  size_t found = 0;
  {
    MutexLock l(mu);
    cv.Wait(mu, [&] {
      size_t i = 0;
      for (const Context& c : ctxs) {
        if (c.Done()) {
          found = i;
          return true;
        }
        ++i;
      }
      return false;
    });
  }
  return found;
}

// An end with no error, or with EOF, counts as normal.
bool NormalEnd(const std::optional<Error>& err) { return !err || err->SameAs(kErrEOF); }

namespace {
// Zero errors give nullopt, one error is returned as it is, and several are joined.
std::optional<Error> Combined(const std::vector<Error>& errs) {
  if (errs.empty()) return std::nullopt;
  if (errs.size() == 1) return errs[0];
  return Error::Join(errs);
}

// Copies until end of data or an error; the error when it failed.
std::optional<Error> Copy(Stream& dst, Stream& src) {
  // Uses a 32 KiB buffer. A zero-byte read is end of data and yields nullopt, while any read or
  // write error is returned, including an EOF reported as an error.
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return std::nullopt;
    if (auto w = dst.Write(std::span<const uint8_t>(buf.data(), *n)); !w) return w.error();
  }
}
}  // namespace

// ---- V2 ----

std::unique_ptr<proxiedChannel> newProxiedChannel(int64_t id, const Context& ctx, ssh::ChannelPtr clientChannel,
                                                  RequestQueue* clientReq, ssh::ChannelPtr serverChannel,
                                                  RequestQueue* serverReq, const std::string& chanType,
                                                  RequestObserverPtr observer) {
  // reqCtx is a child of ctx, so cancelling the request loops leaves the bridge context running.
  auto p = std::make_unique<proxiedChannel>();
  auto [rc, rcancel] = WithCancel(ctx);
  p->reqCtx = rc;
  p->reqCancel = rcancel;
  p->bridgeCtx_ = ctx;
  p->copier = utils::NewCopier(ctx, id, true, "ssh_channel", clientChannel, serverChannel, chanType);
  p->chanId = id;
  p->clientChannel = std::move(clientChannel);
  p->clientReq = clientReq;
  p->serverChannel = std::move(serverChannel);
  p->serverReq = serverReq;
  p->requestObserver = observer ? std::move(observer) : NullRequestObserver();
  return p;
}

std::unique_ptr<proxiedChannel> newProxiedRequester(const Context& ctx, RequestObserverPtr observer) {
  auto p = std::make_unique<proxiedChannel>();
  // A requester has no channels, so its copier is built with id 0, null channels and empty types.
  p->copier = utils::NewCopier(ctx, 0, true, "", nullptr, nullptr, "");
  p->copier->SetLog(log::WithFields({{"component", "proxiedChannel"}}));
  auto [rc, rcancel] = WithCancel(ctx);
  p->reqCtx = rc;
  p->reqCancel = rcancel;
  p->requestObserver = observer ? std::move(observer) : NullRequestObserver();
  return p;
}

// Saves the error before cancelling, so Run's wait on copier->Done() finds a failure to return.
void proxiedChannel::record(const Error& err) {
  copier->CopierSaveError(err);
  copier->Cancel();
}

void proxiedChannel::releaseLatch() {
  copier->ExitStatusSent();
}

// The request is reported before it is forwarded, so a refused report forwards nothing. If sending
// fails, the reply observer gets false. Otherwise it gets the outcome only when a reply is wanted,
// and the source is then answered with the destination's outcome. A failure at any step is
// recorded and cancels the copier.
void proxiedChannel::sendRequest(ssh::Channel& channel, const ssh::RequestPtr& req) {
  auto lg = copier->Log().WithField("request_type", req->type);
  auto ro = requestObserver->ChannelRequest(chanId, *req);
  if (!ro) {
    lg.WithError(ro.error()).Error("Logging channel request caused error");
    record(ro.error());
    return;
  }
  auto ok = channel.SendRequest(req->type, req->want_reply, req->payload);
  if (!ok) {
    if (auto r = (*ro)(false, {}); !r) lg.WithError(r.error()).Error("Error while logging reply");
    lg.WithError(ok.error()).Error("Channel request caused error");
    record(ok.error());
    return;
  }
  lg.WithFields({{"ok", *ok}, {"req.want_reply", req->want_reply}}).Debug("Channel request status");
  if (req->want_reply) {
    if (auto r = (*ro)(*ok, {}); !r) {
      lg.WithError(r.error()).Error("Logging response to Channel request caused error");
      record(r.error());
      return;
    }
  }
  if (auto r = req->Reply(*ok); !r) {
    lg.WithError(r.error()).Error("Response to Channel request caused error");
    record(r.error());
  }
}

void proxiedChannel::serviceRequests(RequestQueue& from, ssh::Channel& to) {
  for (;;) {
    // Pop gives nothing once reqCtx ends or the queue closes. In the second case the loop cancels
    // reqCtx itself, which also stops the other side's loop.
    auto req = from.Pop(reqCtx);
    if (!req) {
      if (!reqCtx.Done()) reqCancel();  // its side closed the channel
      break;
    }
    copier->Log().WithFields({{"req.Type", (*req)->type}, {"req.WantReply", (*req)->want_reply}})
        .Debug("Received Channel request");
    sendRequest(to, *req);
    // Once exit-status has been forwarded, the copier's latch is released so a half-close waiting
    // on it can proceed.
    if ((*req)->type == "exit-status") {
      copier->Log().WithField("request_type", (*req)->type).Debug("Sent exit-status");
      releaseLatch();
    }
  }
  log::Debug("Finished request handler");
  // Matches the Add(2) in Run, one count for each request loop.
  reqWaitGroup.Done();
}

std::thread proxiedChannel::copyStderr(const Signal& done) {
  return std::thread([this, done] {
    // Copies the client's standard error to the server's. EOF is not an error, and done fires on
    // every path so waits on it end.
    auto err = Copy(serverChannel->Stderr(), clientChannel->Stderr());
    if (err && !err->SameAs(kErrEOF)) {
      copier->Log().WithError(*err).Error("Copying Stderr data failed");
      copier->CopierSaveError(*err);
    }
    copier->Log().Debug("copyStderr complete");
    done.fire();
  });
}

// With an error, the request loops are cancelled first so the wait group can drain. Without one,
// the loops end on their own when their queues close.
std::optional<Error> proxiedChannel::closeAndDrain(std::optional<Error> err) {
  if (err) {
    copier->Log().WithError(*err).Error("Channel closing with error");
    reqCancel();
    reqWaitGroup.Wait();
    copier->WaitAB();
    return err;
  }
  copier->Log().Debug("Draining request handlers");
  reqWaitGroup.Wait();
  copier->WaitAB();
  return std::nullopt;
}

void proxiedChannel::close() {
  // The observer is shared by the whole bridge, which closes it at its end.
  (void)copier->CopierClose();
  // Cancelling reqCtx stops both request loops, so Run's joins can finish.
  reqCancel();
  // Frees a half-close still waiting on an exit-status that never came.
  releaseLatch();
}

std::optional<Error> proxiedChannel::Run() {
  std::vector<std::thread> loops;
  std::thread stderrCopy;
  // Runs on every exit from Run: close() comes first so the loop and stderr threads can end before
  // they are joined.
  Cleanup on_exit([&] {
    close();
    for (auto& t : loops) t.join();
    if (stderrCopy.joinable()) stderrCopy.join();
    // The copier's own threads end once the channels are closed; none may
    // still log when the bridge (or the process) is gone.
    copier->Wait();
  });
  // Arms the exit-status latch before any data moves; serviceRequests and close() release it.
  copier->ExpectExitStatus();
  Signal stderrDone = Signal::Make();
  stderrCopy = copyStderr(stderrDone);
  // The client channel's end of file also ends its standard error: the server
  // channel gets its end of file only after the last standard-error bytes, and
  // draining (which waits for that copy) closes nothing before them.
  copier->SetBeforeEndOfDataB([done = stderrDone.ctx, bridge = bridgeCtx_]() { (void)WaitAny({done, bridge}); });
  copier->CopyData();
  reqWaitGroup.Add(2);
  loops.emplace_back([this] { serviceRequests(*serverReq, *clientChannel); });
  loops.emplace_back([this] { serviceRequests(*clientReq, *serverChannel); });
  // Index 0 means the copier ended, and its saved error is used. Index 1 means the observer ended,
  // and its Err is used, which is empty after a plain Close.
  size_t which = WaitAny({copier->Done(), requestObserver->Done()});
  return closeAndDrain(which == 0 ? copier->CopierGetError() : requestObserver->Err());
}

// ---- V3 ----

proxyDirection::proxyDirection(const Context& ctx, direction dir, std::string chanType, int64_t id,
                               ssh::ChannelPtr sourceChan, RequestQueue* sourceReq, ssh::ChannelPtr destChan,
                               RequestQueue* destReq, RequestObserverPtr requestObserver)
    : ctx_(ctx),
      chanId_(id),
      direction_(dir),
      chanType_(std::move(chanType)),
      Log(log::WithFields({{"direction", dir == directionClientServer ? "client->server" : "server->client"},
                           {"pdid", id}})),
      requestObserver_(requestObserver ? std::move(requestObserver) : NullRequestObserver()),
      sourceChan_(std::move(sourceChan)),
      sourceReq_(sourceReq),
      destChan_(std::move(destChan)),
      destReq_(destReq) {
  // Only the two known directions are valid; any other value aborts the process.
  if (dir != directionClientServer && dir != directionServerClient) {
    Log.Error("Unexpected direction");
    std::abort();
  }
}

std::optional<Error> proxyDirection::getError() {
  MutexLock l(errMtx_);
  return Combined(errors_);
}

void proxyDirection::saveError(const Error& err) {
  MutexLock l(errMtx_);
  errors_.push_back(err);
}

// Unlike V2, failing to log the reply is only logged: the request is still answered and no error
// is saved.
void proxyDirection::sendRequest(const ssh::RequestPtr& req) {
  cachedhttp::ScopedSpan span(ctx_, "bridge_channelv2.sendRequest");
  auto lg = Log.WithField("request_type", req->type);
  auto ro = requestObserver_->ChannelRequest(chanId_, *req);
  if (!ro) {
    lg.WithError(ro.error()).Error("Logging channel request caused error");
    saveError(ro.error());
    return;
  }
  auto ok = destChan_->SendRequest(req->type, req->want_reply, req->payload);
  if (!ok) {
    if (auto r = (*ro)(false, {}); !r) lg.WithError(r.error()).Error("Error logging reply");
    lg.WithError(ok.error()).Error("Channel request caused error");
    saveError(ok.error());
    return;
  }
  lg.WithFields({{"ok", *ok}, {"req.want_reply", req->want_reply}}).Debug("Channel request status");
  if (req->want_reply) {
    if (auto r = (*ro)(*ok, {}); !r) lg.WithError(r.error()).Error("Error logging reply");
  }
  if (auto r = req->Reply(*ok); !r) {
    lg.WithError(r.error()).Error("Response to Channel request caused error");
    saveError(r.error());
  }
}

void proxyDirection::proxyReqs(const std::optional<Signal>& reqSeenExitStatus) {
  // rctx also ends when the observer ends, so an observer shutdown stops forwarding requests.
  auto [rctx, cancel] = WithCancel(ctx_);
  auto reg = requestObserver_->Done().OnDone(cancel);
  for (;;) {
    auto req = sourceReq_->Pop(rctx);
    if (!req) break;
    sendRequest(*req);
    // Any request type starting with exit- fires the signal. Firing again after the loop covers a
    // loop that ended without one.
    if (reqSeenExitStatus && (*req)->type.starts_with("exit-")) reqSeenExitStatus->fire();
  }
  Log.Debug("proxyReqs: done");
  if (reqSeenExitStatus) reqSeenExitStatus->fire();
  reg.Reset();
  cancel();
}

bool proxyDirection::proxyIO(const char* name, Stream& dst, Stream& src, const Signal* notify) {
  // Client-to-server data is reported as OUTGOING and server-to-client data as INCOMING. The
  // writer reports each chunk before writing it, so a refused report stops the copy.
  Direction d = direction_ == directionClientServer ? OUTGOING : INCOMING;
  channelWriter w(requestObserver_, d, dst, chanId_);
  auto err = Copy(w, src);
  if (err) {
    // A closed-connection error is saved as EOF, so it counts as a normal end. The function still
    // returns false, which leaves dataEnded false.
    if (utils::IsClosedConnError(err)) {
      saveError(kErrEOF);
    } else {
      Log.WithError(*err).Error("Copying data failed");
      saveError(*err);
    }
  }
  Log.WithField("name", name).Debug("proxyIO: done");
  if (notify) notify->fire();
  return !err;
}

void proxyDirection::closingInOrder(const std::optional<Signal>& reqSeenExitStatus, const Signal& ioDone,
                                    const Signal& stderrDone, const std::atomic<bool>& dataEnded) {
  // Steps run in order: wait for the data copy, then for standard error if the data copy ended
  // cleanly, then up to 50 ms for exit-status on session channels, then half-close the
  // destination.
  ioDone.ctx.Wait();
  // The source's end of file ends its standard error too; the destination
  // refuses extended data after its end of file, so the last standard-error
  // bytes go first. After a failed data copy there is nothing to wait for.
  if (dataEnded) (void)WaitAny({stderrDone.ctx, ctx_});
  if (reqSeenExitStatus) {
    Log.Debug("closingInOrder: Waiting on exit-status");
    // On timeout the half-close goes ahead anyway; the timeout is only logged.
    if (reqSeenExitStatus->ctx.WaitFor(50ms)) {
      Log.Debug("closingInOrder: got exit-status via close");
    } else {
      Log.WithField("chan_type", chanType_).Debug("closingInOrder: exit-status timed out");
    }
  }
  Log.Debug("closingInOrder: half-closing dst");
  (void)destChan_->CloseWrite();
}

void proxyDirection::Proxy() {
  std::optional<Signal> reqSeenExitStatus;
  // Only session channels wait for exit-status; for other types reqSeenExitStatus stays empty.
  if (chanType_ == "session") reqSeenExitStatus = Signal::Make();
  Signal ioDone = Signal::Make();
  Signal stderrDone = Signal::Make();
  std::atomic<bool> dataEnded{false};
  {
    // The four tasks capture these locals by reference, so the group must finish within this
    // block, before the locals go.
    ThreadGroup tasks;
    tasks.Go([&](const Context&) { proxyReqs(reqSeenExitStatus); });
    tasks.Go([&](const Context&) { proxyIO("stderr", destChan_->Stderr(), sourceChan_->Stderr(), &stderrDone); });
    tasks.Go([&](const Context&) {
      // True only when the data copy ended without error; closingInOrder reads it after ioDone
      // fires.
      dataEnded = proxyIO("channel", *destChan_, *sourceChan_, nullptr);
      ioDone.fire();
    });
    tasks.Go([&](const Context&) { closingInOrder(reqSeenExitStatus, ioDone, stderrDone, dataEnded); });
  }
  Log.Debug("Proxy: done");
  (void)destChan_->Close();
}

// pdA forwards client to server and pdB server to client, both with the same id and observer. If
// both fail, the client-to-server error is returned.
std::optional<Error> proxy2::Run() {
  auto lg = log::WithField("pdid", id);
  Cleanup done([&] { lg.Debug("proxy2.Run: done"); });
  proxyDirection pdA(ctx, directionClientServer, chanType, id, clientChannel, clientReq, serverChannel, serverReq,
                     requestObserver);
  proxyDirection pdB(ctx, directionServerClient, chanType, id, serverChannel, serverReq, clientChannel, clientReq,
                     requestObserver);
  {
    ThreadGroup directions;
    directions.Go([&](const Context&) {
      pdA.Proxy();
      lg.Debug("proxy2.Run: pdA done");
    });
    directions.Go([&](const Context&) {
      pdB.Proxy();
      lg.Debug("proxy2.Run: pdB done");
    });
  }
  lg.Debug("proxy2.Run: wait over");
  if (auto e = pdA.getError()) return e;
  return pdB.getError();
}

// ---- agent channel ----

std::unique_ptr<bridgeAgent> newBridgeAgent(int64_t id, const Context& ctx, ssh::ChannelPtr agentChannel,
                                            RequestQueue* agentReqs, std::shared_ptr<ssh::Agent> sshAgent,
                                            RequestObserverPtr requestObserver) {
  auto a = std::make_unique<bridgeAgent>();
  a->id = id;
  auto [c, cancel] = WithCancel(ctx);
  a->ctx = c;
  a->cfunc = cancel;
  a->agent = std::move(sshAgent);
  a->channel = std::move(agentChannel);
  a->reqs = agentReqs;
  a->requestObserver = requestObserver ? std::move(requestObserver) : NullRequestObserver();
  return a;
}

void bridgeAgent::handleRequests() {
  // Every request is reported. Only those that want a reply are answered, always with false, and
  // the reply observer is told false too.
  while (auto req = reqs->Pop(ctx)) {
    auto ro = requestObserver->ChannelRequest(id, **req);
    if ((*req)->want_reply) {
      if (ro) (void)(*ro)(false, {});
      (void)(*req)->Reply(false);
    }
  }
}

void bridgeAgent::serveAgent() {
  // Bytes read from the channel are reported as INCOMING and bytes written to it as OUTGOING.
  channelReadWriter rw(requestObserver, INCOMING, OUTGOING, *channel, id);
  auto r = ssh::ServeAgent(ctx, *agent, rw);
  // A clean return leaves err empty.
  if (r) return;
  // The channel closing under the server (its requests ended, or the bridge
  // did) is the normal end.
  err = utils::IsClosedConnError(r.error()) ? kErrEOF : r.error();
}

// Whichever task ends first cancels ctx. Run then closes the channel, which ends serveAgent
// through a closed connection, while handleRequests stops on the ended ctx. Only serveAgent sets
// the returned error.
std::optional<Error> bridgeAgent::Run() {
  {
    ThreadGroup tasks;
    tasks.Go([this](const Context&) {
      handleRequests();
      cfunc();
    });
    tasks.Go([this](const Context&) {
      serveAgent();
      cfunc();
    });
    ctx.Wait();
    (void)channel->Close();
  }
  return err;
}

}  // namespace kx::localkx::proxycommand

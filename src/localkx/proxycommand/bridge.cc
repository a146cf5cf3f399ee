#include "localkx/proxycommand/bridge.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <filesystem>

#include <fmt/format.h>

#include "appdir/appdir.h"
#include "base/cleanup.h"
#include "base/eof.h"
#include "base/threads.h"
#include "lib/log/logger.h"
#include "lib/ssh/auth.h"
#include "lib/ssh/session.h"
#include "sshutils/hostkeys.h"
#include "sshutils/settings.h"
#include "client/sdk/user_types.h"
#include "kxt/interaction/interaction.h"

namespace kx::localkx::proxycommand {

using namespace std::chrono_literals;
namespace typed = log::typed;

namespace {
constexpr Duration kQueueWindow = 500ms;
constexpr Duration kCleanupDelay = 10s;
constexpr uint64_t kCleanupJitterNanos = 20'000'000'000ull;

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

Result<void> WarnUser(std::string_view text) {
  return kxt::interaction::User().WarningWithoutPrompt(Context::Background(), std::string(text));
}

Result<void> WarnOnStderr(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size()) return Error("write standard error failed");
  std::fflush(stderr);
  return Ok();
}

void WarnClientTrust(const Error& err) {
  std::string text = fmt::format("WARNING: Error forwarding client trust, proceeding anyway: '{}'\n\x1b[1000D",
                                 err.Message());
  (void)WarnOnStderr(text);
}

std::string TrafficLogFailure(const Error& err) { return "traffic log failed: " + err.Message(); }
}  // namespace

bool IsInvalidAccessMethodChoice(const Error& err) {
  return err.Cause() == nullptr && err.Joined().empty() &&
         err.As<kxt::interaction::InvalidUserAccessMethodChoice>() != nullptr;
}

// ---- fakeConn ----

Result<void> fakeConn::Close() {
  MutexLock l(closeMtx_);
  if (closed_) return Ok();
  if (cancelFunc_) cancelFunc_();
  auto in = stdin_->Close();
  auto out = stdout_->Close();
  closed_ = true;
  std::vector<Error> errs;
  if (!in) errs.push_back(in.error());
  if (!out) errs.push_back(out.error());
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return errs[0];
  return Error::Join(errs);
}

void fakeConn::Run(const Context& ctx) {
  Context child;
  {
    MutexLock l(closeMtx_);
    if (closed_) return;
    auto [c, cancel] = WithCancel(ctx);
    child = c;
    cancelFunc_ = cancel;
  }
  child.Wait();
  (void)Close();
}

namespace {
class SharedStream final : public Stream {
 public:
  explicit SharedStream(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  using Stream::Write;
  Result<size_t> Read(std::span<uint8_t> out) override { return s_->Read(out); }
  Result<void> Write(std::span<const uint8_t> data) override { return s_->Write(data); }
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  Result<void> Close() override { return s_->Close(); }

 private:
  std::shared_ptr<Stream> s_;
};
}  // namespace

StreamPtr ShareStream(std::shared_ptr<Stream> s) { return std::make_unique<SharedStream>(std::move(s)); }

// ---- bridgeServer ----

bridgeServer::bridgeServer(const Context& ctx, bridgeConfig conf)
    : l_(std::move(conf.l)),
      requestObserver_(conf.observer ? std::move(conf.observer) : NullRequestObserver()),
      fakeClient_(std::move(conf.fakeClientDialer)),
      gatewayMode_(conf.gatewayMode),
      warnWithoutPrompt_(conf.warnWithoutPrompt ? std::move(conf.warnWithoutPrompt) : WarnUser),
      cleanupStores_(std::move(conf.cleanupStores)),
      clock_(conf.clock ? conf.clock : &SystemClock()),
      random_(conf.random ? conf.random : &GlobalRand()) {
  auto [c, cancel] = WithCancel(ctx);
  ctx_ = c;
  cfunc_ = cancel;
  auto uh = sshutils::SplitUserHost(conf.targetName);
  clientHostname_ = uh.hostname;
  clientUsername_ = uh.username;
}

bridgeServer::~bridgeServer() {
  cfunc_();
  joinTasks();
}

Result<std::shared_ptr<bridgeServer>> newBridgeServer(const Context& ctx, bridgeConfig conf) {
  return std::make_shared<bridgeServer>(ctx, std::move(conf));
}

void bridgeServer::goCounted(std::function<void()> fn) {
  wg_.Add(1);
  goUncounted([this, fn = std::move(fn)] {
    Cleanup done([this] { wg_.Done(); });
    fn();
  });
}

void bridgeServer::goUncounted(std::function<void()> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<task> done;
  {
    MutexLock l(tasksMu_);
    // A long session opens many channels; their ended threads are reaped here.
    auto keep = std::partition(tasks_.begin(), tasks_.end(), [](const task& t) { return !t.finished->load(); });
    std::move(keep, tasks_.end(), std::back_inserter(done));
    tasks_.erase(keep, tasks_.end());
    tasks_.push_back({std::thread([fn = std::move(fn), finished] {
                        fn();
                        finished->store(true);
                      }),
                      finished});
  }
  for (auto& t : done) t.t.join();
}

void bridgeServer::joinTasks() {
  for (;;) {
    std::vector<task> ts;
    {
      MutexLock l(tasksMu_);
      ts.swap(tasks_);
    }
    if (ts.empty()) return;
    for (auto& t : ts) t.t.join();
  }
}

std::string bridgeServer::clientTrustSocket() {
  MutexLock l(trustMu_);
  return forwardedClientTrustSocket_;
}

Result<void> bridgeServer::ListenAndServe(std::shared_ptr<Stream> in, std::shared_ptr<Stream> out) {
  Cleanup end([this] {
    cfunc_();
    close();
    joinTasks();
  });
  if (auto d = dial(); !d) {
    const Error& err = d.error();
    if (IsInvalidAccessMethodChoice(err)) {
      KX_TRY(warnWithoutPrompt_(err.Message()));
      terminatorMode_ = true;
    } else if (err.As<client::sdk::ConditionalError>()) {
      terminatorMode_ = true;
    } else {
      return err;
    }
  }
  KX_TRY(listen(std::move(in), std::move(out)));
  return Serve();
}

Result<void> bridgeServer::dial() {
  KX_ASSIGN_OR_RETURN(clientConn_, fakeClient_->Dial(ctx_));
  return Ok();
}

Result<void> bridgeServer::listen(std::shared_ptr<Stream> in, std::shared_ptr<Stream> out) {
  auto key = sshutils::GetProxyCommandHostKey(ctx_, clientHostname_);
  if (!key) {
    l_.Error("bridge: GetProxyCommandHostKey failed", {typed::Err(key.error())});
    return key.error();
  }
  ssh::ServerConfig cfg;
  cfg.host_keys = {*key};
  cfg.no_client_auth = true;
  cfg.password_callback = [](const std::string&, const std::string&) -> Result<std::string> { return std::string(); };
  cfg.public_key_callback = [](const std::string&, const ssh::PublicKey&) -> Result<std::string> {
    return std::string();
  };
  cfg.version = std::string(kServerVersion);
  fakeConn_ = std::make_shared<fakeConn>(std::move(in), std::move(out));
  goUncounted([c = fakeConn_, ctx = ctx_] { c->Run(ctx); });
  l_.Debug("bridge: Starting Server on stdio");
  auto conn = ssh::ServerHandshake(ctx_, ShareStream(fakeConn_), std::move(cfg));
  if (!conn) {
    l_.Error("bridge: NewServerConn failed", {typed::Err(conn.error())});
    return conn.error();
  }
  serverConn_ = *conn;
  l_.Info("bridge: Server started");
  return Ok();
}

Result<void> bridgeServer::Serve() {
  Cleanup c([this] { close(); });
  goCounted([this] { serviceRequests(); });
  goCounted([this] { cleanupCruft(); });
  wg_.Wait();
  // In terminator mode there is no target connection to wait for.
  if (terminatorMode_) return Ok();
  fakeClient_->Done().Wait();
  if (auto e = fakeClient_->Err()) return *e;
  return Ok();
}

void bridgeServer::serviceRequests() {
  // Every way out ends the bridge: nothing is served once this task ends.
  Cleanup end([this] { cfunc_(); });
  if (terminatorMode_) {
    execTerminatorMode();
    return;
  }
  auto& localOpens = serverConn_->IncomingChannels();
  std::optional<ChannelPair> firstSession;
  std::vector<ssh::NewChannelPtr> queued;
  if (EnvSet("SP_PASSWORD_METHOD")) {
    l_.Debug("Detected SequelPro via env:SP_PASSWORD_METHOD, starting bridge processing");
  } else if (EnvSet("KXT_SKIP_BRIDGE_QUEUE")) {
    l_.Debug("Detected env:KXT_SKIP_BRIDGE_QUEUE, starting bridge processing");
  } else {
    for (;;) {
      auto [tctx, tcancel] = clock_->WithTimeout(ctx_, kQueueWindow);
      auto open = localOpens.Pop(tctx);
      tcancel();
      if (ctx_.Done()) {
        l_.Debug("bridge: Context is done, shutting down.");
        return;
      }
      if (!open) {
        if (localOpens.Closed()) {
          cfunc_();
          break;
        }
        l_.Debug("Leaving client queue due to timeout");
        break;
      }
      const std::string type = (*open)->ChannelType();
      if (type != "session") {
        l_.Debug("Queueing channel request", {typed::String("channel", type)});
        queued.push_back(*open);
        continue;
      }
      auto replier = requestObserver_->NewChannel(**open);
      if (!replier) {
        l_.Error("Unable to log client session request", {typed::Err(replier.error()), typed::String("type", type)});
        rejectOpen(**open, ssh::kOpenConnectFailed, TrafficLogFailure(replier.error()));
        return;
      }
      int64_t id = ++channelId_;
      if (auto a = (*replier)->Accept(id); !a) {
        l_.Error("Unable to log client session request accept", {typed::Err(a.error()), typed::String("type", type)});
        rejectOpen(**open, ssh::kOpenConnectFailed, TrafficLogFailure(a.error()));
        return;
      }
      auto ch = (*open)->Accept();
      if (!ch) {
        l_.Error("Error accepting channel request", {typed::Err(ch.error()), typed::String("type", type)});
        return;
      }
      firstSession = ChannelPair{*ch, &(*ch)->Requests(), id};
      break;
    }
  }
  if (firstSession) {
    goCounted([this, pair = *firstSession] {
      if (auto r = handleClientSession(pair); !r) {
        l_.Debug("first session set-up failed", {typed::Err(r.error())});
      }
    });
  }
  goCounted([this] { serviceGlobalRequests(clientConn_, serverConn_); });
  goCounted([this] { serviceGlobalRequests(serverConn_, clientConn_); });
  for (auto& open : queued) {
    l_.Debug("opening queued channel", {typed::String("channel", open->ChannelType())});
    goCounted([this, open] { newProxyChannel(clientConn_, open); });
  }
  // The two queues of channel opens are read by one loop each.
  ThreadGroup local;
  local.Go([this, &localOpens](const Context&) {
    while (auto open = localOpens.Pop(ctx_)) {
      l_.Debug("Received channel request", {typed::String("channel", (*open)->ChannelType())});
      goCounted([this, open = *open] { newProxyChannel(clientConn_, open); });
    }
    if (!ctx_.Done()) cfunc_();
  });
  ThreadGroup target;
  target.Go([this](const Context&) {
    auto& targetOpens = clientConn_->IncomingChannels();
    while (auto open = targetOpens.Pop(ctx_)) {
      l_.Debug("Received channel request", {typed::String("channel", (*open)->ChannelType())});
      handleClientChannel(ctx_, *open);
    }
    if (!ctx_.Done()) cfunc_();
  });
  ctx_.Wait();
  local.Join();
  target.Join();
  l_.Debug("bridge: Context is done, shutting down.");
}

Result<std::optional<bridgeServer::sessionPreambleRequests>> bridgeServer::filterSessionSetupRequests(
    RequestQueue& reqs) {
  sessionPreambleRequests p;
  p.larvalRequests.reserve(4);
  for (;;) {
    auto req = reqs.Pop(ctx_);
    if (!req) {
      if (auto e = ctx_.Err()) return *e;
      return std::optional<sessionPreambleRequests>();
    }
    const ssh::RequestPtr& r = *req;
    l_.Debug("Session Request", {typed::String("request-type", r->type)});
    if (r->type == "subsystem" || r->type == "exec" || r->type == "shell") {
      l_.Debug("Session starting request", {typed::String("request-type", r->type)});
      p.sessionStartingRequest = r;
      return std::optional(std::move(p));
    }
    if (r->type == ssh::kAuthAgentReq && !gatewayMode_) {
      l_.Debug("Saw auth-agent forwarding request");
      KX_ASSIGN_OR_RETURN(auto ro, requestObserver_->GlobalRequest(*r));
      p.wantAgentForward = true;
      KX_TRY(ro(false, {}));
      if (auto a = r->Reply(false); !a) {
        l_.Warn("Error replying to client's auth agent request, continuing", {typed::Err(a.error())});
      }
      continue;
    }
    p.larvalRequests.push_back(r);
    if (r->want_reply) {
      l_.Debug("Queueing larval-stage request and replying", {typed::String("request-type", r->type)});
      return std::optional(std::move(p));
    }
    l_.Debug("Queueing larval-stage request", {typed::String("request-type", r->type)});
  }
}

Result<void> bridgeServer::handleClientSession(const ChannelPair& pair) {
  ssh::ChannelPtr target;
  // A failed set-up ends the session on both sides instead of leaving the
  // local client waiting.
  Cleanup fail([&] {
    (void)pair.ch->Close();
    if (target) (void)target->Close();
  });
  KX_ASSIGN_OR_RETURN(auto first, filterSessionSetupRequests(*pair.reqs));
  if (!first) return Ok();
  KX_ASSIGN_OR_RETURN(target, clientConn_->OpenChannel(ctx_, "session"));
  RequestCallback callback;
  if (auto ct = fakeClient_->ForwardClientTrust(ctx_); !ct) {
    WarnClientTrust(ct.error());
  } else {
    {
      MutexLock l(trustMu_);
      forwardedClientTrustSocket_ = ct->socket;
    }
    callback = ct->callback;
    if (!ct->socket.empty()) l_.Debug("Forwarding client trust", {typed::String("socket", ct->socket)});
  }
  goUncounted([this, conn = clientConn_] { fakeClient_->ServerAlive(ctx_, conn); });
  auto requester = newProxiedRequester(ctx_, requestObserver_);
  for (auto& r : first->larvalRequests) requester->sendRequest(*target, r);
  if (callback) {
    if (auto c = callback(clientConn_, target); !c) WarnClientTrust(c.error());
  }
  bool wantAgent = first->wantAgentForward;
  ssh::RequestPtr starting = first->sessionStartingRequest;
  while (!starting) {
    KX_ASSIGN_OR_RETURN(auto round, filterSessionSetupRequests(*pair.reqs));
    if (!round) return Ok();
    wantAgent = wantAgent || round->wantAgentForward;
    for (auto& r : round->larvalRequests) requester->sendRequest(*target, r);
    starting = round->sessionStartingRequest;
  }
  KX_ASSIGN_OR_RETURN(auto agent, fakeClient_->ForwardAgent(ctx_, target, wantAgent));
  forwardedAgent_.store(agent);
  requester->sendRequest(*target, starting);
  fail.Cancel();
  runProxyChannel(pair.id, "session", target, &target->Requests(), pair.ch, pair.reqs);
  return Ok();
}

void bridgeServer::rejectOpen(ssh::NewChannel& open, uint32_t reason, const std::string& message) {
  if (auto r = open.Reject(reason, message); !r) {
    l_.Error("Reject message failed", {typed::Err(r.error())});
  }
}

void bridgeServer::newProxyChannel(PeerConn conn, ssh::NewChannelPtr open) {
  const std::string type = open->ChannelType();
  auto replier = requestObserver_->NewChannel(*open);
  if (!replier) {
    l_.Error("Unable to log channel request", {typed::Err(replier.error()), typed::String("type", type)});
    rejectOpen(*open, ssh::kOpenConnectFailed, TrafficLogFailure(replier.error()));
    return;
  }
  int64_t id = ++channelId_;
  l_.Debug("Proxying Channel Request", {typed::String("type", type), typed::Int64("channel_id", id)});
  auto opened = conn->OpenChannel(ctx_, type, open->ExtraData());
  if (!opened) {
    const Error& err = opened.error();
    l_.Error("OpenChannel on Client failed, rejecting open",
             {typed::String("type", type), typed::Err(err), typed::Int64("channel_id", id)});
    uint32_t reason = ssh::kOpenConnectFailed;
    std::string message = err.Message();
    if (const auto* oe = err.As<ssh::OpenChannelError>(); oe && err.Is(ssh::kErrOpenRefused)) {
      reason = oe->reason;
      message = oe->message;
    }
    if (auto r = (*replier)->Reject(reason, message); !r) {
      l_.Error("Unable to log channel request reject", {typed::Int64("channelId", id), typed::Err(r.error())});
      rejectOpen(*open, ssh::kOpenConnectFailed, TrafficLogFailure(r.error()));
      return;
    }
    if (auto r = open->Reject(reason, message); !r) {
      l_.Error("Reject message failed", {typed::Int64("channelId", id), typed::Err(r.error())});
    }
    return;
  }
  ssh::ChannelPtr ch = *opened;
  if (type == "session") {
    if (std::string sock = clientTrustSocket(); !sock.empty()) {
      auto ok = ch->SendRequest("env", true, ssh::MarshalEnv("KXT_AUTH_SOCK", sock));
      if (!ok || !*ok) {
        l_.Error("Client Trust Forwarding: Could not set env var",
                 {typed::Err(ok ? Error("env request refused") : ok.error())});
      }
    }
  }
  if (auto a = (*replier)->Accept(id); !a) {
    l_.Error("Unable to log channel request accept", {typed::Int64("channelId", id), typed::Err(a.error())});
    (void)ch->Close();
    rejectOpen(*open, ssh::kOpenConnectFailed, TrafficLogFailure(a.error()));
    return;
  }
  auto accepted = open->Accept();
  if (!accepted) {
    l_.Error("Channel Accept failed",
             {typed::String("type", type), typed::Err(accepted.error()), typed::Int64("channel_id", id)});
    (void)ch->Close();
    return;
  }
  l_.Debug("Channel Accepted", {typed::String("type", type), typed::Int64("channel_id", id)});
  runProxyChannel(id, type, ch, &ch->Requests(), *accepted, &(*accepted)->Requests());
}

void bridgeServer::handleClientChannel(const Context& ctx, const ssh::NewChannelPtr& open) {
  const std::string type = open->ChannelType();
  if (!gatewayMode_ && type == ssh::kAuthAgent) {
    l_.Debug("Agent channel open received", {typed::String("channel", type)});
    goCounted([this, open] { newAgentForwardingChannel(open); });
    return;
  }
  if (type == ssh::kForwardedStreamlocal) {
    auto r = handleClientStreamLocalChannel(open);
    if (r) return;
    l_.Warn("Error handling channel request", {typed::Err(r.error()), typed::String("type", type)});
  }
  (void)ctx;
  goCounted([this, open] { newProxyChannel(serverConn_, open); });
}

Result<void> bridgeServer::handleClientStreamLocalChannel(const ssh::NewChannelPtr& open) {
  KX_TRY(requestObserver_->NewChannel(*open));
  KX_ASSIGN_OR_RETURN(bool taken, fakeClient_->HandleForwardedLocalStream(ctx_, open));
  if (!taken) return Error("forwarded stream not taken by the client-trust listener");
  return Ok();
}

void bridgeServer::newAgentForwardingChannel(ssh::NewChannelPtr open) {
  const std::string type = open->ChannelType();
  auto replier = requestObserver_->NewChannel(*open);
  if (!replier) {
    l_.Error("Logging channel request failed", {typed::String("type", type), typed::Err(replier.error())});
    rejectOpen(*open, ssh::kOpenConnectFailed, TrafficLogFailure(replier.error()));
    return;
  }
  std::shared_ptr<ssh::Agent> agent = forwardedAgent_.load();
  if (!agent) {
    l_.Debug("SSH Agent Channel Denied, no agent available", {typed::String("type", type)});
    const std::string msg = "SSH Agent channel denied, no agent available";
    if (auto r = (*replier)->Reject(ssh::kOpenConnectFailed, msg); !r) {
      l_.Error("Logging channel reject failed", {typed::String("type", type), typed::Err(r.error())});
      rejectOpen(*open, ssh::kOpenConnectFailed, TrafficLogFailure(r.error()));
      return;
    }
    if (auto r = open->Reject(ssh::kOpenConnectFailed, msg); !r) {
      l_.Error("Channel reject failed", {typed::String("type", type), typed::Err(r.error())});
    }
    return;
  }
  int64_t id = ++channelId_;
  if (auto a = (*replier)->Accept(id); !a) {
    l_.Error("Logging Channel Accept failed",
             {typed::String("type", type), typed::Err(a.error()), typed::Int64("channel_id", id)});
    rejectOpen(*open, ssh::kOpenConnectFailed, TrafficLogFailure(a.error()));
    return;
  }
  auto ch = open->Accept();
  if (!ch) {
    l_.Error("Channel Accept failed", {typed::String("type", type), typed::Err(ch.error()), typed::Int64("channel_id", id)});
    return;
  }
  l_.Debug("SSH Agent Channel Accepted", {typed::String("type", type), typed::Int64("channel_id", id)});
  auto ba = newBridgeAgent(id, ctx_, *ch, &(*ch)->Requests(), agent, requestObserver_);
  auto err = ba->Run();
  if (!NormalEnd(err)) {
    l_.Error("Bridging Agent channel failed",
             {typed::Int64("channel_id", id), typed::String("type", type), typed::Err(*err)});
  } else {
    l_.Debug("Channel Closed", {typed::Int64("channel_id", id), typed::String("type", type)});
  }
}

void bridgeServer::runProxyChannel(int64_t id, const std::string& type, ssh::ChannelPtr opened,
                                   RequestQueue* openedReqs, ssh::ChannelPtr accepted, RequestQueue* acceptedReqs) {
  l_.Debug("Opening Channel", {typed::Int64("channel_id", id), typed::String("type", type)});
  std::optional<Error> err;
  if (bridgeV3) {
    proxy2 p;
    p.id = id;
    p.chanType = type;
    p.ctx = ctx_;
    p.requestObserver = requestObserver_;
    p.clientChannel = opened;
    p.clientReq = openedReqs;
    p.serverChannel = accepted;
    p.serverReq = acceptedReqs;
    err = p.Run();
  } else {
    auto p = newProxiedChannel(id, ctx_, opened, openedReqs, accepted, acceptedReqs, type, requestObserver_);
    err = p->Run();
  }
  if (!NormalEnd(err)) {
    l_.Error("Proxying channel failed", {typed::Int64("channel_id", id), typed::String("type", type), typed::Err(*err)});
  } else {
    l_.Debug("Channel Closed", {typed::Int64("channel_id", id), typed::String("type", type)});
  }
}

void bridgeServer::serviceGlobalRequests(PeerConn from, PeerConn to) {
  for (;;) {
    auto req = from->GlobalRequests().Pop(ctx_);
    if (!req) {
      if (ctx_.Done()) {
        l_.Debug("global requests: Context is done, shutting down.");
      } else {
        cfunc_();
      }
      return;
    }
    proxyGlobalRequest(*to, *req);
  }
}

void bridgeServer::proxyGlobalRequest(ssh::Conn& conn, const ssh::RequestPtr& req) {
  l_.Debug("Received Request", {typed::String("type", req->type), typed::Bool("want_reply", req->want_reply)});
  ReplyObserver ro;
  if (auto r = requestObserver_->GlobalRequest(*req); !r) {
    l_.Error("Logging request Failed", {typed::String("type", req->type), typed::Err(r.error())});
  } else {
    ro = *r;
  }
  auto answer = conn.SendRequest(ctx_, req->type, req->want_reply, req->payload);
  if (!answer) {
    l_.Error("Request Failed", {typed::String("type", req->type), typed::Err(answer.error())});
    if (req->want_reply) {
      if (ro) {
        if (auto r = ro(false, {}); !r) {
          l_.Error("Failed to record reply after error proxying global request",
                   {typed::Err(r.error()), typed::String("type", req->type), typed::Bool("reply", false)});
        }
      }
      if (auto r = req->Reply(false); !r) {
        l_.Error("Error replying to client after error proxying global request",
                 {typed::Err(r.error()), typed::String("type", req->type), typed::Bool("reply", false)});
      }
    }
    return;
  }
  if (!req->want_reply) return;
  if (ro) {
    if (auto r = ro(answer->first, answer->second); !r) {
      l_.Error("Logging response Failed", {typed::String("type", req->type), typed::Err(r.error())});
    }
  }
  if (auto r = req->Reply(answer->first, answer->second); !r) {
    l_.Error("Response Failed", {typed::String("type", req->type), typed::Err(r.error())});
  }
}

void bridgeServer::execTerminatorMode() {
  l_.Debug("attempting to close conn with terminator mode");
  goUncounted([this, conn = serverConn_] {
    l_.Debug("discarding new channels in terminator mode");
    while (auto open = conn->IncomingChannels().Pop()) {
      l_.Debug("opening and immediately closing channel request in terminator mode",
               {typed::String("channelType", (*open)->ChannelType())});
      auto ch = (*open)->Accept();
      if (!ch) {
        l_.Debug("error accepting channel in terminator mode, ignoring error and continuing to process channel requests",
                 {typed::Err(ch.error())});
        continue;
      }
      (void)(*ch)->Close();
    }
  });
  while (auto req = serverConn_->GlobalRequests().Pop()) {
    const ssh::RequestPtr& r = *req;
    if (r->type == "service") {
      std::string name = r->payload.empty() ? "" : r->payload.substr(1);
      l_.Debug("replying to service request in terminator mode for serviceName", {typed::String("serviceName", name)});
      if (name == "ssh-userauth") {
        if (auto a = r->Reply(true); !a) {
          l_.Debug("error replying to ssh-userauth request in terminator mode", {typed::Err(a.error())});
        }
      } else if (auto a = r->Reply(false); !a) {
        l_.Debug("error replying to request in terminator mode",
                 {typed::Err(a.error()), typed::String("serviceName", name)});
      }
    } else if (r->type == "userauth") {
      l_.Debug("replying to userauth request in terminator mode");
      if (auto a = r->Reply(true); !a) {
        l_.Debug("error replying to userauth request in terminator mode", {typed::Err(a.error())});
      }
    } else {
      l_.Debug("ignoring unhandled request type in terminator mode", {typed::String("requestType", r->type)});
    }
  }
  serverConn_->Close();
}

void bridgeServer::cleanupCruft() {
  Duration delay = kCleanupDelay + Duration(static_cast<int64_t>(random_->Uniform(kCleanupJitterNanos)));
  if (!clock_->Sleep(ctx_, delay)) return;
  std::vector<NamedCleanupStore> stores;
  if (cleanupStores_) {
    stores = cleanupStores_(ctx_);
  } else {
    std::filesystem::path data = appdir::FromContext(ctx_).Data;
    pkistore::StoreEnv env{clock_, random_};
    stores.push_back({"ssh", pkistore::NewSSHDiskStore((data / "ssh").string(), env)});
    stores.push_back({"ssh_known_hosts", pkistore::NewKnownHostsDiskStore((data / "ssh_known_hosts").string(), env)});
  }
  for (auto& s : stores) {
    if (s.store) maybeCleanupOlderThan(s.name, *s.store);
  }
}

void bridgeServer::maybeCleanupOlderThan(const std::string& name, CleanupStore& store) {
  SystemTime cutoff = clock_->Now() + std::chrono::duration_cast<SystemTime::duration>(cleanupDuration);
  auto ran = store.MaybeRemoveOlderThan(cutoff);
  if (!ran) {
    typed::L().Error("background_cleanup: RemoveOlderThan failed",
                     {typed::Err(ran.error()), typed::Time("remove_older_than", cutoff), typed::String("store", name)});
    return;
  }
  if (*ran) {
    typed::L().Debug("background_cleanup: completed",
                     {typed::Time("remove_older_than", cutoff), typed::String("store", name)});
  }
}

void bridgeServer::close() {
  if (clientConn_ && !clientConn_->Done()) clientConn_->Close();
  if (serverConn_ && !serverConn_->Done()) serverConn_->Close();
  if (fakeConn_) (void)fakeConn_->Close();
  requestObserver_->Close();
}

}  // namespace kx::localkx::proxycommand

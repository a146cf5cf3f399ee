/*
 * Serves the forwarding service on a given listener and answers each token call in one of two
 * ways: by passing it on to a previous hop, or by fetching it from the platform. A hop built with
 * a previous client adds its own target to the request's via list and forwards the request. The
 * first hop calls the platform and, when Run found a keyring and a team is set, keeps tokens
 * encrypted in a disk cache keyed by team, target and via. Service adapts the gRPC handlers to the
 * Server methods, giving each call its own context.
 */
#include "client_trust_forwarding/server/server.h"

#include <grpc/support/log.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>

#include "appdir/appdir.h"
#include "cachedhttp/tracing.h"
#include "client_trust_forwarding/client_trust_forwarding.grpc.pb.h"
#include "client_trust_forwarding/client_trust_forwarding.h"
#include "client_trust_forwarding/client_trust_forwarding.kxguard.h"
#include "svc/grpc_status.h"
#include "tasks/grpctask.h"
#include "tasks/manager.h"

namespace kx::client_trust_forwarding::server {

namespace sdk = ::kx::client::sdk;

namespace {

// This value is passed to the disk cache as its expiry setting; readTokenCache still checks each
// token's own expiry.
constexpr Duration kCacheExpires = std::chrono::minutes(2);

// ":" joins the elements and "%" starts an escape, so both are escaped
// inside an element; names without them stay as they are.
std::string EscapeElement(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%') {
      out += "%25";
    } else if (c == ':') {
      out += "%3A";
    } else {
      out += c;
    }
  }
  return out;
}

// Routes gRPC's own log lines into the process logger: errors and info keep their level, and
// everything else goes to debug.
void GrpcLog(gpr_log_func_args* args) {
  log::Entry e = log::WithFields({{"logger", "grpc"}, {"file", args->file ? args->file : ""}, {"line", args->line}});
  switch (args->severity) {
    case GPR_LOG_SEVERITY_ERROR: e.Error(args->message); break;
    case GPR_LOG_SEVERITY_INFO: e.Info(args->message); break;
    default: e.Debug(args->message); break;
  }
}

// The call's context: the serving context, with the caller's deadline.
std::pair<Context, CancelFunc> CallContext(const Context& serving, grpc::ServerContext* sc) {
  auto deadline = sc->deadline();
  auto now = std::chrono::system_clock::now();
  // A call with no deadline reports one far in the future, so anything over a year away counts as
  // none and only cancellation is carried; a 5 s deadline becomes a 5 s timeout on the serving
  // context.
  if (deadline - now > std::chrono::hours(24 * 365)) return WithCancel(serving);
  return WithTimeout(serving, std::chrono::duration_cast<Duration>(deadline - now));
}

}  // namespace

// Each handler builds the call's context, runs the matching Server method, cancels that context,
// and maps an error to a gRPC status.
struct Server::Service final : pb::ClientTrustForwarding::Service {
  Service(Server* s, Context ctx) : s_(s), ctx_(std::move(ctx)) {}

  grpc::Status RequestTrustForwardToken(grpc::ServerContext* sc, const pb::TrustForwardRequest* req,
                                        pb::TrustForwardResponse* resp) override {
    auto [ctx, cancel] = CallContext(ctx_, sc);
    auto r = s_->RequestTrustForwardToken(ctx, *req);
    // The call's context is cancelled as soon as the method returns, so its timeout and
    // cancellation end with the call.
    cancel();
    if (!r) return svc::ToGrpcStatus(r.error());
    *resp = std::move(*r);
    return grpc::Status::OK;
  }
  grpc::Status Ping(grpc::ServerContext* sc, const pb::PingRequest* req, pb::PingResponse* resp) override {
    auto [ctx, cancel] = CallContext(ctx_, sc);
    auto r = s_->Ping(ctx, *req);
    cancel();
    if (!r) return svc::ToGrpcStatus(r.error());
    *resp = std::move(*r);
    return grpc::Status::OK;
  }
  grpc::Status RequestTeamInfo(grpc::ServerContext* sc, const pb::TeamInfoRequest* req,
                               pb::TeamInfoResponse* resp) override {
    auto [ctx, cancel] = CallContext(ctx_, sc);
    auto r = s_->RequestTeamInfo(ctx, *req);
    cancel();
    if (!r) return svc::ToGrpcStatus(r.error());
    *resp = std::move(*r);
    return grpc::Status::OK;
  }

 private:
  Server* s_;
  Context ctx_;
};

// Setting prev makes this a forwarding hop; prev_conn holds that hop's channel, which Close drops.
Server::Server(log::Entry logger, std::shared_ptr<sdk::ForwardTrustClient> platform,
               std::shared_ptr<Listener> listener, std::string target,
               std::shared_ptr<const localkx::state::TeamState> team, std::optional<client::Client> prev,
               client::Connection prev_conn)
    : l_(std::move(logger)),
      target_(std::move(target)),
      ctfClient_(std::move(prev)),
      client_(std::move(platform)),
      listener_(std::move(listener)),
      cc_(std::move(prev_conn)),
      teamState_(std::move(team)) {}

Server::~Server() = default;

std::unique_ptr<Server> MakeServer(log::Entry logger, std::shared_ptr<sdk::ForwardTrustClient> platform,
                                   std::shared_ptr<Listener> listener, std::string target,
                                   std::shared_ptr<const localkx::state::TeamState> team,
                                   std::optional<client::Client> prev, client::Connection prev_conn) {
  return std::make_unique<Server>(std::move(logger), std::move(platform), std::move(listener), std::move(target),
                                  std::move(team), std::move(prev), std::move(prev_conn));
}

std::string Server::tokenCacheKey(const std::string& team_id, const std::string& target,
                                  const pb::TrustForwardRequest& req) {
  // Example: team "t", target "a" and via {"b","c"} give "t:a:b:c"; via {"b:c"} gives "t:a:b%3Ac";
  // no via gives "t:a".
  std::string key = EscapeElement(team_id) + ":" + EscapeElement(target);
  for (const auto& v : req.via()) key += ":" + EscapeElement(v);
  return key;
}

Result<pb::TrustForwardResponse> Server::RequestTrustForwardToken(const Context& ctx,
                                                                  const pb::TrustForwardRequest& req) {
  cachedhttp::ScopedSpan sctx_span(ctx, "ctf.server.RequestTrustForwardToken");
  Context sctx = sctx_span.ctx();
  // A forwarding hop neither caches nor calls the platform; it appends its own target so via
  // records the hops, e.g. b receiving {"c"} sends {"c","b"}.
  if (ctfClient_) {
    pb::TrustForwardRequest fwd = req;
    fwd.add_via(target_);
    return ctfClient_->ForwardTrustTokenRequest(sctx, fwd);
  }
  // Without a team there is no id to keep tokens apart by: no cache.
  const bool cached = ctfCache_ && box_ && teamState_;
  std::string key = cached ? tokenCacheKey(teamState_->ID, target_, req) : "";
  if (cached) {
    if (auto hit = readTokenCache(sctx, key)) return *hit;
  }
  if (!client_) return Error("client trust forwarding: no platform client");
  // The platform sees this server's target and the caller's via list as received.
  sdk::ForwardTrustTokenBody body{target_, {req.via().begin(), req.via().end()}};
  KX_ASSIGN_OR_RETURN(sdk::ForwardTrustToken tok, client_->ForwardTrustToken(sctx, body));
  pb::TrustForwardResponse resp;
  resp.set_token(tok.bearer_token);
  auto since = tok.expires_at.time_since_epoch();
  // floor keeps nanos in [0, 1e9) even before the epoch: 1.5 s gives seconds 1 and nanos
  // 500,000,000, and -0.5 s gives seconds -1 and nanos 500,000,000.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  resp.mutable_expires_at()->set_seconds(secs.count());
  resp.mutable_expires_at()->set_nanos(int32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()));
  // A failed write only logs; the fresh token is still returned.
  if (cached) writeTokenCache(sctx, key, resp);
  return resp;
}

// A miss for anything short of a live, readable entry: a broken entry is
// replaced by the fresh token rather than failing the call.
std::optional<pb::TrustForwardResponse> Server::readTokenCache(const Context& ctx, const std::string& key) {
  cachedhttp::ScopedSpan sctx_span(ctx, "ctf.server.RequestTrustForwardToken.readTokenCache");
  Context sctx = sctx_span.ctx();
  auto data = ctfCache_->Get(sctx, key);
  if (!data) {
    // ErrNotFound is the ordinary miss and is not logged.
    if (!data.error().Is(localstore::dcache::ErrNotFound)) {
      l_.WithField("error", data.error().Message()).Debug("trust token cache read failed; fetching a new token");
    }
    return std::nullopt;
  }
  auto plain = box_->DecryptBytes(*data);
  if (!plain) {
    l_.WithField("error", plain.error().Message()).Debug("trust token cache entry cannot be opened; fetching a new token");
    return std::nullopt;
  }
  pb::TrustForwardResponse resp;
  if (!resp.ParseFromString(*plain)) {
    l_.Debug("trust token cache entry cannot be decoded; fetching a new token");
    return std::nullopt;
  }
  // The check uses the system clock, so a token within 15 s of expiry is fetched again rather than
  // handed out.
  if (IsTrustForwardResponseExpired(resp)) return std::nullopt;
  return resp;
}

void Server::writeTokenCache(const Context& ctx, const std::string& key, const pb::TrustForwardResponse& resp) {
  std::string wire;
  // Each failure here logs a warning and skips the entry; it never fails the call.
  if (!resp.SerializeToString(&wire)) {
    l_.Warn("trust token cache: encoding failed; not cached");
    return;
  }
  auto sealed = box_->Encrypt(wire);
  if (!sealed) {
    l_.WithField("error", sealed.error().Message()).Warn("trust token cache: sealing failed; not cached");
    return;
  }
  if (auto st = ctfCache_->Set(ctx, key, *sealed); !st) {
    l_.WithField("error", st.error().Message()).Warn("trust token cache write failed; token not cached");
  }
}

Result<pb::TeamInfoResponse> Server::RequestTeamInfo(const Context&, const pb::TeamInfoRequest&) {
  // Only a server given a team can answer; any other returns this error.
  if (!teamState_) return Error("error: no valid team info defined for client trust forwarding");
  pb::TeamInfoResponse resp;
  resp.set_id(teamState_->ID);
  resp.set_name(teamState_->Name);
  resp.set_user(teamState_->User);
  resp.set_url(teamState_->Url);
  return resp;
}

// Ping is answered here, without calling the platform or a previous hop; it only opens a tracing
// span.
Result<pb::PingResponse> Server::Ping(const Context& ctx, const pb::PingRequest&) {
  cachedhttp::ScopedSpan sctx_span(ctx, "ctf.server.Ping");
  Context sctx = sctx_span.ctx();
  return pb::PingResponse();
}

Result<void> Server::Run(const Context& ctx) {
  const std::string data = appdir::FromContext(ctx).Data;
  // The cache and box are set here, before any call is served, because the handlers read them.
  if (auto box = keyring::GetSecretBox(ctx)) {
    KX_ASSIGN_OR_RETURN(ctfCache_, localstore::dcache::New(ctx, {data + "/ctf_server_cache", kCacheExpires, nullptr}));
    box_ = *box;
  } else {
    l_.WithField("error", box.error().Message()).Debug("no keyring: trust tokens are not cached");
  }
  // The gRPC log function is process-wide, so this redirects logging for every gRPC user in the
  // process.
  gpr_set_log_function(GrpcLog);

  // The services outlive the manager, whose task holds the RPC server.
  Service service(this, ctx);
  // The guard wraps the service and is what gets registered, so calls reach the service only
  // through it.
  pb::ClientTrustForwardingGuard guard(&service);
  tasks::Manager m(ctx);
  grpc::ServerBuilder b;
  b.RegisterService(&guard);
  // No port is added to the builder; the started server goes to the gRPC task together with
  // listener_.
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  if (!server) return Error("client trust forwarding: the RPC server did not start");
  KX_TRY(m.Add(tasks::NewGrpcTask("client_trust_forwarding", listener_, std::move(server))));
  m.Run();
  return Ok();
}

void Server::Close() {
  // The listener's close result is ignored; resetting cc_ drops this server's hold on the previous
  // hop's channel.
  if (listener_) (void)listener_->Close();
  cc_.reset();
}

}  // namespace kx::client_trust_forwarding::server

/*
 * Dials the forwarding service over a Unix-domain socket and wraps the generated gRPC stub so each
 * call returns a Result. MakeClient connects the socket itself, makes it non-blocking and hands
 * the descriptor to a gRPC channel; the returned Client shares that channel. Each call goes
 * through Invoke, which carries the context's deadline and cancellation into the gRPC call, and
 * then through ToResult, which turns a failed status into an error.
 */
#include "client_trust_forwarding/client/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/security/credentials.h>

#include "base/errorf.h"
#include "base/oserror.h"
#include "base/unique_fd.h"
#include "cachedhttp/tracing.h"
#include "client_trust_forwarding/client_trust_forwarding.grpc.pb.h"
#include "client_trust_forwarding/client_trust_forwarding.h"
#include "svc/grpc_status.h"

namespace kx::client_trust_forwarding::client {

// Keeps the generated stub type out of client.h.
struct Client::Stub {
  std::unique_ptr<pb::ClientTrustForwarding::Stub> stub;
};

namespace {

// The call's deadline follows the context's; its end cancels the call.
template <typename Call>
grpc::Status Invoke(const Context& ctx, Call call) {
  grpc::ClientContext cc;
  if (auto d = ctx.Deadline()) {
    // The context's deadline is on the steady clock, but gRPC takes a system-clock time, so only
    // the time left carries over: a deadline 2 s away becomes system now plus 2 s.
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - std::chrono::steady_clock::now()));
  }
  // The registration is held until the call returns, so a context that ends mid-call cancels the
  // call in flight.
  DoneRegistration reg = ctx.OnDone([&cc] { cc.TryCancel(); });
  return call(&cc);
}

template <typename T>
Result<T> ToResult(const grpc::Status& st, T value) {
  if (st.ok()) return value;
  // The error keeps the gRPC status code and message, read back through svc::FromGrpcStatus.
  return svc::FromGrpcStatus(st);
}

}  // namespace

Client::Client(std::shared_ptr<grpc::Channel> channel)
    : cli_(std::make_unique<Stub>(Stub{pb::ClientTrustForwarding::NewStub(channel)})) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<pb::TeamInfoResponse> Client::TeamInfoRequest(const Context& ctx) {
  pb::TeamInfoResponse resp;
  auto st = Invoke(ctx, [&](grpc::ClientContext* cc) { return cli_->stub->RequestTeamInfo(cc, pb::TeamInfoRequest(), &resp); });
  return ToResult(st, std::move(resp));
}

Result<pb::PingResponse> Client::PingRequest(const Context& ctx) {
  cachedhttp::ScopedSpan sctx_span(ctx, "ctf.client.Ping");
  Context sctx = sctx_span.ctx();
  pb::PingResponse resp;
  auto st = Invoke(sctx, [&](grpc::ClientContext* cc) { return cli_->stub->Ping(cc, pb::PingRequest(), &resp); });
  return ToResult(st, std::move(resp));
}

Result<pb::TrustForwardResponse> Client::ForwardTrustTokenRequest(const Context& ctx,
                                                                  const pb::TrustForwardRequest& req) {
  cachedhttp::ScopedSpan sctx_span(ctx, "ctf.client.ForwardTrustToken");
  Context sctx = sctx_span.ctx();
  pb::TrustForwardResponse resp;
  auto st = Invoke(sctx, [&](grpc::ClientContext* cc) { return cli_->stub->RequestTrustForwardToken(cc, req, &resp); });
  return ToResult(st, std::move(resp));
}

Result<std::pair<Connection, Client>> MakeClient(const Context& ctx, std::string path) {
  if (path.empty()) path = GetSocketFile();
  if (path.empty()) return Error("invalid socket file");
  // An already-ended context fails before any socket is opened.
  KX_TRY(ctx.Check());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The test uses >= so that at least one byte of the zeroed sun_path is left as the terminating
  // NUL.
  if (path.size() >= sizeof addr.sun_path) return Errorf("dial unix {}: socket path too long", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return ErrnoError("socket", errno);
  // A missing file or a socket nobody listens on fails here at once; a
  // listener that is slow to accept still queues the connection.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A path with no file reports ENOENT here, which callers see as a not-exist error.
    return PathError("dial unix", path, errno);
  }
  // gRPC reads the socket without waiting.
  if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) return ErrnoError("fcntl", errno);
  // The channel takes ownership of the descriptor, hence release().
  auto channel = grpc::CreateInsecureChannelFromFd("unix:" + path, fd.release());
  return std::pair<Connection, Client>(channel, Client(channel));
}

}  // namespace kx::client_trust_forwarding::client

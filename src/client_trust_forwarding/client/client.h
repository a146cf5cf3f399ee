// The calling end of client-trust forwarding over a Unix-domain socket.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "client_trust_forwarding/client_trust_forwarding.pb.h"

namespace grpc {
class Channel;
}

namespace kx::client_trust_forwarding::client {

namespace pb = ::client_trust_forwarding;

// Safe for concurrent calls; the connection it was made over must outlive it.
class Client {
 public:
  explicit Client(std::shared_ptr<grpc::Channel> channel);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  Result<pb::TeamInfoResponse> TeamInfoRequest(const Context& ctx);
  Result<pb::PingResponse> PingRequest(const Context& ctx);
  Result<pb::TrustForwardResponse> ForwardTrustTokenRequest(const Context& ctx, const pb::TrustForwardRequest& req);

 private:
  struct Stub;
  std::unique_ptr<Stub> cli_;
};

// The caller owns the connection. A failed call's error carries the status
// code (svc::StatusCode) and the service's message.
using Connection = std::shared_ptr<grpc::Channel>;

// `path` empty: GetSocketFile(). Neither: "invalid socket file". A missing or
// refusing socket fails at once; otherwise the call returns once connected
// or when the context ends.
Result<std::pair<Connection, Client>> MakeClient(const Context& ctx, std::string path);

}  // namespace kx::client_trust_forwarding::client

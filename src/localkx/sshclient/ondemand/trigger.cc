/*
 * Implements the installable user-creation call as one gRPC CreateSession call to the broker. The
 * call runs over a connection opened by the caller's dialer and a TLS session that presents the
 * credential's certificate and pins the configured host certificates. InstallTriggerUserCreation
 * registers it with SetTriggerUserCreation once.
 */
#include "localkx/sshclient/ondemand/trigger.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include <mutex>

#include "base/cleanup.h"
#include "certcodec/certcodec.h"
#include "lib/log/logger.h"
#include "svc/grpc_status.h"
#include "svc/tunnel/tunnel.grpc.pb.h"
#include "utils/ugrpc/channel.h"

namespace kx::localkx::sshclient::ondemand {

Result<void> TriggerUserCreationRPC(const Context& ctx, Dialer dialer, const Options& options) {
  // The child context is cancelled on every return, ending any dial, handshake or call tied to it.
  auto [cctx, cancel] = WithCancel(ctx);
  Cleanup cancelOnExit([c = cancel] { c(); });

  // An IPv6 broker address is bracketed: "::1" and 8443 give "[::1]:8443".
  std::string dest = options.BrokerAddress.find(':') != std::string::npos
                         ? fmt::format("[{}]:{}", options.BrokerAddress, options.BrokerPort)
                         : fmt::format("{}:{}", options.BrokerAddress, options.BrokerPort);
  const auto& details = options.Credentials.Details;
  auto kp = utils::ugrpc::X509KeyPair(details.certificate, details.private_key);
  if (!kp) {
    log::WithField("error", kp.error().Message()).Error("TriggerUserCreation: invalid X509KeyPair");
    return kp.error();
  }
  std::vector<ossl::Cert> expected;
  for (const auto& pem : options.HostCerts) {
    auto c = certcodec::UnmarshalX509Certificate(pem);
    if (!c) {
      log::WithField("error", c.error().Message()).Error("TriggerUserCreation: invalid UnmarshalX509Certificate");
      return c.error();
    }
    expected.push_back(std::move(*c));
  }
  utils::ugrpc::ProxyTLSAuthenticator auth;
  auth.ExpectedHostCertificates = std::move(expected);
  auth.ClientCertificate = *kp;
  auth.Inner.ClientCertificate = std::move(*kp);
  auth.Inner.MinVersion = utils::ugrpc::TLSVersion::k12;

  auto callFailed = [&](const Error& e) -> Error {
    log::WithFields({{"error", e.Message()}, {"dest", dest}}).Error("Failed to RPC CreateSession");
    return Wrap(e, "Failed to RPC CreateSession");
  };
  // The connection is made for the call, so reaching and authenticating
  // the broker fail as the call does.
  auto raw = dialer(cctx);
  if (!raw) return callFailed(raw.error());
  // ShareConn lets the handshake take over the connection and close it if the handshake fails.
  auto secured = auth.ClientHandshake(cctx, dest, ShareConn(*raw));
  if (!secured) return callFailed(secured.error());
  auto sc = utils::ugrpc::StreamChannel::New(
      dest, std::move(*secured),
      {utils::ugrpc::UserAgent("on-demand-rpc"),
       utils::ugrpc::KeepAlive(std::chrono::seconds(300), std::chrono::seconds(30))});
  if (!sc) {
    log::WithFields({{"error", sc.error().Message()}, {"dest", dest}}).Error("TriggerUserCreation: DialContext failed");
    return sc.error();
  }
  auto stub = tunnel::RDPTunnel::NewStub((*sc)->channel());
  grpc::ClientContext gctx;
  // Cancelling the context cancels the blocking gRPC call; the registration is reset right after
  // the call returns, before gctx leaves scope.
  auto reg = cctx.OnDone([&gctx] { gctx.TryCancel(); });
  tunnel::CreateSessionRequest req;
  tunnel::CreateSessionResponse resp;
  // The request is sent empty.
  grpc::Status st = stub->CreateSession(&gctx, req, &resp);
  reg.Reset();
  if (!st.ok()) return callFailed(svc::FromGrpcStatus(st));
  return Ok();
}

void InstallTriggerUserCreation() {
  static std::once_flag once;
  // Repeated calls install the function only once.
  std::call_once(once, [] { SetTriggerUserCreation(TriggerUserCreationRPC); });
}

}  // namespace kx::localkx::sshclient::ondemand

// The gateway's RDP stream: a short handshake before any RDP bytes (the
// encrypted hops go up; the gateway may ask which Active Directory identity
// and password to use, which the console answers; then it tells the client to
// launch its RDP client and hands over the certificate it will present), then
// the RDP bytes, between which the gateway asks to judge the target server's
// certificate. Written over `RDPStreamIO` so that it runs without gRPC in
// tests; `ConnectRDP` (rdp.cc) puts it on the generated stream.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "kxt/interaction/interaction.h"
#include "lib/log/typed.h"
#include "lib/ossl/ossl.h"
#include "localkx/clientproxy/clientproxy.h"
#include "localkx/gwclient/gwclient.h"

namespace gateway {
class RDPStreamRequest;
class RDPStreamResponse;
}  // namespace gateway

namespace kx::localkx::gwclient {

namespace interaction = kxt::interaction;

// The generated RDP stream as the handshake and the byte pipe use it.
class RDPStreamIO {
 public:
  virtual ~RDPStreamIO() = default;
  virtual Result<void> Send(const gateway::RDPStreamRequest& req) = 0;
  // The next response; kErrEOF when the gateway ended the stream.
  virtual Result<void> Recv(gateway::RDPStreamResponse* resp) = 0;
  virtual Result<void> CloseSend() = 0;
  // Ends a Recv pending on another thread; the stream is done with afterwards.
  virtual void Cancel() = 0;
};

// Asks the console for one of `identities` and its password.
Result<std::pair<std::string, std::string>> requestADCredentials(const Context& ctx, interaction::Activities& user,
                                                                 const std::vector<std::string>& identities);

// Runs the handshake on `s` under `ctx` (the caller bounds it with
// RDPHandshakeTimeout). On failure the stream is cancelled.
Result<RDPHandshakeResult> handleRDPHandshake(const Context& ctx, RDPStreamIO& s, const std::string& encryptedHops,
                                              interaction::Activities& user, const log::typed::Logger& l);

// ConnectRDP's mapping of a handshake failure: "Request for user credentials
// timed out" for a passed deadline, else "RDP handshake failed: <cause>".
Error handshakeError(const Error& e);

// The verdict on a target certificate the gateway asks about.
using TargetCertJudge = std::function<bool(const ossl::Cert&)>;

// The next chunk of RDP bytes after the handshake. A certificate request met
// on the way is judged (`judge`, else verifyRdpTargetX509Callback) and
// answered through `io`, whose sends must be serialised with the sender's.
Result<std::string> recvRDPData(RDPStreamIO& io, const TargetCertJudge& judge, const log::typed::Logger& l);

// A connected gateway client as the loopback proxy's tunnel; Abort closes it.
class gatewayTunnel final : public clientproxy::ProxyTunnel {
 public:
  explicit gatewayTunnel(GatewayClientPtr c) : c_(std::move(c)) {}
  ~gatewayTunnel() override { (void)c_->Close(); }
  Result<void> CloseSend() override { return c_->CloseSend(); }
  Result<std::string> Recv() override { return c_->Recv(); }
  Result<void> Send(std::string_view data) override { return c_->Send(data); }
  void Abort() override { (void)c_->Close(); }

 private:
  GatewayClientPtr c_;
};

// Logs the certificate at debug level and accepts it.
bool verifyRdpTargetX509Callback(const ossl::Cert& cert, const log::typed::Logger& l);

}  // namespace kx::localkx::gwclient

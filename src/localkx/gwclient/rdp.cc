// The RDP stream and its handshake.
#include "base/cleanup.h"
#include "localkx/gwclient/client_impl.h"
#include "localkx/gwclient/rdp_stream.h"

namespace kx::localkx::gwclient {

// Passed to checkVaultedPassword when the caller says the connection needs a vaulted password.
const Error ErrNoGatewayVaultedRDPPasswordSupport = Error::Sentinel(
    "This connection requires a gateway, but the selected gateway does not support vaulted RDP password logins. "
    "Please contact your Ruvo Lumora administrator for support in upgrading the Ruvo Lumora gateway software.");
// Returned by ConnectRDP when a credential round took place but the chosen username is empty.
const Error ErrNoUsernameProvided = Error::Sentinel("no username provided for rdp target");
const Error ErrMessageReceiveFailed = Error::Sentinel("failed receiving messages from the gateway");
const Error ErrUserHasNoADIdentities = Error::Sentinel(
    "Your user is not assigned any valid Active Directory identities for this server in ZNA");

namespace {

// The generated RDP stream: the handshake's view (whole messages) and, once
// installed, the client's byte stream.
class rdpClientStream final : public streamClient, public RDPStreamIO {
 public:
  // `ctx` becomes the gRPC call's context; `judge` and `l` are kept for recvRDPData, which answers
  // certificate requests met between RDP bytes.
  rdpClientStream(const Context& ctx, TargetCertJudge judge, log::typed::Logger l)
      : s_(ctx), judge_(std::move(judge)), l_(std::move(l)) {}
  grpcStream<gateway::RDPStreamRequest, gateway::RDPStreamResponse>& call() { return s_; }

  Result<void> Send(const gateway::RDPStreamRequest& req) override { return s_.SendMsg(req); }
  Result<void> Recv(gateway::RDPStreamResponse* resp) override {
    KX_ASSIGN_OR_RETURN(*resp, s_.RecvMsg());
    return Ok();
  }
  Result<void> CloseSend() override { return s_.CloseSendMsg(); }
  Result<void> CloseSendNoWait() override { return s_.CloseSendMsg(false); }
  // Each chunk of RDP bytes goes up as one data request.
  Result<void> Send(std::string_view data) override {
    gateway::RDPStreamRequest req;
    req.mutable_data()->set_data(std::string(data));
    return s_.SendMsg(req);
  }
  // Certificate requests are answered inside this call, so the caller gets only data chunks or an
  // error.
  Result<std::string> Recv() override { return recvRDPData(*this, judge_, l_); }
  void Cancel() override { s_.Cancel(); }
  void Drain() override { s_.Drain(); }

 private:
  grpcStream<gateway::RDPStreamRequest, gateway::RDPStreamResponse> s_;
  TargetCertJudge judge_;
  log::typed::Logger l_;
};

}  // namespace

Result<RDPHandshakeResult> gatewayClient::ConnectRDP(const Context& ctx, std::string_view encryptedHops,
                                                     bool vaultedPasswordRequired) {
  if (auto r = prologue(ctx); !r) return r.error().Embed("gateway client connection error: " + r.error().Message());
  if (vaultedPasswordRequired) KX_TRY(checkVaultedPassword(true, ErrNoGatewayVaultedRDPPasswordSupport));
  // Built on the connection's context rather than the handshake's timeout context below, so the
  // installed stream is not bound by RDPHandshakeTimeout.
  auto adapter = std::make_shared<rdpClientStream>(connectionContext(), callbacks.RDPTargetCert, l);
  auto stub = gateway::RDP::NewStub(connection()->channel());
  // The stub opens the call on the adapter's own context; Start then hands the returned
  // reader-writer back to the adapter before the handshake sends anything.
  auto rw = stub->Stream(adapter->call().context());
  if (!rw) {
    cancelConnection();
    return Error("gateway client connection error: the RDP stream did not open");
  }
  adapter->call().Start(std::move(rw));
  // Only the handshake runs under RDPHandshakeTimeout; `released` frees the timer on every return
  // path, success included.
  auto [hctx, release] = WithTimeout(connectionContext(), RDPHandshakeTimeout);
  Cleanup released(release);
  // Without a configured user callback, the default interaction channel answers credential
  // prompts.
  interaction::Activities& user = callbacks.User ? *callbacks.User : interaction::User();
  auto result = handleRDPHandshake(hctx, *adapter, std::string(encryptedHops), user, l);
  if (!result) {
    cancelConnection();
    return handshakeError(result.error());
  }
  // A credential round that yielded an empty username is refused even though the gateway went on
  // to the launch message.
  if (result->PromptedCreds && result->Username.empty()) {
    cancelConnection();
    return ErrNoUsernameProvided;
  }
  // Handed over only after a successful handshake; from here the adapter's byte Send and Recv
  // carry the RDP traffic.
  setStream(adapter);
  return result;
}

}  // namespace kx::localkx::gwclient

// Inside the gateway client: the client record, its gRPC connection and the
// stream adapters. Includes gRPC and the generated gateway code; only the
// package's own .cc files include it.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/eof.h"
#include "base/mutex.h"
#include "localkx/gwclient/gwclient.h"
#include "svc/gateway/gateway.grpc.pb.h"
#include "utils/ugrpc/channel.h"
#include "utils/utils.h"

namespace kx::localkx::gwclient {

const utils::ScopedDebugLogger& debugLog();

// The error of a finished call: its status, or end of stream for OK.
Error StatusError(const grpc::Status& st);

// One dialled gateway connection: TCP, TLS with the pin check, gRPC over the
// plaintext side. Ends when the connection context ends.
class gatewayConnection {
 public:
  static Result<std::shared_ptr<gatewayConnection>> Dial(const Context& ctx, const std::string& destination,
                                                         const utils::ugrpc::TLSConfig& tls);
  const std::shared_ptr<grpc::Channel>& channel() const { return sc_->channel(); }
  void Close() { sc_->Close(); }

 private:
  std::unique_ptr<utils::ugrpc::StreamChannel> sc_;
  DoneRegistration reg_;
};

// A byte-level gateway stream.
class streamClient {
 public:
  virtual ~streamClient() = default;
  virtual Result<void> CloseSend() = 0;
  // CloseSend unless a send is in progress.
  virtual Result<void> CloseSendNoWait() = 0;
  virtual Result<void> Send(std::string_view data) = 0;
  virtual Result<std::string> Recv() = 0;
  // Ends the call (a blocked Recv returns).
  virtual void Cancel() = 0;
  // Reads and drops until the stream ends, unless someone else is reading.
  virtual void Drain() = 0;
};

// A bidirectional call: one receiver, sends serialised, the final status
// taken once. The call is cancelled when the connection context ends.
template <class Req, class Resp>
class grpcStream {
 public:
  using RW = grpc::ClientReaderWriter<Req, Resp>;
  grpcStream(const Context& ctx) : cctx_(std::make_unique<grpc::ClientContext>()) {
    reg_ = ctx.OnDone([c = cctx_.get()] { c->TryCancel(); });
  }
  ~grpcStream() {
    reg_.Reset();
    if (rw_) {
      cctx_->TryCancel();
      (void)Status();
      rw_.reset();
    }
  }
  grpc::ClientContext* context() { return cctx_.get(); }
  void Start(std::unique_ptr<RW> rw) { rw_ = std::move(rw); }

  Result<void> SendMsg(const Req& m) {
    MutexLock l(sendMu_);
    if (!rw_->Write(m)) return kErrEOF;
    return Ok();
  }
  // The next message, or the call's end as an error.
  Result<Resp> RecvMsg() {
    {
      MutexLock r(recvMu_);
      Resp m;
      if (rw_->Read(&m)) {
        answered_ = true;
        return m;
      }
    }
    return Status();
  }
  // A call that already ended has nothing left to half-close. Without
  // `wait`, a send in progress (the call is being torn down) skips it.
  Result<void> CloseSendMsg(bool wait = true) {
    if (wait) {
      MutexLock l(sendMu_);
      closeSend();
    } else if (sendMu_.TryLock()) {
      closeSend();
      sendMu_.Unlock();
    }
    return Ok();
  }
  void Cancel() { cctx_->TryCancel(); }
  void Drain() {
    if (!recvMu_.TryLock()) return;
    Resp m;
    while (rw_->Read(&m)) {
    }
    recvMu_.Unlock();
  }
  // The final status as an error (end of stream for OK); taken once.
  Error Status() {
    std::call_once(finished_, [this] {
      MutexLock r(recvMu_);
      MutexLock s(sendMu_);
      status_ = StatusError(rw_->Finish());
      // gRPC reports a gateway that refused the client certificate after the
      // handshake only as a closed socket or transport before any answer,
      // depending on which side of the connection noticed first.
      const std::string& m = status_->Message();
      if (!answered_ && (m.find("Socket closed") != std::string::npos ||
                         m.find("Transport closed") != std::string::npos)) {
        status_ = status_->Wrap(kGatewayRefusedClient);
      }
    });
    return *status_;
  }

 private:
  void closeSend() KX_REQUIRES(sendMu_) {
    if (!closedSend_) {
      closedSend_ = true;
      (void)rw_->WritesDone();
    }
  }

  std::unique_ptr<grpc::ClientContext> cctx_;
  std::unique_ptr<RW> rw_;
  DoneRegistration reg_;
  Mutex sendMu_, recvMu_;
  bool closedSend_ KX_GUARDED_BY(sendMu_) = false;
  bool answered_ KX_GUARDED_BY(recvMu_) = false;
  std::once_flag finished_;
  std::optional<Error> status_;
};

class gatewayClient final : public GatewayClient {
 public:
  gatewayClient(log::typed::Logger logger, std::string destination, GatewayMode mode,
                utils::ugrpc::TLSConfig tls, Callbacks cb)
      : l(std::move(logger)),
        DestinationURL(std::move(destination)),
        ConnectionMode(std::move(mode)),
        tlsConfig(std::move(tls)),
        callbacks(std::move(cb)) {}
  ~gatewayClient() override;

  Result<void> ActivateOfflineGroup(const Context& ctx, const std::string& offlineGroupId,
                                    std::string_view activationSecret) override;
  Result<void> Close() override;
  Result<void> CloseSend() override;
  Result<void> ConnectOffline(const Context& ctx, const std::string& offlineGroupId,
                              const client::sdk::ConnectionInfo& connectionInfo) override;
  Result<RDPHandshakeResult> ConnectRDP(const Context& ctx, std::string_view encryptedHops,
                                        bool vaultedPasswordRequired) override;
  Result<void> ConnectSSH(const Context& ctx, std::string_view encryptedHops, bool vaultedPasswordRequired) override;
  Result<void> DeactivateOfflineGroup(const Context& ctx, const std::string& offlineGroupId) override;
  std::string Destination() override { return DestinationURL; }
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<std::string> Recv() override;
  Result<void> Send(std::string_view data) override;
  Result<size_t> Write(std::span<const uint8_t> data) override;

  // The connection prologue: stores ctx, makes the connection context and
  // dials. A dial error is returned unchanged.
  Result<void> prologue(const Context& ctx);
  // The vaulted-password capability check; `rdp` picks the flag.
  Result<void> checkVaultedPassword(bool rdp, const Error& sentinel);
  // The connection context (valid after prologue).
  Context connectionContext();
  void cancelConnection();
  std::shared_ptr<gatewayConnection> connection();
  void setStream(std::shared_ptr<streamClient> s);
  std::shared_ptr<streamClient> stream();
  Result<void> validateSSHHostKeyForOffline(const std::string& host, const std::string& addr,
                                            const ssh::PublicKey& key);

  log::typed::Logger l;
  const std::string DestinationURL;
  const GatewayMode ConnectionMode;
  const utils::ugrpc::TLSConfig tlsConfig;
  const Callbacks callbacks;
  const int64_t protocolVersion = GatewayProtocolVersion;

 private:
  Mutex closeMtx;
  Mutex stateMu_;  // the references below
  std::shared_ptr<gatewayConnection> clientConnection_;
  std::shared_ptr<streamClient> clientStream_;
  Context ctx_;
  Context connCtx_;
  CancelFunc clientCancel_;
  std::string readBuffer_;  // the reading task's
  size_t readOff_ = 0;
};

}  // namespace kx::localkx::gwclient

/*
 * Implements the gateway client's connection plumbing: the destination is split into host and
 * port, TCP is dialled, TLS is negotiated with the pin check, and a gRPC channel runs over the
 * result. New and NewWithTLSConfig build clients without dialling. prologue records the caller's
 * context and a cancellable child context before dialling. The other members reach that state only
 * through stateMu_-guarded accessors, which copy out shared pointers so no lock is held during
 * I/O. Send, Recv and CloseSend forward to the current stream, Read re-slices received chunks into
 * the caller's buffer, and Close tears things down in an order that lets a blocked reader return.
 */
#include "localkx/gwclient/gwclient.h"

#include <fmt/format.h>

#include <cstring>

#include "base/eof.h"
#include "base/errorf.h"
#include "lib/log/logger.h"
#include "localkx/gwclient/client_impl.h"
#include "localkx/sshclient/netconn.h"
#include "svc/grpc_status.h"
#include "svc/status.h"

namespace kx::localkx::gwclient {

// A function-local static, so it is built once on the first call, and that first construction is
// thread-safe under C++11.
const utils::ScopedDebugLogger& debugLog() {
  static const utils::ScopedDebugLogger d = utils::ConditionalDebugLogger("gwclient");
  return d;
}

// An OK status maps to end of stream, so a call the gateway finished cleanly reads like EOF to the
// callers.
Error StatusError(const grpc::Status& st) {
  if (st.ok()) return kErrEOF;
  return svc::FromGrpcStatus(st);
}

namespace {

// "host:port" or "[v6]:port".
Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& addr) {
  // The last colon splits host from port, so a bracketed IPv6 address keeps its inner colons:
  // "[::1]:443" gives host "::1" and port 443.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("address {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string_view ps = std::string_view(addr).substr(colon + 1);
  unsigned port = 0;
  // The port must be one to five digits, which keeps the accumulation far below overflow. Larger
  // five-digit values such as "70000" pass the digit loop and are refused by the range check after
  // it.
  if (ps.empty() || ps.size() > 5) return Errorf("address {}: invalid port", addr);
  for (char c : ps) {
    if (c < '0' || c > '9') return Errorf("address {}: invalid port", addr);
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return Errorf("address {}: invalid port", addr);
  return std::pair{host, static_cast<uint16_t>(port)};
}

}  // namespace

Result<std::shared_ptr<gatewayConnection>> gatewayConnection::Dial(const Context& ctx,
                                                                   const std::string& destination,
                                                                   const utils::ugrpc::TLSConfig& tls) {
  // Each step returns its error unchanged. The plain stream is moved into the TLS handshake, and
  // the secured stream is moved into the channel.
  KX_ASSIGN_OR_RETURN(auto hp, SplitHostPort(destination));
  KX_ASSIGN_OR_RETURN(StreamPtr raw, DialTCP(ctx, hp.first, hp.second));
  KX_ASSIGN_OR_RETURN(auto secured, utils::ugrpc::ClientHandshake(ctx, std::move(raw), tls));
  auto c = std::make_shared<gatewayConnection>();
  KX_ASSIGN_OR_RETURN(c->sc_, utils::ugrpc::StreamChannel::New(destination, std::move(secured), {}));
  // When the dial context ends, the channel is closed. The registration is kept in reg_ next to
  // the channel it closes.
  c->reg_ = ctx.OnDone([sc = c->sc_.get()] { sc->Close(); });
  return c;
}

Result<GatewayClientPtr> New(log::typed::Logger l, std::string destinationUrl,
                             std::vector<ossl::Cert> hostCertificates, std::string_view clientCertificate,
                             std::string_view clientPrivateKey, GatewayMode cxnMode, Callbacks callbacks) {
  // A private key that does not match the certificate fails here, before any client exists.
  KX_ASSIGN_OR_RETURN(auto kp, utils::ugrpc::X509KeyPair(clientCertificate, clientPrivateKey));
  utils::ugrpc::TLSConfig tls;
  tls.ClientCertificate = std::move(kp);
  tls.MinVersion = utils::ugrpc::TLSVersion::k13;
  // The pins are moved into the verifier, which judges the raw certificates the gateway presents
  // during the handshake, so an unpinned gateway fails before any RPC is made.
  tls.VerifyPeerCertificate = [pins = std::move(hostCertificates)](const std::vector<std::string>& raw) {
    return utils::ugrpc::CheckPinnedGatewayCertificate(pins, raw);
  };
  return GatewayClientPtr(std::make_shared<gatewayClient>(std::move(l), std::move(destinationUrl),
                                                          std::move(cxnMode), std::move(tls), std::move(callbacks)));
}

GatewayClientPtr NewWithTLSConfig(log::typed::Logger l, std::string destinationUrl, utils::ugrpc::TLSConfig tlsConfig,
                                  Callbacks callbacks) {
  // The caller's TLS configuration is used as it is, with no pin check added here, and the mode is
  // always "command".
  return std::make_shared<gatewayClient>(std::move(l), std::move(destinationUrl), "command", std::move(tlsConfig),
                                         std::move(callbacks));
}

// Close may be called any number of times, so an explicit Close before destruction is harmless;
// its result is dropped here.
gatewayClient::~gatewayClient() {
  (void)Close();
}

// The contexts and the cancel function are stored before the blocking dial. A Close from another
// thread can then call the cancel function and abort a dial in progress.
Result<void> gatewayClient::prologue(const Context& ctx) {
  auto [cctx, cancel] = WithCancel(ctx);
  {
    MutexLock l(stateMu_);
    ctx_ = ctx;
    connCtx_ = cctx;
    clientCancel_ = cancel;
  }
  auto conn = gatewayConnection::Dial(cctx, DestinationURL, tlsConfig);
  if (!conn) {
    // On a failed dial the child context is cancelled. clientConnection_ stays empty, so stream
    // users keep getting "not connected".
    cancel();
    return conn.error();
  }
  MutexLock l(stateMu_);
  clientConnection_ = std::move(*conn);
  return Ok();
}

Context gatewayClient::connectionContext() {
  MutexLock l(stateMu_);
  return connCtx_;
}

void gatewayClient::cancelConnection() {
  CancelFunc c;
  {
    MutexLock l(stateMu_);
    c = clientCancel_;
  }
  if (c) c();
}

std::shared_ptr<gatewayConnection> gatewayClient::connection() {
  MutexLock l(stateMu_);
  return clientConnection_;
}

void gatewayClient::setStream(std::shared_ptr<streamClient> s) {
  MutexLock l(stateMu_);
  clientStream_ = std::move(s);
}

std::shared_ptr<streamClient> gatewayClient::stream() {
  MutexLock l(stateMu_);
  return clientStream_;
}

// Requires a successful prologue, because the connection is dereferenced without a check. The
// registration cancels the unary call if the connection context ends. It is reset as soon as the
// call returns, so the callback cannot touch gctx after gctx goes out of scope.
Result<void> gatewayClient::checkVaultedPassword(bool rdp, const Error& sentinel) {
  auto conn = connection();
  Context cctx = connectionContext();
  auto stub = gateway::GatewayMetadataService::NewStub(conn->channel());
  grpc::ClientContext gctx;
  auto reg = cctx.OnDone([&gctx] { gctx.TryCancel(); });
  gateway::GatewayCapabilitiesRequest req;
  gateway::GatewayCapabilitiesResponse resp;
  grpc::Status st = stub->Capabilities(&gctx, req, &resp);
  reg.Reset();
  // UNIMPLEMENTED means the gateway has no capabilities service, which is treated as no support
  // and returns the caller's sentinel.
  if (st.error_code() == grpc::StatusCode::UNIMPLEMENTED) return sentinel;
  if (!st.ok()) return svc::FromGrpcStatus(st);
  // The flag depends on `rdp`: an SSH check ignores the RDP flag even when that flag is true.
  if (!(rdp ? resp.vaultedpasswordrdp() : resp.vaultedpasswordssh())) return sentinel;
  return Ok();
}

Result<void> gatewayClient::Send(std::string_view data) {
  // The stream is empty until a Connect call sets it, which gives these not-connected errors.
  auto s = stream();
  if (!s) return Error("Gateway client: Send called but not connected!");
  return s->Send(data);
}

Result<std::string> gatewayClient::Recv() {
  auto s = stream();
  if (!s) return Error("Gateway client: Recv called but not connected!");
  return s->Recv();
}

Result<void> gatewayClient::CloseSend() {
  auto s = stream();
  if (!s) return Error("Gateway client: CloseSend called but not connected!");
  return s->CloseSend();
}

// The whole span goes out as one chunk, and the full size is reported on success. Errors gain the
// "Error sending to gateway" prefix in front of Send's message.
Result<size_t> gatewayClient::Write(std::span<const uint8_t> data) {
  debugLog().Debugf("gateway write {} bytes\n", data.size());
  auto r = Send(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!r) return Wrapf(r.error(), "Error sending to gateway");
  return data.size();
}

// There is no lock: one reader at a time owns readBuffer_ and readOff_. When the held chunk is
// used up, Recv is called until a non-empty chunk arrives, so an empty chunk never yields a
// zero-byte read. A 25-byte chunk read through a 10-byte buffer comes out as 10, 10 and 5.
Result<size_t> gatewayClient::Read(std::span<uint8_t> buf) {
  if (readOff_ >= readBuffer_.size()) {
    readBuffer_.clear();
    readOff_ = 0;
    for (;;) {
      auto chunk = Recv();
      if (!chunk) return Wrapf(chunk.error(), "Error reading from gateway client");
      if (!chunk->empty()) {
        readBuffer_ = std::move(*chunk);
        break;
      }
    }
  }
  size_t n = std::min(buf.size(), readBuffer_.size() - readOff_);
  std::memcpy(buf.data(), readBuffer_.data() + readOff_, n);
  readOff_ += n;
  return n;
}

Result<void> gatewayClient::Close() {
  // closeMtx lets only one Close run at a time. The half-close does not wait, so Close cannot
  // stall behind a Send that holds the send side. An error from that half-close returns before
  // anything else is torn down.
  MutexLock cl(closeMtx);
  debugLog().Debugf("Closing gateway client....");
  auto s = stream();
  if (s) KX_TRY(s->CloseSendNoWait());
  std::shared_ptr<gatewayConnection> conn;
  CancelFunc cancel;
  {
    MutexLock l(stateMu_);
    conn = clientConnection_;
  }
  if (conn) {
    // Teardown order: close the channel, cancel the connection context, then cancel the call and
    // drain it so a blocked Recv returns. Drain does nothing if another thread is reading. Only
    // after that are the references dropped.
    conn->Close();
    {
      MutexLock l(stateMu_);
      cancel = std::move(clientCancel_);
      clientCancel_ = nullptr;
    }
    if (cancel) cancel();
    if (s) {
      s->Cancel();
      s->Drain();
    }
    MutexLock l(stateMu_);
    clientStream_.reset();
    clientConnection_.reset();
  }
  {
    // This covers a client with no connection, for example one whose dial failed or is still in
    // progress. Clearing clientCancel_ makes a repeated Close find nothing left to cancel.
    MutexLock l(stateMu_);
    cancel = std::move(clientCancel_);
    clientCancel_ = nullptr;
  }
  if (cancel) cancel();
  return Ok();
}

}  // namespace kx::localkx::gwclient

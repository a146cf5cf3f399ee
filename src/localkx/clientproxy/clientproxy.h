// The loopback proxy the local RDP client connects to, and the client of the
// server broker's RDP tunnel. Each local connection is carried either through
// a tunnel of its own to the broker (rdp) or through the one RDP stream a
// gateway client already opened (gateway). gRPC stays out of this header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/stream.h"
#include "lib/ossl/ossl.h"

namespace kx::localkx::clientproxy {

enum class ProxyType { rdp = 0, gateway = 1 };

inline constexpr int tcpBufferSize = 32000;
inline constexpr size_t kLocalReadSize = 4096;

// A message channel carrying chunks of RDP bytes.
class ProxyTunnel {
 public:
  virtual ~ProxyTunnel() = default;
  virtual Result<void> CloseSend() = 0;
  virtual Result<std::string> Recv() = 0;
  virtual Result<void> Send(std::string_view data) = 0;
  // Ends a Recv blocked on another thread; the tunnel is done with afterwards.
  virtual void Abort() {}
};

struct ClientOptions {
  std::string Destination;                   // "host:port"
  std::vector<std::string> TrustedServerCA;  // PEM: the broker certificates to pin
  std::string ClientCertificate;             // PEM
  std::string ClientPrivateKey;              // PEM, RSA
};

struct RemoteSession {
  std::string SessionId;
  std::string Password;  // bytes
  std::string Domain;
  std::string Hostname;
};

struct RemoteServerCertFingerprint {
  std::string Fingerprint;  // SHA-1 thumbprint bytes
};

class TransportClient {
 public:
  static Result<std::shared_ptr<TransportClient>> NewTransportClient(ClientOptions opts);
  ~TransportClient();

  Result<RemoteSession> CreateSession(const Context& ctx, bool password_login);
  Result<RemoteServerCertFingerprint> GetRemoteServerCert(const Context& ctx);
  // Carries one local connection through a new tunnel until either side
  // ends, or `stop` ends (which cuts the tunnel off).
  Result<void> ProxyRDP(std::shared_ptr<Stream> conn, const Context& stop = Context::Background());

  struct Impl;

 private:
  explicit TransportClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class ClientProxy {
 public:
  // Broker tunnels, one per local connection.
  ClientProxy(std::shared_ptr<TransportClient> client);
  // The gateway's RDP stream; it serves one local connection (a second
  // would interleave two byte streams on the one stream).
  ClientProxy(std::shared_ptr<ProxyTunnel> gateway);
  ~ClientProxy();

  Result<uint16_t> Listen();
  // Until the context ends or a failure ends it; the listener is closed on return.
  Result<void> Serve(const Context& ctx);
  void CloseListener();

 private:
  ProxyType proxyType_;
  std::shared_ptr<TransportClient> client_;
  std::shared_ptr<ProxyTunnel> gatewayClient_;
  Mutex mu_;
  std::shared_ptr<Listener> listener_ KX_GUARDED_BY(mu_);
};

// The pump between a local connection and a tunnel; the first result ends it.
// The end of `stop` closes the connection and aborts the tunnel.
Result<void> transport(std::shared_ptr<Stream> conn, ProxyTunnel& tunnel, const Context& stop = Context::Background());

// Whether `err` only says that a connection or stream has ended.
bool isClosedConnError(const std::optional<Error>& err);

}  // namespace kx::localkx::clientproxy

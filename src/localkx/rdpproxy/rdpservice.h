// The broker child's side of the RDP tunnel: the service remote clients call
// over the mutual-TLS listener (session creation and the RDP server's
// thumbprint relayed to the parent, the RDP byte relay), the wrapper of the
// parent's tunnel-manager client, and the table of running relays a shutdown
// waits on. Included by the broker child and its tests only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/latch.h"
#include "base/mutex.h"
#include "base/threads.h"
#include "base/unique_fd.h"
#include "lib/ossl/ossl.h"
#include "localkx/rdpproxy/sessions.h"
#include "svc/tunnel/tunnel.grpc.pb.h"
#include "svc/tunnelmanager/tunnelmanager.grpc.pb.h"

namespace kx::localkx::rdpproxy {

inline constexpr Duration kHeartbeatTime = std::chrono::seconds(30);
inline constexpr int kTcpBufferSize = 32000;
inline constexpr size_t kReadSize = 1024;

struct RDPServerCert {
  std::string Fingerprint;
};

struct CreatedSession {
  std::string password, key, sessionId, domain;
};

// The parent's tunnel-manager service, bound to our contexts. A failed parent
// call comes back with the parent's code and message.
class TunnelManagerClient {
 public:
  explicit TunnelManagerClient(std::shared_ptr<::tunnelmanager::TunnelManager::StubInterface> client)
      : client_(std::move(client)) {}

  // `chain` is the client's leaf first; all of it goes to the parent as
  // consecutive PEM blocks.
  Result<CreatedSession> CreateSession(const Context& ctx, const std::vector<ossl::Cert>& chain, bool password_login);
  Result<void> HeartbeatSession(const Context& ctx, const std::string& session_id);
  Result<RDPServerCert> GetRDPServerCert(const Context& ctx);
  Result<std::vector<std::string>> GetCACertificates(const Context& ctx);

  ::tunnelmanager::TunnelManager::StubInterface* stub() const { return client_.get(); }

 private:
  std::shared_ptr<::tunnelmanager::TunnelManager::StubInterface> client_;
};

// The child's table of running relays. Every session counts under its user
// name (empty in the child).
class SessionManager {
 public:
  Result<Session> AddNewSession();
  Result<void> addSession(const Session& s);
  Result<void> RemoveSession(const std::string& id);
  uint64_t GetBrokerSessionCount();
  // A latch released when the total falls to 0; only one may be out.
  Result<std::shared_ptr<Latch>> GetCloser();
  // The total and, when it isn't 0, the closer, in one step so a relay ending
  // in between can't leave the closer unreleased.
  Result<std::pair<uint64_t, std::shared_ptr<Latch>>> CountAndCloser();

 private:
  uint64_t totalLocked() KX_REQUIRES(mu_);

  Mutex mu_;
  std::map<std::string, Session> Sessions KX_GUARDED_BY(mu_);
  std::map<std::string, uint64_t> SessionCounts KX_GUARDED_BY(mu_);
  std::shared_ptr<Latch> closer KX_GUARDED_BY(mu_);
};

struct ServiceOptions {
  Duration heartbeat = kHeartbeatTime;
};

class Relay;

// tunnel.RDPTunnel. TransportRDP runs on the callback API so a two-way relay
// never waits on a gRPC thread; the other three are plain handlers. Relays
// have no threads of their own: one thread waits on every relay's socket and
// one heartbeats every relay's session, however many there are.
class rdpService final
    : public ::tunnel::RDPTunnel::WithCallbackMethod_TransportRDP<::tunnel::RDPTunnel::Service> {
 public:
  rdpService(TunnelManagerClient client, std::shared_ptr<SessionManager> sessions, std::string rdp_destination,
             ServiceOptions opts = {});
  // Stops the socket and heartbeat threads; the server must have stopped.
  ~rdpService() override;

  grpc::Status CreateSession(grpc::ServerContext* sc, const ::tunnel::CreateSessionRequest* req,
                             ::tunnel::CreateSessionResponse* resp) override;
  grpc::Status GetRDPServerCert(grpc::ServerContext* sc, const ::tunnel::RDPServerCertRequest* req,
                                ::tunnel::RDPServerCertResponse* resp) override;
  grpc::Status RunPsScript(grpc::ServerContext* sc, const ::tunnel::ExecutionRequest* req,
                           grpc::ServerWriter<::tunnel::ExecutionMsg>* out) override;
  grpc::ServerBidiReactor<::tunnel::TransportData, ::tunnel::TransportData>* TransportRDP(
      grpc::CallbackServerContext* cc) override;

  std::shared_ptr<SessionManager> GetSessionManager() const { return sessionMgr_; }

 private:
  friend class Relay;
  std::shared_ptr<Relay> find(uint64_t id);
  void forget(uint64_t id);
  // The socket thread's interest in `fd` for relay `id`: once watched, each
  // arm asks for one report of `events`.
  Result<void> watch(int fd, uint64_t id);
  void arm(int fd, uint64_t id, uint32_t events);
  void unwatch(int fd);
  void waitSockets();
  void beatsChanged();
  void heartbeat(const Context& ctx);

  TunnelManagerClient client_;
  std::shared_ptr<SessionManager> sessionMgr_;
  std::string rdpDestination_;
  ServiceOptions opts_;
  Mutex mu_;
  uint64_t nextId_ KX_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::shared_ptr<Relay>> relays_ KX_GUARDED_BY(mu_);  // until their OnDone
  bool beatsWoken_ KX_GUARDED_BY(mu_) = false;
  CondVar beatCv_;
  UniqueFd epoll_, wake_;
  ThreadGroup threads_;  // the socket waiter and the heartbeat sender
};

// The context of a parent call made for a remote call: its deadline carries over.
Context CallContext(const grpc::ServerContextBase& sc);

}  // namespace kx::localkx::rdpproxy

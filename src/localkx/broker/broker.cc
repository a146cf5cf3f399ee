#include "localkx/broker/broker.h"

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <memory>

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include "base/cleanup.h"
#include "base/mutex.h"
#include "base/stream.h"
#include "base/threads.h"
#include "certcodec/certcodec.h"
#include "lib/log/typed.h"
#include "localkx/broker/confine.h"
#include "localkx/broker/gate.h"
#include "localkx/broker/tls.h"
#include "localkx/peersvc/peersvc.h"
#include "localkx/rdpproxy/rdpservice.h"
#include "tasks/grpctask.h"
#include "tasks/manager.h"
#include "version/version.h"

namespace kx::localkx::broker {
namespace {

namespace typed = log::typed;

// The mutual-TLS connection to the parent's loopback service, ready within
// `timeout` or an error.
Result<std::shared_ptr<grpc::Channel>> PeerConn(const Context& ctx, const peersvc::Info& info, Duration timeout) {
  // gRPC takes an unusable root text and then only fails to connect: check
  // it first, so the child says why at once instead of at the time limit.
  if (auto roots = certcodec::UnmarshalX509Certificates(info.CA); !roots || roots->empty()) {
    return Error("Failed to parse client CA certificate: " + info.CA);
  }
  grpc::SslCredentialsOptions so;
  so.pem_root_certs = info.CA;
  so.pem_private_key = info.PrivateKey;
  so.pem_cert_chain = info.Certificate;
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::SslCredentials(so);
  ossl::Cleanse(so.pem_private_key);
  auto ch = grpc::CreateChannel(info.Address, creds);
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto err = ctx.Err()) return *err;
    auto step = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    if (ch->WaitForConnected(std::chrono::system_clock::now() +
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(step - std::chrono::steady_clock::now()))) {
      return ch;
    }
    if (std::chrono::steady_clock::now() >= until) return kErrDeadlineExceeded;
  }
}

// An empty host is every local address.
std::string ListenTarget(const std::string& address) { return address; }

constexpr Duration kHandshakeLimit = std::chrono::seconds(5);
// A relay message is one socket read of the client's (4 to 32 KiB); a script
// for RunPsScript is text. Far above both.
constexpr int kMaxMessage = 1 << 20;
constexpr int kMaxStreams = 256;
// gRPC takes in a whole message before it checks its size: the quota is
// what one oversized message can cost before its stream is ended (200 relays
// at full speed fit in it).
constexpr size_t kMemoryQuota = size_t{16} << 20;
// gRPC's threads for the handlers that are not callbacks (CreateSession,
// GetRDPServerCert, RunPsScript).
constexpr int kMaxThreads = 16;

// Raises the descriptor limit to what the system allows this process.
void RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

// The threads of this process; the file-system rule set reaches only the
// calling thread and what it starts later.
int ThreadCount() {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

class brokerService {
 public:
  brokerService(Context ctx, CancelFunc cancel, RunDeps deps, ConfinePolicy policy)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), deps_(std::move(deps)), policy_(std::move(policy)) {}

  Result<void> loadPeerInfo(std::string_view text) {
    if (text.empty()) return Error("peer-info: empty value supplied");
    Result<peersvc::BrokerInfo> info = peersvc::BrokerInfo::FromJSON(text);
    if (!info) return Error("peer-info: failed to parse as JSON: " + info.error().Message());
    if (Result<void> v = info->Valid(); !v) return Error("peer-info: invalid: " + v.error().Message());
    {
      MutexLock l(configMutex_);
      peerInfo_ = *info;
    }
    Result<std::shared_ptr<grpc::Channel>> conn = PeerConn(ctx_, *info, deps_.dialTimeout);
    ossl::Cleanse(info->PrivateKey);
    ossl::Cleanse(info->ListenPrivateKey);
    if (!conn) return Error("peer-info: failed to connect: " + conn.error().Message());
    MutexLock l(connMu_);
    conn_ = *conn;
    return Ok();
  }

  std::shared_ptr<grpc::Channel> conn() {
    MutexLock l(connMu_);
    return conn_;
  }

  Result<void> run(std::shared_ptr<grpc::Channel> conn) {
    Result<void> r = mainLoop(ctx_, std::move(conn));
    close();
    return r;
  }

  // Ends the child: waits for the relays, then stops everything.
  void close() {
    waitActiveSessions();
    cancel_();
    MutexLock l(connMu_);
    conn_.reset();
  }

  void watchStdin() {
    std::optional<std::string> why = deps_.lifeline ? deps_.lifeline(ctx_) : std::nullopt;
    if (!why) return;  // the child is stopping anyway
    typed::L().Error("stdin closed, stopping Broker", {typed::Err(Error(*why))});
    close();
  }

 private:
  Result<void> mainLoop(const Context& ctx, std::shared_ptr<grpc::Channel> conn) {
    // The service outlives the manager, which owns the server.
    std::unique_ptr<rdpproxy::rdpService> service;
    tasks::Manager mgr(ctx);
    std::shared_ptr<::tunnelmanager::TunnelManager::StubInterface> stub =
        ::tunnelmanager::TunnelManager::NewStub(conn);
    KX_ASSIGN_OR_RETURN(std::shared_ptr<grpc::ServerCredentials> creds, server());
    rdpproxy::TunnelManagerClient tm(stub);
    ThreadGroup refresh;
    refresh.Go([this, ctx, tm](const Context&) { periodicallyUpdateCerts(ctx, tm); });
    Cleanup stop_refresh([&] { cancel_(); });  // a failed start ends the refresh before it is joined
    std::string forward;
    std::string listen;
    {
      MutexLock l(configMutex_);
      forward = peerInfo_.ForwardRDP;
      listen = peerInfo_.ListenAddress;
    }
    auto sessions = std::make_shared<rdpproxy::SessionManager>();
    rdpproxy::ServiceOptions so;
    so.heartbeat = deps_.heartbeat;
    service = std::make_unique<rdpproxy::rdpService>(rdpproxy::TunnelManagerClient(stub), sessions, forward, so);
    // Declared before the gate, whose thread uses it until the gate closes.
    std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
    // Bound before anything is served, and before root is given up.
    Result<std::unique_ptr<Gate>> gate = Gate::Listen(ListenTarget(listen), gateOptions());
    if (!gate) {
      typed::L().Error("Failed to create Listener", {typed::NamedError("err", gate.error()), typed::String("ListenAddress", listen)});
      return gate.error();
    }
    grpc::ServerBuilder b;
    b.RegisterService(service.get());
    boundServer(b);
    {
      MutexLock l(sessionsMu_);
      sessionMgr_ = sessions;
    }
    acceptor = b.experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, creds);
    std::unique_ptr<grpc::Server> srv = b.BuildAndStart();
    if (!srv) {
      Error e("listen tcp " + listen + ": the server did not start");
      typed::L().Error("Failed to create Listener", {typed::NamedError("err", e), typed::String("ListenAddress", listen)});
      return e;
    }
    // The port is bound: root is no longer needed.
    Result<std::optional<uid_t>> dropped = DropAccount(policy_);
    if (!dropped) {
      typed::L().Error("Broker: failed to become an unprivileged account", {typed::NamedError("err", dropped.error())});
      return dropped.error();
    }
    if (*dropped) {
      typed::L().Info("Broker: running as an unprivileged account",
                      {typed::String("account", policy_.account->name), typed::Int("uid", **dropped)});
    }
    (*gate)->Start([acc = acceptor.get(), lfd = (*gate)->fd()](int fd) {
      grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
      p.listener_fd = lfd;
      p.fd = fd;
      acc->HandleNewConnection(&p);
    });
    {
      MutexLock l(listenerMu_);
      listener_ = srv.get();
      gate_ = gate->get();
    }
    Cleanup forget_listener([&] {
      MutexLock l(listenerMu_);
      listener_ = nullptr;
      gate_ = nullptr;
    });
    if (Result<std::string> id = mgr.Add(tasks::NewGrpcTask("tunnel", std::move(srv))); !id) {
      typed::L().Error("task init failed", {typed::NamedError("err", id.error()), typed::String("task", "tunnel")});
      return id.error();
    }
    typed::L().Info("Initialization Successful");
    mgr.Run();
    return Ok();
  }

  // Connections that have not finished their handshake wait in front of
  // gRPC; half the descriptors may go to them, the rest stay for relays.
  static GateOptions gateOptions() {
    GateOptions o;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) o.maxWaiting = std::max<size_t>(rl.rlim_cur / 2, 16);
    o.quiet = kHandshakeLimit;
    o.handshake = kHandshakeLimit;
    return o;
  }

  // What one connection may cost gRPC: a deadline for the handshake, a bound
  // on messages (a relay piece is a socket read) and streams, and one quota
  // for the memory and threads of all of them.
  static void boundServer(grpc::ServerBuilder& b) {
    b.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                         static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kHandshakeLimit).count()));
    b.SetMaxReceiveMessageSize(kMaxMessage);
    b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreams);
    grpc::ResourceQuota quota("broker");
    quota.Resize(kMemoryQuota);
    // The client's side of a relay carries keys and pointer moves: the
    // default stream window serves it, and windows grown to the link's
    // bandwidth would hold megabytes per relay against the quota.
    b.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    quota.SetMaxThreads(kMaxThreads);
    b.SetResourceQuota(quota);
  }

  // The credentials of the external listener; the verifier reads the
  // configuration in force at each handshake.
  Result<std::shared_ptr<grpc::ServerCredentials>> server() {
    peersvc::BrokerInfo info;
    {
      MutexLock l(configMutex_);
      info = peerInfo_;
    }
    Result<std::shared_ptr<const TLSConfig>> cfg = listenTLSConfig(info);
    if (!cfg) {
      typed::L().Error("Failed to create TLS Config", {typed::NamedError("err", cfg.error())});
      return cfg.error();
    }
    {
      MutexLock l(configMutex_);
      currentConfig_ = *cfg;
    }
    std::string server_id = info.ServerId;
    return ServerCredentials(**cfg, [this, server_id](std::string_view leaf, std::string_view chain) {
      std::shared_ptr<const TLSConfig> cfg;
      {
        MutexLock l(configMutex_);
        cfg = currentConfig_;
      }
      return verifyClientCerts(leaf, chain, cfg->pool, server_id, SystemClock().Now());
    });
  }

  void periodicallyUpdateCerts(const Context& ctx, rdpproxy::TunnelManagerClient tm) {
    while (SleepFor(ctx, deps_.caRefresh)) {
      Result<std::vector<std::string>> cas = tm.GetCACertificates(ctx);
      if (!cas) {
        typed::L().Error("brokerService.periodicallyUpdateCerts -> tm.GetPeerInfo", {typed::NamedError("err", cas.error())});
        continue;
      }
      peersvc::BrokerInfo info;
      {
        MutexLock l(configMutex_);
        info = peerInfo_;
      }
      info.ListenClientCA = std::move(*cas);
      // The list, its pool and the configuration change together, or not at
      // all: a list that doesn't build leaves the one in force admitting.
      Result<std::shared_ptr<const TLSConfig>> cfg = listenTLSConfig(info);
      if (!cfg) {
        typed::L().Error("listenForCertUpdates.listenTLSConfig", {typed::NamedError("err", cfg.error())});
        continue;
      }
      {
        MutexLock l(configMutex_);
        peerInfo_.ListenClientCA = info.ListenClientCA;
        currentConfig_ = *cfg;
      }
      ossl::Cleanse(info.PrivateKey);
      ossl::Cleanse(info.ListenPrivateKey);
      typed::L().Debug("listenForCertUpdates: Updated current TLS config with latest certs");
    }
  }

  void waitActiveSessions() {
    std::shared_ptr<rdpproxy::SessionManager> sessions;
    {
      MutexLock l(sessionsMu_);
      sessions = sessionMgr_;
    }
    if (!sessions) return;
    auto got = sessions->CountAndCloser();
    if (!got) {
      typed::L().Error("Error getting close channel!", {typed::Err(got.error())});
      return;
    }
    auto [count, closer] = *got;
    if (count == 0) return;
    typed::L().Info("Closing broker port", {typed::Uint64("current sessions", count)});
    // Shutting the server down closes its listening socket at once; it then
    // waits, without a deadline, for the calls in progress.
    ThreadGroup closing;
    closing.Go([this](const Context&) {
      MutexLock l(listenerMu_);
      if (gate_) gate_->Close();
      if (listener_) listener_->Shutdown();
    });
    while (!closer->WaitFor(deps_.drainReport)) {
      typed::L().Info("Still waiting for session to exit\u2026",
                      {typed::Uint64("current sessions", sessions->GetBrokerSessionCount())});
    }
  }

  Context ctx_;
  CancelFunc cancel_;
  RunDeps deps_;
  const ConfinePolicy policy_;
  Mutex connMu_;
  std::shared_ptr<grpc::Channel> conn_ KX_GUARDED_BY(connMu_);
  Mutex configMutex_;
  peersvc::BrokerInfo peerInfo_ KX_GUARDED_BY(configMutex_);
  std::shared_ptr<const TLSConfig> currentConfig_ KX_GUARDED_BY(configMutex_);
  Mutex sessionsMu_;
  std::shared_ptr<rdpproxy::SessionManager> sessionMgr_ KX_GUARDED_BY(sessionsMu_);
  Mutex listenerMu_;
  grpc::Server* listener_ KX_GUARDED_BY(listenerMu_) = nullptr;
  Gate* gate_ KX_GUARDED_BY(listenerMu_) = nullptr;
};

}  // namespace

Result<void> Run(RunDeps deps) {
  // First, while this is the only thread: what the rule set leaves open.
  int threads = ThreadCount();
  ConfinePolicy policy = ChildPolicy();
  Result<Confinement> confined = ConfineFiles(policy);
  // Read once when gRPC starts, so before anything touches it.
  ::setenv("GRPC_SSL_CIPHER_SUITES", kTLS12CipherSuites, 1);
  std::signal(SIGPIPE, SIG_IGN);
  // One heap for all threads: the relay frees on other threads than it
  // allocates, and per-thread heaps then hand their pages back and fault
  // them in again for every few reads, which cost the relay most of its time.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // The lock-order check of debug builds, left on in the packaged library,
  // runs on every lock gRPC takes for each relayed piece.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  RaiseFileLimit();
  auto [ctx, cancel] = WithCancel(Context::Background());
  KX_TRY(ChildLogHooks());
  typed::L().Info("Broker: Starting", {typed::String("version", version::Version())});
  if (!confined) {
    typed::L().Error("Broker: failed to confine the file system", {typed::NamedError("err", confined.error())});
    return confined.error();
  }
  if (confined->landlockABI == 0) {
    typed::L().Warn("Broker: the file system stays open to the child",
                    {typed::String("reason", confined->landlockMissing)});
  } else {
    typed::L().Info("Broker: file system confined", {typed::Int("landlock_abi", confined->landlockABI),
                                                     typed::Bool("no_new_privs", confined->noNewPrivs)});
  }
  if (threads != 1) {
    typed::L().Warn("Broker: threads started before the confinement are not confined", {typed::Int("threads", threads)});
  }
  Cleanup stopping([] {
    typed::L().Info("Broker: Stopping");
    if (Result<void> r = typed::L().Sync(); !r) {
      std::fprintf(stderr, "Failed to sync logging on exit - some log messages may be lost: %s\n",
                   r.error().Message().c_str());
    }
  });
  const char* env = std::getenv(peersvc::kPeerInfoEnv);
  std::string text = env ? env : "";
  brokerService b(ctx, cancel, std::move(deps), std::move(policy));
  ThreadGroup lifeline;
  lifeline.Go([&b](const Context&) { b.watchStdin(); });
  Cleanup end([&] { cancel(); });  // runs before the lifeline is joined
  if (Result<void> r = b.loadPeerInfo(text); !r) {
    typed::L().Error("Broker: Failed to load peer information from KXT_PEER_INFO env variable", {typed::Err(r.error())});
    return r;
  }
  std::shared_ptr<grpc::Channel> conn = b.conn();
  if (!conn) return Ok();
  return b.run(std::move(conn));
}

}  // namespace kx::localkx::broker

/*
 * Runs the broker parent. It has three parts: a loopback gRPC TunnelManager service with mutual
 * TLS under a CA it creates, a broker child process started from a hash-named link or copy of the
 * agent's executable and given the BrokerInfo as JSON, and the session manager's watch. Run calls
 * init, which starts the server and then stores the BrokerInfo in info_, before starting four
 * threads. Whichever worker ends first cancels the shared context, the stopper thread then shuts
 * the server down, and the first result recorded is returned. New builds the parent and the tmRPC
 * behind the service, whose callbacks reach back into the parent.
 */
#include "localkx/brokerparent/brokerparent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include "base/mutex.h"
#include "base/openssl_ptr.h"
#include "base/oserror.h"
#include "base/text.h"
#include "base/threads.h"
#include "base/unique_fd.h"
#include "certcodec/certcodec.h"
#include "lib/log/typed.h"
#include "localkx/peersvc/peersvc.h"
#include "localkx/peersvc/recover.h"
#include "localkx/pki/pki.h"
#include "mkdirperms/mkdirperms.h"
#include "safefile/safefile.h"
#include "svc/tunnelmanager/tunnelmanager.grpc.pb.h"
#include "svc/tunnelmanager/tunnelmanager.kxguard.h"

namespace kx::localkx::brokerparent {
namespace {

namespace typed = log::typed;
namespace fs = std::filesystem;

using peersvc::Recover;

// Every failure is reported as UNKNOWN, carrying only the error message.
grpc::Status Fail(const Error& e) { return grpc::Status(grpc::StatusCode::UNKNOWN, e.Message()); }

// The loopback peer must have shown a certificate of this parent's CA.
Result<void> CheckPeer(grpc::ServerContext* ctx) {
  auto auth = ctx->auth_context();
  if (!auth) return Error("failed to get peer context");
  // Passes if either the peer identity property or transport_security_type is present. Only when
  // both are absent is the missing TLS context logged and refused.
  if (auth->GetPeerIdentityPropertyName().empty() && auth->FindPropertyValues("transport_security_type").empty()) {
    typed::L().Error("Failed to get TLS authentication info", {typed::String("peer", ctx->peer())});
    return Error("failed to get TLS context (parent)");
  }
  // The certificate was already verified against the parent's client CAs by the TLS layer
  // configured in init. This check only requires that one was presented.
  if (auth->FindPropertyValues("x509_pem_cert").empty()) return Error("PeerCertificates: empty client certificate");
  return Ok();
}

// Each handler runs under Recover, checks the peer first, and then forwards to tmRPC. rpc_ is
// borrowed, and brokerParent owns it.
class tmService final : public ::tunnelmanager::TunnelManager::Service {
 public:
  explicit tmService(tmRPC* rpc) : rpc_(rpc) {}

  grpc::Status CreateSession(grpc::ServerContext* sc, const ::tunnelmanager::CreateSessionRequest* req,
                             ::tunnelmanager::CreateSessionResponse* resp) override {
    return Recover([&] {
      if (Result<void> st = CheckPeer(sc); !st) return Fail(st.error());
      // Each call gets a fresh cancellable context from Background, not tied to the gRPC call, and
      // cancels it once the call returns.
      auto [ctx, cancel] = WithCancel(Context::Background());
      auto r = rpc_->CreateSession(ctx, req->certificate(), req->passwordlogin());
      cancel();
      if (!r) return Fail(r.error());
      // The empty flag selects the EMPTY type; otherwise the other type named here is reported.
      resp->set_type(r->empty ? ::tunnelmanager::EMPTY : ::tunnelmanager::AEAD_AES_128_CBC_HMAC_SHA_256);
      resp->set_key(r->key);
      resp->set_password(r->password);
      resp->set_sessionid(r->sessionId);
      resp->set_domain(r->domain);
      return grpc::Status::OK;
    });
  }
  grpc::Status HeartbeatSession(grpc::ServerContext* sc, const ::tunnelmanager::HeartbeatSessionRequest* req,
                                ::tunnelmanager::HeartbeatSessionResponse*) override {
    return Recover([&] {
      if (Result<void> st = CheckPeer(sc); !st) return Fail(st.error());
      if (Result<void> st = rpc_->HeartbeatSession(req->sessionid()); !st) return Fail(st.error());
      return grpc::Status::OK;
    });
  }
  grpc::Status GetRDPServerCert(grpc::ServerContext* sc, const ::tunnelmanager::RDPServerCertRequest*,
                                ::tunnelmanager::RDPServerCertResponse* resp) override {
    return Recover([&] {
      if (Result<void> st = CheckPeer(sc); !st) return Fail(st.error());
      auto fp = rpc_->GetRDPServerCert();
      if (!fp) return Fail(fp.error());
      resp->set_fingerprint(*fp);
      return grpc::Status::OK;
    });
  }
  // Refused for every caller, without a peer check.
  grpc::Status RunPsScript(grpc::ServerContext*, const ::tunnelmanager::ExecutionRequest*,
                           grpc::ServerWriter<::tunnelmanager::ExecutionMsg>*) override {
    return Fail(Error("RunPsScript not supported"));
  }
  grpc::Status GetCACertificates(grpc::ServerContext* sc, const ::tunnelmanager::CACertificatesRequest*,
                                 ::tunnelmanager::CACertificatesResponse* resp) override {
    return Recover([&] {
      if (Result<void> st = CheckPeer(sc); !st) return Fail(st.error());
      auto [ctx, cancel] = WithCancel(Context::Background());
      auto certs = rpc_->GetCACertificates(ctx);
      cancel();
      if (!certs) return Fail(certs.error());
      for (const std::string& c : *certs) resp->add_certificates()->set_certificate(c);
      return grpc::Status::OK;
    });
  }

 private:
  tmRPC* rpc_;
};

// Results of the three workers; the first one put in wins.
class Results {
 public:
  // Only the first result is kept, success or failure alike. Later ones are discarded.
  void Put(Result<void> st) {
    MutexLock l(mu_);
    if (!first_) first_ = std::move(st);
  }
  // Gives Ok when nothing was put.
  Result<void> First() {
    MutexLock l(mu_);
    return first_ ? *first_ : Result<void>(Ok());
  }

 private:
  Mutex mu_;
  std::optional<Result<void>> first_ KX_GUARDED_BY(mu_);
};

class brokerParent final : public Runner {
 public:
  brokerParent(peersvc::CA ca, std::string listen_address, std::unique_ptr<rdpproxy::SystemSessionManager> sessions,
               std::shared_ptr<localstore::LocalStore> store, std::shared_ptr<svcca::ServiceCA> service_ca,
               std::string state_dir, std::shared_ptr<BrokerCertProvider> certs, std::string server_id,
               ParentDeps deps)
      : ca_(std::move(ca)),
        listenAddress_(std::move(listen_address)),
        sessions_(std::move(sessions)),
        hostCreds_(pki::New(std::move(store), modes::GatherMode::kServer)),
        serviceCA_(std::move(service_ca)),
        stateDir_(std::move(state_dir)),
        certs_(std::move(certs)),
        serverId_(std::move(server_id)),
        deps_(std::move(deps)) {}

  // Must be called before Run, because init builds the service around rpc_.get().
  void SetRPC(std::unique_ptr<tmRPC> rpc) { rpc_ = std::move(rpc); }

  Result<std::vector<ossl::Cert>> getCACertificates(const Context&) { return certs_->GetBrokerCerts(); }

  // What a relayed client certificate must chain to: the platform's cached
  // CAs and the RDP trusts (the cache alone when the trusts can't be read).
  Result<std::vector<ossl::Cert>> anchors(const Context&) {
    // The cached service CAs are required, and a failure there fails the call. The RDP trusts are
    // added only when they load.
    KX_ASSIGN_OR_RETURN(std::vector<ossl::Cert> out, serviceCA_->Certificates());
    if (auto trusts = certs_->GetBrokerCerts()) out.insert(out.end(), trusts->begin(), trusts->end());
    return out;
  }

  Result<void> Run(const Context& parent) override {
    // ctx ties the four threads together. Each worker cancels it when it ends, and the stopper
    // then shuts the server down, which lets server->Wait return.
    auto [ctx, cancel] = WithCancel(parent);
    std::unique_ptr<grpc::Server> server;
    // If init fails, no worker has been started.
    if (Result<void> st = init(ctx, server); !st) {
      cancel();
      return st;
    }
    // results lives outside the block, because the worker lambdas capture it by reference and
    // First reads it afterwards.
    Results results;
    {
      ThreadGroup stopper;
      stopper.Go([&, c = ctx](const Context&) {
        // Once c.Wait returns, following the context's end by the parent or any worker, the server
        // is shut down.
        c.Wait();
        server->Shutdown();
      });
      ThreadGroup child;
      child.Go([&, c = ctx](const Context&) {
        // The child's result, error or Ok, becomes the run's result if it arrives first.
        results.Put(runBroker(c));
        cancel();
      });
      // This gRPC's server reports no serve error ("Error in Serve"): Wait
      // ends only after Shutdown, the closed-listener end, which is no error.
      ThreadGroup rpc;
      rpc.Go([&](const Context&) {
        server->Wait();  // ends with Shutdown, after the context ended
        results.Put(Ok());
        cancel();
      });
      ThreadGroup watch;
      watch.Go([&, c = ctx](const Context&) {
        // The session watch ending, with or without error, also ends the run.
        results.Put(sessions_->Watch(c));
        cancel();
      });
    }
    cancel();
    // Gives Ok when no result was recorded.
    return results.First();
  }

 private:
  Result<void> init(const Context& ctx, std::unique_ptr<grpc::Server>& server) {
    Result<peersvc::TLSServerConfig> tls = ca_.TLSConfig();
    if (!tls) {
      typed::L().Error("Failed to create TLS Config", {typed::NamedError("err", tls.error())});
      return tls.error();
    }
    // Unlike the external listener, this loopback server lets the TLS layer verify client
    // certificates against the CA's client CAs.
    grpc::SslServerCredentialsOptions so(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    so.pem_root_certs = tls->ClientCAs;
    so.pem_key_cert_pairs.push_back({tls->PrivateKey, tls->Certificate});
    // The private key is wiped from tls once it is copied into so, and from so after the server is
    // built.
    ossl::Cleanse(tls->PrivateKey);
    // The service and its guard are members so they outlive the server. The guard, which wraps the
    // service, is what gets registered.
    service_ = std::make_unique<tmService>(rpc_.get());
    guard_ = std::make_unique<::tunnelmanager::TunnelManagerGuard>(service_.get());
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the OS choose. The chosen port is written to `port` once the server starts, and
    // stays 0 if binding failed.
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(so), &port);
    // Any local user reaches this port: a connection gets a few seconds for
    // its handshake, and a message is at most a certificate chain or a script.
    b.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, 5000);
    // Caps received messages at 1 MiB (1 << 20 bytes).
    b.SetMaxReceiveMessageSize(1 << 20);
    b.RegisterService(guard_.get());
    server = b.BuildAndStart();
    ossl::Cleanse(so.pem_key_cert_pairs[0].private_key);
    if (!server || port == 0) {
      Error e("listen tcp 127.0.0.1:0: no port could be opened");
      typed::L().Error("Error in ListenTCP", {typed::Err(e)});
      return e;
    }
    std::string address = "127.0.0.1:" + std::to_string(port);
    typed::L().Info("Broker parent listening", {typed::String("address", address)});
    // The BrokerInfo handed to the child carries this actual address.
    return setupBrokerInfo(ctx, address);
  }

  Result<void> setupBrokerInfo(const Context&, const std::string& address) {
    Result<std::vector<ossl::Cert>> cas = serviceCA_->Certificates();
    if (!cas) {
      typed::L().Error("Error loading CA Certificates", {typed::Err(cas.error())});
      return cas.error();
    }
    std::vector<std::string> pems;
    // Each service CA is converted back to PEM from its DER. An empty DER becomes an error rather
    // than an empty PEM.
    for (const ossl::Cert& c : *cas) {
      std::string der = c.Der();
      Result<std::string> pem = der.empty() ? Result<std::string>(Error("x509: certificate cannot be encoded"))
                                            : certcodec::GenPEM(der, "CERTIFICATE");
      if (!pem) {
        typed::L().Error("Error parsing CA Certificates", {typed::Err(pem.error())});
        return pem.error();
      }
      pems.push_back(std::move(*pem));
    }
    // A fresh client key pair, issued by the parent's CA, lets the child authenticate to this
    // loopback server.
    KX_ASSIGN_OR_RETURN(auto pair, ca_.ClientKeyPair("broker"));
    // Host credentials are created if needed and then loaded. When none load, the listen
    // certificate and key stay empty.
    KX_TRY(hostCreds_.EnsureCredentials(modes::GatherMode::kServer));
    KX_ASSIGN_OR_RETURN(std::optional<pki::CertKey> host, hostCreds_.LoadCredentials(modes::GatherMode::kServer));
    // info_ is written under mu_ because runBroker reads it under mu_ on the child thread.
    MutexLock l(mu_);
    unsigned rdp = rdpproxy::systemRDPPort();
    peersvc::BrokerInfo bi;
    bi.Address = address;
    bi.CA = ca_.CertPEM();
    bi.Certificate = std::move(pair.second);
    bi.PrivateKey = std::move(pair.first);
    bi.ServerId = serverId_;
    bi.ListenAddress = listenAddress_;
    if (host) {
      bi.ListenCertificate = host->Certificate;
      bi.ListenPrivateKey = host->Key;
    }
    bi.ListenClientCA = std::move(pems);
    // When systemRDPPort reports 0, forwarding falls back to 3389.
    bi.ForwardRDP = "127.0.0.1:" + std::to_string(rdp == 0 ? 3389 : rdp);
    info_ = std::move(bi);
    return Ok();
  }

  Result<void> runBroker(const Context& ctx) {
    std::unique_ptr<peerchild::Proc> proc;
    {
      MutexLock l(mu_);
      // An exe given in deps wins. Otherwise the running executable is read from /proc/self/exe.
      std::string exe = deps_.exe;
      if (exe.empty()) {
        std::error_code ec;
        exe = fs::read_symlink("/proc/self/exe", ec).string();
        if (ec) return Error("the agent's own executable: " + ec.message());
      }
      // The child runs from the rotated file, not from exe itself.
      KX_ASSIGN_OR_RETURN(std::string broker, windowsBrokerRotation(exe, stateDir_));
      // Without info_, the child is given an empty JSON object.
      std::string json = info_ ? info_->ToJSON() : std::string("{}");
      proc = peerchild::Proc::NewWithExe("broker", ctx, json, broker, {"_broker"});
      // The JSON holds private keys, so it is wiped once the process object has been built from
      // it.
      ossl::Cleanse(json);
    }
    std::vector<peerchild::ChildOption> opts;
    // deps can replace the child options. By default, the child runs in the local-service sandbox
    // with the LocalAppDataLow known folder initialized.
    if (deps_.childOptions) {
      opts = *deps_.childOptions;
    } else {
      opts.push_back(peerchild::WithWindowsLocalServiceSandboxOptions(
          {peerchild::WithFolderInitialized(xsys::xwin::KnownFolder::LocalAppDataLow)}));
    }
    return proc->Run(opts);
  }

  peersvc::CA ca_;
  std::string listenAddress_;
  std::unique_ptr<rdpproxy::SystemSessionManager> sessions_;
  std::unique_ptr<tmRPC> rpc_;
  std::unique_ptr<tmService> service_;
  std::unique_ptr<::tunnelmanager::TunnelManagerGuard> guard_;
  Mutex mu_;
  // Set by setupBrokerInfo during init, and read by runBroker on the child thread.
  std::optional<peersvc::BrokerInfo> info_ KX_GUARDED_BY(mu_);
  pki::Loader hostCreds_;
  std::shared_ptr<svcca::ServiceCA> serviceCA_;
  std::string stateDir_;
  std::shared_ptr<BrokerCertProvider> certs_;
  std::string serverId_;
  ParentDeps deps_;

};

// Hashes the file in 64 KiB reads, retrying on EINTR, and returns the 32-byte digest as hex.
// open_failed tells the caller whether the failure happened at open, so it can pick its log
// message.
Result<std::string> Sha256Hex(const std::string& path, bool& open_failed) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  open_failed = !fd;
  if (!fd) return PathError("open", path, errno);
  OsslPtr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Error("sha256: init failed");
  std::string buf(64 * 1024, '\0');
  while (true) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) break;
    if (EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n)) != 1) return Error("sha256: update failed");
  }
  unsigned char digest[32];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return Error("sha256: final failed");
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace

// Prepares the broker executable in state_dir/broker. It creates the directory with mode 0700 and
// removes every prior entry. It then places the agent's executable under a name carrying the first
// six hex digits of its SHA-256, as a hard link where allowed or otherwise as a copy, and returns
// the new path.
Result<std::string> windowsBrokerRotation(const std::string& exe, const std::string& state_dir) {
  fs::path dir = fs::path(state_dir) / "broker";
  if (Result<void> st = mkdirperms::MakeDirsWithPerms(dir.string(), 0700); !st) {
    typed::L().Error("Error creating broker state directory!", {typed::NamedError("err", st.error())});
    return st.error();
  }
  std::error_code ec;
  std::vector<fs::path> entries;
  // The iterator reports errors through ec, so the loop stops at the first error and the whole
  // listing is refused.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) {
    Error e("read " + dir.string() + ": " + ec.message());
    typed::L().Error("Error reading broker state directory!", {typed::NamedError("err", e)});
    return e;
  }
  // Sorting makes removals and their log lines follow path order.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    std::error_code rec;
    // Removal errors don't stop the rotation. They appear only in the log line's msg.
    fs::remove_all(p, rec);
    typed::L().Info("Removing prior broker", {typed::String("Broker", p.string()), typed::String("msg", rec ? rec.message() : "")});
  }
  bool open_failed = false;
  Result<std::string> hex = Sha256Hex(exe, open_failed);
  if (!hex) {
    typed::L().Error(open_failed ? "Error opening kxtd for reading!" : "Error copying kxtd data to hasher",
                     {typed::NamedError("err", hex.error())});
    return hex.error();
  }
  // Example: a digest starting "3fa9c0" gives a file name ending in "-3fa9c0.exe".
  std::string target = (dir / ("Kestrix-Broker-" + hex->substr(0, 6) + ".exe")).string();
  // A hard link lets the child share the agent's code pages instead of
  // mapping a second copy. Only where the agent's file already has the mode
  // the broker needs; elsewhere (another file system, other modes) a copy.
  if (struct stat st; ::stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0755 &&
                      ::link(exe.c_str(), target.c_str()) == 0) {
    return target;
  }
  // Reached when no link was made: the exe is not a regular file with mode exactly 0755, or link
  // failed, for example across file systems or on an existing name.
  auto f = safefile::Create(target, 0755);
  if (!f) {
    typed::L().Error("Failed to open temporary file for broker .exe!",
                     {typed::NamedError("err", f.error()), typed::String("directory", dir.string())});
    return f.error();
  }
  UniqueFd fd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    Error e = PathError("open", exe, errno);
    typed::L().Error("Error opening kxtd for reading!", {typed::NamedError("err", e)});
    return e;
  }
  std::string buf(64 * 1024, '\0');
  while (true) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // Each pass handles one read. A read or write error ends the copy with that error, and end of
    // file (n is 0) breaks only after this check.
    Result<void> st = Ok();
    if (n < 0) st = PathError("read", exe, errno);
    else if (n > 0) {
      auto w = (*f)->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (!w) st = w.error();
    }
    if (!st) {
      typed::L().Error("Error writing to temporary file for broker .exe!", {typed::NamedError("err", st.error())});
      return st.error();
    }
    if (n == 0) break;
  }
  // The source is closed before the copy is committed.
  fd.reset();
  if (auto c = (*f)->CommitIfChangedAndValid(nullptr); !c) {
    typed::L().Error("Error writing to file for broker .exe!",
                     {typed::NamedError("err", c.error()), typed::String("path", target)});
    return c.error();
  }
  return target;
}

Result<std::unique_ptr<Runner>> New(std::shared_ptr<svcca::ServiceCA> service_ca,
                                    std::shared_ptr<osedit::osrdp::Manager> mgr, std::shared_ptr<UserEnabler> enabler,
                                    std::shared_ptr<localstore::LocalStore> store,
                                    std::shared_ptr<const kxtd::config::Options> options, std::string state_dir,
                                    std::shared_ptr<BrokerCertProvider> certs, std::string server_id,
                                    std::string listen_address, ParentDeps deps) {
  KX_ASSIGN_OR_RETURN(auto sessions, rdpproxy::SystemSessionManager::New(mgr, store, deps.sessions));
  KX_ASSIGN_OR_RETURN(peersvc::CA ca, peersvc::CA::NewCAWithSAN({"127.0.0.1"}, deps.clock ? deps.clock : &SystemClock()));
  // table is taken before sessions moves into the parent, which then owns it. tmRPC reaches the
  // manager through this pointer.
  rdpproxy::SystemSessionManager* table = sessions.get();
  auto p = std::make_unique<brokerParent>(std::move(ca), std::move(listen_address), std::move(sessions), store,
                                          std::move(service_ca), std::move(state_dir), std::move(certs), server_id,
                                          deps);
  brokerParent* raw = p.get();
  tmDeps td;
  td.clock = deps.clock;
  // server_id is copied rather than moved, since the parent received its own copy above.
  td.serverId = server_id;
  // The lambdas capture the raw parent. They stay valid because tmRPC is owned by that same parent
  // through SetRPC.
  td.anchors = [raw](const Context& c) { return raw->anchors(c); };
  p->SetRPC(std::make_unique<tmRPC>(std::move(enabler), std::move(mgr), table,
                                    [raw](const Context& c) { return raw->getCACertificates(c); },
                                    std::move(options), std::move(td)));
  return std::unique_ptr<Runner>(std::move(p));
}

}  // namespace kx::localkx::brokerparent

#include "gateway.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/stream.h"
#include "certcodec/certcodec.h"
#include "lib/ssh/keys.h"
#include "svc/devgateway/devgateway.grpc.pb.h"
#include "svc/gateway/gateway.grpc.pb.h"
#include "svc/tunnel/tunnel.grpc.pb.h"
#include "utils/ugrpc/tls.h"

namespace kx::standin {

namespace {

using json = nlohmann::json;

// Reads the whole file in binary mode; an empty path fails to open and yields the error rather
// than an empty string.
Result<std::string> ReadAllFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error("stand-in gateway: cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Each byte becomes two lowercase hex digits, high nibble first, so the byte 0x1f gives "1f" and
// the output is twice the input length.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Thread-safe request log: each entry is kept in memory and, when a path was given, also appended
// to that file as one line.
class Recorder {
 public:
  explicit Recorder(std::string path) {
    // Opens in append mode, so entries from earlier runs in the same file are kept.
    if (!path.empty()) file_.open(path, std::ios::app);
  }
  void Add(json entry) {
    // Serialised as compact JSON before taking the lock; the replace handler substitutes invalid
    // UTF-8 instead of throwing, so raw protocol strings can be logged.
    std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard l(mu_);
    entries_.push_back(line);
    if (file_.is_open()) {
      file_ << line << "\n";
      // Flushed per entry so a reader of the file sees each line as soon as it is added.
      file_.flush();
    }
  }
  // Returns a copy taken under the lock, so callers can iterate while other threads keep adding.
  std::vector<std::string> All() const {
    std::lock_guard l(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
  std::ofstream file_;
};

// Returns an empty string when the client sent no user-agent metadata.
std::string UserAgent(grpc::ServerContext* ctx) {
  auto md = ctx->client_metadata();
  auto it = md.find("user-agent");
  if (it == md.end()) return "";
  return std::string(it->second.data(), it->second.size());
}

// Base log entry shared by every method: the full gRPC method path plus the caller's user agent.
json Call(grpc::ServerContext* ctx, const char* method) {
  return json{{"method", method}, {"user_agent", UserAgent(ctx)}};
}

// The scenario gives targets as "host:port"; a malformed address fails in SplitHostPort before any
// dial.
Result<StreamPtr> DialTarget(const std::string& addr) {
  KX_ASSIGN_OR_RETURN(auto hp, SplitHostPort(addr));
  return DialTCP(Context::Background(), hp.first, hp.second);
}

// Relays between a bidirectional call and a TCP connection: the target's
// bytes go out as `wrap`ped data messages; data messages the client sends go
// to the target; `other` sees every other kind of request.
template <class Req, class Resp>
void Pipe(grpc::ServerReaderWriter<Resp, Req>* stream, Stream& target,
          std::function<const std::string*(const Req&)> dataOf, std::function<Resp(std::string)> wrap,
          std::mutex& writeMu) {
  // Target-to-client direction on its own thread; writes hold `writeMu` so they never interleave
  // with other writers on the same call.
  std::thread down([&] {
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto n = target.Read(buf);
      // Stops on read error or end of stream from the target.
      if (!n || *n == 0) break;
      std::lock_guard l(writeMu);
      if (!stream->Write(wrap(std::string(reinterpret_cast<char*>(buf.data()), *n)))) break;
    }
  });
  Req req;
  // Client-to-target direction on the calling thread; messages whose data is null or empty are not
  // written, which lets control messages pass through `dataOf` only.
  while (stream->Read(&req)) {
    const std::string* d = dataOf(req);
    if (d && !d->empty() && !target.Write(*d)) break;
  }
  (void)target.CloseWrite();
  (void)target.Close();
  // The relay thread ends only when its target Read fails or returns zero, so the target is closed
  // first and joined last.
  down.join();
}

// One object implements every gateway service; the two `Stream` overloads are told apart by their
// stream types, and `Start` registers it once per base.
class Services final : public gateway::GatewayMetadataService::Service,
                       public gateway::SSH::Service,
                       public gateway::DisconnectedModeSSH::Service,
                       public gateway::RDP::Service,
                       public tunnel::RDPTunnel::Service {
 public:
  Services(json scenario, Recorder* rec) : sc_(std::move(scenario)), rec_(rec) {}

  grpc::Status Capabilities(grpc::ServerContext* ctx, const gateway::GatewayCapabilitiesRequest*,
                            gateway::GatewayCapabilitiesResponse* resp) override {
    rec_->Add(Call(ctx, "/gateway.GatewayMetadataService/Capabilities"));
    // "capabilities" is either the string "unimplemented" or an object of flags; when absent, both
    // flags come out false.
    const json& c = sc_.value("capabilities", json::object());
    if (c.is_string() && c.get<std::string>() == "unimplemented") {
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method Capabilities");
    }
    resp->set_vaultedpasswordssh(c.value("vaultedPasswordSSH", false));
    resp->set_vaultedpasswordrdp(c.value("vaultedPasswordRDP", false));
    return grpc::Status::OK;
  }

  grpc::Status Stream(grpc::ServerContext* ctx,
                      grpc::ServerReaderWriter<gateway::SSHStreamResponse, gateway::SSHStreamRequest>* stream) override {
    gateway::SSHStreamRequest first;
    // The first message must be an init; otherwise the call is still logged, without the init
    // fields.
    if (!stream->Read(&first) || !first.has_init()) {
      rec_->Add(Call(ctx, "/gateway.SSH/Stream"));
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "expected init");
    }
    json e = Call(ctx, "/gateway.SSH/Stream");
    e["init"] = {{"req", first.init().req()},
                 {"connectionType", static_cast<int>(first.init().connectiontype())},
                 {"version", first.init().version()}};
    rec_->Add(e);
    const json& targets = sc_.value("ssh_targets", json::object());
    // The init's req text is the key into "ssh_targets"; an unknown key gives NOT_FOUND before any
    // dial.
    auto it = targets.find(first.init().req());
    if (it == targets.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no target for these hops");
    auto target = DialTarget(it->get<std::string>());
    if (!target) return grpc::Status(grpc::StatusCode::UNAVAILABLE, target.error().Message());
    std::mutex writeMu;
    // Banners and the optional empty data message go out before `Pipe` starts its thread, so these
    // writes need no lock.
    for (const auto& b : sc_.value("banners", json::array())) {
      gateway::SSHStreamResponse r;
      r.mutable_bannertext()->set_banner(b.get<std::string>());
      stream->Write(r);
    }
    if (sc_.value("empty_data_first", false)) {
      gateway::SSHStreamResponse r;
      r.mutable_data();
      stream->Write(r);
    }
    Pipe<gateway::SSHStreamRequest, gateway::SSHStreamResponse>(
        stream, **target,
        [](const gateway::SSHStreamRequest& r) { return r.has_data() ? &r.data().data() : nullptr; },
        [](std::string d) {
          gateway::SSHStreamResponse r;
          r.mutable_data()->set_data(std::move(d));
          return r;
        },
        writeMu);
    return grpc::Status::OK;
  }

  // Disconnected-mode flow: dmInit, host-key question, client's answer, dial, then relay. Data
  // arriving before the answer is buffered and sent to the target first.
  grpc::Status DMStream(grpc::ServerContext* ctx,
                        grpc::ServerReaderWriter<gateway::DMStreamResponse, gateway::DMStreamRequest>* stream) override {
    gateway::DMStreamRequest first;
    if (!stream->Read(&first) || !first.has_dminit()) {
      rec_->Add(Call(ctx, "/gateway.DisconnectedModeSSH/DMStream"));
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "expected dmInit");
    }
    json e = Call(ctx, "/gateway.DisconnectedModeSSH/DMStream");
    e["dmInit"] = {{"offlineGroupId", first.dminit().offlinegroupid()},
                   {"connectionInfo", first.dminit().connectioninfo()}};
    rec_->Add(e);
    const json& groups = sc_.value("offline_groups", json::object());
    auto it = groups.find(first.dminit().offlinegroupid());
    // Only groups listed under "offline_groups" are answered; any other id is refused with
    // PERMISSION_DENIED.
    if (it == groups.end()) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "offline group not active");
    const json& g = *it;
    std::string keyBlob = "garbage host key";
    // With "host_key", the file is read as an authorized_keys line and its wire blob is sent;
    // without it, the fixed text above is sent as the key.
    if (g.contains("host_key")) {
      auto text = ReadAllFile(g["host_key"].get<std::string>());
      if (!text) return grpc::Status(grpc::StatusCode::INTERNAL, text.error().Message());
      auto k = ssh::ParseAuthorizedKey(*text);
      if (!k) return grpc::Status(grpc::StatusCode::INTERNAL, k.error().Message());
      keyBlob = k->key.Blob();
    }
    // The question's id defaults to 41; the answer must echo the same id, so an answer of id 40,
    // or of 41 with accepted false, is refused.
    const int64_t id = g.value("request_id", 41);
    gateway::DMStreamResponse q;
    q.mutable_hostkey()->set_id(id);
    q.mutable_hostkey()->set_hostname(g.value("hostname", "target"));
    q.mutable_hostkey()->set_address(g.value("target", ""));
    q.mutable_hostkey()->set_hostkey(keyBlob);
    if (!stream->Write(q)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "client gone");
    // Data sent before the answer waits for the target.
    std::string early;
    gateway::DMStreamRequest ans;
    for (;;) {
      if (!stream->Read(&ans)) {
        // A stream that ends before any host-key answer is logged with a null hostKey so tests can
        // see it.
        rec_->Add({{"method", "/gateway.DisconnectedModeSSH/DMStream"}, {"hostKey", nullptr}});
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "expected a host-key answer");
      }
      if (ans.has_hostkey()) break;
      if (ans.has_data()) early += ans.data().data();
    }
    rec_->Add({{"method", "/gateway.DisconnectedModeSSH/DMStream"},
               {"hostKey", {{"id", ans.hostkey().id()}, {"accepted", ans.hostkey().accepted()}}}});
    if (ans.hostkey().id() != id || !ans.hostkey().accepted()) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "host key not accepted");
    }
    auto target = DialTarget(g.value("target", ""));
    if (!target) return grpc::Status(grpc::StatusCode::UNAVAILABLE, target.error().Message());
    // Buffered early bytes reach the target before `Pipe` starts, keeping their order ahead of
    // later data.
    if (!early.empty() && !(*target)->Write(early)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "target gone");
    std::mutex writeMu;
    Pipe<gateway::DMStreamRequest, gateway::DMStreamResponse>(
        stream, **target,
        [](const gateway::DMStreamRequest& r) { return r.has_data() ? &r.data().data() : nullptr; },
        [](std::string d) {
          gateway::DMStreamResponse r;
          r.mutable_data()->set_data(std::move(d));
          return r;
        },
        writeMu);
    return grpc::Status::OK;
  }

  grpc::Status ActivateDm(grpc::ServerContext* ctx, const gateway::ActivateDMRequest* req,
                          gateway::ActivateDMResponse*) override {
    json e = Call(ctx, "/gateway.DisconnectedModeSSH/ActivateDm");
    e["offlineGroupId"] = req->offlinegroupid();
    // Only the length of the private key is logged, never its bytes.
    e["activationPrivateKeyBytes"] = req->activationprivatekey().size();
    rec_->Add(e);
    return grpc::Status::OK;
  }

  grpc::Status DeactivateDm(grpc::ServerContext* ctx, const gateway::DeactivateDMRequest* req,
                            gateway::DeactivateDMResponse*) override {
    json e = Call(ctx, "/gateway.DisconnectedModeSSH/DeactivateDm");
    e["offlineGroupId"] = req->offlinegroupid();
    rec_->Add(e);
    return grpc::Status::OK;
  }

  grpc::Status Stream(grpc::ServerContext* ctx,
                      grpc::ServerReaderWriter<gateway::RDPStreamResponse, gateway::RDPStreamRequest>* stream) override {
    gateway::RDPStreamRequest first;
    if (!stream->Read(&first) || !first.has_init()) {
      rec_->Add(Call(ctx, "/gateway.RDP/Stream"));
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "expected init");
    }
    json e = Call(ctx, "/gateway.RDP/Stream");
    e["init"] = {{"encryptedHops", first.init().encryptedhops()}};
    rec_->Add(e);
    const json& targets = sc_.value("rdp_targets", json::object());
    // "rdp_targets" is keyed by the init's encryptedHops text.
    auto it = targets.find(first.init().encryptedhops());
    if (it == targets.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no target for these hops");
    const json& t = *it;
    // Each entry of "ad_rounds" is one array of identities sent in one request, and each needs a
    // creds reply before the next; for [["a","b"],["c"]] there are two requests, two creds and two
    // log entries.
    for (const auto& round : t.value("ad_rounds", json::array())) {
      gateway::RDPStreamResponse q;
      for (const auto& id : round) q.mutable_req()->add_adidentities(id.get<std::string>());
      if (!stream->Write(q)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "client gone");
      gateway::RDPStreamRequest a;
      if (!stream->Read(&a) || !a.has_creds()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "expected creds");
      // The password itself is never logged.
      rec_->Add({{"method", "/gateway.RDP/Stream"},
                 {"creds", {{"adIdentity", a.creds().adidentity()}, {"password_bytes", a.creds().password().size()}}}});
    }
    std::string certPEM;
    // Without "certificate" the launch and verify messages carry an empty PEM string.
    if (t.contains("certificate")) {
      auto c = ReadAllFile(t["certificate"].get<std::string>());
      if (!c) return grpc::Status(grpc::StatusCode::INTERNAL, c.error().Message());
      certPEM = *c;
    }
    gateway::RDPStreamResponse launch;
    launch.mutable_launch_rdp_client()->set_pemencodedcertificate(certPEM);
    if (!stream->Write(launch)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "client gone");
    auto target = DialTarget(t.value("target", ""));
    if (!target) return grpc::Status(grpc::StatusCode::UNAVAILABLE, target.error().Message());
    std::mutex writeMu;
    // Verify requests are sent after the dial and before relaying; with verify_requests 3 their
    // ids are 100, 101 and 102.
    int verifies = t.value("verify_requests", 0);
    for (int i = 0; i < verifies; ++i) {
      gateway::RDPStreamResponse v;
      v.mutable_verify_target_x509_request()->set_pemencodedcertificate(certPEM);
      v.mutable_verify_target_x509_request()->set_id(100 + i);
      std::lock_guard l(writeMu);
      stream->Write(v);
    }
    // Copied into a local so the `dataOf` lambda captures only the recorder pointer, not `this`.
    Recorder* rec = rec_;
    Pipe<gateway::RDPStreamRequest, gateway::RDPStreamResponse>(
        stream, **target,
        [rec](const gateway::RDPStreamRequest& r) -> const std::string* {
          // Runs on the reading thread for every client message, so verify answers are logged in
          // arrival order, interleaved with relayed data.
          if (r.has_verify_target_x509_response()) {
            rec->Add({{"method", "/gateway.RDP/Stream"},
                      {"verify_target_x509_response",
                       {{"id", r.verify_target_x509_response().id()},
                        {"trusted", r.verify_target_x509_response().trusted()}}}});
          }
          return r.has_data() ? &r.data().data() : nullptr;
        },
        [](std::string d) {
          gateway::RDPStreamResponse r;
          r.mutable_data()->set_data(std::move(d));
          return r;
        },
        writeMu);
    return grpc::Status::OK;
  }

  grpc::Status CreateSession(grpc::ServerContext* ctx, const tunnel::CreateSessionRequest* req,
                             tunnel::CreateSessionResponse*) override {
    json e = Call(ctx, "/tunnel.RDPTunnel/CreateSession");
    e["passwordLogin"] = req->passwordlogin();
    rec_->Add(e);
    // The call is logged first, then refused with the scenario's own message when
    // "create_session_error" is present.
    if (sc_.contains("create_session_error")) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, sc_["create_session_error"].get<std::string>());
    }
    return grpc::Status::OK;
  }

 private:
  json sc_;
  Recorder* rec_;
};

// Developer service served in plaintext; it records calls and sizes of the key material but stores
// nothing.
class DevService final : public devgateway::Dev::Service {
 public:
  explicit DevService(Recorder* rec) : rec_(rec) {}
  grpc::Status AddTrust(grpc::ServerContext* ctx, const devgateway::AddTrustRequest* req,
                        devgateway::AddTrustResponse*) override {
    json e = Call(ctx, "/devgateway.Dev/AddTrust");
    e["certBytes"] = req->cert().size();
    rec_->Add(e);
    return grpc::Status::OK;
  }
  grpc::Status AddOfflineGroup(grpc::ServerContext* ctx, const devgateway::AddOfflineGroupRequest* req,
                               devgateway::AddOfflineGroupResponse*) override {
    json e = Call(ctx, "/devgateway.Dev/AddOfflineGroup");
    e["groupId"] = req->groupid();
    e["groupCaBytes"] = req->groupca().size();
    e["encryptedCaKeyBytes"] = req->encryptedcakey().size();
    rec_->Add(e);
    return grpc::Status::OK;
  }
  grpc::Status ActivateOfflineGroup(grpc::ServerContext* ctx, const devgateway::ActivateOfflineGroupRequest* req,
                                    devgateway::ActivateOfflineGroupResponse*) override {
    json e = Call(ctx, "/devgateway.Dev/ActivateOfflineGroup");
    e["groupId"] = req->groupid();
    rec_->Add(e);
    return grpc::Status::OK;
  }

 private:
  Recorder* rec_;
};

// Owns the listener, the TLS handshakes, both gRPC servers and the per-connection threads; `Stop`
// tears them down in order and also runs from the destructor.
class gatewayImpl final : public StandInGateway {
 public:
  // Members are built in declaration order: `rec_` comes before the services that keep its
  // address, and `services_` copies `sc` before `sc_` moves from it.
  gatewayImpl(json sc, const std::string& logPath) : rec_(logPath), services_(sc, &rec_), dev_(&rec_), sc_(std::move(sc)) {}
  ~gatewayImpl() override { Stop(); }

  Result<void> Start() {
    // A missing "cert" or "key" becomes an empty path, which makes `ReadAllFile` fail and Start
    // return that error.
    KX_ASSIGN_OR_RETURN(std::string chain, ReadAllFile(sc_.value("cert", "")));
    KX_ASSIGN_OR_RETURN(std::string key, ReadAllFile(sc_.value("key", "")));
    KX_ASSIGN_OR_RETURN(tls_.Identity, utils::ugrpc::X509KeyPair(chain, key));
    if (sc_.contains("client_ca")) {
      KX_ASSIGN_OR_RETURN(std::string ca, ReadAllFile(sc_["client_ca"].get<std::string>()));
      KX_ASSIGN_OR_RETURN(tls_.ClientCAs, certcodec::UnmarshalX509Certificates(ca));
    }
    // The minimum is 1.3 only for the exact text "1.3", otherwise 1.2; the maximum is capped only
    // when "max_tls" is "1.2".
    tls_.MinVersion = sc_.value("min_tls", "1.2") == "1.3" ? utils::ugrpc::TLSVersion::k13 : utils::ugrpc::TLSVersion::k12;
    if (sc_.value("max_tls", "") == "1.2") tls_.MaxVersion = utils::ugrpc::TLSVersion::k12;

    // No listening port is added: connections reach this server only through
    // `AddInsecureChannelFromFd` after `Serve` has done TLS.
    grpc::ServerBuilder b;
    b.RegisterService(static_cast<gateway::GatewayMetadataService::Service*>(&services_));
    b.RegisterService(static_cast<gateway::SSH::Service*>(&services_));
    b.RegisterService(static_cast<gateway::DisconnectedModeSSH::Service*>(&services_));
    b.RegisterService(static_cast<gateway::RDP::Service*>(&services_));
    // The broker service is registered only when the scenario sets "broker".
    if (sc_.value("broker", false)) b.RegisterService(static_cast<tunnel::RDPTunnel::Service*>(&services_));
    server_ = b.BuildAndStart();
    if (!server_) return Error("stand-in gateway: gRPC server did not start");

    if (sc_.value("dev", false)) {
      grpc::ServerBuilder db;
      // Port 0 lets the system choose; `BuildAndStart` writes the chosen port into `devPort_`.
      db.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &devPort_);
      db.RegisterService(&dev_);
      devServer_ = db.BuildAndStart();
      if (!devServer_) return Error("stand-in gateway: Dev server did not start");
    }
    // Ephemeral loopback port for the TLS side; `Port` reports it, or 0 before Start has made the
    // listener.
    KX_ASSIGN_OR_RETURN(listener_, ListenTCP("127.0.0.1", 0));
    accept_ = std::thread([this] { AcceptLoop(); });
    return Ok();
  }

  int Port() const override { return listener_ ? listener_->Port() : 0; }
  int DevPort() const override { return devPort_; }
  std::vector<std::string> Log() const override { return rec_.All(); }

  void Stop() override {
    // call_once lets both an explicit Stop and the destructor call it. Order: end the accept loop,
    // mark stopping and close the live connections, shut the servers down, then join the
    // connection threads.
    std::call_once(stopped_, [this] {
      if (listener_) (void)listener_->Close();
      if (accept_.joinable()) accept_.join();
      {
        std::lock_guard l(mu_);
        stopping_ = true;
        for (auto& c : conns_) c->Close();
      }
      if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
      if (devServer_) devServer_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
      std::vector<std::thread> ts;
      {
        std::lock_guard l(mu_);
        // The thread list is swapped out under the lock and joined outside it, so exiting `Serve`
        // threads that take `mu_` cannot deadlock with the join.
        ts.swap(threads_);
      }
      for (auto& t : ts) t.join();
    });
  }

 private:
  // Per-connection handles that `Stop` can close from another thread; `mu` guards them because
  // `Serve` replaces `raw` with the TLS stream and adds `local` while Stop may be closing.
  struct conn {
    std::mutex mu;
    std::shared_ptr<Stream> raw;  // the TCP or TLS connection
    std::unique_ptr<Stream> local;
    void Close() {
      std::lock_guard l(mu);
      if (raw) (void)raw->Close();
      if (local) (void)local->Close();
    }
  };

  void AcceptLoop() {
    for (;;) {
      auto s = listener_->Accept(Context::Background());
      // Accept fails once `Stop` has closed the listener, which ends this thread.
      if (!s) return;
      auto c = std::make_shared<conn>();
      std::lock_guard l(mu_);
      // Checked under `mu_` so no connection or thread is added after `Stop` has taken its
      // snapshot.
      if (stopping_) return;
      conns_.push_back(c);
      threads_.emplace_back([this, c, st = std::shared_ptr<Stream>(std::move(*s))]() mutable { Serve(c, st); });
    }
  }

  void Serve(std::shared_ptr<conn> c, std::shared_ptr<Stream> tcp) {
    {
      std::lock_guard l(c->mu);
      c->raw = tcp;
    }
    // Forwards to the shared TCP stream, so the handshake can take ownership of a Stream while
    // `conn` still holds `tcp` and can close it during the handshake.
    struct borrowed final : Stream {
      std::shared_ptr<Stream> s;
      Result<size_t> Read(std::span<uint8_t> o) override { return s->Read(o); }
      Result<void> Write(std::span<const uint8_t> d) override { return s->Write(d); }
      Result<void> CloseWrite() override { return s->CloseWrite(); }
      Result<void> Close() override { return s->Close(); }
    };
    auto b = std::make_unique<borrowed>();
    b->s = tcp;
    // The handshake is bounded to 30 s; the deadline is cancelled right after, whatever the
    // outcome.
    auto [hctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto secured = utils::ugrpc::ServerHandshake(hctx, std::move(b), tls_);
    cancel();
    if (!secured) {
      rec_.Add({{"event", "tls_handshake_failed"}, {"error", secured.error().Message()}});
      (void)tcp->Close();
      return;
    }
    json e = {{"event", "tls"}, {"version", (*secured)->Version()}};
    auto peer = (*secured)->PeerCertificates();
    if (!peer.empty()) {
      // Only the first peer certificate, the client's own, is parsed for the logged subject.
      if (auto pc = ossl::ParseCertDer(peer[0])) e["client_subject"] = pc->Subject();
    }
    rec_.Add(e);
    int sv[2];
    // sv[0] becomes a gRPC channel fd and sv[1] the local end that the copy loops use.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    std::shared_ptr<Stream> tlsConn(std::move(*secured));
    {
      std::lock_guard l(c->mu);
      c->raw = tlsConn;
      c->local = std::make_unique<FdStream>(sv[1], sv[1]);
    }
    {
      std::lock_guard l(mu_);
      // Checked under `mu_` so no new channel is added to a server that `Stop` is shutting down.
      if (stopping_) {
        close(sv[0]);
        c->Close();
        return;
      }
      grpc::AddInsecureChannelFromFd(server_.get(), sv[0]);
    }
    Stream* local = c->local.get();
    // Two directions: TLS to the socketpair on a helper thread, socketpair to TLS here; each
    // half-closes its destination when its source ends.
    std::thread up([&] { Copy(*tlsConn, *local); });
    Copy(*local, *tlsConn);
    up.join();
    c->Close();
  }

  // Copies until read error, end of stream or failed write, then half-closes the destination so
  // its peer sees end of stream.
  static void Copy(Stream& from, Stream& to) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = from.Read(buf);
      if (!n || *n == 0 || !to.Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    (void)to.CloseWrite();
  }

  Recorder rec_;
  Services services_;
  DevService dev_;
  json sc_;
  utils::ugrpc::TLSServerConfig tls_;
  std::unique_ptr<grpc::Server> server_, devServer_;
  int devPort_ = 0;
  std::unique_ptr<Listener> listener_;
  std::thread accept_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<conn>> conns_;
  std::vector<std::thread> threads_;
  std::once_flag stopped_;
};

}  // namespace

Result<std::unique_ptr<StandInGateway>> StartStandInGateway(const std::string& scenarioJSON,
                                                            const std::string& logPath) {
  // Parsed without exceptions; anything that is not a JSON object is rejected before any file is
  // read.
  json sc = json::parse(scenarioJSON, nullptr, false);
  if (sc.is_discarded() || !sc.is_object()) return Error("stand-in gateway: scenario is not a JSON object");
  auto g = std::make_unique<gatewayImpl>(std::move(sc), logPath);
  // When Start fails, `g` is destroyed here and its destructor's `Stop` joins any threads already
  // started.
  KX_TRY(g->Start());
  return std::unique_ptr<StandInGateway>(std::move(g));
}

}  // namespace kx::standin

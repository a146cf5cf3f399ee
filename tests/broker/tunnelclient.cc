// kxt-tunnelclient: the remote client's side of the RDP broker, for tests and
// the benchmark. It shows its certificate to the broker, asks for the RDP
// server's thumbprint and a session (decrypting the sealed password with its
// key), prints them as one JSON line, then listens on a loopback port: every
// connection to it becomes one TransportRDP stream whose first message
// carries the host session id.
//
//   kxt-tunnelclient --broker HOST:PORT --server-cert PEM --cert PEM --key PEM
//                    [--listen 127.0.0.1:0] [--password-login] [--no-session] [--once]
//
// --once exits after the JSON line (0: admitted and answered).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <nlohmann/json.hpp>

#include "base/stream.h"
#include "base/text.h"
#include "certcodec/certcodec.h"
#include "crypto/crypto.h"
#include "svc/tunnel/tunnel.grpc.pb.h"

namespace {

using namespace kx;
namespace gx = grpc::experimental;

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "tunnelclient: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The broker's certificate is self-signed and names no host: it is pinned.
class pinnedServer final : public gx::ExternalCertificateVerifier {
 public:
  explicit pinnedServer(std::string der) : der_(std::move(der)) {}
  bool Verify(gx::TlsCustomVerificationCheckRequest* req, std::function<void(grpc::Status)>,
              grpc::Status* st) override {
    auto pem = req->peer_cert();
    auto c = certcodec::UnmarshalX509Certificate(std::string_view(pem.data(), pem.size()));
    *st = c && c->Der() == der_ ? grpc::Status::OK
                                : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "broker certificate not pinned");
    return true;
  }
  void Cancel(gx::TlsCustomVerificationCheckRequest*) override {}

 private:
  std::string der_;
};

void Relay(tunnel::RDPTunnel::Stub* stub, std::unique_ptr<Stream> conn, std::string session) {
  grpc::ClientContext cc;
  auto s = stub->TransportRDP(&cc);
  tunnel::TransportData first;
  first.set_sessionid(session);
  if (!s->Write(first)) return;
  std::thread up([&] {
    std::vector<uint8_t> buf(32 * 1024);
    tunnel::TransportData m;
    while (true) {
      auto n = conn->Read(buf);
      if (!n || *n == 0) break;
      m.set_data(buf.data(), *n);
      if (!s->Write(m)) break;
    }
    s->WritesDone();
  });
  // The broker's pieces are small: a writer thread sends what gathered while
  // it was busy in one call, so the local socket isn't the slow end.
  std::mutex mu;
  std::condition_variable cv;
  std::string pending;
  bool ended = false, failed = false, idle = false;
  std::thread down([&] {
    std::string out;
    while (true) {
      {
        std::unique_lock l(mu);
        idle = true;
        cv.wait(l, [&] { return !pending.empty() || ended; });
        idle = false;
        if (pending.empty()) return;
        out.swap(pending);
        pending.clear();
      }
      cv.notify_all();  // room for the reader again
      if (!conn->Write(out)) {
        std::lock_guard l(mu);
        failed = true;
        return;
      }
    }
  });
  tunnel::TransportData in;
  while (s->Read(&in)) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return pending.size() < (1 << 20) || failed; });
    if (failed) break;
    pending += in.data();
    if (idle) cv.notify_all();
  }
  {
    std::lock_guard l(mu);
    ended = true;
  }
  cv.notify_all();
  down.join();
  (void)conn->CloseWrite();
  grpc::Status st = s->Finish();
  (void)conn->Close();
  up.join();
  if (!st.ok()) std::fprintf(stderr, "tunnelclient: stream ended: %d %s\n", st.error_code(), st.error_message().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // One heap: per-thread heaps return and refault their pages under the relay.
  ::mallopt(M_ARENA_MAX, 1);
  std::map<std::string, std::string> opt{{"--listen", "127.0.0.1:0"}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--password-login" || a == "--no-session" || a == "--once") {
      opt[a] = "1";
    } else if (i + 1 < argc) {
      opt[a] = argv[++i];
    }
  }
  for (const char* need : {"--broker", "--server-cert", "--cert", "--key"}) {
    if (!opt.contains(need)) {
      std::fprintf(stderr, "usage: kxt-tunnelclient --broker HOST:PORT --server-cert PEM --cert PEM --key PEM\n");
      return 2;
    }
  }
  std::string server_pem = ReadFileOrDie(opt["--server-cert"]);
  auto server = certcodec::UnmarshalX509Certificate(server_pem);
  if (!server) {
    std::fprintf(stderr, "tunnelclient: server certificate: %s\n", server.error().Message().c_str());
    return 2;
  }
  std::string key_pem = ReadFileOrDie(opt["--key"]);
  auto provider = std::make_shared<gx::StaticDataCertificateProvider>(
      std::vector<gx::IdentityKeyCertPair>{{key_pem, ReadFileOrDie(opt["--cert"])}});
  gx::TlsChannelCredentialsOptions o;
  o.set_certificate_provider(provider);
  o.watch_identity_key_cert_pairs();
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  o.set_certificate_verifier(gx::ExternalCertificateVerifier::Create<pinnedServer>(server->Der()));
  grpc::ChannelArguments args;
  auto ch = grpc::CreateCustomChannel(opt["--broker"], gx::TlsCredentials(o), args);
  auto stub = tunnel::RDPTunnel::NewStub(ch);

  nlohmann::json out;
  {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    tunnel::RDPServerCertResponse r;
    grpc::Status st = stub->GetRDPServerCert(&cc, tunnel::RDPServerCertRequest(), &r);
    if (!st.ok()) {
      std::fprintf(stderr, "tunnelclient: GetRDPServerCert: %d %s\n", st.error_code(), st.error_message().c_str());
      return 1;
    }
    out["fingerprint"] = HexEncode(r.fingerprint());
  }
  std::string session;
  if (!opt.contains("--no-session")) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    tunnel::CreateSessionRequest req;
    req.set_passwordlogin(opt.contains("--password-login"));
    tunnel::CreateSessionResponse r;
    grpc::Status st = stub->CreateSession(&cc, req, &r);
    if (!st.ok()) {
      std::fprintf(stderr, "tunnelclient: CreateSession: %d %s\n", st.error_code(), st.error_message().c_str());
      return 1;
    }
    session = r.sessionid();
    out["session_id"] = session;
    out["domain"] = r.domain();
    out["type"] = static_cast<int>(r.type());
    if (r.type() == tunnel::AEAD_AES_128_CBC_HMAC_SHA_256) {
      auto key = certcodec::UnmarshalPrivateKey(key_pem);
      auto pw = key ? crypto::DecryptWithSessionKey(*key, r.key(), r.password()) : Result<std::string>(key.error());
      if (!pw) {
        std::fprintf(stderr, "tunnelclient: password: %s\n", pw.error().Message().c_str());
        return 1;
      }
      out["password"] = *pw;
    }
  }
  if (opt.contains("--once")) {
    std::cout << out.dump() << std::endl;
    return 0;
  }
  auto hp = SplitHostPort(opt["--listen"]);
  if (!hp) return 2;
  auto l = ListenTCP(hp->first, hp->second);
  if (!l) {
    std::fprintf(stderr, "tunnelclient: listen: %s\n", l.error().Message().c_str());
    return 1;
  }
  out["listen"] = (*l)->Address();
  std::cout << out.dump() << std::endl;
  std::vector<std::thread> relays;
  while (true) {
    auto c = (*l)->Accept(Context::Background());
    if (!c) break;
    relays.emplace_back(Relay, stub.get(), std::move(*c), session);
  }
  for (auto& t : relays) t.join();
  return 0;
}

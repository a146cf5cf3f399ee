#include "rdp/standin_broker.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <thread>

#include "base/stream.h"
#include "certcodec/certcodec.h"
#include "crypto/crypto.h"
#include "svc/tunnel/tunnel.grpc.pb.h"

namespace kx::testing {

namespace gx = grpc::experimental;

namespace {

// Answers every check synchronously with OK, so the TLS handshake accepts any client certificate
// while CreateSession can still read that certificate from the auth context.
class acceptAll final : public gx::ExternalCertificateVerifier {
 public:
  bool Verify(gx::TlsCustomVerificationCheckRequest*, std::function<void(grpc::Status)>, grpc::Status* st) override {
    *st = grpc::Status::OK;
    return true;
  }
  void Cancel(gx::TlsCustomVerificationCheckRequest*) override {}
};

}  // namespace

struct StandinBroker::Impl final : public tunnel::RDPTunnel::Service {
  StandinBrokerOptions opts;
  std::unique_ptr<grpc::Server> server;
  mutable std::mutex mu;
  // One entry per TransportRDP call, in arrival order, including rejected tunnels.
  std::vector<TunnelRecord> tunnels;
  // One entry per CreateSession call, holding the request's passwordlogin flag.
  std::vector<bool> logins;
  std::string user_agent;

  // Keeps the user agent of the most recent RPC that sent one; a call without the header leaves
  // the earlier value in place.
  void NoteAgent(grpc::ServerContext* ctx) {
    auto it = ctx->client_metadata().find("user-agent");
    std::lock_guard l(mu);
    if (it != ctx->client_metadata().end()) user_agent.assign(it->second.data(), it->second.size());
  }

  grpc::Status CreateSession(grpc::ServerContext* ctx, const tunnel::CreateSessionRequest* req,
                             tunnel::CreateSessionResponse* resp) override {
    NoteAgent(ctx);
    {
      std::lock_guard l(mu);
      logins.push_back(req->passwordlogin());
    }
    resp->set_sessionid(opts.session_id);
    resp->set_domain(opts.domain);
    // The options are checked in order: a forced type number first, then EMPTY, and only then
    // sealing. The two early answers carry no key or password.
    if (opts.password_type >= 0) {
      resp->set_type(static_cast<tunnel::PasswordEncryptType>(opts.password_type));
      return grpc::Status::OK;
    }
    if (opts.empty_password) {
      resp->set_type(tunnel::EMPTY);
      return grpc::Status::OK;
    }
    // Sealing needs the peer's certificate, and only the first PEM in the list is used.
    auto pems = ctx->auth_context()->FindPropertyValues("x509_pem_cert");
    if (pems.empty()) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no client certificate");
    auto cert = certcodec::UnmarshalX509Certificate(std::string_view(pems[0].data(), pems[0].size()));
    if (!cert) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, cert.error().Message());
    auto sealed = crypto::EncryptWithSessionKey(*cert, opts.password);
    if (!sealed) return grpc::Status(grpc::StatusCode::INTERNAL, sealed.error().Message());
    resp->set_type(tunnel::AEAD_AES_128_CBC_HMAC_SHA_256);
    resp->set_key(sealed->key);
    resp->set_password(sealed->sealed);
    return grpc::Status::OK;
  }

  grpc::Status GetRDPServerCert(grpc::ServerContext* ctx, const tunnel::RDPServerCertRequest*,
                                tunnel::RDPServerCertResponse* resp) override {
    NoteAgent(ctx);
    resp->set_fingerprint(opts.fingerprint);
    return grpc::Status::OK;
  }

  grpc::Status TransportRDP(grpc::ServerContext* ctx,
                            grpc::ServerReaderWriter<tunnel::TransportData, tunnel::TransportData>* stream) override {
    NoteAgent(ctx);
    size_t index;
    {
      std::lock_guard l(mu);
      // Stores an index rather than a reference, because other tunnels appending to the vector may
      // reallocate it.
      index = tunnels.size();
      tunnels.emplace_back();
    }
    auto record = [&](auto fn) {
      std::lock_guard l(mu);
      fn(tunnels[index]);
    };
    tunnel::TransportData in;
    // A stream that closes before any chunk still leaves an empty record and returns OK.
    if (!stream->Read(&in)) return grpc::Status::OK;
    // Recorded before the check, so a rejected tunnel still shows which session id it sent.
    record([&](TunnelRecord& r) { r.first_session_id = in.sessionid(); });
    if (in.sessionid() != opts.session_id) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "unknown session");
    auto hp = SplitHostPort(opts.target);
    if (!hp) return grpc::Status(grpc::StatusCode::INTERNAL, "bad target");
    auto dialed = DialTCP(Context::Background(), hp->first, hp->second);
    if (!dialed) return grpc::Status(grpc::StatusCode::UNAVAILABLE, dialed.error().Message());
    std::shared_ptr<Stream> target(std::move(*dialed));
    // Relays target-to-client bytes until the target reaches EOF or fails, or a write to the
    // client fails. It captures the stream and target by reference, so it must be joined before
    // this method returns.
    std::thread down([&] {
      std::vector<uint8_t> buf(64 * 1024);
      tunnel::TransportData out;
      while (true) {
        auto n = target->Read(buf);
        if (!n || *n == 0) break;
        out.set_data(buf.data(), *n);
        if (!stream->Write(out)) break;
      }
    });
    bool ok = true;
    // The first chunk's data is forwarded too. Every later chunk that names any session, even the
    // right one, ends the relay with ok false.
    do {
      if (!in.data().empty()) {
        record([&](TunnelRecord& r) { r.bytes_up += int64_t(in.data().size()); });
        if (!target->Write(in.data())) break;
      }
      in.Clear();
      if (!stream->Read(&in)) break;
      if (!in.sessionid().empty()) {
        record([&](TunnelRecord& r) { r.later_with_session_id++; });
        ok = false;
      }
    } while (ok);
    (void)target->CloseWrite();
    if (!ok || ctx->IsCancelled()) (void)target->Close();
    down.join();
    (void)target->Close();
    if (!ok) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "session id repeated");
    return grpc::Status::OK;
  }
};

Result<std::unique_ptr<StandinBroker>> StandinBroker::Start(StandinBrokerOptions opts, const std::string& host,
                                                            uint16_t port) {
  std::unique_ptr<StandinBroker> b(new StandinBroker());
  b->impl_ = std::make_unique<Impl>();
  // Built from opts before they are moved into Impl below.
  std::string chain = opts.certificate + opts.chain_extra;
  auto provider = std::make_shared<gx::StaticDataCertificateProvider>(
      std::vector<gx::IdentityKeyCertPair>{{opts.private_key, chain}});
  gx::TlsServerCredentialsOptions o(provider);
  o.watch_identity_key_cert_pairs();
  o.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_BUT_DONT_VERIFY);
  o.set_certificate_verifier(gx::ExternalCertificateVerifier::Create<acceptAll>());
  b->impl_->opts = std::move(opts);
  grpc::ServerBuilder builder;
  int bound = 0;
  // With port 0 the system picks a free port; bound receives the actual one, and a bound value of
  // 0 means listening failed.
  builder.AddListeningPort(JoinHostPort(host, port), gx::TlsServerCredentials(o), &bound);
  builder.RegisterService(b->impl_.get());
  b->impl_->server = builder.BuildAndStart();
  if (!b->impl_->server || bound == 0) return Error("stand-in broker: could not listen on " + host);
  b->port_ = uint16_t(bound);
  return b;
}

StandinBroker::~StandinBroker() { Shutdown(); }

void StandinBroker::Shutdown() {
  if (impl_ && impl_->server) {
    // In-flight tunnels get five seconds before they are cancelled. The reset makes later calls
    // return at once.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    impl_->server->Wait();
    impl_->server.reset();
  }
}

std::vector<TunnelRecord> StandinBroker::Tunnels() const {
  std::lock_guard l(impl_->mu);
  return impl_->tunnels;
}
std::vector<bool> StandinBroker::PasswordLogins() const {
  std::lock_guard l(impl_->mu);
  return impl_->logins;
}
std::string StandinBroker::LastUserAgent() const {
  std::lock_guard l(impl_->mu);
  return impl_->user_agent;
}

}  // namespace kx::testing

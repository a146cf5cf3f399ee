/*
 * Runs TLS over an arbitrary Stream using OpenSSL. The SSL engine reads and writes only memory
 * BIOs, and tlsConn moves bytes between those BIOs and the raw stream. ClientHandshake and
 * ServerHandshake build an SSL_CTX from their config; the shared Handshake helper then wires in
 * the BIOs and drives the handshake to its end before returning the connection. Peer checks go
 * through VerifyCallback, which passes the DER certificates to the configured PeerCheck and stores
 * any error in a VerifyState owned by the connection, so that error can become the handshake's
 * own. Pin checks and gRPC dial options for user agent and keepalive are also defined here.
 */
#include "utils/ugrpc/tls.h"

#include <grpcpp/support/channel_arguments.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <mutex>

#include "certcodec/certcodec.h"
#include "version/version.h"

namespace kx::utils::ugrpc {

namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Any value other than k13 maps to TLS 1.2.
int ProtoVersion(TLSVersion v) { return v == TLSVersion::k13 ? TLS1_3_VERSION : TLS1_2_VERSION; }

std::string Der(X509* x) {
  // DER is encoded in two passes: a call with a null output only measures the length, and the
  // second call writes into the sized string and advances p. An empty string means encoding
  // failed.
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(x, &p);
  return out;
}

// The handshake's verdict on the peer, read back when the handshake failed.
struct VerifyState {
  PeerCheck check;
  std::optional<Error> err;
};

// Installed with SSL_CTX_set_cert_verify_callback, so it replaces OpenSSL's chain verification
// entirely: returning 1 accepts the peer with no chain or name check. The untrusted stack holds
// the certificates the peer sent; when it is absent, only the leaf is judged.
int VerifyCallback(X509_STORE_CTX* store, void* arg) {
  auto* st = static_cast<VerifyState*>(arg);
  std::vector<std::string> raw;
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) raw.push_back(Der(sk_X509_value(chain, i)));
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    raw.push_back(Der(leaf));
  }
  // Without a PeerCheck, every peer is accepted.
  if (!st->check) return 1;
  auto r = st->check(raw);
  if (r) return 1;
  st->err = r.error();
  // The PeerCheck's error is kept for HandshakeError, and the application error code makes OpenSSL
  // abort the handshake.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

Result<void> UseIdentity(SSL_CTX* c, const KeyPair& kp) {
  if (kp.Chain.empty()) return Error("tls: no certificate in key pair");
  // Chain[0] is installed as the leaf, and the remaining certificates are sent as extra chain
  // certificates in order.
  if (SSL_CTX_use_certificate(c, kp.Chain[0].get()) != 1) return ossl::LastError("tls: use certificate");
  for (size_t i = 1; i < kp.Chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(c, kp.Chain[i].get()) != 1) return ossl::LastError("tls: add chain certificate");
  }
  if (SSL_CTX_use_PrivateKey(c, kp.PrivateKey.get()) != 1) return ossl::LastError("tls: use private key");
  return Ok();
}

// One TLS connection over memory BIOs: the engine never touches the raw
// stream itself, so a reader and a writer may use the connection at once.
// ssl_mu_ guards the engine; bytes it produced go out under out_mu_, taken
// before ssl_mu_ is released so records leave in the order they were made.
class tlsConn final : public TLSConn {
 public:
  tlsConn(StreamPtr raw, SslCtxPtr ctx, SslPtr ssl, std::unique_ptr<VerifyState> vs)
      : raw_(std::move(raw)), ctx_(std::move(ctx)), ssl_(std::move(ssl)), verify_(std::move(vs)) {}
  // Members are destroyed after this body in reverse order, so the SSL object is freed before its
  // context.
  ~tlsConn() override { (void)raw_->Close(); }

  // Drives SSL_connect/SSL_accept to its end.
  Result<void> Handshake(const Context& ctx, bool client) {
    // When the context ends, the raw stream is closed so that a handshake waiting on it stops; reg
    // is held for the whole loop.
    auto reg = ctx.OnDone([this] { (void)raw_->Close(); });
    for (;;) {
      int r, e;
      std::string out;
      {
        std::lock_guard l(ssl_mu_);
        ERR_clear_error();
        // Each round runs the engine under ssl_mu_, collects whatever records it queued, and
        // writes them to the raw stream outside the lock.
        r = client ? SSL_connect(ssl_.get()) : SSL_accept(ssl_.get());
        e = SSL_get_error(ssl_.get(), r);
        out = Pending();
      }
      if (!out.empty()) {
        auto w = raw_->Write(out);
        // A write error fails the call only while the handshake is unfinished; once r == 1 the
        // result is success either way.
        if (!w && r != 1) return HandshakeError(ctx, w.error());
      }
      if (r == 1) return Ok();
      // Only WANT_READ is retried, by pulling more peer bytes through Fill; any other result ends
      // the handshake.
      if (e != SSL_ERROR_WANT_READ) return HandshakeError(ctx, ossl::LastError("tls: handshake"));
      auto f = Fill();
      if (!f) return HandshakeError(ctx, f.error());
    }
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    // read_mu_ lets only one reader run at a time, so two readers' Fill calls cannot interleave
    // bytes into the read BIO.
    std::lock_guard rl(read_mu_);
    for (;;) {
      int r, e;
      std::unique_lock<std::mutex> ol;
      std::string out;
      {
        std::lock_guard l(ssl_mu_);
        ERR_clear_error();
        // SSL_read takes an int length, so each request is capped at 2^30 bytes.
        r = SSL_read(ssl_.get(), buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)));
        e = SSL_get_error(ssl_.get(), r);
        out = Pending();
        // out_mu_ is taken while ssl_mu_ is still held, so these bytes reach the wire before any
        // record the engine produces later.
        if (!out.empty()) ol = std::unique_lock(out_mu_);
      }
      // Errors from this write are ignored; the outcome of the read decides what the caller sees.
      if (!out.empty()) (void)raw_->Write(out);
      if (ol) ol.unlock();
      if (r > 0) return static_cast<size_t>(r);
      // A close_notify from the peer reads as end of stream (0).
      if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (e != SSL_ERROR_WANT_READ) return ossl::LastError("tls: read");
      auto f = Fill();
      if (!f) {
        // The raw stream ending without close_notify also reads as end of stream instead of an
        // error.
        if (f.error().Is(kErrEOFLike())) return size_t{0};
        return f.error();
      }
    }
  }

  Result<void> Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      // Data is fed in chunks of at most 1 MiB; chunk becomes the count SSL_write accepted, and
      // only that much is dropped from data.
      size_t chunk = std::min<size_t>(data.size(), 1 << 20);
      std::unique_lock<std::mutex> ol;
      std::string out;
      {
        std::lock_guard l(ssl_mu_);
        ERR_clear_error();
        int r = SSL_write(ssl_.get(), data.data(), static_cast<int>(chunk));
        // On failure, bytes from earlier chunks have already been sent.
        if (r <= 0) return ossl::LastError("tls: write");
        chunk = static_cast<size_t>(r);
        out = Pending();
        ol = std::unique_lock(out_mu_);
      }
      // out_mu_ is still held from inside the engine lock, which keeps the engine's record order
      // on the wire; ol releases it at the end of the iteration.
      KX_TRY(raw_->Write(out));
      data = data.subspan(chunk);
    }
    return Ok();
  }

  // Queues close_notify and sends it before half-closing the raw stream, so the peer's reader sees
  // a clean end.
  Result<void> CloseWrite() override {
    std::unique_lock<std::mutex> ol;
    std::string out;
    {
      std::lock_guard l(ssl_mu_);
      SSL_shutdown(ssl_.get());
      out = Pending();
      ol = std::unique_lock(out_mu_);
    }
    if (!out.empty()) KX_TRY(raw_->Write(out));
    return raw_->CloseWrite();
  }

  // Closes the raw stream directly without sending close_notify.
  Result<void> Close() override { return raw_->Close(); }

  // Returns DER copies. On the server, the leaf is added first because the peer chain lacks it,
  // which makes the list start with the leaf on both sides.
  std::vector<std::string> PeerCertificates() const override {
    std::lock_guard l(ssl_mu_);
    std::vector<std::string> out;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_.get());
    bool server = SSL_is_server(ssl_.get());
    if (server) {  // a server's list leaves the client's leaf out
      if (X509* leaf = SSL_get0_peer_certificate(ssl_.get())) out.push_back(Der(leaf));
    }
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) out.push_back(Der(sk_X509_value(chain, i)));
    return out;
  }

  std::string Version() const override {
    std::lock_guard l(ssl_mu_);
    return SSL_get_version(ssl_.get());
  }

  const VerifyState& verify() const { return *verify_; }

 private:
  // A sentinel compared with Is() to tell a plain end of the raw stream from other errors.
  static const Error& kErrEOFLike() {
    static const Error e = Error::Sentinel("tls: connection ended");
    return e;
  }

  // What the engine has for the wire (caller holds ssl_mu_).
  std::string Pending() {
    // Drains the write BIO in 16 KiB steps until BIO_read reports it empty.
    std::string out;
    BIO* w = SSL_get_wbio(ssl_.get());
    char tmp[16384];
    for (;;) {
      int n = BIO_read(w, tmp, sizeof tmp);
      if (n <= 0) break;
      out.append(tmp, static_cast<size_t>(n));
    }
    return out;
  }

  // Feeds the engine what the wire has.
  Result<void> Fill() {
    // Reads at most 32 KiB per call. The raw read runs without ssl_mu_, so writers are not held up
    // while this waits for the peer.
    uint8_t tmp[32768];
    auto n = raw_->Read(tmp);
    if (!n) return n.error();
    // A zero-length read is end of stream, turned into the sentinel so callers can map it.
    if (*n == 0) return kErrEOFLike();
    std::lock_guard l(ssl_mu_);
    BIO_write(SSL_get_rbio(ssl_.get()), tmp, static_cast<int>(*n));
    return Ok();
  }

  Error HandshakeError(const Context& ctx, Error cause) {
    // Precedence is: the PeerCheck's own error, then the context's error, then a clearer text for
    // a peer hang-up, then the raw cause.
    if (verify_->err) return *verify_->err;
    if (auto e = ctx.Err()) return *e;
    if (cause.Is(kErrEOFLike())) return Error("tls: handshake: connection closed by peer");
    return cause;
  }

  StreamPtr raw_;
  SslCtxPtr ctx_;
  SslPtr ssl_;
  std::unique_ptr<VerifyState> verify_;
  mutable std::mutex ssl_mu_;
  std::mutex out_mu_;
  std::mutex read_mu_;
};

Result<std::unique_ptr<TLSConn>> Handshake(const Context& ctx, StreamPtr raw, SslCtxPtr c,
                                           std::unique_ptr<VerifyState> vs, bool client) {
  SslPtr ssl(SSL_new(c.get()));
  if (!ssl) return ossl::LastError("tls: new connection");
  BIO* rb = BIO_new(BIO_s_mem());
  BIO* wb = BIO_new(BIO_s_mem());
  if (!rb || !wb) {
    BIO_free(rb);
    BIO_free(wb);
    return ossl::LastError("tls: buffers");
  }
  // With -1 as the eof return, an empty memory BIO reads as "retry" rather than end of file, which
  // makes SSL report WANT_READ.
  BIO_set_mem_eof_return(rb, -1);
  BIO_set_mem_eof_return(wb, -1);
  // SSL_set_bio hands ownership of both BIOs to the SSL object.
  SSL_set_bio(ssl.get(), rb, wb);
  if (client) SSL_set_connect_state(ssl.get());
  else SSL_set_accept_state(ssl.get());
  // The context and VerifyState move into the connection; the unique_ptr move keeps the
  // VerifyState's address, so the pointer given to the verify callback stays valid for the
  // connection's life.
  auto conn = std::make_unique<tlsConn>(std::move(raw), std::move(c), std::move(ssl), std::move(vs));
  KX_TRY(conn->Handshake(ctx, client));
  return std::unique_ptr<TLSConn>(std::move(conn));
}

}  // namespace

Result<KeyPair> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  KeyPair kp;
  KX_ASSIGN_OR_WRAP(kp.Chain, certcodec::UnmarshalX509Certificates(certPEM), "tls: failed to parse certificate");
  if (kp.Chain.empty()) return Error("tls: failed to find any PEM data in certificate input");
  KX_ASSIGN_OR_WRAP(kp.PrivateKey, certcodec::UnmarshalPrivateKey(keyPEM), "tls: failed to parse private key");
  // Only the leaf is tested against the key. The error queue is cleared so a later LastError does
  // not report this failure.
  if (X509_check_private_key(kp.Chain[0].get(), kp.PrivateKey.get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  return kp;
}

Result<std::unique_ptr<TLSConn>> ClientHandshake(const Context& ctx, StreamPtr raw, const TLSConfig& cfg) {
  SslCtxPtr c(SSL_CTX_new(TLS_client_method()));
  if (!c) return ossl::LastError("tls: new context");
  SSL_CTX_set_min_proto_version(c.get(), ProtoVersion(cfg.MinVersion));
  // Client sessions are neither cached nor resumed, and renegotiation is refused.
  SSL_CTX_set_session_cache_mode(c.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(c.get(), SSL_OP_NO_RENEGOTIATION);
  if (cfg.ClientCertificate) KX_TRY(UseIdentity(c.get(), *cfg.ClientCertificate));
  auto vs = std::make_unique<VerifyState>();
  vs->check = cfg.VerifyPeerCertificate;
  // SSL_VERIFY_PEER makes a 0 from the callback fail the handshake; the callback alone decides
  // acceptance.
  SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(c.get(), VerifyCallback, vs.get());
  return Handshake(ctx, std::move(raw), std::move(c), std::move(vs), true);
}

Result<std::unique_ptr<TLSConn>> ServerHandshake(const Context& ctx, StreamPtr raw, const TLSServerConfig& cfg) {
  SslCtxPtr c(SSL_CTX_new(TLS_server_method()));
  if (!c) return ossl::LastError("tls: new context");
  SSL_CTX_set_min_proto_version(c.get(), ProtoVersion(cfg.MinVersion));
  if (cfg.MaxVersion) SSL_CTX_set_max_proto_version(c.get(), ProtoVersion(*cfg.MaxVersion));
  // No session tickets are issued. Client certificates are requested and checked against ClientCAs
  // only when ClientCAs is non-empty; otherwise none are asked for.
  SSL_CTX_set_num_tickets(c.get(), 0);
  SSL_CTX_set_options(c.get(), SSL_OP_NO_RENEGOTIATION);
  KX_TRY(UseIdentity(c.get(), cfg.Identity));
  if (!cfg.ClientCAs.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(c.get());
    for (const auto& ca : cfg.ClientCAs) X509_STORE_add_cert(store, ca.get());
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return Handshake(ctx, std::move(raw), std::move(c), std::make_unique<VerifyState>(), false);
}

Result<void> CheckPinnedGatewayCertificate(const std::vector<ossl::Cert>& pins,
                                           const std::vector<std::string>& rawCerts) {
  // Exactly one certificate must be offered, so both a full chain and an empty list are rejected.
  if (rawCerts.size() != 1) return Error(fmt::format("Exepcted a single host certificate, received {}", rawCerts.size()));
  for (const auto& p : pins) {
    // Pins that test false are skipped; the match is a byte comparison of DER encodings.
    if (p && p.Der() == rawCerts[0]) return Ok();
  }
  return Error("No matching HostCertificate found");
}

Result<std::unique_ptr<TLSConn>> ProxyTLSAuthenticator::ClientHandshake(const Context& ctx, const std::string&,
                                                                        StreamPtr raw) const {
  // The inner PeerCheck is cleared, so the handshake accepts any peer; the authority is unused and
  // trust rests on the pin comparison made after the handshake.
  TLSConfig inner = Inner;
  inner.VerifyPeerCertificate = nullptr;
  KX_ASSIGN_OR_RETURN(auto conn, ugrpc::ClientHandshake(ctx, std::move(raw), inner));
  auto peer = conn->PeerCertificates();
  // A server that also sends intermediates fails here, since only a single certificate is
  // accepted.
  if (peer.size() != 1) {
    (void)conn->Close();
    return Error("Host certificate mismatch: expected 1 PeerCertificates");
  }
  for (const auto& c : ExpectedHostCertificates) {
    if (c && c.Der() == peer[0]) return conn;
  }
  (void)conn->Close();
  return Error("Host certificate mismatch: No match found");
}

std::string UserAgentText(const std::string& component) {
  return fmt::format("kxt-{}/{}", component, version::Version());
}

DialOption UserAgent(const std::string& component) {
  std::string ua = UserAgentText(component);
  // The text is built once and captured by value, so the option can be applied to any number of
  // channels.
  return [ua](grpc::ChannelArguments& a) { a.SetUserAgentPrefix(ua); };
}

DialOption KeepAlive(Duration idle, Duration timeout) {
  // Durations are truncated to whole milliseconds and narrowed to int; for example, 30 s gives
  // 30000.
  auto ms = [](Duration d) { return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  int i = ms(idle), t = ms(timeout);
  return [i, t](grpc::ChannelArguments& a) {
    a.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, i);
    a.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, t);
    a.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  };
}

}  // namespace kx::utils::ugrpc

// The `dev` commands: test certificates, client certificates minted for an
// offline group, and a gateway's developer endpoint.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel_posix.h>

#include "base/cleanup.h"
#include "base/errorf.h"
#include "base/fs.h"
#include "base/oserror.h"
#include "base/stream.h"
#include "base/unique_fd.h"
#include "ca/ca.h"
#include "certcodec/certcodec.h"
#include "crypto/crypto.h"
#include "kxt/gateways/dm.h"
#include "safefile/safefile.h"
#include "svc/devgateway/devgateway.grpc.pb.h"
#include "svc/grpc_status.h"

namespace kx::kxt {

namespace {

// Extension OIDs under which a minted client certificate carries the group id and the user id as
// DER strings.
constexpr const char* kGroupIdOID = "1.3.6.1.4.1.32473.3.3";
constexpr const char* kUserIdOID = "1.3.6.1.4.1.32473.2.5";

// A string in DER: PrintableString when every character allows it, else UTF8String.
std::string DERString(std::string_view s) {
  // Letters, digits and the listed punctuation count as printable.
  auto printable = [](unsigned char c) {
    return std::isalnum(c) || std::string_view(" '()+,-./:=?*").find(char(c)) != std::string_view::npos;
  };
  bool all = true;
  for (unsigned char c : s) all = all && printable(c);
  // Tag 0x13 is PrintableString and 0x0c is UTF8String. A single character outside the set, such
  // as '_', switches the whole string.
  std::string out(1, all ? 0x13 : 0x0c);
  // The short-form length is used below 128 bytes. Otherwise 0x80 is combined with the count of
  // length bytes, followed by the big-endian length: 300 bytes gives 0x82 0x01 0x2C.
  if (s.size() < 0x80) {
    out.push_back(char(s.size()));
  } else {
    std::string len;
    for (size_t n = s.size(); n > 0; n >>= 8) len.insert(len.begin(), char(n & 0xff));
    out.push_back(char(0x80 | len.size()));
    out += len;
  }
  return out + std::string(s);
}

Result<void> AddRawExtension(X509* x, const char* oid, const std::string& der) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  // Frees both objects on every return; the OpenSSL free functions accept null, which covers a
  // failed allocation.
  Cleanup free([&] {
    ASN1_OBJECT_free(obj);
    ASN1_OCTET_STRING_free(value);
  });
  if (!obj || !value || !ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(der.data()), int(der.size())))
    return ossl::LastError("x509: extension value");
  // Criticality 0 makes the extension non-critical. X509_add_ext adds a copy, so the extension is
  // freed right after.
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, value);
  if (!ext) return ossl::LastError("x509: extension");
  const int added = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (added != 1) return ossl::LastError("x509: add extension");
  return Ok();
}


Result<void> WriteOut(const std::string& path, const std::string& data, int mode, std::string_view what) {
  // Writes with the given file mode; on failure the message names what was being written and
  // where.
  if (auto r = safefile::WriteFile(path, data, mode); !r) {
    return r.error().Embed(fmt::format("Error writing {} to file {}: {}", what, path, r.error().Message()));
  }
  return Ok();
}

// The developer endpoint: plain gRPC over a TCP connection made here, so a
// refused or unreachable address fails at once.
Result<std::shared_ptr<grpc::Channel>> clientConn(const Context& ctx, const std::string& address) {
  // Splits host and port as the gateway probe does. A non-numeric port makes stoi throw, which is
  // turned into -1 so the range check rejects it.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Errorf("dial tcp {}: missing port in address", address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  try {
    port = std::stoi(address.substr(colon + 1));
  } catch (...) {
    port = -1;
  }
  if (port <= 0 || port > 65535) return Errorf("dial tcp {}: invalid port", address);
  KX_ASSIGN_OR_RETURN(StreamPtr conn, DialTCP(ctx, host, uint16_t(port)));
  // Only a descriptor-backed stream can be handed to gRPC; any other stream type fails here.
  auto* fds = dynamic_cast<FdStream*>(conn.get());
  if (!fds) return Error("dial " + address + ": not a socket");
  // gRPC takes ownership of a duplicate through release(), separate from the descriptor that conn
  // holds.
  UniqueFd fd(::dup(fds->read_fd()));
  if (!fd) return ErrnoError("dup", errno);
  // The duplicate is set non-blocking before gRPC receives it. dup'd descriptors share file status
  // flags, so conn's descriptor changes too.
  if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) return ErrnoError("fcntl", errno);
  return grpc::CreateInsecureChannelFromFd(address, fd.release());
}

Result<void> CallDev(const Context& ctx, const std::function<grpc::Status(grpc::ClientContext*)>& call) {
  grpc::ClientContext cc;
  // The steady-clock deadline becomes a system-clock one by adding the time left to now: 5 s left
  // gives now plus 5 s.
  if (auto d = ctx.Deadline()) {
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - std::chrono::steady_clock::now()));
  }
  // Cancelling ctx cancels the in-flight RPC; the registration lasts only for this call.
  DoneRegistration reg = ctx.OnDone([&cc] { cc.TryCancel(); });
  grpc::Status st = call(&cc);
  // A non-OK gRPC status is turned into an Error.
  if (!st.ok()) return svc::FromGrpcStatus(st);
  return Ok();
}

}  // namespace

// Version value 2 means X.509 v3. The certificate has serial 0 and is valid from one day before
// now until 87600 hours after. No subject or issuer is set; callers add extensions and sign.
Result<ossl::Cert> NewCert(const ossl::Key& key) {
  ossl::Cert cert(X509_new());
  X509* x = cert.get();
  if (!x) return ossl::LastError("x509: new");
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(SystemClock().Now().time_since_epoch()).count();
  if (!ASN1_TIME_set(X509_getm_notBefore(x), now - 24 * 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(x), now + 87600LL * 3600)) {
    return ossl::LastError("x509: validity");
  }
  if (X509_set_pubkey(x, key.get()) != 1) return ossl::LastError("x509: public key");
  return cert;
}

// Reads the CA certificate and its RSA key from files and generates a fresh 2048-bit key. It then
// signs a client-auth certificate carrying the group and user id extensions, and returns it with
// the key in PEM.
Result<MintedCert> makeClientCert(const std::string& gw_trust, const std::string& gw_trust_key,
                                  const std::string& group_id, const std::string& user_id) {
  KX_ASSIGN_OR_RETURN(ossl::Key key, crypto::GenerateRSAKeyPair(2048));
  // The subject key id is computed from the new key and set explicitly below.
  KX_ASSIGN_OR_RETURN(std::string ski, certcodec::ComputeSubjectKeyId(key));
  auto ca_pem = ReadWholeFile(DefaultFileSystem(), gw_trust);
  if (!ca_pem) return ca_pem.error().Embed(fmt::format("Error reading {}: {}", gw_trust, ca_pem.error().Message()));
  auto ca = certcodec::UnmarshalX509Certificate(*ca_pem);
  if (!ca) return ca.error().Embed(fmt::format("Error unmarshalling {}: {}", gw_trust, ca.error().Message()));
  auto ca_key_pem = ReadWholeFile(DefaultFileSystem(), gw_trust_key);
  if (!ca_key_pem) {
    return ca_key_pem.error().Embed(fmt::format("Error reading {}: {}", gw_trust_key, ca_key_pem.error().Message()));
  }
  auto ca_key = certcodec::UnmarshalRSAPrivateKey(*ca_key_pem);
  if (!ca_key) {
    return ca_key.error().Embed(fmt::format("Error unmarshalling {}: {}", gw_trust_key, ca_key.error().Message()));
  }
  // Both strings are encoded once and added as raw extension values.
  const std::string group_der = DERString(group_id), user_der = DERString(user_id);

  // The lambda lets an error from any step be wrapped once with "Error minting client cert".
  auto minted = [&]() -> Result<ossl::Cert> {
    KX_ASSIGN_OR_RETURN(ossl::Cert cert, NewCert(key));
    X509* x = cert.get();
    if (X509_set_issuer_name(x, X509_get_subject_name(ca->get())) != 1) return ossl::LastError("x509: issuer");
    KX_TRY(ossl::AddExtension(x, ca->get(), NID_key_usage,
                              "critical,digitalSignature,keyEncipherment,dataEncipherment,keyAgreement"));
    KX_TRY(ossl::AddExtension(x, ca->get(), NID_ext_key_usage, "clientAuth"));
    KX_TRY(ossl::AddExtension(x, ca->get(), NID_basic_constraints, "critical,CA:FALSE"));
    ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(ski.data()), int(ski.size()));
    const int set = X509_add1_ext_i2d(x, NID_subject_key_identifier, id, 0, X509V3_ADD_DEFAULT);
    ASN1_OCTET_STRING_free(id);
    if (set != 1) return ossl::LastError("x509: subject key id");
    // The authority key id is added only when the CA has a subject key id for it to copy.
    if (X509_get0_subject_key_id(ca->get())) KX_TRY(ossl::AddExtension(x, ca->get(), NID_authority_key_identifier, "keyid"));
    KX_TRY(AddRawExtension(x, kGroupIdOID, group_der));
    KX_TRY(AddRawExtension(x, kUserIdOID, user_der));
    if (X509_sign(x, ca_key->get(), EVP_sha256()) <= 0) return ossl::LastError("x509: sign");
    return cert;
  }();
  if (!minted) return minted.error().Embed("Error minting client cert: " + minted.error().Message());
  KX_ASSIGN_OR_RETURN(std::string key_pem, certcodec::MarshalPrivateKey(key));
  return MintedCert{certcodec::MarshalX509Certificate(*minted), std::move(key_pem)};
}

// Self-signed, with the issuer copied from its own subject. --ca makes it a CA limited to path
// length 1, otherwise it is a leaf; both kinds get keyCertSign.
Result<void> devCreateCertFn(const Context&, const flag::CliContext& c) {
  KX_ASSIGN_OR_RETURN(ossl::Key key, crypto::GenerateRSAKeyPair(2048));
  KX_ASSIGN_OR_RETURN(ossl::Cert cert, NewCert(key));
  X509* x = cert.get();
  if (X509_set_issuer_name(x, X509_get_subject_name(x)) != 1) return ossl::LastError("x509: issuer");
  KX_TRY(ossl::AddExtension(x, x, NID_key_usage, "critical,keyCertSign"));
  KX_TRY(ossl::AddExtension(x, x, NID_basic_constraints, c.Bool("ca") ? "critical,CA:TRUE,pathlen:1" : "critical,CA:FALSE"));
  KX_TRY(ossl::AddExtension(x, x, NID_subject_key_identifier, "hash"));
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return ossl::LastError("x509: sign");
  const std::string out = c.String("output");
  // The certificate is written with mode 0644 and the key below with 0600.
  KX_TRY(WriteOut(out + ".pem", certcodec::MarshalX509Certificate(cert), 0644, "cert"));
  std::printf("Wrote cert to %s\n", (out + ".pem").c_str());
  std::string key_pem = certcodec::MarshalRSAPrivateKey(key);
  Result<void> written = WriteOut(out + ".key", key_pem, 0600, "key");
  // The key PEM is wiped before the write result is checked, so it is wiped even when the write
  // failed.
  ossl::Cleanse(key_pem);
  KX_TRY(written);
  std::printf("Wrote key to file %s\n", (out + ".key").c_str());
  return Ok();
}

// Sends the certificate file's bytes unchanged to the gateway's AddTrust call.
Result<void> devGatewayAddTrustFn(const Context& ctx, const flag::CliContext& c) {
  KX_ASSIGN_OR_RETURN(auto channel, clientConn(ctx, c.String("gateway")));
  const std::string path = c.String("cert");
  auto cert = ReadWholeFile(DefaultFileSystem(), path);
  if (!cert) return cert.error().Embed(fmt::format("Error reading cert from {}: {}", path, cert.error().Message()));
  auto stub = devgateway::Dev::NewStub(channel);
  devgateway::AddTrustRequest req;
  req.set_cert(*cert);
  devgateway::AddTrustResponse resp;
  return CallDev(ctx, [&](grpc::ClientContext* cc) { return stub->AddTrust(cc, req, &resp); });
}

Result<void> devGatewayAddOfflineCAFn(const Context& ctx, const flag::CliContext& c) {
  KX_ASSIGN_OR_RETURN(auto channel, clientConn(ctx, c.String("gateway")));
  const std::string ca_path = c.String("cert"), key_path = c.String("cert-key"), pub_path = c.String("activation-pubkey");
  auto ca = ReadWholeFile(DefaultFileSystem(), ca_path);
  if (!ca) return ca.error().Embed(fmt::format("Error reading ca from {}: {}", ca_path, ca.error().Message()));
  auto key_pem = ReadWholeFile(DefaultFileSystem(), key_path);
  if (!key_pem) {
    return key_pem.error().Embed(fmt::format("Error reading private key from {}: {}", key_path, key_pem.error().Message()));
  }
  auto key = certcodec::UnmarshalRSAPrivateKey(*key_pem);
  // The CA key's PEM text is wiped once parsed, whether or not parsing succeeded.
  ossl::Cleanse(*key_pem);
  if (!key) {
    return key.error().Embed(fmt::format("Error unmarshalling privte key from {}: {}", key_path, key.error().Message()));
  }
  auto pub_pem = ReadWholeFile(DefaultFileSystem(), pub_path);
  if (!pub_pem) {
    return pub_pem.error().Embed(
        fmt::format("Error reading activation public key from {}: {}", pub_path, pub_pem.error().Message()));
  }
  auto pub = certcodec::UnmarshalRSAPublicKey(*pub_pem);
  if (!pub) return pub.error().Embed("Error unmarshalling activation public key: " + pub.error().Message());
  // The CA key is encrypted to the activation public key, so the gateway receives it only in this
  // sealed form.
  KX_ASSIGN_OR_RETURN(std::string sealed, ca::EncryptDMKeyMarshalled(*key, *pub));
  auto stub = devgateway::Dev::NewStub(channel);
  devgateway::AddOfflineGroupRequest req;
  req.set_groupid(c.String("group"));
  req.set_groupca(*ca);
  req.set_encryptedcakey(sealed);
  devgateway::AddOfflineGroupResponse resp;
  // Sends the group id, the CA file's bytes and the sealed key in one AddOfflineGroup call.
  return CallDev(ctx, [&](grpc::ClientContext* cc) { return stub->AddOfflineGroup(cc, req, &resp); });
}

}  // namespace kx::kxt

/*
 * Checks the client certificates the broker child relays and serves the tunnel-manager calls
 * inside the parent. verifyClientCertificate parses a PEM chain and verifies it with
 * verifyClientChain at a given time against given anchors. It then requires the leaf's ServerId
 * extension to equal this server's id. certInfo reads the identity extensions into rpcMeta.
 * tmRPC::CreateSession uses both: it rechecks the certificate when anchors are configured, enables
 * the user, makes a new password sealed to the certificate's key, registers a session and resolves
 * the logon domain. The other methods hand off to the session manager, the registry helper or the
 * CA callback.
 */
#include "localkx/brokerparent/tmrpc.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "certcodec/certcodec.h"
#include "crypto/crypto.h"
#include "kxtd/config/config.h"
#include "lib/log/typed.h"
#include "localkx/brokerparent/object_identifiers.h"
#include "localkx/winreg/winreg.h"
#include "osedit/scan/scan.h"
#include "xsys/xwin/hostfacts.h"
#include "xsys/xwin/registry.h"

namespace kx::localkx::brokerparent {
namespace {

namespace typed = log::typed;
namespace oid = object_identifiers;

// Dotted numeric form only (no_name = 1). OBJ_obj2txt returns the full length even when it had to
// truncate, hence the clamp to 127 characters; a failure gives an empty string that matches no id.
std::string OidText(const ASN1_OBJECT* o) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, o, 1);
  return n > 0 ? std::string(buf, std::min<size_t>(n, sizeof buf - 1)) : std::string();
}

// An absent extension reads as empty.
std::string ExtOrEmpty(const ossl::Cert& cert, const char* id) {
  Result<std::string> v = getCertExtension(cert, id);
  return v ? *v : std::string();
}

// Every verification failure carries this prefix, including the anchor-loading and parse failures
// reported by the callers.
Error VerifyFailed(const std::string& why) { return Error("failed to verify client certificate: " + why); }

}  // namespace

// Takes the first extension whose dotted OID equals id and returns its raw octet-string contents
// with no further decoding; a later duplicate is never seen.
Result<std::string> getCertExtension(const ossl::Cert& cert, const std::string& id) {
  int n = X509_get_ext_count(cert.get());
  for (int i = 0; i < n; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
    if (OidText(X509_EXTENSION_get_object(ext)) != id) continue;
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v));
  }
  return Error("OID not found in certificate! " + id);
}

// Missing identity extensions leave empty strings; absent metadata or entitlements stay unset.
// Metadata that is present must be a JSON object, with each member copied into Attributes, and
// entitlements must parse. Either failing fails the whole call.
Result<rpcMeta> certInfo(std::string_view pem) {
  rpcMeta m;
  Result<ossl::Cert> cert = certcodec::UnmarshalX509Certificate(pem);
  if (!cert) {
    typed::L().Error("UnmarshalX509Certificate failed", {typed::String("cert", pem), typed::Err(cert.error())});
    return cert.error();
  }
  m.cert = *cert;
  m.serverUserName = ExtOrEmpty(m.cert, oid::ServerUserName);
  m.userId = ExtOrEmpty(m.cert, oid::ServerUserID);
  m.clientId = ExtOrEmpty(m.cert, oid::ClientID);
  m.opaqueSessionId = ExtOrEmpty(m.cert, oid::OpaqueSessionID);
  if (Result<std::string> meta = getCertExtension(m.cert, oid::UserCreationMetadata)) {
    nlohmann::json j = ParseJSONOrDiscarded(*meta);
    if (j.is_discarded() || !j.is_object()) {
      Error e("error unmarshalling user attributes from certificate");
      typed::L().Error(e.Message(), {typed::Err(Error(j.is_discarded() ? "invalid JSON" : "not a JSON object")),
                                     typed::String("data", *meta)});
      return e;
    }
    client::sdk::ServerUser u;
    for (auto& [k, v] : j.items()) u.Attributes.emplace(k, JsonValue(v));
    m.userCreationMetadata = std::move(u);
  }
  if (Result<std::string> ent = getCertExtension(m.cert, oid::Entitlements)) {
    Result<osedit::models::LmxEntitlements> e = osedit::models::LmxEntitlements::Parse(*ent);
    if (!e) {
      Error err("error unmarshalling entitlements from certificate");
      typed::L().Error(err.Message(), {typed::Err(e.error()), typed::String("data", *ent)});
      return err;
    }
    m.entitlements = *e;
  }
  return m;
}

// The chain is leaf first with intermediates after it; an empty chain is refused before OpenSSL is
// touched.
Result<void> verifyClientChain(const std::vector<ossl::Cert>& chain, const std::vector<ossl::Cert>& anchors,
                               SystemTime now) {
  if (chain.empty()) return VerifyFailed("no certificate");
  const ossl::Cert& leaf = chain.front();
  // Critical extensions we don't understand refuse the certificate; the
  // server id is ours and is checked by the caller.
  for (const ossl::Cert& c : chain) {
    int n = X509_get_ext_count(c.get());
    for (int i = 0; i < n; ++i) {
      X509_EXTENSION* ext = X509_get_ext(c.get(), i);
      // Only critical extensions that OpenSSL does not handle itself are checked; ServerId is let
      // through because verifyClientCertificate checks its value.
      if (!X509_EXTENSION_get_critical(ext) || X509_supported_extension(ext)) continue;
      std::string id = OidText(X509_EXTENSION_get_object(ext));
      if (id != oid::ServerId) return VerifyFailed("unhandled critical extension " + id);
    }
  }
  // The stack only borrows pointers owned by chain, so sk_X509_free releases the stack alone. Free
  // tears down all three on every return path, context first.
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* inter = sk_X509_new_null();
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  struct Free {
    X509_STORE* s;
    STACK_OF(X509) * i;
    X509_STORE_CTX* c;
    ~Free() {
      X509_STORE_CTX_free(c);
      sk_X509_free(i);
      X509_STORE_free(s);
    }
  } free_all{store, inter, vctx};
  for (const ossl::Cert& a : anchors) X509_STORE_add_cert(store, a.get());
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(inter, chain[i].get());
  if (X509_STORE_CTX_init(vctx, store, leaf.get(), inter) != 1) return VerifyFailed("verifier set-up failed");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx);
  // Any listed certificate is an anchor, root or not.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_IGNORE_CRITICAL | X509_V_FLAG_USE_CHECK_TIME);
  X509_VERIFY_PARAM_set_time(param, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // Requires the leaf to be usable for TLS client authentication.
  X509_STORE_CTX_set_purpose(vctx, X509_PURPOSE_SSL_CLIENT);
  if (X509_verify_cert(vctx) != 1) {
    return VerifyFailed(X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx)));
  }
  return Ok();
}

// A chain that verifies but names another server is refused. For example, ServerId "srv2" against
// server_id "srv1", or no ServerId at all, gives "not authorized for access to server srv1".
Result<void> verifyClientCertificate(std::string_view pem, const std::vector<ossl::Cert>& anchors,
                               const std::string& server_id, SystemTime now) {
  auto chain = certcodec::UnmarshalX509Certificates(pem);
  if (!chain) return VerifyFailed(chain.error().Message());
  KX_TRY(verifyClientChain(*chain, anchors, now));
  Result<std::string> named = getCertExtension(chain->front(), oid::ServerId);
  if (!named || *named != server_id) return Error("not authorized for access to server " + server_id);
  return Ok();
}

tmRPC::tmRPC(std::shared_ptr<UserEnabler> enabler, std::shared_ptr<osedit::osrdp::Manager> mgr,
             rdpproxy::SystemSessionManager* sessions, CACallback ca,
             std::shared_ptr<const kxtd::config::Options> options, tmDeps deps)
    : enabler_(std::move(enabler)),
      mgr_(std::move(mgr)),
      sessions_(sessions),
      ca_(std::move(ca)),
      options_(std::move(options)),
      deps_(std::move(deps)) {
  // With no clock injected, certificate checks use the system clock.
  if (!deps_.clock) deps_.clock = &SystemClock();
}

Result<tmRPC::CreateSessionResult> tmRPC::CreateSession(const Context& ctx, std::string_view pem,
                                                         bool password_login) {
  // The child runs at low integrity: what it relays is checked again here.
  if (deps_.anchors) {
    // An anchor-loading failure is reported like a verification failure.
    Result<std::vector<ossl::Cert>> anchors = deps_.anchors(ctx);
    if (!anchors) return VerifyFailed(anchors.error().Message());
    if (Result<void> st = verifyClientCertificate(pem, *anchors, deps_.serverId, deps_.clock->Now()); !st) {
      typed::L().Error("tmRPC: CreateSession refused the client certificate", {typed::Err(st.error())});
      return st.error();
    }
  }
  Result<rpcMeta> meta = certInfo(pem);
  if (!meta) {
    typed::L().Error("tmRPC: CreateSession error extracting cert info", {typed::Err(meta.error())});
    return meta.error();
  }
  const std::string& user = meta->serverUserName;
  if (user.empty()) {
    typed::L().Error("Unable to extract username from certificate extensions");
    return Error("Username not found in X.509 Certificate!");
  }
  // For the userId path the enable result and error are ignored. The attribute path runs only with
  // options present, the AccountStateManager capability and metadata in the certificate, and its
  // error ends the call.
  if (!password_login) {
    if (!meta->userId.empty()) {
      typed::L().Debug("tmRPC: CreateSession enabling user", {typed::String("userId", meta->userId)});
      (void)enabler_->EnableUserAndSync(meta->userId);
    } else if (options_ && options_->HasPlatformDefinedCapability(kxtd::config::AccountStateManager) &&
               meta->userCreationMetadata) {
      typed::L().Debug("tmRPC: CreateSession enabling user defined in certificate");
      KX_TRY(enabler_->EnableUserFromAttributesAndSync(*meta->userCreationMetadata, meta->entitlements,
                                                       meta->opaqueSessionId));
    }
  }
  CreateSessionResult out;
  // Password logins get no credential, only the empty marker, but still get a session below.
  if (password_login) {
    out.empty = true;
  } else {
    Result<std::string> pw = mgr_->CreateNewPassword(ctx, user);
    if (!pw) {
      typed::L().Error("Getting credentials failed!", {typed::Err(pw.error()), typed::String("username", user)});
      return pw.error();
    }
    Result<crypto::SessionSealed> sealed = crypto::EncryptWithSessionKey(meta->cert, *pw);
    // The plaintext is wiped right after sealing, whether or not sealing worked.
    ossl::Cleanse(*pw);
    if (!sealed) {
      typed::L().Error("CreateSession: encryption failed", {typed::Err(sealed.error()), typed::String("username", user)});
      return sealed.error();
    }
    out.key = std::move(sealed->key);
    out.password = std::move(sealed->sealed);
  }
  Result<rdpproxy::Session> s = sessions_->AddAndEnableNewSession(ctx, user);
  if (!s) {
    typed::L().Error("AddNewSession failed", {typed::Err(s.error()), typed::String("username", user)});
    return s.error();
  }
  // A failed domain-controller check is logged and treated as "not a DC", falling back to the
  // NetBIOS name.
  Result<bool> dc = osedit::scan::IsDomainController();
  if (!dc) typed::L().Error("IsDomainController: registry read failed", {typed::Err(dc.error())});
  if (dc && *dc) {
    Result<std::string> d = xsys::xwin::ReadStringValue(xsys::xwin::CurrentMachineDomainLocation);
    if (!d) {
      typed::L().Error("GetLocalDomainName: registry read failed", {typed::Err(d.error()), typed::String("username", user)});
      return d.error();
    }
    out.domain = *d;
  } else {
    Result<std::string> d = xsys::xwin::PhysicalNetBIOSName();
    if (!d) {
      typed::L().Error("PhysicalNetBIOSName failed", {typed::Err(d.error()), typed::String("username", user)});
      return d.error();
    }
    out.domain = *d;
  }
  out.sessionId = s->Id;
  return out;
}

Result<void> tmRPC::HeartbeatSession(const std::string& id) { return sessions_->HeartbeatSession(id); }

Result<std::string> tmRPC::GetRDPServerCert() {
  Result<std::string> fp = winreg::RDPServerCertFingerprint();
  if (!fp) typed::L().Error("RDPServerCertFingerprint failed", {typed::Err(fp.error())});
  return fp;
}

// Each CA certificate is returned as PEM text; a callback failure is passed straight back.
Result<std::vector<std::string>> tmRPC::GetCACertificates(const Context& ctx) {
  KX_ASSIGN_OR_RETURN(std::vector<ossl::Cert> certs, ca_(ctx));
  std::vector<std::string> out;
  for (const ossl::Cert& c : certs) out.push_back(certcodec::MarshalX509Certificate(c));
  return out;
}

}  // namespace kx::localkx::brokerparent

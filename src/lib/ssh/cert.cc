/*
 * Reads, checks, signs and wraps OpenSSH certificates. ReadCertificate parses the fields after the
 * type string into a Certificate and keeps the exact signed bytes, which VerifySignature and Check
 * then test against the CA key. SignCertificate writes the same field layout, with options sorted
 * the way the reader requires, signs it and reads the result back as a PublicKey. CertSigner pairs
 * a certificate with a separate signer whose plain key matches it.
 */
#include "lib/ssh/cert.h"

#include <algorithm>

#include "base/cause.h"
#include "base/errorf.h"
#include "lib/ssh/crypto.h"
#include "lib/ssh/key_data.h"
#include "lib/ssh/wire.h"

namespace kx::ssh {

const Error kErrCertInvalid = Error::Sentinel("ssh: certificate not valid");

using internal::KeyData;

namespace {

// Parses a run of name/data string pairs. With strict_order, each name must sort strictly after
// the previous one, so "a","b" passes while "b","a" or "a","a" is refused. Empty data gives an
// empty list.
Result<std::vector<std::pair<std::string, std::string>>> ReadOptions(std::string_view data, bool strict_order) {
  std::vector<std::pair<std::string, std::string>> out;
  Reader r(data);
  while (!r.Empty()) {
    KX_ASSIGN_OR_RETURN(auto name, r.String());
    KX_ASSIGN_OR_RETURN(auto value, r.String());
    if (strict_order && !out.empty() && !(out.back().first < name))
      return kErrMalformed.Wrap("ssh: certificate options not in order or repeated");
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

std::string WriteOptions(const std::vector<std::pair<std::string, std::string>>& opts) {
  auto sorted = opts;
  // Sorting a copy puts names in the order ReadOptions enforces on read. Pairs compare by name
  // first, so the data only breaks ties.
  std::sort(sorted.begin(), sorted.end());
  Writer w;
  for (auto& [k, v] : sorted) w.String(k).String(v);
  return w.Take();
}

}  // namespace

// `r` must sit just past the type string of `whole`, the entire key blob. The certified key is
// read with the plain type derived from `type`.
Result<std::shared_ptr<KeyData>> ReadCertificate(std::string_view type, Reader& r, std::string_view whole) {
  auto cert = std::make_shared<Certificate>();
  KX_ASSIGN_OR_WRAP(auto nonce, r.String(), "ssh: certificate nonce");
  cert->nonce = std::string(nonce);
  std::string plain_type = PlainAlgorithm(type);
  KX_ASSIGN_OR_WRAP(auto plain, internal::ReadPlainKey(plain_type, r), "ssh: certified key");
  cert->key = KeyData::Wrap(plain);
  KX_ASSIGN_OR_RETURN(cert->serial, r.U64());
  KX_ASSIGN_OR_RETURN(cert->type, r.U32());
  KX_ASSIGN_OR_RETURN(auto key_id, r.String());
  cert->key_id = std::string(key_id);
  KX_ASSIGN_OR_RETURN(auto principals, r.String());
  // Principals are packed as SSH strings inside one outer string, so they are split with a second
  // reader.
  Reader pr(principals);
  while (!pr.Empty()) {
    KX_ASSIGN_OR_WRAP(auto p, pr.String(), "ssh: certificate principals");
    cert->valid_principals.emplace_back(p);
  }
  KX_ASSIGN_OR_RETURN(cert->valid_after, r.U64());
  KX_ASSIGN_OR_RETURN(cert->valid_before, r.U64());
  KX_ASSIGN_OR_RETURN(auto crit, r.String());
  KX_ASSIGN_OR_WRAP(cert->critical_options, ReadOptions(crit, true), "ssh: certificate critical options");
  KX_ASSIGN_OR_RETURN(auto ext, r.String());
  KX_ASSIGN_OR_WRAP(cert->extensions, ReadOptions(ext, true), "ssh: certificate extensions");
  KX_ASSIGN_OR_RETURN(auto reserved, r.String());
  cert->reserved = std::string(reserved);
  KX_ASSIGN_OR_RETURN(auto sig_key, r.String());
  KX_ASSIGN_OR_WRAP(cert->signature_key, PublicKey::FromBlob(sig_key), "ssh: certificate signature key");
  // A CA key that is itself a certificate is refused.
  if (cert->signature_key.IsCertificate()) return kErrMalformed.Wrap("ssh: certificate signed by a certificate");
  // Everything consumed before the signature string is what the CA signed. For example, a 500-byte
  // blob with 100 bytes left at this point gives a 400-byte signed part.
  size_t signed_len = whole.size() - r.Remaining();
  KX_ASSIGN_OR_RETURN(auto sig, r.String());
  cert->signature = std::string(sig);
  cert->signed_part = std::string(whole.substr(0, signed_len));

  auto d = std::make_shared<KeyData>();
  d->type = std::string(type);
  d->kind = plain->kind;
  // The stored blob ends right after the signature, so any bytes still left in `r` are not part of
  // it.
  d->blob = std::string(whole.substr(0, whole.size() - r.Remaining()));
  d->cert = std::move(cert);
  return d;
}

// Searches only critical_options and returns the raw data of the first matching name. The pointer
// stays valid while this Certificate is unchanged.
const std::string* Certificate::CriticalOption(std::string_view name) const {
  for (auto& [k, v] : critical_options)
    if (k == name) return &v;
  return nullptr;
}

bool Certificate::HasExtension(std::string_view name) const {
  return std::any_of(extensions.begin(), extensions.end(), [&](auto& e) { return e.first == name; });
}

namespace {
class CertSigner final : public Signer {
 public:
  CertSigner(PublicKey cert, std::shared_ptr<Signer> s) : cert_(std::move(cert)), s_(std::move(s)) {}
  PublicKey Public() const override { return cert_; }
  Result<std::string> Sign(std::string_view data, std::string_view algorithm) override {
    // The certificate algorithm name is mapped to its plain form, because the wrapped signer holds
    // only the plain key.
    return s_->Sign(data, PlainAlgorithm(algorithm));
  }

 private:
  PublicKey cert_;
  std::shared_ptr<Signer> s_;
};
}  // namespace

Result<std::shared_ptr<Signer>> NewCertSigner(const PublicKey& cert, std::shared_ptr<Signer> signer) {
  if (!cert.IsCertificate()) return Error("ssh: not a certificate");
  // Comparing plain keys lets a certificate pair with any signer of its certified key, such as an
  // agent key.
  if (!signer || !(signer->Public().Plain() == cert.Plain())) return Error("ssh: certificate is for another key");
  return std::shared_ptr<Signer>(std::make_shared<CertSigner>(cert, std::move(signer)));
}

// Adds the SSH length prefix so the value can be stored as option data.
std::string CertOptionString(std::string_view value) { return Writer().String(value).Take(); }

Result<void> Certificate::VerifySignature() const {
  KX_TRY_WRAP(signature_key.Verify(signed_part, signature), "ssh: certificate signature");
  return Ok();
}

// The checks run in a fixed order: type, CA signature, principal, time window, then critical
// options. The first one that fails decides the error.
Result<void> Certificate::Check(CertType want, std::string_view principal, std::chrono::system_clock::time_point now) const {
  if (type != static_cast<uint32_t>(want))
    return kErrCertInvalid.Wrap(fmt::format("certificate type {} where {} was expected", type, uint32_t(want)));
  if (Result<void> s = VerifySignature(); !s) return WithCause(kErrCertInvalid, s.error());
  if (!valid_principals.empty() &&
      std::find(valid_principals.begin(), valid_principals.end(), principal) == valid_principals.end())
    return kErrCertInvalid.Wrap(fmt::format("principal {:?} not in the certificate", std::string(principal)));
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A time before the epoch counts as 0. With valid_after=100 and valid_before=200, t=199 passes,
  // t=200 is expired and t=99 is not yet valid.
  uint64_t t = secs < 0 ? 0 : static_cast<uint64_t>(secs);
  if (t < valid_after) return kErrCertInvalid.Wrap("certificate not yet valid");
  if (t >= valid_before) return kErrCertInvalid.Wrap("certificate expired");
  // Any critical option outside these three names makes the certificate invalid.
  for (auto& [k, v] : critical_options)
    if (k != "force-command" && k != "source-address" && k != "verify-required")
      return kErrCertInvalid.Wrap(fmt::format("unsupported critical option {:?}", k));
  return Ok();
}

Result<PublicKey> SignCertificate(Certificate c, Signer& ca, std::string_view algorithm) {
  if (!c.key.valid() || c.key.IsCertificate()) return Error("ssh: certificate needs a plain key");
  if (c.nonce.empty()) c.nonce = RandomBytes(32);
  c.signature_key = ca.Public();
  // Removes the 4-byte length and the type name from the plain blob, leaving just the key fields.
  // For "ssh-ed25519" that skips 4+11=15 bytes.
  std::string key_fields = c.key.Blob().substr(4 + c.key.Type().size());
  Writer principals;
  for (auto& p : c.valid_principals) principals.String(p);
  Writer w;
  w.String(internal::CertTypeFor(c.key.Type())).String(c.nonce).Raw(key_fields);
  w.U64(c.serial).U32(c.type).String(c.key_id).String(principals.data());
  w.U64(c.valid_after).U64(c.valid_before);
  w.String(WriteOptions(c.critical_options)).String(WriteOptions(c.extensions)).String(c.reserved);
  w.String(c.signature_key.Blob());
  // Everything written so far is the signed part. The signature is appended after it, and FromBlob
  // then parses the whole blob back as a certificate key.
  KX_ASSIGN_OR_WRAP(std::string sig, ca.Sign(w.data(), algorithm), "ssh: signing certificate");
  w.String(sig);
  return PublicKey::FromBlob(w.data());
}

}  // namespace kx::ssh

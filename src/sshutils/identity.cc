#include "sshutils/identity.h"

#include "base/fs.h"
#include "base/oserror.h"
#include "certcodec/certcodec.h"
#include "keyparse/keyparse.h"
#include "pkistore/passphrase.h"
#include "lib/log/logger.h"
#include "lib/ssh/cert.h"

namespace kx::sshutils {

namespace {

void LogFailure(std::string_view msg, const Error& err, const std::string& path) {
  log::WithFields({{"error", err}, {"path", path}}).Error(msg);
}

std::string KindName(ssh::KeyKind k) {
  switch (k) {
    case ssh::KeyKind::kRsa: return "RSA private key";
    case ssh::KeyKind::kDsa: return "DSA private key";
    case ssh::KeyKind::kEd25519: return "Ed25519 private key";
    case ssh::KeyKind::kEcdsaP256:
    case ssh::KeyKind::kEcdsaP384:
    case ssh::KeyKind::kEcdsaP521: return "ECDSA private key";
    default: return "security key";
  }
}

}  // namespace

Result<std::shared_ptr<encryptedSigner>> NewEncryptedSigner(const Context& ctx, std::string path,
                                                            std::string_view publicKey, std::string privateKey,
                                                            KBInteractiveCallbackFunc promptCallback,
                                                            bool savePassword) {
  KX_ASSIGN_OR_RETURN(ssh::AuthorizedKeyLine line, ssh::ParseAuthorizedKey(publicKey));
  const std::string& type = line.key.Type();
  bool known = type == "ssh-rsa" || type == "ssh-dss" || type == "ssh-ed25519" ||
               (type.starts_with("ecdsa-sha2-") && !line.key.IsCertificate());
  if (!known) return Error("sshutils: EncryptedSigner: unsupported key type: " + type);
  std::shared_ptr<encryptedSigner> s(new encryptedSigner());
  s->ctx_ = ctx;
  s->path_ = std::move(path);
  s->publicKey_ = line.key;
  s->privateKey_ = std::move(privateKey);
  s->promptCallback_ = std::move(promptCallback);
  s->savePassword_ = savePassword;
  return s;
}

Result<bool> retryCallback::callback(const std::vector<std::string>& answers) {
  ++tries;
  if (answers.empty()) return ErrNoMorePrompts;
  auto key = keyparse::ParseEncryptedRawPrivateKey(privateKeyBytes, answers[0]);
  if (!key) {
    log::WithFields({{"error", key.error()}, {"path", path}}).Debug("Failed to parse encrypted IdentityFile");
    if (key.error().Is(keyparse::ErrIncorrectPassword)) {
      if (tries >= maxPrompts) return ErrNoMorePrompts;
      return false;
    }
    return key.error();
  }
  privateKey = *key;
  passphrase = answers[0];
  if (savePassword) {
    log::WithField("path", path).Debug("Saving password in user's keychain/vault");
    (void)pkistore::SaveSSHKeyPassphrase(ctx, path, answers[0]);
  }
  return true;
}

Result<std::string> encryptedSigner::getPassphrase() {
  if (!promptCallback_) return ErrNoMorePrompts;
  std::vector<Question> qs = {{"Enter passphrase for " + path_ + ":", false}};
  retryCallback rc{ctx_, savePassword_, 0, privateKey_, path_, std::nullopt, ""};
  auto r = promptCallback_("", "", qs, [&rc](const std::vector<std::string>& a) { return rc.callback(a); });
  if (!r) {
    log::WithFields({{"error", r.error()}, {"path", path_}}).Error("Failed to get passphrase for encrypted IdentityFile");
    return r.error();
  }
  if (!rc.privateKey) return ErrNoMorePrompts;
  return rc.passphrase;
}

Result<std::string> encryptedSigner::Sign(std::string_view data, std::string_view algorithm) {
  auto stored = pkistore::GetSSHKeyPassphrase(ctx_, path_);
  std::optional<std::string> pass;
  if (stored && !stored->empty()) pass = *stored;
  std::optional<ssh::PrivateKey> key;
  while (!key) {
    if (!pass) {
      KX_ASSIGN_OR_RETURN(std::string p, getPassphrase());
      pass = std::move(p);
    }
    auto k = keyparse::ParseEncryptedRawPrivateKey(privateKey_, *pass);
    if (k) {
      key = *k;
    } else if (k.error().Is(keyparse::ErrIncorrectPassword) && promptCallback_) {
      log::WithFields({{"error", k.error()}, {"path", path_}}).Debug("Incorrect password, retrying");
      pass.reset();
    } else {
      LogFailure("Failed to parse encrypted IdentityFile", k.error(), path_);
      return k.error();
    }
  }
  if (key->Public().Kind() == ssh::KeyKind::kDsa) return Error("Unsupported private key type: " + KindName(ssh::KeyKind::kDsa));
  // The ".pub" file advertised the key; a key file holding another key must not sign for it.
  if (!(key->Public().Plain() == publicKey_.Plain()))
    return Error("sshutils: EncryptedSigner: private key does not match " + path_ + ".pub");
  return key->Sign(data, algorithm);
}

Result<SignerPtr> LoadIdentityFile(const Context& ctx, const std::string& p, KBInteractiveCallbackFunc promptCallback,
                                   bool savePassword) {
  FileSystem& fs = DefaultFileSystem();
  auto content = ReadWholeFile(fs, p);
  if (!content) {
    LogFailure("Failed to load IdentityFile", content.error(), p);
    return content.error();
  }
  SignerPtr signer;
  certcodec::PEMBlock block;
  std::string_view rest;
  bool legacy_encrypted = false;
  if (certcodec::DecodePEM(*content, &block, &rest))
    for (const auto& [k, v] : block.headers)
      if (k == "DEK-Info") legacy_encrypted = true;
  if (legacy_encrypted) {
    auto pub = ReadWholeFile(fs, p + ".pub");
    if (!pub) {
      LogFailure("Failed to load public key of encrypted IdentityFile", pub.error(), p);
      return pub.error();
    }
    auto s = NewEncryptedSigner(ctx, p, *pub, *content, std::move(promptCallback), savePassword);
    if (!s) {
      LogFailure("Failed to parse encrypted IdentityFile", s.error(), p);
      return s.error();
    }
    signer = *s;
  } else {
    auto k = ssh::ParsePrivateKey(*content);
    if (!k) {
      LogFailure("Failed to parse IdentityFile", k.error(), p);
      return k.error();
    }
    signer = std::make_shared<ssh::PrivateKey>(k->key);
  }
  std::string cert_path = p + "-cert.pub";
  auto cert_text = ReadWholeFile(fs, cert_path);
  if (!cert_text) {
    if (IsNotExist(cert_text.error())) return signer;
    return cert_text.error();
  }
  if (cert_text->empty()) return signer;
  auto line = ssh::ParseAuthorizedKey(*cert_text);
  if (!line) {
    LogFailure("Failed to parse IdentityFile's certificate", line.error(), cert_path);
    return line.error();
  }
  if (!line->key.IsCertificate()) {
    Error e = NewInvalidCertFileError(cert_path);
    LogFailure("InvalidCertFileError", e, cert_path);
    return e;
  }
  auto cs = ssh::NewCertSigner(line->key, signer);
  if (!cs) {
    LogFailure("NewCertSigner failed", cs.error(), cert_path);
    return cs.error();
  }
  return *cs;
}

}  // namespace kx::sshutils

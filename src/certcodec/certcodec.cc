/*
 * Reads and writes PEM blocks, and converts private keys, public keys and certificates between
 * OpenSSL objects and PEM text. The unmarshal functions find the first PEM block with DecodePEM,
 * check its type, and hand its DER bytes to OpenSSL. The marshal functions get DER from OpenSSL
 * and wrap it with EncodePEM. Buffers holding private-key DER are cleansed once they are no longer
 * needed. The SSH functions pass parsing on to the ssh library and return only the key.
 */
#include "certcodec/certcodec.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "base/text.h"

namespace kx::certcodec {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Only spaces, tabs and CR are trimmed, since NextLine already drops the '\n'; dropping CR lets
// CRLF text parse.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads one line (without its end) from `s` starting at `pos`; advances `pos`.
std::string_view NextLine(std::string_view s, size_t* pos) {
  // A last line without '\n' runs to the end of the text, and pos is set to its size.
  size_t nl = s.find('\n', *pos);
  std::string_view line = s.substr(*pos, nl == std::string_view::npos ? std::string_view::npos : nl - *pos);
  *pos = nl == std::string_view::npos ? s.size() : nl + 1;
  return line;
}

// With pkcs8 the DER is PKCS#8 PrivateKeyInfo; without it, it is the key type's own form (PKCS#1
// for RSA). OPENSSL_clear_free zeroes the buffer before freeing it.
Result<std::string> Der(EVP_PKEY* k, bool pkcs8) {
  unsigned char* der = nullptr;
  int n;
  if (pkcs8) {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
    if (!p8) return ossl::LastError("encode PKCS#8");
    n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    PKCS8_PRIV_KEY_INFO_free(p8);
  } else {
    n = i2d_PrivateKey(k, &der);
  }
  if (n <= 0) return ossl::LastError("encode private key");
  std::string out(reinterpret_cast<char*>(der), n);
  OPENSSL_clear_free(der, n);
  return out;
}

// Returns the text after the block as well, so that a caller can read the next one.
Result<std::pair<ossl::Cert, std::string_view>> unmarshalNextX509Certificate(std::string_view text) {
  PEMBlock b;
  std::string_view rest;
  if (!DecodePEM(text, &b, &rest)) return Error("no PEM block found");
  if (b.type != "CERTIFICATE") return Error("invalid PEM block type");
  KX_ASSIGN_OR_RETURN(ossl::Cert c, ossl::ParseCertDer(b.bytes));
  return std::make_pair(std::move(c), rest);
}

}  // namespace

bool DecodePEM(std::string_view text, PEMBlock* block, std::string_view* rest) {
  size_t search = 0;
  for (;;) {
    size_t begin = text.find("-----BEGIN ", search);
    if (begin == std::string_view::npos) return false;
    // Restarting one past a rejected BEGIN lets the search skip it and try later blocks.
    search = begin + 1;
    if (begin != 0 && text[begin - 1] != '\n') continue;
    size_t pos = begin;
    std::string_view first = TrimSpace(NextLine(text, &pos));
    // 16 is the 11 characters of "-----BEGIN " plus five closing dashes: "-----BEGIN
    // CERTIFICATE-----" is 27 long, giving substr(11, 11) = "CERTIFICATE".
    if (first.size() < 16 || first.substr(first.size() - 5) != "-----") continue;
    std::string type(first.substr(11, first.size() - 16));
    PEMBlock b;
    b.type = type;
    // Headers: "Key: Value" lines up to a blank line or the body.
    size_t p = pos;
    bool had_headers = false;
    for (;;) {
      size_t save = p;
      std::string_view line = TrimSpace(NextLine(text, &p));
      size_t colon = line.find(':');
      // A blank line ends the headers only once at least one header was read; it is consumed
      // there.
      if (line.empty() && had_headers) break;
      if (colon == std::string_view::npos || line.starts_with("-----")) {
        // A line without a colon is not a header, so p is rewound and the line is read again as
        // body.
        p = save;
        break;
      }
      b.headers.emplace_back(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
      had_headers = true;
    }
    std::string body;
    std::string end_line = "-----END " + type + "-----";
    bool ended = false;
    while (p < text.size()) {
      std::string_view line = TrimSpace(NextLine(text, &p));
      if (line.starts_with("-----END ")) {
        // An END line naming a different type rejects the block, and the search resumes past its
        // BEGIN.
        ended = line == end_line;
        break;
      }
      for (char c : line) {
        if (c != ' ' && c != '\t') body += c;
      }
    }
    // Unterminated or non-base64 blocks are skipped rather than reported.
    if (!ended) continue;
    auto bytes = Base64Decode(body);
    if (!bytes) continue;
    b.bytes = std::move(*bytes);
    *block = std::move(b);
    *rest = text.substr(p);
    return true;
  }
}

std::string EncodePEM(const PEMBlock& b) {
  std::string out = "-----BEGIN " + b.type + "-----\n";
  for (const auto& [k, v] : b.headers) out += k + ": " + v + "\n";
  // The blank line that separates headers from the body is written only when there are headers.
  if (!b.headers.empty()) out += "\n";
  std::string body = Base64Encode(b.bytes);
  // Base64 is wrapped at 64 characters: 100 bytes give 136 characters, written as lines of 64, 64
  // and 8.
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  out += "-----END " + b.type + "-----\n";
  return out;
}

// The id is the SHA-1 of the key's public material, so it is 20 bytes long.
Result<std::string> ComputeSubjectKeyId(const ossl::Key& pub) {
  std::string material;
  switch (pub.type()) {
    case ossl::KeyType::kRSA:
    case ossl::KeyType::kEC: {
      // i2d_PublicKey: PKCS#1 RSAPublicKey for RSA, the (uncompressed) point for EC.
      unsigned char* der = nullptr;
      int n = i2d_PublicKey(pub.get(), &der);
      if (n <= 0) return ossl::LastError("encode public key");
      material.assign(reinterpret_cast<char*>(der), n);
      OPENSSL_free(der);
      break;
    }
    case ossl::KeyType::kEd25519: {
      // An Ed25519 public key is 32 raw bytes; the call sets n to the length it actually wrote.
      size_t n = 32;
      material.resize(n);
      if (EVP_PKEY_get_raw_public_key(pub.get(), reinterpret_cast<unsigned char*>(material.data()), &n) != 1) {
        return ossl::LastError("encode public key");
      }
      material.resize(n);
      break;
    }
    default:
      return Error("unsupported key type");
  }
  unsigned char md[20];
  unsigned int len = 0;
  EVP_Digest(material.data(), material.size(), md, &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Two hex digits per byte, joined by colons: 20 bytes give 20 pairs and 19 colons, and empty input
// gives an empty string.
std::string BytesToFingerprint(std::string_view bytes) {
  std::string hex = HexEncode(bytes), out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

Result<std::string> GenPEM(std::string_view bytes, std::string_view block_type) {
  // A newline or a leading '-' in the type would corrupt the BEGIN line, so either is refused.
  if (block_type.find('\n') != std::string_view::npos || block_type.find('-') == 0) {
    return Error("pem: invalid block type");
  }
  return EncodePEM(PEMBlock{std::string(block_type), {}, std::string(bytes)});
}

Result<std::string> MarshalPrivateKey(const ossl::Key& key) {
  auto t = key.type();
  if (t != ossl::KeyType::kRSA && t != ossl::KeyType::kEC && t != ossl::KeyType::kEd25519) {
    return Error("unhandled private key type");
  }
  KX_ASSIGN_OR_RETURN(std::string der, Der(key.get(), true));
  std::string pem = EncodePEM({"PRIVATE KEY", {}, der});
  // Only the DER copy is wiped; the returned PEM still holds the key.
  ossl::Cleanse(der);
  return pem;
}

std::string MarshalRSAPrivateKey(const ossl::Key& key) {
  auto der = Der(key.get(), false);
  // On an encoding failure the result is an empty string, with no error.
  if (!der) return {};
  std::string pem = EncodePEM({"RSA PRIVATE KEY", {}, *der});
  ossl::Cleanse(*der);
  return pem;
}

Result<std::string> MarshalRSAPrivateKeyWithPassphrase(const ossl::Key& key,
                                                       std::string_view passphrase) {
  if (key.type() != ossl::KeyType::kRSA) return Error("key is not of type RSA");
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  std::string pass(passphrase);
  // The traditional writer emits PKCS#1 with Proc-Type/DEK-Info (RFC 1423),
  // a random IV and OpenSSL's MD5-based key derivation.
  int ok = PEM_write_bio_PrivateKey_traditional(
      bio.get(), key.get(), EVP_aes_128_cbc(), reinterpret_cast<unsigned char*>(pass.data()),
      static_cast<int>(pass.size()), nullptr, nullptr);
  // The passphrase copy is wiped whether or not the write succeeded.
  ossl::Cleanse(pass);
  if (ok != 1) return ossl::LastError("encrypt private key");
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied out before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

Result<ossl::Key> UnmarshalPrivateKey(std::string_view text) {
  PEMBlock b;
  std::string_view rest;
  // Only the first PEM block in the text is used.
  if (!DecodePEM(text, &b, &rest)) return Error("no PEM block found");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.bytes.data());
  EVP_PKEY* k = nullptr;
  if (b.type == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(b.bytes.size()));
    if (p8) {
      k = EVP_PKCS82PKEY(p8);
      PKCS8_PRIV_KEY_INFO_free(p8);
    }
    ossl::Cleanse(b.bytes);
    if (!k) {
      // The OpenSSL error text is discarded; callers get only the fixed message.
      ossl::LastError("");
      return Error("Could not parse PKCS8 private key");
    }
  } else if (b.type == "RSA PRIVATE KEY") {
    // A PKCS#1 block carrying any header, such as an encrypted key's Proc-Type and DEK-Info, is
    // refused.
    if (!b.headers.empty()) {
      ossl::Cleanse(b.bytes);
      return Error("Could not parse PKCS1 private key");
    }
    k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(b.bytes.size()));
    ossl::Cleanse(b.bytes);
    if (!k) {
      ossl::LastError("");
      return Error("Could not parse PKCS1 private key");
    }
  } else {
    return Error("Unrecognized PEM block type");
  }
  ossl::Key key(k);
  auto t = key.type();
  // The key type is checked only after parsing, so a PKCS#8 key of another type fails here.
  if (t != ossl::KeyType::kRSA && t != ossl::KeyType::kEC && t != ossl::KeyType::kEd25519) {
    return Error("private key cannot be used as a signer");
  }
  return key;
}

Result<ossl::Key> UnmarshalRSAPrivateKey(std::string_view text) {
  KX_ASSIGN_OR_RETURN(ossl::Key k, UnmarshalPrivateKey(text));
  if (k.type() != ossl::KeyType::kRSA) return Error("key is not of type RSA");
  return k;
}

Result<ossl::Key> UnmarshalRSAPublicKey(std::string_view text) {
  PEMBlock b;
  std::string_view rest;
  if (!DecodePEM(text, &b, &rest)) return Error("no PEM block found");
  if (b.type != "RSA PUBLIC KEY" && b.type != "PUBLIC KEY") return Error("invalid PEM block type");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.bytes.data());
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(b.bytes.size()));
  if (!k) return ossl::LastError("x509: failed to parse public key");
  ossl::Key key(k);
  if (key.type() != ossl::KeyType::kRSA) return Error("invalid public key type");
  return key;
}

Result<ossl::Cert> UnmarshalX509Certificate(std::string_view text) {
  KX_ASSIGN_OR_RETURN(auto r, unmarshalNextX509Certificate(text));
  return std::move(r.first);
}

Result<std::vector<ossl::Cert>> UnmarshalX509Certificates(std::string_view text) {
  std::vector<ossl::Cert> out;
  // The END line's own line end belongs to its block; anything else remains.
  while (!text.empty()) {
    KX_ASSIGN_OR_RETURN(auto r, unmarshalNextX509Certificate(text));
    out.push_back(std::move(r.first));
    text = r.second;
  }
  return out;
}

std::string MarshalX509Certificate(const ossl::Cert& cert) {
  return EncodePEM({"CERTIFICATE", {}, cert.Der()});
}

Result<ssh::PublicKey> UnmarshalSSHCertificate(std::string_view line) {
  KX_ASSIGN_OR_RETURN(ssh::AuthorizedKeyLine k, ssh::ParseAuthorizedKey(line));
  // A plain public key, as opposed to a certificate, is refused, and its type is named in the
  // error.
  if (!k.key.IsCertificate()) return Error("invalid certificate, got: " + k.key.Type());
  return k.key;
}

Result<ssh::PrivateKey> ParseRawPrivateKeyWithPassphrase(std::string_view text,
                                                         std::optional<std::string_view> passphrase) {
  KX_ASSIGN_OR_RETURN(ssh::ParsedPrivateKey k, ssh::ParsePrivateKey(text, passphrase));
  // Only the key is returned; the rest of the parse result is dropped.
  return k.key;
}

}  // namespace kx::certcodec

/*
 * Pins RDP target certificates on first use, keyed by target name. Summarize extracts the issuer
 * common name, the DNS subject alternative names and an upper-case SHA-256 of the DER, which both
 * the log description and the pin file use. Judge reads the pin file under a lock file, records an
 * unknown target at once, and releases the lock before asking the console about a changed
 * certificate. Only a confirmed answer rewrites that pin, under a second lock.
 */
#include "localkx/gwclient/rdp_targetpins.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "base/filelock.h"
#include "base/json.h"
#include "base/text.h"
#include "safefile/safefile.h"

namespace kx::localkx::gwclient {

namespace typed = log::typed;
using json = nlohmann::json;

CertSummary Summarize(const ossl::Cert& cert) {
  CertSummary s;
  X509* x = cert.get();
  // Zeroed so that a certificate without an issuer common name leaves `s.issuer` empty.
  char cn[512] = {};
  if (X509_NAME_get_text_by_NID(X509_get_issuer_name(x), NID_commonName, cn, sizeof cn) > 0) s.issuer = cn;
  // Only the DNS entries of the subject alternative name are kept, in certificate order; the
  // decoded stack is freed here.
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type != GEN_DNS) continue;
      const ASN1_IA5STRING* d = n->d.dNSName;
      s.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)), ASN1_STRING_length(d));
    }
    GENERAL_NAMES_free(names);
  }
  std::string der = cert.Der();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  s.sha256 = HexEncode(std::string(reinterpret_cast<char*>(md), n));
  for (char& c : s.sha256) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string DescribeRDPServerCertificate(const CertSummary& s) {
  return fmt::format("RDP Server Certificate\n Issuer: {}\n DNS Names: [{}]\n Fingerprint: sha256:{}\n", s.issuer,
                     fmt::join(s.dnsNames, " "), s.sha256);
}

std::string DefaultTargetPinsPath(const Context& ctx) {
  return (std::filesystem::path(appdir::FromContext(ctx).Data) / "rdp_target_pins.json").string();
}

namespace {

Result<json> readPins(const std::string& path) {
  std::ifstream f(path);
  // A pin file that can't be opened, as on first run, counts as no pins.
  if (!f) return json::object();
  std::stringstream ss;
  ss << f.rdbuf();
  json j = ParseJSONOrDiscarded(ss.str());
  // Content that does not yield a JSON object is an error and is not overwritten.
  if (!j.is_object()) return Error("RDP target pin file " + path + " is not a JSON object");
  return j;
}

Result<void> writePins(const std::string& path, const json& pins) {
  return safefile::WriteFile(path, DumpJSON(pins, 2) + "\n", 0600);
}

}  // namespace

Result<bool> TargetCertPins::Judge(const Context& ctx, const std::string& target, const ossl::Cert& cert,
                                   interaction::Activities& user, const typed::Logger& l) const {
  CertSummary s = Summarize(cert);
  std::error_code ec;
  // A failure to create the folder is kept in `ec` and not acted on here.
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  std::string known;
  {
    KX_ASSIGN_OR_RETURN(FileLock lock, FileLock::Acquire(ctx, path_ + ".lock", std::chrono::seconds(10)));
    KX_ASSIGN_OR_RETURN(json pins, readPins(path_));
    auto it = pins.find(target);
    // A non-string entry for the target counts as unknown and is replaced by the new pin.
    if (it != pins.end() && it->is_string()) {
      known = it->get<std::string>();
    } else {
      pins[target] = s.sha256;
      KX_TRY(writePins(path_, pins));
    }
  }
  // An empty `known` means the pin was just written: first use is trusted with a notice whose own
  // result is ignored.
  if (known.empty()) {
    std::string notice = fmt::format(
        "Trusting the certificate of RDP target {} on first use: issuer {}, DNS names [{}], fingerprint sha256:{}\n",
        target, s.issuer, fmt::join(s.dnsNames, " "), s.sha256);
    l.Info("RDP target certificate trusted on first use",
           {typed::String("target", target), typed::String("fingerprint", "sha256:" + s.sha256)});
    (void)user.WarningWithoutPrompt(ctx, notice);
    return true;
  }
  if (known == s.sha256) return true;
  // No lock is held while a person decides.
  std::string question = fmt::format(
      "WARNING: the certificate of RDP target {} has changed.\n{}It was sha256:{} before.\nTrust the new certificate",
      target, DescribeRDPServerCertificate(s), known);
  auto answer = user.ConfirmWithWarning(ctx, question).Wait(ctx);
  // Anything but an explicit yes refuses: a failed wait, an answer closed without a value as with
  // no console, an answer carrying an error, or a no.
  bool yes = answer && *answer && !(*answer)->Err && (*answer)->Result;
  if (!yes) {
    l.Info("Host Key rejected", {typed::String("target", target), typed::String("fingerprint", "sha256:" + s.sha256)});
    return false;
  }
  // The file is read again under a fresh lock, so pins written for other targets while the person
  // decided are kept.
  KX_ASSIGN_OR_RETURN(FileLock again, FileLock::Acquire(ctx, path_ + ".lock", std::chrono::seconds(10)));
  KX_ASSIGN_OR_RETURN(json now, readPins(path_));
  now[target] = s.sha256;
  KX_TRY(writePins(path_, now));
  return true;
}

}  // namespace kx::localkx::gwclient

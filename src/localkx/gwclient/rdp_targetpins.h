// The gateway asks the client to judge the RDP target's certificate. Each
// target name keeps the SHA-256 of the certificate it first showed (a JSON
// file in the data folder, 0600, replaced atomically under a lock file): an
// unknown target is trusted and recorded with a notice, the same certificate
// is trusted, another one is trusted only when the person at the console
// says so, and refused without a console.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kxt/interaction/interaction.h"
#include "lib/log/typed.h"
#include "lib/ossl/ossl.h"

namespace kx::localkx::gwclient {

namespace interaction = kxt::interaction;

struct CertSummary {
  std::string issuer;                  // the issuer's common name
  std::vector<std::string> dnsNames;
  std::string sha256;                  // upper-case hexadecimal of the DER's digest
};
CertSummary Summarize(const ossl::Cert& cert);
// "RDP Server Certificate\n Issuer: ...\n DNS Names: [a b]\n Fingerprint: sha256:...\n"
std::string DescribeRDPServerCertificate(const CertSummary& s);

class TargetCertPins {
 public:
  // `path`: the pin file; "<path>.lock" guards it.
  explicit TargetCertPins(std::string path) : path_(std::move(path)) {}
  // The verdict for `cert` shown for `target`.
  Result<bool> Judge(const Context& ctx, const std::string& target, const ossl::Cert& cert,
                     interaction::Activities& user, const log::typed::Logger& l) const;

 private:
  std::string path_;
};

// "<data>/rdp_target_pins.json"
std::string DefaultTargetPinsPath(const Context& ctx);

}  // namespace kx::localkx::gwclient

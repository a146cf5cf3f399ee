// The client's trust-on-first-use stores are files in the user's data folder:
// the RDP target pins (JSON) and the gateway's known certificates (lines).
// Whatever either holds, a connection is judged or refused cleanly, and the
// file written back is one the next connection reads. The input is written
// as both files; the certificate shown is the one below.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "certcodec/certcodec.h"
#include "localkx/gwclient/gwclient.h"
#include "localkx/gwclient/rdp_targetpins.h"
#include "support/fuzz_ca.h"

namespace {

using namespace kx;
namespace interaction = kxt::interaction;

// A single CA pair serves both purposes: its certificate is the RDP target's certificate and the
// gateway's presented certificate, and the pair is the client key pair in the gateway TLS config.
constexpr const char* kCert = testsupport::kFuzzCACert;
constexpr const char* kKey = testsupport::kFuzzCAKey;

// Nobody at the console: a changed certificate is refused.
class NoConsole final : public interaction::Activities {
 public:
  // Every prompt returns a closed Answer, and WarningWithoutPrompt succeeds silently. Any decision
  // that needs the user's consent therefore ends without it.
  interaction::Answer<interaction::ConfirmResult> ConfirmUnenrollFromTeam(const Context&,
                                                                          const std::string&) override {
    return Closed<interaction::ConfirmResult>();
  }
  interaction::Answer<interaction::ConfirmResult> ConfirmWithWarning(const Context&, const std::string&) override {
    return Closed<interaction::ConfirmResult>();
  }
  interaction::Answer<interaction::ADCredentials> RequestActiveDirectoryCredentials(
      const Context&, const std::vector<std::string>&) override {
    return Closed<interaction::ADCredentials>();
  }
  interaction::Answer<interaction::UserAccessMethodResult> RequestUserAccessMethod(
      const Context&, const std::string&, const std::vector<client::sdk::UserAccessMethod>&) override {
    return Closed<interaction::UserAccessMethodResult>();
  }
  interaction::Answer<interaction::UserAccessMethodResultWithSDKModel> RequestUserAccessMethodWithSDKModel(
      const Context&, const std::string&, const std::vector<client::lmx::UserAccessMethod>&) override {
    return Closed<interaction::UserAccessMethodResultWithSDKModel>();
  }
  interaction::Answer<interaction::AccessRequestPendingResult> ShowAccessRequestPending(const Context&,
                                                                                        const std::string&,
                                                                                        const std::string&) override {
    return Closed<interaction::AccessRequestPendingResult>();
  }
  Result<void> WarningWithoutPrompt(const Context&, const std::string&) override { return Ok(); }

 private:
  // Builds an Answer that is closed before it is returned, which is the reply each prompt gives.
  template <typename T>
  static interaction::Answer<T> Closed() {
    interaction::Answer<T> a;
    a.Close();
    return a;
  }
};

// Shared by every fuzz run. gateway is the VerifyPeerCertificate callback, bound to
// "gw.example:8443" and to the store file inside dir.
struct Fixture {
  std::string dir;
  ossl::Cert cert;
  utils::ugrpc::PeerCheck gateway;
};

const Fixture& Fix() {
  // Built on the first call and never freed. If mkdtemp or the TLS config fails, the process
  // aborts. The atexit hook removes the temporary folder, and the warning sink discards the
  // first-use banner.
  static const Fixture* f = [] {
    auto* f = new Fixture;
    char tmpl[] = "/tmp/client_pins_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    f->dir = tmpl;
    std::atexit([] { std::filesystem::remove_all(Fix().dir); });
    f->cert = *certcodec::UnmarshalX509Certificate(kCert);
    auto tls = localkx::gwclient::GatewayClientSkipHostVerificationWithStore(
        kCert, kKey, "gw.example:8443", f->dir + "/gateway_known_certificates", [](std::string_view) {});
    if (!tls) std::abort();
    f->gateway = tls->VerifyPeerCertificate;
    return f;
  }();
  return *f;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& f = Fix();
  NoConsole user;
  localkx::gwclient::TargetCertPins pins(f.dir + "/rdp_target_pins.json");
  // The fuzzed bytes overwrite the pin file before each run's Judge, so every run starts from the
  // input rather than from what the previous run wrote back.
  Write(f.dir + "/rdp_target_pins.json", data, size);
  // A refused or failed first Judge is acceptable. If the first Judge accepts, though, the second
  // one must read back what the first wrote and accept too, or the run aborts.
  auto first = pins.Judge(Context::Background(), "rdp-a.example", f.cert, user, log::typed::Logger());
  // What a first use recorded is what the next use finds.
  if (first && *first) {
    auto next = pins.Judge(Context::Background(), "rdp-a.example", f.cert, user, log::typed::Logger());
    if (!next || !*next) std::abort();
  }

  Write(f.dir + "/gateway_known_certificates", data, size);
  std::vector<std::string> raw{f.cert.Der()};
  // The same round trip applies to the gateway store. If the first check passes, whether by
  // matching or by recording a new pin, the second check reads the rewritten file and must also
  // pass.
  if (f.gateway(raw) && !f.gateway(raw)) std::abort();
  return 0;
}

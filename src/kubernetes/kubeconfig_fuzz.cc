// The kubeconfig is the user's file, edited by hand and by other tools, and
// KUBERNETES_EXEC_INFO comes from the Kubernetes client: whatever they hold,
// the updater edits the document or refuses it cleanly, and what it writes it
// can read back and update again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "kubernetes/kubernetes.h"
#include "kxt/kubeconfig.h"

namespace {

using namespace kx::kubernetes;

KubeconfigDetails Details() {
  KubeconfigDetails d;
  d.AccountID = "acct-1";
  d.TeamName = "acme";
  d.TeamURL = "https://app.kestrix.io";
  d.ValidAccountIDs = {"acct-1", "acct-2"};
  for (const char* key : {"prod", "lab"}) {
    d.Clusters[key] = {std::string("c-") + key, std::string("https://") + key + ".example:6443", "Q0EK"};
    d.Contexts[key] = {key, std::string("c-") + key, "alice", "default"};
  }
  d.AuthInfo["alice"] = {kAuthInfoTypeKXTToken, KXTTokenAuthInfoDetails{}};
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kx::FakeClock clock{kx::SystemTime(std::chrono::seconds(1683036309))};
  static KubeconfigUpdater* updater =
      NewKubeconfigUpdater({.version = "1.76.0", .clock = &clock, .kxt_binary = "/usr/bin/kxt"})->release();
  static const KubeconfigDetails details = Details();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)kx::kxt::updateFromKubernetesExecInfo(std::string(in));
  auto out = updater->Update(in, details);
  if (!out) return 0;
  // What it wrote, it reads back and can update again.
  if (!updater->Update(*out, details)) std::abort();
  return 0;
}

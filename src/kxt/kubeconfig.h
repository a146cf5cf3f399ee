// The kubeconfig file of `kubernetes list-clusters`, `kubernetes kubeconfig
// update` and the login, and the credential plugin side of `kubernetes
// authenticate`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/sdk/user_types.h"
#include "kubernetes/kubernetes.h"
#include "localkx/state/state.h"

namespace kx::kxt {

// KXT_KUBECONFIG when set (even empty), else ~/.kube/config; empty when no
// home directory is known.
std::string defaultKubeconfig();

// The file's bytes, or the default document when it does not exist (its
// folder is made, 0700, when missing).
Result<std::string> readOrCreateKubeconfig(const std::string& path);

Result<std::string> patchKubeconfig(kubernetes::KubeconfigUpdater& updater, std::string_view kubeconfig,
                                    const localkx::state::TeamState& team,
                                    const std::vector<client::sdk::KubernetesCluster>& clusters,
                                    const std::vector<localkx::state::TeamPtr>& teams);

// Reads, patches and replaces the file atomically, keeping its mode (0600
// when new); a symbolic link's target is replaced. Any failure leaves the
// file as it was.
Result<void> readAndUpdateKubeconfig(const std::string& path, const localkx::state::State& state,
                                     const localkx::state::TeamState& team,
                                     const std::vector<client::sdk::KubernetesCluster>& clusters,
                                     kubernetes::UpdaterOptions opts = {});

// What the plugin input (KUBERNETES_EXEC_INFO) sets in place of the flags.
struct ExecInfoOverrides {
  std::optional<std::string> cluster_id;
  std::optional<std::string> team;
};
// `exec_info` is the variable's value, none when it is unset; errors come as
// "<cause>: parsing KUBERNETES_EXEC_INFO".
Result<ExecInfoOverrides> updateFromKubernetesExecInfo(const std::optional<std::string>& exec_info);

// The ExecCredential printed for the Kubernetes client (one-space indent,
// then a line feed); only "token" credentials are accepted.
Result<std::string> buildExecCredential(const client::sdk::KubernetesCredentialResponse& response);

}  // namespace kx::kxt

// The kubernetes command group and the kubeconfig synchronisation after login.
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/errorf.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"
#include "client/sdk/client.h"
#include "kxt/extras.h"
#include "kxt/kubeconfig.h"
#include "kxt/kxtui.h"
#include "lib/log/logger.h"
#include "xclient/app/app.h"

namespace kx::kxt {

using localkx::state::TeamPtr;
namespace sdk = client::sdk;

namespace {

// The zero SystemTime prints as the fixed zero timestamp text instead of being formatted as the
// clock's epoch.
std::string TimeText(SystemTime t) {
  return t == SystemTime{} ? "0001-01-01T00:00:00Z" : FormatRFC3339(t);
}

// One cluster as list-clusters prints it.
struct clusterRecord final : printer::Record {
  // Borrowed pointer: a record is valid only while the cluster vector it points into is alive and
  // unchanged.
  const sdk::KubernetesCluster* c;
  explicit clusterRecord(const sdk::KubernetesCluster* cluster) : c(cluster) {}

  // Keeps the same keys as JSON below, so table columns and JSON fields match; ordered_json keeps
  // the keys in insertion order.
  printer::FieldMap Fields() const override {
    return {printer::Text("id", c->id),
            printer::Text("key", c->key),
            printer::Text("api_url", c->api_url),
            printer::Text("auth", c->auth),
            printer::Map("labels", c->labels),
            printer::Text("public_certificate", c->public_certificate),
            printer::Text("created_at", TimeText(c->created_at)),
            printer::Text("updated_at", TimeText(c->updated_at))};
  }
  std::string JSON() const override {
    nlohmann::ordered_json j{{"id", c->id},
                             {"key", c->key},
                             {"api_url", c->api_url},
                             {"auth", c->auth},
                             {"labels", c->labels.json()},
                             {"public_certificate", c->public_certificate},
                             {"created_at", TimeText(c->created_at)},
                             {"updated_at", TimeText(c->updated_at)}};
    return DumpJSON(j);
  }
};

// state is borrowed from the kxtui that produced it and must not outlive it.
struct ClustersAndState {
  std::vector<sdk::KubernetesCluster> clusters;
  localkx::state::State* state = nullptr;
  TeamPtr team;
};

// Loads local state, requires a current team, then lists clusters through that team's client; a
// missing team ends with errNoEnrolledTeam before any network call.
Result<ClustersAndState> getClustersAndState(kxtui& ui) {
  ClustersAndState out;
  KX_ASSIGN_OR_RETURN(out.state, ui.State());
  KX_ASSIGN_OR_RETURN(out.team, out.state->Current());
  if (!out.team) return errNoEnrolledTeam;
  KX_ASSIGN_OR_RETURN(auto tc, ui.TeamClient(true));
  KX_ASSIGN_OR_RETURN(out.clusters, tc->ListKubernetesClusters(ui.context()));
  return out;
}

}  // namespace

Result<void> k8sListClustersFn(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  KX_ASSIGN_OR_RETURN(ClustersAndState cs, getClustersAndState(ui));
  KX_ASSIGN_OR_RETURN(flag::OutputFormat format, flag::ParseOutput(c));
  KX_ASSIGN_OR_RETURN(std::vector<std::string> cols, flag::ParseColumns(c));
  // These columns are used when the flags name none.
  if (cols.empty()) cols = {"key", "api_url", "id", "auth", "labels"};
  // All records are built before any address is taken, since emplace_back may reallocate and move
  // them.
  std::vector<clusterRecord> records;
  for (const auto& cl : cs.clusters) records.emplace_back(&cl);
  std::vector<const printer::Record*> in;
  for (const auto& r : records) in.push_back(&r);
  // An empty list is not a failure: it prints "no clusters found" and returns without touching the
  // kubeconfig.
  if (auto printed = printWithOptionalColumnNames(in, format, cols, true); !printed) {
    if (!Is(printed.error(), ErrNoOutput)) return printed;
    std::fputs("no clusters found\n", stdout);
    return Ok();
  }
  if (c.Bool("skip-kubeconfig")) return Ok();
  const std::string filename = c.String("filename");
  if (filename.empty()) {
    std::fputs("unable to determine location of default kubeconfig, not updating local configuration", stderr);
    return Ok();
  }
  // Synchronising the kubeconfig is best effort here: a failure is printed as a warning and the
  // command still succeeds.
  if (auto r = readAndUpdateKubeconfig(filename, *cs.state, *cs.team, cs.clusters); !r) {
    std::fprintf(stderr, "warning: failed to synchronize kubeconfig: %s\n", r.error().Message().c_str());
  }
  return Ok();
}

Result<void> k8sKubeconfigUpdateFn(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  KX_ASSIGN_OR_RETURN(ClustersAndState cs, getClustersAndState(ui));
  const std::string filename = c.String("filename");
  if (filename.empty()) {
    std::fputs("Unable to determine default kubeconfig file. You may need to set KXT_KUBECONFIG.\n", stderr);
    return Ok();
  }
  // Unlike the listing command, a failed update is returned as this command's error.
  KX_TRY(readAndUpdateKubeconfig(filename, *cs.state, *cs.team, cs.clusters));
  std::printf("Updated %s successfully.\n", filename.c_str());
  return Ok();
}

Result<void> k8sKubeconfigPrintFn(const Context&, const flag::CliContext&) { return xclient::app::ErrNotImplemented; }
Result<void> k8sKubeconfigRemoveFn(const Context&, const flag::CliContext&) { return xclient::app::ErrNotImplemented; }

// Runs as the Kubernetes credential plugin: values from KUBERNETES_EXEC_INFO take the place of the
// cluster-id and team flags on a copy of the flags, and the resulting ExecCredential is written to
// stdout.
Result<void> k8sAuthenticateFn(const Context& ctx, const flag::CliContext& given) {
  std::optional<std::string> exec_info;
  if (const char* v = std::getenv("KUBERNETES_EXEC_INFO")) exec_info = v;
  KX_ASSIGN_OR_RETURN(ExecInfoOverrides o, updateFromKubernetesExecInfo(exec_info));
  flag::CliContext c = given;
  if (o.cluster_id) c.SetValues("cluster-id", {*o.cluster_id}, true);
  if (o.team) c.SetValues("team", {*o.team}, true);

  // Appends a suffix to the message of state and client errors, so the caller can tell which step
  // failed.
  const auto material = [](const Error& e) {
    return e.Embed(e.Message() + ": attempting to make Kubernetes authentication material");
  };
  kxtui ui(c, ctx);
  auto st = ui.State();
  if (!st) return material(st.error());
  KX_ASSIGN_OR_RETURN(TeamPtr team, (*st)->Current());
  if (!team) return errNoEnrolledTeam;
  auto tc = ui.TeamClient(true);
  if (!tc) return material(tc.error());
  auto cred = (*tc)->CreateKubernetesCredentials(ctx, c.String("cluster-id"));
  if (!cred) return cred.error().Embed(cred.error().Message() + ": requesting credentials");
  KX_ASSIGN_OR_RETURN(std::string out, buildExecCredential(*cred));
  std::fputs(out.c_str(), stdout);
  return Ok();
}

// Called after login; every failure is logged at debug level and swallowed, so the login itself
// never fails because of the kubeconfig.
void synchronizeKubeconfig(const Context&, kxtui& ui, const localkx::state::State& state,
                           const localkx::state::TeamState& team) {
  auto l = log::WithField("func", "synchronizeKubeconfig");
  const std::string path = defaultKubeconfig();
  if (path.empty()) {
    l.Debug("default kubeconfig is empty - skipping update");
    return;
  }
  auto tc = ui.TeamClient(true);
  if (!tc) {
    l.WithField("error", tc.error()).Debug("unable to create teamclient");
    return;
  }
  auto clusters = (*tc)->ListKubernetesClusters(ui.context());
  if (!clusters) {
    l.WithField("error", clusters.error()).Debug("failed to fetch list of kubernetes clusters");
    return;
  }
  if (auto r = readAndUpdateKubeconfig(path, state, team, *clusters); !r) {
    l.WithFields({{"error", r.error()}, {"kubeconfig", path}}).Debug("failed to update kubeconfig");
  }
}

}  // namespace kx::kxt

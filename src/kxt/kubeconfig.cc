/*
 * Locates, reads, patches and rewrites the kubeconfig, and handles the credential plugin exchange.
 * readAndUpdateKubeconfig makes the path absolute, follows a symbolic link to its target, reads
 * the file or falls back to the default document via readOrCreateKubeconfig, merges the team's
 * clusters via patchKubeconfig, and writes the result with safefile::ReplaceFile.
 * updateFromKubernetesExecInfo turns the plugin's JSON input into flag overrides, and
 * buildExecCredential renders the credential the Kubernetes client reads back.
 */
#include "kxt/kubeconfig.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/errorf.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/text.h"
#include "lib/log/logger.h"
#include "safefile/safefile.h"

namespace kx::kxt {

namespace {

// "config" gives ".", "/config" gives "/", and "a/b/config" gives "a/b".
std::string ParentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Open failures keep errno so callers can test for a missing file; read failures have no errno
// from stdio and are reported as EIO.
Result<std::string> ReadWhole(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return PathError("open", path, errno);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) return PathError("read", path, EIO);
  return out;
}

}  // namespace

std::string defaultKubeconfig() {
  // The variable wins even when set to an empty string, which yields no path at all.
  if (const char* v = std::getenv("KXT_KUBECONFIG")) return v;
  std::string home;
  // An empty HOME falls through to the password database.
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    log::WithField("error", "no home directory").Debug("defaultKubeconfig user.Current failed");
    return "";
  }
  return home + "/.kube/config";
}

Result<std::string> readOrCreateKubeconfig(const std::string& path) {
  auto data = ReadWhole(path);
  // Only a missing file falls back to the default document; any other read error is returned
  // wrapped.
  if (data) return data;
  if (!IsNotExist(data.error())) return data.error().Wrap(fmt::format("cannot use file {} as config file", Quote(path)));
  const std::string dir = ParentDir(path);
  // A bare file name means the working directory, which is not checked or created.
  if (dir != ".") {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      // Only a missing directory is created; any other stat failure is returned.
      if (errno != ENOENT) {
        return PathError("stat", dir, errno).Wrap(fmt::format("cannot use directory {} for config file", Quote(dir)));
      }
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      // Only the last directory is set to 0700, and only after creation succeeded; parents keep
      // the default mode.
      if (!ec) ::chmod(dir.c_str(), 0700);
      if (ec) {
        return PathError("mkdir", dir, ec.value())
            .Wrap(fmt::format("failed to create directory {} for config file", Quote(dir)));
      }
    }
  }
  // The default document is returned but not written; the caller writes it after patching.
  return std::string(kubernetes::kDefaultKubeconfig);
}

Result<std::string> patchKubeconfig(kubernetes::KubeconfigUpdater& updater, std::string_view kubeconfig,
                                    const localkx::state::TeamState& team,
                                    const std::vector<client::sdk::KubernetesCluster>& clusters,
                                    const std::vector<localkx::state::TeamPtr>& teams) {
  // Each cluster is stored under its key, so a later cluster with the same key replaces an earlier
  // one; every context uses the current team's user and the namespace "default".
  kubernetes::KubeconfigDetails d;
  for (const auto& c : clusters) {
    d.Clusters[c.key] = {c.id, c.api_url, Base64Encode(c.public_certificate)};
    d.Contexts[c.key] = {c.key, c.id, team.User, "default"};
  }
  d.AuthInfo[team.User] = {kubernetes::kAuthInfoTypeKXTToken, kubernetes::KXTTokenAuthInfoDetails{}};
  d.AccountID = team.ID;
  d.TeamName = team.Name;
  d.TeamURL = team.Url;
  // Account IDs of every known team are passed, not just the current one.
  for (const auto& t : teams) d.ValidAccountIDs.push_back(t->ID);
  return updater.Update(kubeconfig, d);
}

Result<void> readAndUpdateKubeconfig(const std::string& path, const localkx::state::State& state,
                                     const localkx::state::TeamState& team,
                                     const std::vector<client::sdk::KubernetesCluster>& clusters,
                                     kubernetes::UpdaterOptions opts) {
  // The updater is created first, so bad options fail before any file is read.
  KX_ASSIGN_OR_WRAP(auto updater, kubernetes::NewKubeconfigUpdater(std::move(opts)),
                    "could not create kubeconfig updater");
  std::error_code ec;
  std::string abs = std::filesystem::absolute(path, ec).string();
  if (ec) {
    return PathError("abs", path, ec.value())
        .Wrap(fmt::format("failed to extract path information for config file {}", Quote(path)));
  }
  // A link (a shared kubeconfig) keeps pointing at the file it names.
  struct stat lst;
  // Only a link at the path itself is resolved; if realpath fails the link path is kept. Writing
  // to the target leaves the link in place.
  if (::lstat(abs.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(abs.c_str(), resolved)) abs = resolved;
  }
  KX_ASSIGN_OR_RETURN(std::string current, readOrCreateKubeconfig(abs));
  KX_ASSIGN_OR_RETURN(std::string updated, patchKubeconfig(*updater, current, team, clusters, state.Teams));
  // Any failure before this step leaves the file untouched, because it is the only write.
  KX_TRY_WRAP(safefile::ReplaceFile(abs, updated, 0600), fmt::format("failed to update {}", Quote(abs)));
  return Ok();
}

Result<ExecInfoOverrides> updateFromKubernetesExecInfo(const std::optional<std::string>& exec_info) {
  ExecInfoOverrides out;
  if (!exec_info) return out;
  auto fail = [](const Error& e) { return e.Embed(e.Message() + ": parsing KUBERNETES_EXEC_INFO"); };
  // Missing or null fields read as empty strings, while present values of another type are errors
  // naming the key, so malformed input is refused without throwing.
  auto parsed = ParseJSON(*exec_info);
  if (!parsed) return fail(parsed.error());
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return fail(Error("ExecCredential is not a JSON object"));
  auto text = [&](const nlohmann::json& obj, const char* key) -> Result<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Errorf("{} is not a string", key);
    return it->get<std::string>();
  };
  auto version_text = text(j, "apiVersion");
  if (!version_text) return fail(version_text.error());
  auto kind_text = text(j, "kind");
  if (!kind_text) return fail(kind_text.error());
  const std::string version = *version_text, kind = *kind_text;
  // The version and kind must match exactly; an absent field reads as empty and fails this check.
  if (version != "client.authentication.k8s.io/v1" || kind != "ExecCredential") {
    return fail(Errorf("kxt only supports {} of {} not {} of {}", Quote("client.authentication.k8s.io/v1"),
                       Quote("ExecCredential"), Quote(version), Quote(kind)));
  }
  auto spec = j.find("spec");
  if (spec == j.end() || !spec->is_object() || !spec->contains("cluster") || (*spec)["cluster"].is_null()) {
    return out;  // "ExecCredential does not contain cluster information"
  }
  const nlohmann::json& cluster = (*spec)["cluster"];
  // Once a cluster is present it must be an object with a config object; an absent or null config
  // is reported as an unexpected end of input.
  if (!cluster.is_object()) return fail(Error("spec.cluster is not an object"));
  auto config = cluster.find("config");
  if (config == cluster.end() || config->is_null()) return fail(Error("unexpected end of JSON input"));
  if (!config->is_object()) return fail(Error("cluster config is not a JSON object"));
  auto str = [&](const char* key) -> Result<std::string> {
    auto r = text(*config, key);
    if (!r) return r.error().Embed("cluster config " + r.error().Message());
    return r;
  };
  auto cluster_id = str("kxt-cluster-id");
  if (!cluster_id) return fail(cluster_id.error());
  auto team = str("kxt-team-id");
  if (!team) return fail(team.error());
  // Empty IDs set no override, leaving the flag values in force.
  if (!cluster_id->empty()) out.cluster_id = *cluster_id;
  if (!team->empty()) out.team = *team;
  return out;
}

Result<std::string> buildExecCredential(const client::sdk::KubernetesCredentialResponse& response) {
  if (response.type != "token") {
    return Errorf("received {} format credentials which are not supported", Quote(response.type));
  }
  nlohmann::ordered_json status = {{"token", response.token}};
  if (response.expiration) {
    // The expiration is truncated to whole seconds before formatting.
    status["expirationTimestamp"] =
        FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(*response.expiration));
  }
  // ordered_json keeps this key order in the printed credential.
  nlohmann::ordered_json cred = {{"kind", "ExecCredential"},
                                 {"apiVersion", "client.authentication.k8s.io/v1"},
                                 {"spec", {{"interactive", false}}},
                                 {"status", status}};
  return WriteJSONIndent(cred, " ") + "\n";
}

}  // namespace kx::kxt

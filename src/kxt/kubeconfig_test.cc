/*
 * Tests the kubeconfig functions against real files in a per-test temporary directory, and checks
 * the result with kubectl when it is installed. The fixture holds one team and one cluster; Run
 * calls readAndUpdateKubeconfig with fixed updater options so the written document is predictable.
 * Other tests cover the default path lookup, the plugin input parser and the credential output,
 * which need no files.
 */
#include "kxt/kubeconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"

namespace kx::kxt {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Returns the permission bits only, or 0 when the file cannot be stat'ed.
mode_t Mode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class KubeconfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep directories of parallel runs and different tests apart;
    // removing first clears leftovers from an earlier crash.
    dir_ = ::testing::TempDir() + "/kubeconfig-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    team_ = std::make_shared<localkx::state::TeamState>();
    team_->ID = "acct-1";
    team_->Name = "acme";
    team_->User = "alice";
    team_->Url = "https://app.kestrix.io";
    state_.Teams.push_back(team_);
    client::sdk::KubernetesCluster c;
    c.id = "c-1";
    c.key = "prod";
    c.api_url = "https://prod:6443";
    c.public_certificate = "-----BEGIN CERTIFICATE-----\n";
    clusters_.push_back(c);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<void> Run(const std::string& path) {
    // A fixed version and binary path make the written exec section the same on every run.
    return readAndUpdateKubeconfig(path, state_, *team_, clusters_, {.version = "1.0", .kxt_binary = "/bin/kxt"});
  }

  std::string dir_;
  localkx::state::State state_;
  localkx::state::TeamPtr team_;
  std::vector<client::sdk::KubernetesCluster> clusters_;
};

TEST_F(KubeconfigFileTest, CreatesFolderAndFile) {
  // Both the home and .kube directories are missing, so the folder creation path is taken.
  const std::string path = dir_ + "/home/.kube/config";
  ASSERT_TRUE(Run(path));
  // Only the last directory gets 0700, and a new file gets 0600.
  EXPECT_EQ(Mode(dir_ + "/home/.kube"), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  const std::string text = ReadFile(path);
  EXPECT_TRUE(text.starts_with("apiVersion: v1\nclusters:\n- cluster:\n")) << text;
  EXPECT_NE(text.find("certificate-authority-data: \"LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCg==\""), std::string::npos);
  EXPECT_NE(text.find("current-context: \"\"\nkind: Config\npreferences: {}\nusers:\n- user:\n"), std::string::npos);
}

TEST_F(KubeconfigFileTest, KeepsModeAndLinksAndLeavesFileOnFailure) {
  const std::string real = dir_ + "/shared-config";
  const std::string link = dir_ + "/config";
  std::ofstream(real) << "# mine\nusers:\n- name: bob\n  user: {token: x}\n";
  ::chmod(real.c_str(), 0640);
  fs::create_symlink(real, link);
  ASSERT_TRUE(Run(link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Mode(real), 0640u);
  // The existing comment and user survive, with the missing keys added around them.
  EXPECT_TRUE(ReadFile(real).starts_with("# mine\napiVersion: v1\nkind: Config\nusers:\n- name: bob\n"));

  const std::string dup = dir_ + "/dup";
  // A user differing only in case from the team user makes the update fail with ErrDuplicateUser.
  const std::string content = "users:\n- name: Alice@Acme\n  user: {token: x}\n";
  std::ofstream(dup) << content;
  auto r = Run(dup);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kubernetes::ErrDuplicateUser));
  EXPECT_EQ(ReadFile(dup), content);
  // Files starting with ".sf-" would be temporary files left by a failed replace.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".sf-")) << e.path();
  }
}

// kubectl reads what the updater wrote, foreign entries included.
TEST_F(KubeconfigFileTest, KubectlReadsTheResult) {
  ProcessOptions probe;
  probe.argv = {"kubectl", "version", "--client"};
  probe.out = Stdio::kPipe;
  probe.err = Stdio::kStdout;
  // Probing first lets the test skip instead of fail on machines without kubectl.
  auto v = RunProcess(Context::Background(), probe);
  if (!v || !v->status.Success()) GTEST_SKIP() << "kubectl is not installed";
  const std::string path = dir_ + "/config";
  std::ofstream(path) << "# mine\napiVersion: v1\nclusters:\n- name: lab # the lab\n  cluster: {server: 'https://lab:6443'}\n"
                         "users: []\ncontexts:\n- name: lab\n  context: {cluster: lab, user: bob}\ncurrent-context: lab\n";
  ASSERT_TRUE(Run(path));
  auto kubectl = [&](std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {"kubectl", "--kubeconfig", path};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.out = Stdio::kPipe;
    o.err = Stdio::kStdout;
    auto r = RunProcess(Context::Background(), o);
    EXPECT_TRUE(r && r->status.Success()) << (r ? r->out : r.error().Message());
    return r ? r->out : "";
  };
  const std::string contexts = kubectl({"config", "get-contexts", "-o", "name"});
  EXPECT_EQ(contexts, "alice@prod.acme\nlab\n");
  const std::string view = kubectl({"config", "view", "-o", "jsonpath={.users[*].name} {.clusters[*].name} "
                                                            "{.users[0].user.exec.args} {.current-context}"});
  // The current context stays as it was, and the exec arguments carry the team's account ID.
  EXPECT_EQ(view, "alice@acme lab prod.acme [\"kubernetes\",\"authenticate\",\"--account\",\"acct-1\"] lab");
}

TEST(KubeconfigTest, DefaultPath) {
  const char* saved = std::getenv("KXT_KUBECONFIG");
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("KXT_KUBECONFIG", "", 1);
  EXPECT_EQ(defaultKubeconfig(), "");
  ::unsetenv("KXT_KUBECONFIG");
  ::setenv("HOME", "/home/zed", 1);
  EXPECT_EQ(defaultKubeconfig(), "/home/zed/.kube/config");
  ::setenv("HOME", saved_home.c_str(), 1);
  if (saved) ::setenv("KXT_KUBECONFIG", saved, 1);
}

TEST(KubeconfigTest, ReadsPluginInput) {
  auto none = updateFromKubernetesExecInfo(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->cluster_id);
  auto good = updateFromKubernetesExecInfo(
      R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","spec":{"interactive":false,)"
      R"("cluster":{"server":"https://x","config":{"provider":"kxt.kestrix.io","kxt-cluster-id":"c-7","kxt-team-id":"t-1"}}}})");
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->cluster_id, "c-7");
  EXPECT_EQ(good->team, "t-1");
  auto no_cluster =
      updateFromKubernetesExecInfo(R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","spec":{}})");
  ASSERT_TRUE(no_cluster);
  EXPECT_FALSE(no_cluster->cluster_id);
  auto beta = updateFromKubernetesExecInfo(
      R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","spec":{}})");
  ASSERT_FALSE(beta);
  EXPECT_EQ(beta.error().Message(),
            "kxt only supports \"client.authentication.k8s.io/v1\" of \"ExecCredential\" not "
            "\"client.authentication.k8s.io/v1beta1\" of \"ExecCredential\": parsing KUBERNETES_EXEC_INFO");
  // An empty string is not valid JSON, so it fails instead of meaning "unset".
  EXPECT_FALSE(updateFromKubernetesExecInfo(std::string("")));
  // Fields of the wrong type are refused, never thrown.
  struct Case {
    std::string in, error;
  };
  std::vector<Case> cases = {
      {R"({"kind":44444444444444444444050000.00000000002})", "kind is not a string: parsing KUBERNETES_EXEC_INFO"},
      {R"({"apiVersion":["v1"],"kind":"ExecCredential"})", "apiVersion is not a string: parsing KUBERNETES_EXEC_INFO"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","spec":{"cluster":{"config":)"
       R"({"kxt-team-id":7}}}})",
       "cluster config kxt-team-id is not a string: parsing KUBERNETES_EXEC_INFO"},
  };
  for (const auto& c : cases) {
    auto r = updateFromKubernetesExecInfo(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.error) << c.in;
  }
}

TEST(KubeconfigTest, BuildsExecCredential) {
  // The half second of the expiration is dropped, since the credential keeps whole seconds only.
  client::sdk::KubernetesCredentialResponse r{"token", "tok-1", SystemTime(std::chrono::milliseconds(1700000000500))};
  auto c = buildExecCredential(r);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c,
            "{\n \"kind\": \"ExecCredential\",\n \"apiVersion\": \"client.authentication.k8s.io/v1\",\n \"spec\": {\n"
            "  \"interactive\": false\n },\n \"status\": {\n  \"token\": \"tok-1\",\n  \"expirationTimestamp\": "
            "\"2023-11-14T22:13:20Z\"\n }\n}\n");
  r.type = "certificate";
  EXPECT_EQ(buildExecCredential(r).error().Message(), "received \"certificate\" format credentials which are not supported");
}

}  // namespace
}  // namespace kx::kxt

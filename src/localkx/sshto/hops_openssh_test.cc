// The generated configuration read by OpenSSH: two loopback sshd that trust
// one user CA, the second reached through the first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "base/process.h"
#include "lib/ssh/sshd_fixture.h"
#include "localkx/sshto/sshto.h"
#include "pkistore/pkistore.h"

namespace kx::localkx::sshto {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// Runs argv as a child in its own session under a 60-second timeout, so a hung ssh or ssh-keygen
// fails the test instead of blocking it; the cancel handle lives until the call returns.
Result<RunResult> Exec(std::vector<std::string> argv) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  return RunProcess(ctx, ProcessOptions{.argv = std::move(argv), .new_session = true});
}

// Returns only the permission bits, e.g. st_mode 0100600 gives 0600; if stat fails the zeroed
// struct yields 0, so a missing file fails a 0600 check instead of passing it.
int Mode(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(HopsOpenSSH, SecondServerThroughTheFirst) {
  ssh::testing::Sshd s1, s2;
  ASSERT_TRUE(s1.ready() && s2.ready());
  // Both trust the first server's user CA.
  ssh::testing::WriteFile(s2.Path("user_ca.pub"), ssh::testing::ReadFile(s1.Path("user_ca.pub")));
  ssh::testing::TempDir dir;
  const std::string d = dir.path().string();
  const std::string user = ssh::testing::CurrentUser();
  // Empty passphrase so ssh can load the key unattended; PKCS8 matches the form the credential
  // carries.
  ASSERT_TRUE(Exec({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-m", "PKCS8", "-f", d + "/key"}));
  // Signs key.pub with the first server's user CA for the current user as principal, writing
  // key-cert.pub beside it; both servers accept it because they share that CA.
  ASSERT_TRUE(Exec({"ssh-keygen", "-q", "-s", s1.Path("user_ca"), "-I", "kx", "-n", user, "-V",
                   "20200101000000Z:20300101000000Z", d + "/key.pub"}));
  std::string key = ssh::testing::ReadFile(d + "/key");
  std::string cert = ssh::testing::ReadFile(d + "/key-cert.pub");
  auto cred = [&](const ssh::testing::Sshd& s) {
    std::string line = "[127.0.0.1]:" + std::to_string(s.port()) + " " + s.HostKeyLine("ed25519");
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return json{{"type", "ssh"},
                {"ssh_user_name", user},
                {"ssh_known_hosts", {line}},
                {"details", {{"username", user}, {"public_key", ""}, {"private_key", key}, {"certificate", cert}}}};
  };
  json doc{{"hops",
            {{{"type", "ssh"}, {"hop_details", {{"address", "127.0.0.1"}, {"ssh_port", s1.port()}, {"credential_key", "k1"}}}},
             {{"type", "ssh"},
              {"hop_details", {{"address", "127.0.0.1"}, {"ssh_port", s2.port()}, {"credential_key", "k2"}}}}}},
           {"credentials", {{"k1", cred(s1)}, {"k2", cred(s2)}}}};
  client::sdk::ConnectionInfo info;
  ASSERT_TRUE(info.UnmarshalJSON(doc.dump()));

  // The data directory is pointed into the temp dir only around PrepareConfig and restored before
  // any assertion, so a failing ASSERT cannot leave the global redirected.
  appdir::Appdir saved = appdir::Current;
  appdir::Current.Data = d + "/data";
  auto c = NewWithPaths(kxt::config::NewDefaultConfig(), "/usr/bin/ssh", "",
                        pkistore::NewSSHDiskStore(appdir::Current.Data + "/ssh"));
  auto alias = c->PrepareConfig(Context::Background(), info);
  appdir::Current = saved;
  ASSERT_TRUE(alias) << alias.error().Message();
  ASSERT_EQ(*alias, "KESTRIX-SYNTHESIZED-HOP-1");

  // ssh -G resolves an alias without connecting; a nonzero exit means the generated file is
  // rejected for that entry.
  for (const char* a : {"KESTRIX-SYNTHESIZED-HOP-0", "KESTRIX-SYNTHESIZED-HOP-1"}) {
    auto g = Exec({"ssh", "-G", "-F", c->GetTmpCfgPath(), a});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status.code, 0) << a << ": " << g->err;
  }
  // BatchMode makes ssh fail instead of prompting, so "ok" proves key and certificate
  // authentication through both hops.
  auto r = Exec({"ssh", "-F", c->GetTmpCfgPath(), "-o", "BatchMode=yes", *alias, "echo", "ok"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "ok\n") << r->err << "\n--- first sshd\n" << s1.Log() << "\n--- second sshd\n" << s2.Log();
  EXPECT_THAT(s1.Log(), HasSubstr("Accepted publickey"));
  EXPECT_THAT(s2.Log(), HasSubstr("Accepted publickey"));

  // The second entry's key, certificate and known-hosts file must be owner-only, inside 0700
  // directories.
  const sshutils::conf::Host& e = *c->cfg.hosts[1];
  for (const auto& p : {e.IdentityFile->front(), e.IdentityFile->front() + "-cert.pub", e.UserKnownHostsFile->front()}) {
    EXPECT_EQ(Mode(p), 0600) << p;
    EXPECT_EQ(Mode(std::filesystem::path(p).parent_path()), 0700) << p;
  }
}

}  // namespace
}  // namespace kx::localkx::sshto

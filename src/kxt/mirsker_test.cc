#include "kxt/mirsker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/process.h"
#include "keyring/keyring.h"
#include "kxt/config/config.h"

namespace kx::kxt {
namespace {

namespace fs = std::filesystem;

struct MemoryKeyring : keyring::Keyring {
  std::map<std::string, std::string> saved;
  std::string Description() const override { return "memory"; }
  Result<std::string> GetPassword(std::string_view s, std::string_view u) override {
    auto it = saved.find(std::string(s) + "|" + std::string(u));
    if (it == saved.end()) return Error("not found");
    return it->second;
  }
  Result<keyring::SecretBox*> SecretBox() override { return Error("no box"); }
  Result<void> StorePassword(std::string_view s, std::string_view u, std::string_view p) override {
    saved[std::string(s) + "|" + std::string(u)] = std::string(p);
    return Ok();
  }
  keyring::Management* management() override { return nullptr; }
};

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

mode_t Mode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string RunTool(const std::vector<std::string>& argv) {
  ProcessOptions o;
  o.argv = argv;
  o.out = Stdio::kPipe;
  o.err = Stdio::kStdout;
  auto r = RunProcess(Context::Background(), o);
  return r && r->status.Success() ? r->out : "failed: " + (r ? r->out : r.error().Message());
}

TEST(MirskerInitTest, MakesKeyPairPassphraseAndSettingsOnce) {
  // A fresh machine: the configuration folder does not exist yet.
  const std::string dir = ::testing::TempDir() + "/mirsker-" + std::to_string(::getpid());
  fs::remove_all(dir);
  auto ring = std::make_shared<MemoryKeyring>();
  Context ctx = keyring::WithKeyring(Context::Background(), ring);
  MirskerEnv env{dir, dir + "/kxt.conf", [] { return Result<std::string>("CORP\\alice"); },
                 [] { return Result<std::string>("desk1"); }};
  std::string err;
  auto collect = [&](std::string_view s) -> Result<void> {
    err.append(s);
    return Ok();
  };
  ASSERT_TRUE(mirskerInit(ctx, env, collect));

  const std::string key = dir + "/mirsker_ssh_id_rsa.key";
  const std::string pub = key + ".pub";
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(Mode(pub), 0600u);
  const std::string pem = ReadFile(key);
  EXPECT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_NE(pem.find("DEK-Info: AES-128-CBC,"), std::string::npos);
  const std::string pub_line = ReadFile(pub);
  EXPECT_TRUE(pub_line.starts_with("ssh-rsa ")) << pub_line;
  EXPECT_TRUE(pub_line.ends_with(" CORP\\alice@desk1\n")) << pub_line;

  const std::string pass = ring->saved["SSH|" + key];
  ASSERT_EQ(pass.size(), 24u);
  for (char c : pass) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << pass;
  EXPECT_EQ(err.find(pass), std::string::npos);

  EXPECT_NE(RunTool({"ssh-keygen", "-l", "-f", pub}).find("4096 SHA256:"), std::string::npos);
  const std::string derived = RunTool({"ssh-keygen", "-y", "-P", pass, "-f", key});
  EXPECT_EQ(derived.substr(0, derived.find('\n')), pub_line.substr(0, pub_line.find(" CORP")));

  EXPECT_EQ(config::Get(env.config_path, "ssh_agent", "enable")->value, "true");
  EXPECT_EQ(config::Get(env.config_path, "ssh_agent", "keys")->value, "[\"" + key + "\"]");
  EXPECT_EQ(err,
            "WARNING: This command is intended for Mirsk Employees internal use only\n\n"
            "Generating new RSA/4096 private key...\n"
            "Saving Passphrase for private key... \n"
            "Saving Private Key to " + key + "\n"
            "Saving Public Key to " + pub + "\n"
            "\nSetting Configuration: kxt config ssh_agent.enable true\n"
            "Setting Configuration: kxt config ssh_agent.keys [\"" + key + "\"]\n"
            "\nAdd the following SSH Public Key in eVoss self service:\n" + pub_line + "\n\n");

  // A second run changes nothing.
  err.clear();
  ASSERT_TRUE(mirskerInit(ctx, env, collect));
  EXPECT_EQ(err, "WARNING: This command is intended for Mirsk Employees internal use only\n\nERROR: '" + key +
                     "' exists. Delete this file if you wish to re-run\n\n");
  EXPECT_EQ(ring->saved["SSH|" + key], pass);
  EXPECT_EQ(ReadFile(key), pem);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kx::kxt

#include "kxt/mirsker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/json.h"
#include "base/oserror.h"
#include "kxt/config/config.h"
#include "safefile/safefile.h"
#include "pkistore/passphrase.h"
#include "utils/sshkeygen/sshkeygen.h"
#include "utils/utils.h"
#include "xsys/xwin/folders.h"

namespace kx::kxt {

Result<std::string> CurrentUserName() {
  KX_ASSIGN_OR_RETURN(auto u, xsys::xwin::CurrentProcessUser());
  return u.Username;
}

Result<std::string> HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return ErrnoError("gethostname", errno);
  return std::string(buf);
}

Result<void> mirskerInit(const Context& ctx, const MirskerEnv& env, const gateways::WriteFunc& err) {
  KX_TRY(err("WARNING: This command is intended for Mirsk Employees internal use only\n\n"));
  const std::string key_path = env.config_dir + "/mirsker_ssh_id_rsa.key";
  const std::string pub_path = key_path + ".pub";
  struct stat st;
  if (::stat(key_path.c_str(), &st) == 0) {
    return err("ERROR: '" + key_path + "' exists. Delete this file if you wish to re-run\n\n");
  }
  if (errno != ENOENT) return PathError("stat", key_path, errno);

  KX_ASSIGN_OR_RETURN(std::string user, env.current_user());
  KX_ASSIGN_OR_RETURN(std::string host, env.host_name());
  // A fresh machine has no configuration folder yet; made before anything is stored.
  std::error_code ec;
  if (std::filesystem::create_directories(env.config_dir, ec)) {
    std::filesystem::permissions(env.config_dir, std::filesystem::perms::owner_all, ec);
  }
  if (ec) return PathError("mkdir", env.config_dir, ec.value());
  KX_TRY(err("Generating new RSA/4096 private key...\n"));
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string passphrase =
      utils::randString(kLetters, 24, [](uint64_t n) { return uint64_t(utils::crandInt64n(int64_t(n))); });
  KX_ASSIGN_OR_RETURN(auto pair, utils::sshkeygen::GenerateRSAKeyPairWithPassphrase(env.key_bits, passphrase));
  const std::string pub_line = pair.public_line + " " + user + "@" + host + "\n";

  KX_TRY(err("Saving Passphrase for private key... \n"));
  KX_TRY(pkistore::SaveSSHKeyPassphrase(ctx, key_path, passphrase));
  KX_TRY(err("Saving Private Key to " + key_path + "\n"));
  KX_TRY(safefile::WriteFile(key_path, pair.private_pem, 0600));
  KX_TRY(err("Saving Public Key to " + pub_path + "\n"));
  KX_TRY(safefile::WriteFile(pub_path, pub_line, 0600));

  KX_TRY(err("\nSetting Configuration: kxt config ssh_agent.enable true\n"));
  KX_TRY(kxt::config::Set(ctx, env.config_path, "ssh_agent", "enable", "true"));
  const std::string keys = WriteJSON(nlohmann::json::array({key_path}));
  KX_TRY(err("Setting Configuration: kxt config ssh_agent.keys " + keys + "\n"));
  KX_TRY(kxt::config::Set(ctx, env.config_path, "ssh_agent", "keys", keys));
  return err("\nAdd the following SSH Public Key in eVoss self service:\n" + pub_line + "\n\n");
}

}  // namespace kx::kxt

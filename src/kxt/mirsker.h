// `mirsker-init`: a passphrase-protected RSA/4096 key pair in the client's
// configuration folder, the passphrase in the keyring, and the client's SSH
// agent switched on with that key.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "kxt/gateways/frame_queue.h"

namespace kx::kxt {

struct MirskerEnv {
  std::string config_dir;   // the configuration folder (Appdir Config)
  std::string config_path;  // kxt.conf there (getConfigPath)
  // The user name as the system reports it (DOMAIN\user) and the host name.
  std::function<Result<std::string>()> current_user;
  std::function<Result<std::string>()> host_name;
  int key_bits = 4096;
};

// The system's own user and host name lookups.
Result<std::string> CurrentUserName();
Result<std::string> HostName();

// `ctx` carries the keyring; progress lines go to `err` (standard error).
Result<void> mirskerInit(const Context& ctx, const MirskerEnv& env, const gateways::WriteFunc& err);

}  // namespace kx::kxt

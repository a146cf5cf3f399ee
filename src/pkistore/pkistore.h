// Short-lived SSH material for the system's ssh program: keys with their
// certificates, generated ssh_config files and known_hosts fragments, each
// text file stamped with an expiry and swept once expired. Stores hold only
// their path (and id), keep no lock and may be shared between threads and
// processes: every file is written whole and atomically.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/random.h"
#include "base/text.h"
#include "lib/ossl/ossl.h"
#include "lib/ssh/keys.h"
#include "pkistore/passphrase.h"

namespace kx::sshutils::conf {
struct Config;
}

namespace kx::pkistore {

extern const Error ErrMissingExpiresError;  // "unable to find `kxt-expires: `"
extern const Error ErrExpiresParseError;    // "unable to find newline after kxt-expires"

struct SSHImportOpts {
  ssh::PublicKey Cert;  // an OpenSSH certificate
  ossl::Key Key;        // the private key it certifies: RSA, ECDSA or Ed25519
};

// What the background sweep uses of either store.
class StoreRemoveOlderThan {
 public:
  virtual ~StoreRemoveOlderThan() = default;
  // Sweeps on about one call in a hundred; whether it ran.
  virtual Result<bool> MaybeRemoveOlderThan(SystemTime cutoff) = 0;
  // Removes what expired strictly before `cutoff`.
  virtual Result<void> RemoveOlderThan(SystemTime cutoff) = 0;
};

class SSHStore : public StoreRemoveOlderThan {
 public:
  // The store's own configuration id (a random UUID).
  virtual std::string ConfigID() const = 0;
  virtual std::string SSHCertPathById(const std::string& id) const = 0;
  // Writes "<id>.config" (the store's ConfigID when `id` is empty); the id used.
  virtual Result<std::string> SSHConfigImport(const sshutils::conf::Config& config, const std::string& id,
                                              ZonedTime expires) = 0;
  virtual std::string SSHConfigPathById(const std::string& id) const = 0;
  // Writes the certificate line, the key and its "-cert" copy; the credential id.
  virtual Result<std::string> SSHImport(const SSHImportOpts& opts) = 0;
  virtual std::string SSHKeyPathById(const std::string& id) const = 0;
};

class KnownHostsStore : public StoreRemoveOlderThan {
 public:
  virtual std::string PathById(const std::string& id) const = 0;
  // The fragment's file name: SHA-1 of its whole content.
  virtual Result<std::string> KnownHostsImport(const std::vector<std::string>& lines, ZonedTime expires) = 0;
  virtual std::string Type() const = 0;  // "known_hosts_disk_store"
};

// The sweep draw and the import's cut-off come from `rand` and `clock`.
struct StoreEnv {
  const Clock* clock = nullptr;  // null: the system clock
  Random* rand = nullptr;        // null: the process-wide pseudo-random source
};

// Nothing is created on disk until an import.
std::shared_ptr<SSHStore> NewSSHDiskStore(std::string path, StoreEnv env = {});
std::shared_ptr<KnownHostsStore> NewKnownHostsDiskStore(std::string path, StoreEnv env = {});

// The expiry stamped in a generated file's header.
Result<ZonedTime> UnmarshalExpires(std::string_view content);

}  // namespace kx::pkistore

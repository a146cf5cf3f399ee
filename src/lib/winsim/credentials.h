// Credential Manager and DPAPI of the simulated host. Credentials belong to
// the account of the calling process (security.h); targets match without
// regard to letter case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/winsim/host.h"

namespace kx::winsim {

inline constexpr uint32_t CRED_TYPE_GENERIC = 1;
inline constexpr uint32_t CRED_PERSIST_SESSION = 1;
inline constexpr uint32_t CRED_PERSIST_LOCAL_MACHINE = 2;
inline constexpr uint32_t CRED_PERSIST_ENTERPRISE = 3;

struct Credential {
  uint32_t flags = 0;
  uint32_t type = CRED_TYPE_GENERIC;
  std::string target;
  std::string comment;
  int64_t last_written = 0;  // Windows time, set on write
  std::string blob;          // bytes as given
  uint32_t persist = CRED_PERSIST_LOCAL_MACHINE;
  std::string target_alias;
  std::string user;
};

class Credentials {
 public:
  explicit Credentials(Host host = Host::Current()) : host_(std::move(host)) {}

  // CredWriteW: replaces an entry of the same target and type.
  // ERROR_INVALID_PARAMETER for an empty target or an unknown persistence.
  Result<void> Write(const Credential& cred);
  // CredReadW: ERROR_NOT_FOUND when absent.
  Result<Credential> Read(std::string_view target, uint32_t type = CRED_TYPE_GENERIC) const;
  Result<void> Delete(std::string_view target, uint32_t type = CRED_TYPE_GENERIC);
  // The calling account's entries.
  Result<std::vector<Credential>> List() const;

 private:
  Host host_;
};

// CryptProtectData bound to the calling account (and `entropy`).
Result<std::string> ProtectData(std::string_view data, std::string_view entropy = {},
                                const Host& host = Host::Current());
// CryptUnprotectData: ERROR_INVALID_DATA when the blob was changed, was made
// for another account or with other entropy.
Result<std::string> UnprotectData(std::string_view blob, std::string_view entropy = {},
                                  const Host& host = Host::Current());

// CryptProtectData with a data description, which the blob carries (bound
// to it) and CryptUnprotectData hands back.
Result<std::string> ProtectDataDescribed(std::string_view data, std::string_view description,
                                         std::string_view entropy = {}, const Host& host = Host::Current());
struct UnprotectedData {
  std::string data;
  std::string description;
};
// Also opens blobs made without a description (an empty one).
Result<UnprotectedData> UnprotectDataDescribed(std::string_view blob, std::string_view entropy = {},
                                               const Host& host = Host::Current());

}  // namespace kx::winsim

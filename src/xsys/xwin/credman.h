// Credential Manager generic credentials and the Data Protection API with
// its data description.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::xsys::xwin {

inline constexpr uint32_t CRYPTPROTECT_UI_FORBIDDEN = 0x1;

struct GenericCredential {
  std::string TargetName;
  std::string UserName;
  std::string Comment;
  std::string CredentialBlob;  // bytes as stored
  uint32_t Persist = 2;        // CRED_PERSIST_LOCAL_MACHINE
};

// CredReadW of a generic credential; a missing one is ERROR_NOT_FOUND (1168).
Result<GenericCredential> ReadGenericCredential(std::string_view target);
// CredWriteW; replaces the credential of the same target.
Result<void> WriteGenericCredential(const GenericCredential& cred);

// CryptProtectData bound to the calling account, with no extra entropy and
// no prompt; the description is kept in the blob.
Result<std::string> CryptProtectData(std::string_view data, std::string_view description, uint32_t flags);
struct UnprotectedData {
  std::string Data;
  std::string Description;
};
// CryptUnprotectData; a blob that was changed or made for another account
// is ERROR_INVALID_DATA (13).
Result<UnprotectedData> CryptUnprotectData(std::string_view blob, uint32_t flags);

}  // namespace kx::xsys::xwin

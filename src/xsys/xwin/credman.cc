/*
 * Gives access to Credential Manager generic credentials and Data Protection API blobs by
 * forwarding to the simulated host in winsim. Each call first converts its string arguments to
 * UTF-16 and resolves the matching export, returning the first failure. Only after those checks
 * does it reach the simulated store. Fields are then copied between this package's record shapes
 * and winsim's.
 */
#include "xsys/xwin/credman.h"

#include "lib/winsim/credentials.h"
#include "xsys/xwin/security.h"
#include "xsys/xwin/syscall.h"

namespace kx::xsys::xwin {

namespace {

// Resolved lazily through Find(); a lookup failure is returned before any simulated data is read
// or written.
constexpr LazyProc procCryptProtectData("Crypt32.dll", "CryptProtectData");
constexpr LazyProc procCryptUnprotectData("Crypt32.dll", "CryptUnprotectData");

}  // namespace

Result<GenericCredential> ReadGenericCredential(std::string_view target) {
  // Only the conversion's success matters: its UTF-16 result is discarded, and winsim is given the
  // original narrow target.
  KX_TRY(UTF16FromString(target));
  KX_TRY(procCredReadW.Find());
  KX_ASSIGN_OR_RETURN(winsim::Credential c, winsim::Credentials().Read(target, CRED_TYPE_GENERIC));
  // Aggregate order maps target, user, comment, blob and persist onto TargetName, UserName,
  // Comment, CredentialBlob and Persist, so reordering either struct's fields would silently swap
  // values.
  return GenericCredential{c.target, c.user, c.comment, c.blob, c.persist};
}

Result<void> WriteGenericCredential(const GenericCredential& cred) {
  KX_TRY(UTF16FromString(cred.TargetName));
  KX_TRY(UTF16FromString(cred.UserName));
  KX_TRY(UTF16FromString(cred.Comment));
  KX_TRY(procCredWriteW.Find());
  winsim::Credential c;
  // The type is pinned to generic so this path can only write generic credentials, matching what
  // ReadGenericCredential asks for.
  c.type = CRED_TYPE_GENERIC;
  c.target = cred.TargetName;
  c.user = cred.UserName;
  c.comment = cred.Comment;
  c.blob = cred.CredentialBlob;
  c.persist = cred.Persist;
  return winsim::Credentials().Write(c);
}

Result<std::string> CryptProtectData(std::string_view data, std::string_view description, uint32_t flags) {
  (void)flags;  // the simulated host never prompts
  // Only the description is converted, because the data is opaque bytes and goes to winsim
  // unchanged.
  KX_TRY(UTF16FromString(description));
  KX_TRY(procCryptProtectData.Find());
  return winsim::ProtectDataDescribed(data, description);
}

Result<UnprotectedData> CryptUnprotectData(std::string_view blob, uint32_t flags) {
  (void)flags;
  KX_TRY(procCryptUnprotectData.Find());
  // The description stored with the blob comes back alongside the data; winsim's error, such as a
  // blob it rejects, is returned as is.
  KX_ASSIGN_OR_RETURN(winsim::UnprotectedData out, winsim::UnprotectDataDescribed(blob));
  return UnprotectedData{std::move(out.data), std::move(out.description)};
}

}  // namespace kx::xsys::xwin

/*
 * Answers account and machine queries from winsim: known folder paths, the process token's group
 * SIDs, the current user record, the drive root and the product UUID. Each public KnownFolder is
 * translated to winsim's matching enumerator before the call. Token handles opened here are closed
 * before the result is inspected.
 */
#include "xsys/xwin/folders.h"

#include "lib/winsim/accounts.h"
#include "lib/winsim/facts.h"
#include "lib/winsim/security.h"
#include "xsys/xwin/syscall.h"

namespace kx::xsys::xwin {

Result<std::string> KnownFolderPath(KnownFolder folder) {
  using W = winsim::KnownFolder;
  switch (folder) {
    case KnownFolder::LocalAppData: return winsim::KnownFolderPath(W::LocalAppData);
    case KnownFolder::LocalAppDataLow: return winsim::KnownFolderPath(W::LocalAppDataLow);
    case KnownFolder::RoamingAppData: return winsim::KnownFolderPath(W::RoamingAppData);
    case KnownFolder::ProgramData: return winsim::KnownFolderPath(W::ProgramData);
    case KnownFolder::Profile: return winsim::KnownFolderPath(W::Profile);
    case KnownFolder::Windows: return winsim::KnownFolderPath(W::Windows);
  }
  // Reached only when `folder` holds a value outside the enumerators, such as a cast integer.
  return ErrInvalidArgument();
}

Result<std::string> KnownFolderPathForToken(uint64_t token, KnownFolder folder) {
  using W = winsim::KnownFolder;
  // Preset to Profile, so an out-of-range `folder` asks for the profile path here instead of
  // failing as KnownFolderPath does.
  W w = W::Profile;
  switch (folder) {
    case KnownFolder::LocalAppData: w = W::LocalAppData; break;
    case KnownFolder::LocalAppDataLow: w = W::LocalAppDataLow; break;
    case KnownFolder::RoamingAppData: w = W::RoamingAppData; break;
    case KnownFolder::ProgramData: w = W::ProgramData; break;
    case KnownFolder::Profile: w = W::Profile; break;
    case KnownFolder::Windows: w = W::Windows; break;
  }
  return winsim::KnownFolderPathForToken(static_cast<winsim::TokenHandle>(token), w);
}

Result<std::vector<std::string>> ProcessTokenGroups() {
  KX_ASSIGN_OR_RETURN(winsim::TokenHandle tok, winsim::OpenProcessToken());
  auto info = winsim::GetTokenInfo(tok);
  (void)winsim::CloseToken(tok);
  if (!info) return info.error();
  return info->groups;
}

Result<ProcessUser> CurrentProcessUser() {
  KX_ASSIGN_OR_RETURN(winsim::Identity id, winsim::CurrentIdentity());
  ProcessUser u;
  u.Uid = id.sid;
  u.Username = id.domain + "\\" + id.user;
  // Local accounts have the machine's "None" group (RID 513) as primary
  // group; service accounts their own SID.
  if (id.sid.starts_with("S-1-5-21-")) {
    // Drops the last SID component and appends 513: "S-1-5-21-1-2-3-1001" becomes
    // "S-1-5-21-1-2-3-513". Name stays empty when the account lookup fails.
    u.Gid = id.sid.substr(0, id.sid.rfind('-')) + "-513";
    if (auto user = winsim::Accounts().GetUser(id.user)) u.Name = user->full_name;
  } else {
    // Any other SID, such as "S-1-5-18", is its own primary group, and Name is left empty.
    u.Gid = id.sid;
  }
  // A failed profile lookup leaves HomeDir empty instead of failing the whole record.
  if (auto home = winsim::KnownFolderPath(winsim::KnownFolder::Profile)) u.HomeDir = *home;
  return u;
}

std::string DriveRoot() { return winsim::Host::Current().Drive().string(); }

Result<std::vector<std::string>> ComputerSystemProductUUIDs() {
  KX_ASSIGN_OR_RETURN(winsim::HostFacts f, winsim::Facts().Get());
  // No UUID yields an empty list, not an error.
  if (f.product_uuid.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{f.product_uuid};
}

}  // namespace kx::xsys::xwin

// Known folders, the process token's groups, the system drive and the
// computer-system product: what the agent asks of the shell and of WMI.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kx::xsys::xwin {

enum class KnownFolder { LocalAppData, LocalAppDataLow, RoamingAppData, ProgramData, Profile, Windows };

// SHGetKnownFolderPath for the current account.
Result<std::string> KnownFolderPath(KnownFolder folder);
// The same for the account of a token, creating the folder when missing.
Result<std::string> KnownFolderPathForToken(uint64_t token, KnownFolder folder);

// The SIDs of the groups in this process's token.
Result<std::vector<std::string>> ProcessTokenGroups();

// The account this process runs as, as the OS user record describes it.
struct ProcessUser {
  std::string Uid;       // SID text
  std::string Gid;       // primary group SID text
  std::string Username;  // DOMAIN\name
  std::string Name;      // display name
  std::string HomeDir;   // profile directory
};
Result<ProcessUser> CurrentProcessUser();

// The root of the current drive, where a rooted path such as "/etc/ssh"
// resolves.
std::string DriveRoot();

// Win32_ComputerSystemProduct.UUID of every product the host reports.
Result<std::vector<std::string>> ComputerSystemProductUUIDs();

}  // namespace kx::xsys::xwin

/*
 * Turns the current Windows sessions into login records, copying each session's user name and
 * logon time in the order the session list gives them.
 */
#include "utils/logins/win_sessions/win_sessions.h"

#include "xsys/xwin/sessions.h"

namespace kx::utils::logins::win_sessions {

Result<std::vector<LoginRecord>> WinLoginRecordReader::ReadLoginRecords() {
  KX_ASSIGN_OR_RETURN(auto sessions, xsys::xwin::GetCurrentSessions(false));
  std::vector<LoginRecord> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions) out.push_back(LoginRecord{s.UserName, s.LogonTime});
  return out;
}

}  // namespace kx::utils::logins::win_sessions

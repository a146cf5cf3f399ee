/*
 * Lists, counts and logs off interactive sessions of the simulated host. Each public function
 * enumerates session ids and queries each session to filter by protocol. It then queries the
 * session again for its user or details. Any failed enumeration or query ends the whole call with
 * that error. Logoff failures, by contrast, are collected so that the remaining sessions are still
 * tried.
 */
#include "xsys/xwin/sessions.h"

#include "base/errorf.h"
#include "lib/winsim/sessions.h"
#include "xsys/xwin/syscall.h"

namespace kx::xsys::xwin {

namespace {

constexpr LazyProc procWTSEnumerateSessionsW("Wtsapi32.dll", "WTSEnumerateSessionsW");
constexpr LazyProc procWTSQuerySessionInformationW("Wtsapi32.dll", "WTSQuerySessionInformationW");
constexpr LazyProc procWTSLogoffSession("Wtsapi32.dll", "WTSLogoffSession");

// Compares byte by byte with std::tolower, so "Alice" matches "alice", and strings of different
// lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

Result<std::vector<winsim::Session>> Enumerate() {
  KX_TRY(procWTSEnumerateSessionsW.Find());
  return winsim::Sessions().Enumerate();
}

// One WTSQuerySessionInformation call.
Result<winsim::Session> Query(uint32_t id) {
  KX_TRY(procWTSQuerySessionInformationW.Find());
  return winsim::Sessions().Query(id);
}

}  // namespace

SystemTime ConvertFromWindowsEpoch(int64_t t) {
  // Zero means Windows reported no time. It is kept as the zero SystemTime rather than being
  // shifted before the epoch.
  if (t == 0) return SystemTime{};
  // The constant is the Windows time of SystemTime's epoch, and ticks are 100 ns, so the offset
  // plus 10 gives 1 µs.
  return SystemTime(std::chrono::nanoseconds((t - 116444736000000000LL) * 100));
}

Result<std::vector<SessionInfo>> GetCurrentSessions(bool include_disconnected) {
  KX_ASSIGN_OR_RETURN(auto sessions, Enumerate());
  std::vector<SessionInfo> out;
  for (const auto& entry : sessions) {
    KX_ASSIGN_OR_RETURN(auto proto, Query(entry.id));
    // Sessions of any other protocol are skipped before the details query.
    if (proto.protocol != winsim::WTS_PROTOCOL_CONSOLE && proto.protocol != winsim::WTS_PROTOCOL_RDP) continue;
    KX_ASSIGN_OR_RETURN(auto ex, Query(entry.id));
    // The "Services" station is never listed, whatever its protocol or state.
    if (ex.station == "Services") continue;
    // Disconnected sessions are skipped unless the caller asks to include them.
    if (ex.state == WTSDisconnected && !include_disconnected) continue;
    out.push_back(SessionInfo{entry.id, ex.station, ex.user, ex.domain, ConvertFromWindowsEpoch(ex.logon),
                              ConvertFromWindowsEpoch(ex.connect), ConvertFromWindowsEpoch(ex.disconnect),
                              ConvertFromWindowsEpoch(ex.last_input)});
  }
  return out;
}

Result<int> GetRdpSessionCountForUser(std::string_view name) {
  KX_ASSIGN_OR_RETURN(auto sessions, Enumerate());
  int count = 0;
  for (const auto& entry : sessions) {
    KX_ASSIGN_OR_RETURN(auto proto, Query(entry.id));
    // Only RDP sessions count, so a console session of the same user does not. State is not
    // checked, so disconnected RDP sessions are counted.
    if (proto.protocol != winsim::WTS_PROTOCOL_RDP) continue;
    KX_ASSIGN_OR_RETURN(auto user, Query(entry.id));
    if (EqualFold(user.user, name)) ++count;
  }
  return count;
}

Result<int> GetSessionCountForUser(std::string_view name) {
  KX_ASSIGN_OR_RETURN(auto sessions, Enumerate());
  int count = 0;
  for (const auto& entry : sessions) {
    KX_ASSIGN_OR_RETURN(auto proto, Query(entry.id));
    if (proto.protocol != winsim::WTS_PROTOCOL_CONSOLE && proto.protocol != winsim::WTS_PROTOCOL_RDP) continue;
    KX_ASSIGN_OR_RETURN(auto user, Query(entry.id));
    if (EqualFold(user.user, name)) ++count;
  }
  return count;
}

Result<void> LogoutRDPSessions(std::string_view name) {
  KX_ASSIGN_OR_RETURN(auto sessions, Enumerate());
  std::vector<std::string> failures;
  for (const auto& entry : sessions) {
    KX_ASSIGN_OR_RETURN(auto proto, Query(entry.id));
    if (proto.protocol != winsim::WTS_PROTOCOL_CONSOLE && proto.protocol != winsim::WTS_PROTOCOL_RDP) continue;
    KX_ASSIGN_OR_RETURN(auto user, Query(entry.id));
    if (!EqualFold(user.user, name)) continue;
    // A failure to resolve the procedure is recorded per session, like a logoff failure, rather
    // than returned at once.
    Result<void> st = procWTSLogoffSession.Find();
    if (st) st = winsim::Sessions().Logoff(entry.id);
    if (!st) failures.push_back(st.error().Message());
  }
  if (!failures.empty()) {
    std::string joined;
    // Messages are joined in enumeration order with "; ", giving for example "Access is denied.;
    // Element not found.".
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    return Errorf("WTSLogoffSession: errors: {}", joined);
  }
  return Ok();
}

}  // namespace kx::xsys::xwin

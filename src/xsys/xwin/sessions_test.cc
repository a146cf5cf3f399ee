/*
 * Tests session listing, counting and logoff against the simulated host, which starts with console
 * session 1 showing the logon screen with no user. Sessions are added through winsim::Sessions.
 * Faults injected through winsim::Faults make chosen WTS calls fail for chosen session ids. The
 * cases cover protocol and state filtering, case-insensitive user matching, the login record
 * reader built on these functions, collection of logoff failures, and how a failed query or
 * enumeration ends an operation.
 */
#include "xsys/xwin/sessions.h"

#include <gtest/gtest.h>

#include "lib/winsim/faults.h"
#include "lib/winsim/sessions.h"
#include "lib/winsim/testing.h"
#include "utils/logins/win_sessions/win_sessions.h"

namespace kx::xsys::xwin {
namespace {

using winsim::ScopedHost;
using winsim::Session;

TEST(Sessions, ListingAndCounting) {
  ScopedHost sim;
  winsim::Sessions s;
  auto active = s.Add({.protocol = winsim::WTS_PROTOCOL_RDP, .user = "Alice"});
  auto gone = s.Add({.protocol = winsim::WTS_PROTOCOL_RDP, .state = winsim::WTSDisconnected, .user = "Alice"});
  ASSERT_TRUE(s.Add({.id = 9, .station = "Other", .protocol = 1, .user = "Alice"}));  // neither console nor RDP
  ASSERT_TRUE(active && gone);

  auto connected = GetCurrentSessions(false);
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->size(), 2u);  // console at the logon screen and the active RDP session
  EXPECT_EQ((*connected)[0].SessionID, 1u);
  EXPECT_EQ((*connected)[0].UserName, "");
  // The console session has no logon, so its reported time of 0 stays SystemTime{}.
  EXPECT_EQ((*connected)[0].LogonTime, SystemTime{});
  EXPECT_EQ((*connected)[1].SessionID, *active);
  EXPECT_EQ((*connected)[1].UserName, "Alice");
  EXPECT_NE((*connected)[1].LogonTime, SystemTime{});
  // Including disconnected sessions adds the second Alice session; session 9 stays out because of
  // its protocol.
  EXPECT_EQ(GetCurrentSessions(true)->size(), 3u);

  // Both Alice RDP sessions are counted, the disconnected one too, whatever the case of the name.
  EXPECT_EQ(*GetRdpSessionCountForUser("Alice"), 2);
  EXPECT_EQ(*GetRdpSessionCountForUser("alice"), 2);
  EXPECT_EQ(*GetRdpSessionCountForUser("bob"), 0);

  // The login record reader sees the same two connected sessions in the same order.
  auto records = utils::logins::win_sessions::WinLoginRecordReader().ReadLoginRecords();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].Username, "");
  EXPECT_EQ((*records)[0].LoginTime, SystemTime{});
  EXPECT_EQ((*records)[1].Username, "Alice");

  // Ten 100 ns ticks past the offset make one microsecond.
  EXPECT_EQ(ConvertFromWindowsEpoch(116444736000000000LL + 10), SystemTime(std::chrono::microseconds(1)));
}

TEST(Sessions, ConsoleLogonIsListedNotCounted) {
  ScopedHost sim;
  winsim::Sessions s;
  // Clears the default console session so that session 2 can carry bob's console logon.
  ASSERT_TRUE(s.Logoff(1));
  ASSERT_TRUE(s.Add({.id = 2, .station = "Console", .protocol = winsim::WTS_PROTOCOL_CONSOLE, .user = "bob"}));
  // bob's only session is on the console, so his RDP count is 0 even though the listing shows him.
  EXPECT_EQ(*GetRdpSessionCountForUser("bob"), 0);
  auto listed = GetCurrentSessions(false);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->back().UserName, "bob");
  ASSERT_TRUE(LogoutRDPSessions("BOB"));
  // Logging off a console session leaves it listed with an empty user, so both console sessions
  // remain.
  EXPECT_EQ(GetCurrentSessions(false)->size(), 2u);
}

TEST(Sessions, LogoutMatchesNameWithoutCase) {
  ScopedHost sim;
  winsim::Sessions s;
  ASSERT_TRUE(s.Logoff(1));
  ASSERT_TRUE(s.Add({.id = 2, .station = "Console", .protocol = winsim::WTS_PROTOCOL_CONSOLE, .user = "Alice"}));
  auto rdp = s.Add({.protocol = winsim::WTS_PROTOCOL_RDP, .user = "Alice"});
  auto other = s.Add({.protocol = winsim::WTS_PROTOCOL_RDP, .user = "bob"});
  ASSERT_TRUE(LogoutRDPSessions("alice"));
  // The console session stays with its user cleared, the RDP session is gone, and bob's session is
  // untouched.
  EXPECT_EQ(s.Query(2)->user, "");
  EXPECT_FALSE(s.Query(*rdp));
  EXPECT_EQ(s.Query(*other)->user, "bob");
}

TEST(Sessions, LogoffFailuresAreJoined) {
  ScopedHost sim;
  winsim::Sessions s;
  auto a = s.Add({.protocol = winsim::WTS_PROTOCOL_RDP, .user = "alice"});
  auto b = s.Add({.protocol = winsim::WTS_PROTOCOL_RDP, .user = "alice"});
  auto c = s.Add({.protocol = winsim::WTS_PROTOCOL_RDP, .user = "alice"});
  winsim::Faults f;
  // The faults make the logoffs of a and c fail, with the messages expected below.
  ASSERT_TRUE(f.Add({.op = "WTSLogoffSession", .target = std::to_string(*a), .code = 5}));
  ASSERT_TRUE(f.Add({.op = "WTSLogoffSession", .target = std::to_string(*c), .code = 1168}));
  Result<void> st = LogoutRDPSessions("alice");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "WTSLogoffSession: errors: Access is denied.; Element not found.");
  // a and c remain because their logoffs failed, while b between them was still logged off.
  EXPECT_TRUE(s.Query(*a));
  EXPECT_FALSE(s.Query(*b));
  EXPECT_TRUE(s.Query(*c));
}

TEST(Sessions, FailedQueryStopsTheOperation) {
  ScopedHost sim;
  winsim::Sessions s;
  auto a = s.Add({.protocol = winsim::WTS_PROTOCOL_RDP, .user = "alice"});
  // The query of session 1, the first one enumerated, fails, so the logoff stops before reaching
  // a.
  ASSERT_TRUE(winsim::Faults().Add({.op = "WTSQuerySessionInformation", .target = "1", .code = 5}));
  EXPECT_EQ(LogoutRDPSessions("alice").error().Message(), "Access is denied.");
  EXPECT_TRUE(s.Query(*a));
  EXPECT_FALSE(GetCurrentSessions(true));
  // A failed enumeration ends the count before any query runs.
  ASSERT_TRUE(winsim::Faults().Add({.op = "WTSEnumerateSessions", .code = 5}));
  EXPECT_EQ(GetRdpSessionCountForUser("alice").error().Message(), "Access is denied.");
}

}  // namespace
}  // namespace kx::xsys::xwin

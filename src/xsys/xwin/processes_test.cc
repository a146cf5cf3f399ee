/*
 * Tests process listing, owner lookup and termination against a ScopedHost with one process
 * started for a new account. Injected faults check that each step of the owner lookup reports its
 * own error, and that a terminated process is no longer found.
 */
#include "xsys/xwin/processes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/winsim/accounts.h"
#include "lib/winsim/codes.h"
#include "lib/winsim/faults.h"
#include "lib/winsim/sessions.h"
#include "lib/winsim/testing.h"
#include "xsys/xwin/syscall.h"

namespace kx::xsys::xwin {
namespace {

TEST(Processes, ListOwnerAndTerminate) {
  winsim::ScopedHost sim;
  ASSERT_TRUE(winsim::Accounts().AddUser({.name = "alice", .password = "pw"}));
  std::string sid = *winsim::Accounts().LookupName("alice");
  uint32_t pid = *winsim::Sessions().StartProcess("notepad.exe", sid, 1);

  auto pids = EnumProcesses();
  ASSERT_TRUE(pids) << pids.error().Message();
  EXPECT_NE(std::find(pids->begin(), pids->end(), pid), pids->end());
  EXPECT_EQ(*GetProcessOwnerSid(pid), sid);

  // Each step of reading the owner fails on its own.
  for (const char* op : {"OpenProcess", "OpenProcessToken", "GetTokenInformation"}) {
    // A one-shot fault on this pid is used up by the one lookup, so the next iteration tests the
    // next step alone.
    ASSERT_TRUE(winsim::Faults().Add({.op = op, .target = std::to_string(pid), .code = ERROR_ACCESS_DENIED, .count = 1}));
    auto owner = GetProcessOwnerSid(pid);
    ASSERT_FALSE(owner) << op;
    EXPECT_TRUE(IsErrno(owner.error(), ERROR_ACCESS_DENIED)) << op;
  }

  ASSERT_TRUE(TerminateProcess(pid, 0));
  // Once the process is gone, a second termination and an owner lookup both give
  // ERROR_INVALID_PARAMETER.
  EXPECT_TRUE(IsErrno(TerminateProcess(pid, 1).error(), ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(IsErrno(GetProcessOwnerSid(pid).error(), ERROR_INVALID_PARAMETER));
  // Without a target the fault applies to the listing as a whole.
  ASSERT_TRUE(winsim::Faults().Add({.op = "EnumProcesses", .code = ERROR_ACCESS_DENIED}));
  EXPECT_TRUE(IsErrno(EnumProcesses().error(), ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace kx::xsys::xwin

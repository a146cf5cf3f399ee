/*
 * Checks both matrices against hand-written tables that list every combination, and checks that
 * concurrent first calls share one matrix. The local enums repeat the header's state and action
 * values, so each row reads like a line of the grid. Each row is fed to Compute, which must
 * succeed and give the row's action.
 */
#include "osedit/goals/matrices.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kx::osedit::goals {
namespace {

// Transcribed by hand from the decision grids, one line per combination.
TEST(MatricesTest, UserGrid) {
  // These values are passed straight to Compute, so they must equal the header's us* constants.
  enum N { Unknown = 0, Conflict = 1, Match = 2 };
  enum S { DELETED = 0, DISABLED = 1, ACTIVE = 2, ACCESS_REVOKED = 3 };
  enum R { RUnknown = 0, RNo = 1, RYes = 2 };
  enum A { Noop = 0, Create = 1, DeleteByName = 2, ReplaceByName = 3,
           // Value 5 is left out because it is userActionInvalidState, which no row should
           // produce.
           RevokeCurrentAccessByName = 4, KillPreviousSessions = 6 };
  struct Row {
    N name;
    S status;
    R revoke;
    A action;
  };
  // Rows run by name, then status, then revoke value.
  const Row grid[] = {
      {Unknown, DELETED, RUnknown, Noop},
      {Unknown, DELETED, RNo, Noop},
      {Unknown, DELETED, RYes, Noop},
      {Unknown, DISABLED, RUnknown, Noop},
      {Unknown, DISABLED, RNo, Noop},
      {Unknown, DISABLED, RYes, Noop},
      {Unknown, ACTIVE, RUnknown, Create},
      {Unknown, ACTIVE, RNo, Create},
      {Unknown, ACTIVE, RYes, Create},
      {Unknown, ACCESS_REVOKED, RUnknown, Noop},
      {Unknown, ACCESS_REVOKED, RNo, Noop},
      {Unknown, ACCESS_REVOKED, RYes, Noop},
      {Conflict, DELETED, RUnknown, DeleteByName},
      {Conflict, DELETED, RNo, DeleteByName},
      {Conflict, DELETED, RYes, DeleteByName},
      {Conflict, DISABLED, RUnknown, DeleteByName},
      {Conflict, DISABLED, RNo, DeleteByName},
      {Conflict, DISABLED, RYes, DeleteByName},
      {Conflict, ACTIVE, RUnknown, ReplaceByName},
      {Conflict, ACTIVE, RNo, ReplaceByName},
      {Conflict, ACTIVE, RYes, ReplaceByName},
      {Conflict, ACCESS_REVOKED, RUnknown, ReplaceByName},
      {Conflict, ACCESS_REVOKED, RNo, ReplaceByName},
      {Conflict, ACCESS_REVOKED, RYes, ReplaceByName},
      {Match, DELETED, RUnknown, DeleteByName},
      {Match, DELETED, RNo, DeleteByName},
      {Match, DELETED, RYes, DeleteByName},
      {Match, DISABLED, RUnknown, DeleteByName},
      {Match, DISABLED, RNo, DeleteByName},
      {Match, DISABLED, RYes, DeleteByName},
      {Match, ACTIVE, RUnknown, Noop},
      {Match, ACTIVE, RNo, Noop},
      {Match, ACTIVE, RYes, KillPreviousSessions},
      {Match, ACCESS_REVOKED, RUnknown, RevokeCurrentAccessByName},
      {Match, ACCESS_REVOKED, RNo, RevokeCurrentAccessByName},
      {Match, ACCESS_REVOKED, RYes, RevokeCurrentAccessByName},
  };
  // If a row were dropped, a combination would go unchecked, so the row count is pinned to 3×4×3.
  ASSERT_EQ(std::size(grid), 36u);
  const auto& m = nstateUserWindows();
  // ASSERT rather than EXPECT, since m-> below needs a built matrix.
  ASSERT_TRUE(m) << m.error().Message();
  for (const Row& r : grid) {
    // The dimension names are written out as literals, so they must match kUserName, kUserStatus
    // and kUserRevokeSessions.
    nstate::States in = {{"name", r.name}, {"status", r.status}, {"revoke_sessions", r.revoke}};
    auto got = m->Compute(in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, static_cast<nstate::Action>(r.action))
        << "name=" << r.name << " status=" << r.status << " revoke=" << r.revoke;
    // Also checked on its own, so a row transcribed wrongly still cannot hide a combination that
    // reaches the invalid action.
    EXPECT_NE(*got, userActionInvalidState);
  }
}

TEST(MatricesTest, GroupGrid) {
  enum N { Unknown = 0, Match = 1 };
  enum S { DELETED = 0, DISABLED = 1, ACTIVE = 2, ACCESS_REVOKED = 3 };
  enum A { Noop = 0, Create = 1, DeleteByName = 2 };
  // Unlike users, a matched group with ACCESS_REVOKED status maps to Noop.
  const std::tuple<N, S, A> grid[] = {
      {Unknown, DELETED, Noop},       {Unknown, DISABLED, Noop},
      {Unknown, ACTIVE, Create},      {Unknown, ACCESS_REVOKED, Noop},
      {Match, DELETED, DeleteByName}, {Match, DISABLED, DeleteByName},
      {Match, ACTIVE, Noop},          {Match, ACCESS_REVOKED, Noop},
  };
  const auto& m = nstateGroupWindows();
  ASSERT_TRUE(m) << m.error().Message();
  for (auto [name, status, action] : grid) {
    auto got = m->Compute({{"gname", name}, {"status", status}});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, static_cast<nstate::Action>(action)) << "gname=" << name << " status=" << status;
  }
}

// Eight threads race on the first call, so the function-local static is built while several
// threads are calling it.
TEST(MatricesTest, BuiltOnceFromManyThreads) {
  std::vector<const nstate::Matrix*> seen(8);
  {
    // Each jthread joins when it is destroyed at the end of this block, so every slot of seen is
    // written before the check below.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] { seen[i] = &*nstateUserWindows(); });
    }
  }
  // One address in every slot shows that a single matrix object was built.
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace kx::osedit::goals

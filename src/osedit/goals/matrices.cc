/*
 * Builds the two fixed Windows decision matrices and hands each out as a constant that is built
 * once per process. BuildUser and BuildGroup map each action to the list of state combinations
 * that choose it. They pass the size of each dimension and that map to nstate::NewByAction. The
 * public accessors keep the result, matrix or error, in a function-local static. The user matrix
 * has 3×4×3 = 36 combinations and the group matrix 2×4 = 8.
 */
#include "osedit/goals/matrices.h"

namespace kx::osedit::goals {
namespace {

using nstate::States;

Result<nstate::Matrix> BuildUser() {
  // Every revoke-sessions value alike, unless given per value.
  auto all = [](nstate::State name, nstate::State status) {
    std::vector<States> v;
    for (nstate::State r : {usRevokeSessionsUnknown, usRevokeSessionsNo, usRevokeSessionsYes}) {
      v.push_back({{kUserName, name}, {kUserStatus, status}, {kUserRevokeSessions, r}});
    }
    return v;
  };
  // A single combination, for pairs where the revoke-sessions value changes the action.
  auto one = [](nstate::State name, nstate::State status, nstate::State revoke) {
    return States{{kUserName, name}, {kUserStatus, status}, {kUserRevokeSessions, revoke}};
  };
  // Concatenates the lists in the order given.
  auto join = [](std::initializer_list<std::vector<States>> parts) {
    std::vector<States> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  // The counts add up to the whole grid: Noop 9+2, Create 3, DeleteByName 12, ReplaceByName 6,
  // RevokeCurrentAccessByName 3, KillPreviousSessions 1, which is 36. userActionInvalidState is
  // never listed.
  std::map<nstate::Action, std::vector<States>> by_action = {
      {userActionNoop,
       join({all(usNameUnknown, usStatusDeleted), all(usNameUnknown, usStatusDisabled),
             all(usNameUnknown, usStatusAccessRevoked),
             {one(usNameMatch, usStatusActive, usRevokeSessionsUnknown),
              one(usNameMatch, usStatusActive, usRevokeSessionsNo)}})},
      {userActionCreate, all(usNameUnknown, usStatusActive)},
      {userActionDeleteByName,
       join({all(usNameConflict, usStatusDeleted), all(usNameConflict, usStatusDisabled),
             all(usNameMatch, usStatusDeleted), all(usNameMatch, usStatusDisabled)})},
      {userActionReplaceByName,
       join({all(usNameConflict, usStatusActive), all(usNameConflict, usStatusAccessRevoked)})},
      {userActionRevokeCurrentAccessByName, all(usNameMatch, usStatusAccessRevoked)},
      {userActionKillPreviousSessions, {one(usNameMatch, usStatusActive, usRevokeSessionsYes)}},
  };
  // Dimension sizes are 3 names, 4 statuses and 3 revoke values, so every state used above must
  // stay below these counts.
  return nstate::NewByAction({{kUserName, 3}, {kUserStatus, 4}, {kUserRevokeSessions, 3}},
                             by_action);
}

Result<nstate::Matrix> BuildGroup() {
  auto g = [](nstate::State name, nstate::State status) {
    return States{{kGroupName, name}, {kGroupStatus, status}};
  };
  // Noop 5 + Create 1 + DeleteByName 2 = 8 = 2 names × 4 statuses.
  std::map<nstate::Action, std::vector<States>> by_action = {
      {groupActionNoop,
       {g(gsNameUnknown, gsStatusDeleted), g(gsNameUnknown, gsStatusDisabled),
        g(gsNameUnknown, gsStatusAccessRevoked), g(gsNameMatch, gsStatusActive),
        g(gsNameMatch, gsStatusAccessRevoked)}},
      {groupActionCreate, {g(gsNameUnknown, gsStatusActive)}},
      {groupActionDeleteByName, {g(gsNameMatch, gsStatusDeleted), g(gsNameMatch, gsStatusDisabled)}},
  };
  return nstate::NewByAction({{kGroupName, 2}, {kGroupStatus, 4}}, by_action);
}

}  // namespace

const Result<nstate::Matrix>& nstateUserWindows() {
  // C++ runs this initializer exactly once, even under concurrent first calls. A failed build is
  // kept as well, so every later call returns the same error without building again.
  static const Result<nstate::Matrix> m = BuildUser();
  return m;
}

const Result<nstate::Matrix>& nstateGroupWindows() {
  static const Result<nstate::Matrix> m = BuildGroup();
  return m;
}

}  // namespace kx::osedit::goals

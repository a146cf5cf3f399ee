// The two Windows decision matrices the goal collectors look users and groups
// up in. Built once per process on first use (safe from any thread); being
// fixed, a build failure shows in the tests, and a caller gets it as an error.
#pragma once

#include "base/error.h"
#include "osedit/nstate/nstate.h"

namespace kx::osedit::goals {

// Group dimensions "gname" and "status".
inline constexpr char kGroupName[] = "gname";
inline constexpr char kGroupStatus[] = "status";

inline constexpr nstate::State gsNameUnknown = 0;  // no local group by that name
inline constexpr nstate::State gsNameMatch = 1;
inline constexpr nstate::State gsStatusDeleted = 0;
inline constexpr nstate::State gsStatusDisabled = 1;
inline constexpr nstate::State gsStatusActive = 2;
inline constexpr nstate::State gsStatusAccessRevoked = 3;

inline constexpr nstate::Action groupActionNoop = 0;
inline constexpr nstate::Action groupActionCreate = 1;
inline constexpr nstate::Action groupActionDeleteByName = 2;

// User dimensions "name", "status" and "revoke_sessions".
inline constexpr char kUserName[] = "name";
inline constexpr char kUserStatus[] = "status";
inline constexpr char kUserRevokeSessions[] = "revoke_sessions";

inline constexpr nstate::State usNameUnknown = 0;   // no local account by that name
inline constexpr nstate::State usNameConflict = 1;  // found ignoring case, spelled otherwise
inline constexpr nstate::State usNameMatch = 2;
inline constexpr nstate::State usStatusDeleted = 0;
inline constexpr nstate::State usStatusDisabled = 1;
inline constexpr nstate::State usStatusActive = 2;
inline constexpr nstate::State usStatusAccessRevoked = 3;
inline constexpr nstate::State usRevokeSessionsUnknown = 0;  // never produced by a collector
inline constexpr nstate::State usRevokeSessionsNo = 1;
inline constexpr nstate::State usRevokeSessionsYes = 2;

inline constexpr nstate::Action userActionNoop = 0;
inline constexpr nstate::Action userActionCreate = 1;
// End the user's sessions and processes, then delete the account.
inline constexpr nstate::Action userActionDeleteByName = 2;
// Delete the account found under the other spelling, create the platform's name.
inline constexpr nstate::Action userActionReplaceByName = 3;
// End the user's sessions and processes, keep the account.
inline constexpr nstate::Action userActionRevokeCurrentAccessByName = 4;
inline constexpr nstate::Action userActionInvalidState = 5;  // no combination leads here
// End the user's sessions and processes and report the revocation as done.
inline constexpr nstate::Action userActionKillPreviousSessions = 6;

const Result<nstate::Matrix>& nstateUserWindows();
const Result<nstate::Matrix>& nstateGroupWindows();

}  // namespace kx::osedit::goals

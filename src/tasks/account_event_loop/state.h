// The account event loop's stored state (bucket "account_event_loop", key
// "data"). Its JSON keys are fixed by files already written, the misspelled
// one included.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/sdk/types.h"

namespace kx::tasks::account_event_loop {

inline constexpr const char* kStoreBucket = "account_event_loop";
inline constexpr const char* kStoreKey = "data";

struct managedServerAccount {
  std::string Username;      // "username"
  std::string PasswordId;    // "password_id"
  bool PasswordResetRequired = false;  // "passwordResetRequired"
  // The envelope last received, kept to set a drifted password again.
  std::optional<client::sdk::ServerAccountPassword> EncryptedPassword;  // "encrypted_password"
  // Fingerprint taken right after the password was set; empty when unknown.
  std::string PasswordHash;  // "password_hash"
};

struct TicketedAccountState {
  // Reports not yet delivered ("last_loop_password_acitons").
  std::vector<client::sdk::PasswordActionReport> LastLoopPasswordActions;
  // Platform account id -> record ("managed_accounts").
  std::map<std::string, managedServerAccount> ManagedAccounts;
  // Every local user of the last verification; none after a reset until the
  // next one ("all_account_usernames").
  std::optional<std::set<std::string>> AllAccountUsernames;
  bool PasswordCorrectionRequired = false;  // "PasswordCorrectionRequired"
};

// A fresh state: no managed accounts, an empty (not absent) user list.
TicketedAccountState NewState();

Result<std::string> EncodeState(const TicketedAccountState& s);
// Missing or null members read as empty; a member of the wrong kind fails.
Result<TicketedAccountState> DecodeState(std::string_view text);

}  // namespace kx::tasks::account_event_loop

// The client state file state.json: the enrolled teams with their protected
// tokens and offline credentials, and which team is the default. A State
// lives for one command run and is not safe for concurrent use; Save merges
// with what other processes saved meanwhile, under a lock on
// "state.json.lock".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "keyring/keyring.h"

namespace kx::localkx::state {

// A time as the file keeps it; the zero time (0001-01-01T00:00:00Z) means
// "never".
struct Time {
  std::optional<ZonedTime> at;  // none: the zero time

  static Time Zero() { return {}; }
  static Time At(SystemTime t, std::chrono::seconds offset = {}) { return Time{ZonedTime{t, offset}}; }
  bool IsZero() const { return !at.has_value(); }
  bool After(const Time& o) const;
  std::string String() const;  // RFC 3339 with trimmed fractional seconds
  static Result<Time> Parse(std::string_view s);
  bool operator==(const Time& o) const;
};

struct DMCredential {
  std::string GroupID;
  std::string GroupName;
  std::string Certificate;
  std::string RawPrivateKey;  // protected
  Time NotValidBefore;
  Time NotValidAfter;
  std::string Fingerprint;

  Result<std::string> GetDecryptedPrivateKey(const Context& ctx) const;
  Result<void> SetPrivateKey(const Context& ctx, std::string_view plaintext);
};

struct TeamState {
  std::string ID;
  std::string Name;
  std::string User;
  std::string Url;
  std::string RawToken;  // protected
  uint64_t LastUsed = 0;
  std::string RawClientToken;  // protected
  Time ClientTokenExpires;
  Time TokenRefreshAfter;
  std::vector<DMCredential> DMCredentials;
  std::string DMDefaultGroupName;
  std::string DMDefaultGroupID;
  std::string DMDefaultGatewayAddress;

  Result<std::string> GetDecryptedToken(const Context& ctx) const;
  Result<std::string> GetDecryptedClientToken(const Context& ctx) const;
  Result<void> SetToken(const Context& ctx, std::string_view plaintext);
  Result<void> SetClientToken(const Context& ctx, std::string_view plaintext);
  Result<DMCredential> FindDMCredentialByGroupID(std::string_view id) const;
  Result<DMCredential> FindDMCredentialByGroupName(std::string_view name) const;
};

using TeamPtr = std::shared_ptr<TeamState>;

class State {
 public:
  State() = default;

  std::string Version;
  std::vector<TeamPtr> Teams;
  std::string DefaultTeamID;

  // `directory` empty: the application data directory.
  static Result<State> LoadState(const std::string& directory);
  static Result<State> LoadState(const Context& ctx, const std::string& directory);
  // Loads and picks the team the command's options name. With an unknown
  // team the state comes back together with the error.
  static std::pair<std::optional<State>, std::optional<Error>> NewWithPreferredTeamHints(
      const Context& ctx, const std::string& directory, std::string_view instanceName, std::string_view teamName,
      std::string_view accountName);

  void DeduplicateState();
  TeamPtr ActiveAccount() const;
  Result<TeamPtr> Current() const;
  TeamPtr FindTeamStateByID(std::string_view id) const;
  Result<TeamPtr> Find(std::string_view teamName, std::string_view instOpt) const;
  // The existing team and the duplicate error, or none.
  std::pair<TeamPtr, std::optional<Error>> CheckDuplicateAccounts(const TeamState& team) const;
  Result<void> AddTeam(TeamPtr team, bool force);
  void RemoveTeamByID(std::string_view id);
  std::vector<TeamPtr> RemoveAllTeams();
  Result<void> Save(const Context& ctx = Context::Background());
  std::string DescribeTeam(const TeamState& team) const;
  // Protects the tokens and offline keys that `box` finds in clear, with
  // the context's box (callers pass that one).
  Result<void> EncryptTokensForState(const Context& ctx, keyring::SecretBox& box);

  const std::string& statePath() const { return statePath_; }
  const std::string& preferredTeamID() const { return preferredTeamID_; }
  // Time source for DescribeTeam; the real clock unless a test sets one.
  void SetClock(const Clock* clock) { clock_ = clock; }

  // The file's text as Save writes it.
  std::string Encode() const;
  static Result<State> Decode(std::string_view data);

 private:
  std::string preferredTeamID_;
  std::string statePath_;
  const Clock* clock_ = nullptr;
  // What this run loaded, to tell its own changes from other processes'.
  std::map<std::string, std::string> loaded_;  // team ID -> its encoded form
  std::string loaded_default_;
  void Remember();
};

}  // namespace kx::localkx::state

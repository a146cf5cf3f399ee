/*
 * Reads, edits and writes the client's state.json of enrolled teams, their protected tokens and
 * offline credentials, and the default team. Decoding uses typed readers that keep defaults for
 * missing or null keys and reject wrongly typed ones; encoding uses ordered JSON, so equal teams
 * always give equal text. LoadState decodes, snapshots each team's encoded form with Remember,
 * then deduplicates accounts. Save takes a file lock, rereads the file and merges it against those
 * snapshots, so teams that other processes added or changed survive. Secrets pass through the
 * context's keyring secret box, and team selection goes preferred team, then default, then first.
 */
#include "localkx/state/state.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include "appdir/appdir.h"
#include "base/errorf.h"
#include "base/filelock.h"
#include "base/fs.h"
#include "base/oserror.h"
#include "base/json.h"
#include "base/random.h"
#include "cachedhttp/url.h"
#include "client_trust_forwarding/client/client.h"
#include "client_trust_forwarding/client_trust_forwarding.h"
#include "lib/columns/columns.h"
#include "lib/log/logger.h"
#include "mkdirperms/mkdirperms.h"
#include "safefile/safefile.h"

namespace kx::localkx::state {

namespace {

using nlohmann::ordered_json;

// The text Time::String writes for a zero time and Time::Parse maps back to Time::Zero, so a
// "never" value round-trips through the file.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
// Save gives up acquiring the state lock after this long.
constexpr Duration kSaveLockTimeout = std::chrono::seconds(30);

// Note and error pairs for Decrypted: the note goes to the debug log and the error text replaces a
// missing-key failure; the Private pair below does the same for offline private keys.
constexpr std::string_view kMissingKeyNote =
    "a key was used to encrypt your state.json file - this key is now missing (or you've changed configurations) - "
    "you will need to re-enroll and re-login to re-establish your access tokens securely";
constexpr std::string_view kMissingKeyError =
    "missing key in keyring to decrypt token - you will either need to fix your keyring or re-enroll to setup another "
    "key - run in debug mode for more details";
constexpr std::string_view kMissingKeyNotePrivate =
    "a key was used to encrypt disconnected mode private key - the encryption key is now missing (or you've changed "
    "configurations)";
constexpr std::string_view kMissingKeyErrorPrivate =
    "missing key in keyring to decrypt private key - you will need to fix your keyring - run in debug mode for more "
    "details";

// Bytes are cast to unsigned char so std::tolower never receives a negative value.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Case-insensitive comparison of lowered copies, used for team names, IDs, users, URLs and hosts.
bool EqualFold(std::string_view a, std::string_view b) { return Lower(std::string(a)) == Lower(std::string(b)); }

// Decrypts a stored text, turning a missing keyring key into the texts users
// act on. Only the stored (protected) text reaches the log.
Result<std::string> Decrypted(const Context& ctx, const std::string& raw, std::string_view record,
                              std::string_view field, std::string_view note, std::string_view missing) {
  KX_ASSIGN_OR_RETURN(auto box, keyring::GetSecretBox(ctx));
  auto plain = box->Decrypt(raw);
  if (plain) return plain;
  // Only the protected text is logged, under the caller's field name, never the plaintext.
  log::WithFields({{"error", plain.error()}, {std::string(field), raw}}).Debug(record);
  // A keyring that cannot be fetched is just not described; that failure is ignored.
  if (auto k = keyring::GetKeyring(ctx); k) log::WithField("description", (*k)->Description()).Debug("keyring");
  // Only a missing symmetric key is rewritten into the user-facing text; every other decryption
  // error is returned unchanged.
  if (plain.error().Is(keyring::ErrMissingSymmetricKey)) {
    log::Debug(note);
    return Error(std::string(missing));
  }
  return plain.error();
}

// `field` is overwritten only after encryption succeeds, so on failure it keeps its previous
// value.
Result<void> Encrypted(const Context& ctx, std::string_view plaintext, std::string& field) {
  KX_ASSIGN_OR_RETURN(auto box, keyring::GetSecretBox(ctx));
  KX_ASSIGN_OR_RETURN(std::string text, box->Encrypt(plaintext));
  field = std::move(text);
  return Ok();
}

// Times go through Time::String, so unset validity times are written as kZeroTime.
ordered_json EncodeCredential(const DMCredential& c) {
  return ordered_json{{"group_id", c.GroupID},
                      {"group_name", c.GroupName},
                      {"certificate", c.Certificate},
                      {"private_key", c.RawPrivateKey},
                      {"not_valid_before", c.NotValidBefore.String()},
                      {"not_valid_after", c.NotValidAfter.String()},
                      {"fingerprint", c.Fingerprint}};
}

// "user" and "last_used" are left out when empty or zero and "dm_credentials" when there are none;
// every other key is written even when empty, in a fixed order.
ordered_json EncodeTeam(const TeamState& t) {
  ordered_json j;
  j["id"] = t.ID;
  j["name"] = t.Name;
  if (!t.User.empty()) j["user"] = t.User;
  j["url"] = t.Url;
  j["token"] = t.RawToken;
  if (t.LastUsed != 0) j["last_used"] = t.LastUsed;
  j["client_token"] = t.RawClientToken;
  j["client_token_expires"] = t.ClientTokenExpires.String();
  j["token_refresh_after"] = t.TokenRefreshAfter.String();
  if (!t.DMCredentials.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& c : t.DMCredentials) list.push_back(EncodeCredential(c));
    j["dm_credentials"] = std::move(list);
  }
  j["dm_default_group_name"] = t.DMDefaultGroupName;
  j["dm_default_group_id"] = t.DMDefaultGroupID;
  j["dm_default_gateway_address"] = t.DMDefaultGatewayAddress;
  return j;
}

// Compact encoded form used by Remember and Save to detect whether this run changed a team: any
// differing encoded field gives a different key.
std::string TeamKey(const TeamState& t) { return WriteJSON(EncodeTeam(t)); }

// Typed field readers: a missing or null key leaves the default, a value of
// another type fails the whole decoding.
template <typename J>
Result<void> Text(const J& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Errorf("state.json: cannot read {}: not a string", key);
  out = it->template get<std::string>();
  return Ok();
}

// Empty text leaves `out` untouched (the zero time by default); malformed text fails with the key
// name in the error.
template <typename J>
Result<void> TimeField(const J& obj, const char* key, Time& out) {
  std::string s;
  KX_TRY(Text(obj, key, s));
  if (s.empty()) return Ok();
  KX_ASSIGN_OR_WRAP(out, Time::Parse(s), fmt::format("state.json: cannot read {}", key));
  return Ok();
}

template <typename J>
Result<TeamState> DecodeTeam(const J& j) {
  // Unknown keys are ignored; a known key of the wrong type fails the whole file, not just this
  // team.
  if (!j.is_object()) return Error("state.json: a team is not an object");
  TeamState t;
  KX_TRY(Text(j, "id", t.ID));
  KX_TRY(Text(j, "name", t.Name));
  KX_TRY(Text(j, "user", t.User));
  KX_TRY(Text(j, "url", t.Url));
  KX_TRY(Text(j, "token", t.RawToken));
  // Accepts unsigned or non-negative signed integers: 5 is read, while -1 and 1.5 are rejected.
  if (auto it = j.find("last_used"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->template get<int64_t>() >= 0))
      return Error("state.json: cannot read last_used: not an unsigned number");
    t.LastUsed = it->template get<uint64_t>();
  }
  KX_TRY(Text(j, "client_token", t.RawClientToken));
  KX_TRY(TimeField(j, "client_token_expires", t.ClientTokenExpires));
  KX_TRY(TimeField(j, "token_refresh_after", t.TokenRefreshAfter));
  if (auto it = j.find("dm_credentials"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error("state.json: cannot read dm_credentials: not a list");
    // Credentials are kept in file order, duplicates included.
    for (const auto& c : *it) {
      if (!c.is_object()) return Error("state.json: an offline credential is not an object");
      DMCredential d;
      KX_TRY(Text(c, "group_id", d.GroupID));
      KX_TRY(Text(c, "group_name", d.GroupName));
      KX_TRY(Text(c, "certificate", d.Certificate));
      KX_TRY(Text(c, "private_key", d.RawPrivateKey));
      KX_TRY(TimeField(c, "not_valid_before", d.NotValidBefore));
      KX_TRY(TimeField(c, "not_valid_after", d.NotValidAfter));
      KX_TRY(Text(c, "fingerprint", d.Fingerprint));
      t.DMCredentials.push_back(std::move(d));
    }
  }
  KX_TRY(Text(j, "dm_default_group_name", t.DMDefaultGroupName));
  KX_TRY(Text(j, "dm_default_group_id", t.DMDefaultGroupID));
  KX_TRY(Text(j, "dm_default_gateway_address", t.DMDefaultGatewayAddress));
  return t;
}

// Formats 16 random bytes as a version-4 UUID.
Result<std::string> NewUUID() {
  std::string b;
  try {
    b = CryptoRand().Bytes(16);
  } catch (...) {
    return Error("generate team id: random source failed");
  }
  if (b.size() != 16) return Error("generate team id: short read");
  // Sets the version nibble to 4 and the two variant bits to 10.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = HexEncode(b);
  // The 32 hex digits are split 8-4-4-4-12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// The URL's host with its port, as written.
Result<std::string> HostOf(const std::string& url) {
  KX_ASSIGN_OR_RETURN(cachedhttp::URLParts p, cachedhttp::ParseURL(url));
  std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
  return p.port.empty() ? host : host + ":" + p.port;
}

// `*missing` is true only when the read failed because the file does not exist, letting callers
// tell absence from real read errors.
Result<std::string> ReadWhole(const std::string& path, bool* missing) {
  auto data = ReadWholeFile(DefaultFileSystem(), path);
  *missing = !data && IsNotExist(data.error());
  return data;
}

// Text before the last slash, or "." without one: "a/b/state.json" gives "a/b".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

// A zero time is never after anything and any set time is after zero; otherwise instants are
// compared, ignoring offsets.
bool Time::After(const Time& o) const {
  if (IsZero()) return false;
  if (o.IsZero()) return true;
  return at->time > o.at->time;
}

// Two zero times are equal; set times also need the same offset, so one instant in two zones
// compares unequal.
bool Time::operator==(const Time& o) const {
  if (IsZero() || o.IsZero()) return IsZero() == o.IsZero();
  return at->time == o.at->time && at->offset == o.at->offset;
}

std::string Time::String() const { return IsZero() ? std::string(kZeroTime) : FormatRFC3339Nano(at->time, at->offset); }

// Only the exact kZeroTime text yields zero; any other text must be RFC 3339, and its offset is
// kept.
Result<Time> Time::Parse(std::string_view s) {
  if (s == kZeroTime) return Time::Zero();
  KX_ASSIGN_OR_RETURN(ZonedTime z, ParseRFC3339(s));
  return Time{z};
}

Result<std::string> DMCredential::GetDecryptedPrivateKey(const Context& ctx) const {
  return Decrypted(ctx, RawPrivateKey, "could not decrypt disconnected mode private key", "rawPrivateKey",
                   kMissingKeyNotePrivate, kMissingKeyErrorPrivate);
}

Result<void> DMCredential::SetPrivateKey(const Context& ctx, std::string_view plaintext) {
  return Encrypted(ctx, plaintext, RawPrivateKey);
}

Result<std::string> TeamState::GetDecryptedToken(const Context& ctx) const {
  return Decrypted(ctx, RawToken, "could not decrypt raw token", "rawToken", kMissingKeyNote, kMissingKeyError);
}

Result<std::string> TeamState::GetDecryptedClientToken(const Context& ctx) const {
  return Decrypted(ctx, RawClientToken, "could not decrypt raw client token", "rawClientToken", kMissingKeyNote,
                   kMissingKeyError);
}

Result<void> TeamState::SetToken(const Context& ctx, std::string_view plaintext) { return Encrypted(ctx, plaintext, RawToken); }

Result<void> TeamState::SetClientToken(const Context& ctx, std::string_view plaintext) {
  return Encrypted(ctx, plaintext, RawClientToken);
}

// Returns a copy of the first credential whose ID matches exactly, so editing it does not change
// the team.
Result<DMCredential> TeamState::FindDMCredentialByGroupID(std::string_view id) const {
  for (const auto& c : DMCredentials)
    if (c.GroupID == id) return c;
  return Errorf("unable to find matching offline credential for group ID '{}' in team '{}'", id, Name);
}

// Same as by ID, with an exact, case-sensitive name match.
Result<DMCredential> TeamState::FindDMCredentialByGroupName(std::string_view name) const {
  for (const auto& c : DMCredentials)
    if (c.GroupName == name) return c;
  return Errorf("unable to find matching offline credential for group name '{}' in team '{}'", name, Name);
}

// Teams are written in their current order and "default_team" only when set, indented with four
// spaces.
std::string State::Encode() const {
  ordered_json j;
  j["version"] = Version;
  ordered_json teams = ordered_json::array();
  for (const auto& t : Teams) teams.push_back(EncodeTeam(*t));
  j["teams"] = std::move(teams);
  if (!DefaultTeamID.empty()) j["default_team"] = DefaultTeamID;
  return WriteJSONIndent(j, "    ");
}

// Does not check the version; LoadState and Save do. A missing "teams" key yields no teams.
Result<State> State::Decode(std::string_view data) {
  KX_ASSIGN_OR_WRAP(nlohmann::json j, ParseJSON(data), "state.json");
  if (!j.is_object()) return Error("state.json: not a JSON object");
  State s;
  KX_TRY(Text(j, "version", s.Version));
  if (auto it = j.find("teams"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error("state.json: cannot read teams: not a list");
    for (const auto& t : *it) {
      KX_ASSIGN_OR_RETURN(TeamState team, DecodeTeam(t));
      s.Teams.push_back(std::make_shared<TeamState>(std::move(team)));
    }
  }
  KX_TRY(Text(j, "default_team", s.DefaultTeamID));
  return s;
}

// Snapshot of each team's encoded form by ID and of the default, which Save compares against; with
// duplicate IDs the last team wins.
void State::Remember() {
  loaded_.clear();
  for (const auto& t : Teams) loaded_[t->ID] = TeamKey(*t);
  loaded_default_ = DefaultTeamID;
}

Result<State> State::LoadState(const std::string& directory) { return LoadState(Context::Background(), directory); }

Result<State> State::LoadState(const Context& ctx, const std::string& directory) {
  // An empty directory means the context's application data directory.
  std::string dir = directory.empty() ? appdir::FromContext(ctx).Data : directory;
  std::string path = dir + "/state.json";
  bool missing = false;
  auto data = ReadWhole(path, &missing);
  State s;
  // A missing file gives an empty state with no version and no snapshot, so a later Save keeps
  // every team another process writes meanwhile.
  if (missing) {
    s.statePath_ = path;
    return s;
  }
  if (!data) return data.error();
  KX_ASSIGN_OR_RETURN(s, Decode(*data));
  s.statePath_ = path;
  // Checked after decoding, so an empty or absent version is rejected too.
  if (s.Version != "v1") return Errorf("state.json: invalid version: '{}'", s.Version);
  // Snapshot before deduplication, so teams that deduplication drops count as this run's removals
  // and Save also drops them from the file.
  s.Remember();
  s.DeduplicateState();
  return s;
}

std::pair<std::optional<State>, std::optional<Error>> State::NewWithPreferredTeamHints(
    const Context& ctx, const std::string& directory, std::string_view instanceName, std::string_view teamName,
    std::string_view accountName) {
  auto loaded = LoadState(ctx, directory);
  if (!loaded) return {std::nullopt, loaded.error()};
  State s = std::move(*loaded);
  // Only when no team is enrolled and a forwarding socket is present.
  if (s.Teams.empty() && !client_trust_forwarding::GetSocketFile().empty()) {
    // A remote session borrows the forwarding client's team, in memory only.
    // The connection is closed when the lambda returns, on every path.
    auto info = [&]() -> Result<::client_trust_forwarding::TeamInfoResponse> {
      KX_ASSIGN_OR_RETURN(auto made, client_trust_forwarding::client::MakeClient(ctx, ""));
      return made.second.TeamInfoRequest(ctx);
    }();
    if (!info) return {std::nullopt, info.error()};
    auto t = std::make_shared<TeamState>();
    t->ID = info->id();
    t->Name = info->name();
    t->User = info->user();
    t->Url = info->url();
    // Remember marks the borrowed team as loaded and unchanged, so a Save that merges with an
    // existing file leaves it out.
    s.Teams = {t};
    s.DefaultTeamID = t->ID;
    s.Remember();
  }
  // Checked after loading, so a load error takes precedence over this one.
  if (!accountName.empty() && !teamName.empty())
    return {std::nullopt, Error("account and team cannot be specified together")};
  // A null team means no hint was given and no preferred team is set.
  Result<TeamPtr> found = TeamPtr();
  if (!accountName.empty()) {
    // An account name is looked up like a team name, so it can also match a team ID.
    found = s.Find(accountName, instanceName);
  } else if (!teamName.empty() || !instanceName.empty()) {
    found = s.Find(teamName, instanceName);
  }
  // When nothing matches, the state still comes back with the error and no preferred team.
  if (!found) return {std::move(s), found.error()};
  // Current then prefers this team over the default.
  if (*found) s.preferredTeamID_ = (*found)->ID;
  return {std::move(s), std::nullopt};
}

void State::DeduplicateState() {
  auto account = [](const TeamState& t) { return Lower(t.User + "@" + t.Name + "@" + t.Url); };
  std::string default_key;
  for (const auto& t : Teams)
    if (t->ID == DefaultTeamID) default_key = account(*t);
  struct Details {
    std::string id;
    Time expires;
  };
  std::map<std::string, Details> seen;
  // Iterates a copy because RemoveTeamByID erases from Teams during the loop.
  std::vector<TeamPtr> original = Teams;
  for (const auto& t : original) {
    std::string key = account(*t);
    auto it = seen.find(key);
    if (it == seen.end()) {
      seen.emplace(key, Details{t->ID, t->ClientTokenExpires});
    } else if (t->ClientTokenExpires.After(it->second.expires)) {
      std::string old = it->second.id;
      it->second = Details{t->ID, t->ClientTokenExpires};
      RemoveTeamByID(old);
    } else {
      RemoveTeamByID(t->ID);
    }
  }
  // The default follows its account's surviving team, so deduplication does not lose the default.
  if (auto it = seen.find(default_key); !default_key.empty() && it != seen.end()) DefaultTeamID = it->second.id;
}

// The default team, otherwise the first; null only with no teams. Ignores the preferred team.
TeamPtr State::ActiveAccount() const {
  if (Teams.empty()) return nullptr;
  for (const auto& t : Teams)
    if (t->ID == DefaultTeamID) return t;
  return Teams.front();
}

// Preferred team, else default, else first; null with no teams, and the shown code never returns
// an error.
Result<TeamPtr> State::Current() const {
  if (Teams.empty()) return TeamPtr();
  const std::string& want = preferredTeamID_.empty() ? DefaultTeamID : preferredTeamID_;
  for (const auto& t : Teams)
    if (t->ID == want) return t;
  return Teams.front();
}

TeamPtr State::FindTeamStateByID(std::string_view id) const {
  for (const auto& t : Teams)
    if (t->ID == id) return t;
  return nullptr;
}

// Order: the active team by name and host, then any team by name and host in list order, then any
// team by ID regardless of instance.
Result<TeamPtr> State::Find(std::string_view teamName, std::string_view instOpt) const {
  TeamPtr active = ActiveAccount();
  if (teamName.empty() && instOpt.empty()) return active;
  std::string host;
  if (instOpt.find("://") != std::string_view::npos) {
    auto h = HostOf(std::string(instOpt));
    if (!h) return Errorf("instance url failed to parse: '{}': {}", instOpt, h.error().Message());
    host = *h;
  } else {
    host = std::string(instOpt);
  }
  // A saved URL that fails to parse aborts the lookup only when a host filter is set and that
  // team's name matched.
  auto matches_host = [&](const TeamState& t) -> Result<bool> {
    if (host.empty()) return true;
    auto h = HostOf(t.Url);
    if (!h) return Errorf("saved team url failed to parse: '{}': {}", t.Url, h.error().Message());
    return EqualFold(host, *h);
  };
  if (active && EqualFold(active->Name, teamName)) {
    KX_ASSIGN_OR_RETURN(bool ok, matches_host(*active));
    if (ok) return active;
  }
  for (const auto& t : Teams) {
    if (!EqualFold(t->Name, teamName)) continue;
    KX_ASSIGN_OR_RETURN(bool ok, matches_host(*t));
    if (ok) return t;
  }
  for (const auto& t : Teams)
    if (EqualFold(t->ID, teamName)) return t;
  if (!instOpt.empty()) return Errorf("unable to find matching team for '{}' on instance '{}'", teamName, instOpt);
  return Errorf("unable to find matching team for '{}'", teamName);
}

// The first team with case-insensitively equal name, full URL text and user; the message names the
// user only when the new team has one.
std::pair<TeamPtr, std::optional<Error>> State::CheckDuplicateAccounts(const TeamState& team) const {
  for (const auto& t : Teams) {
    if (!EqualFold(t->Name, team.Name) || !EqualFold(t->Url, team.Url) || !EqualFold(t->User, team.User)) continue;
    if (!team.User.empty())
      return {t, Errorf("an account with team={}, user={}, and url={} already exists", t->Name, t->User, t->Url)};
    return {t, Errorf("an account with team={} and url={} already exists", t->Name, t->Url)};
  }
  return {nullptr, std::nullopt};
}

// An empty ID gets a fresh UUID before the duplicate check, so it stays assigned even when the add
// is refused.
Result<void> State::AddTeam(TeamPtr team, bool force) {
  if (team->ID.empty()) {
    KX_ASSIGN_OR_RETURN(team->ID, NewUUID());
  }
  auto [existing, err] = CheckDuplicateAccounts(*team);
  if (existing && !force) return *err;
  // With `force`, the existing account is removed first, which moves the default if it was that
  // team.
  if (existing) RemoveTeamByID(existing->ID);
  Teams.push_back(std::move(team));
  // The first team becomes the default: replacing the only team clears the default and this line
  // sets it to the new one.
  if (Teams.size() == 1) DefaultTeamID = Teams.front()->ID;
  return Ok();
}

// Copied because `id_text` may view the ID string of a team that erase_if destroys.
void State::RemoveTeamByID(std::string_view id_text) {
  // The caller's text may be the ID of a team removed here.
  const std::string id(id_text);
  std::erase_if(Teams, [&](const TeamPtr& t) { return t->ID == id; });
  // Removing the default moves it to the first remaining team, or clears it.
  if (id == DefaultTeamID) DefaultTeamID = Teams.empty() ? "" : Teams.front()->ID;
}

std::vector<TeamPtr> State::RemoveAllTeams() {
  // The moved-from vector is cleared so Teams is defined as empty.
  std::vector<TeamPtr> out = std::move(Teams);
  Teams.clear();
  DefaultTeamID.clear();
  return out;
}

Result<void> State::Save(const Context& ctx) {
  // Save always writes version v1.
  Version = "v1";
  std::string path = statePath_.empty() ? appdir::FromContext(ctx).Data + "/state.json" : statePath_;
  // The parent directory is created with mode 0700 if needed.
  KX_TRY(mkdirperms::MakeDirsWithPerms(DirOf(path), 0700));
  // The lock is taken before the reread, so the reread, merge and write happen under it.
  KX_ASSIGN_OR_WRAP(FileLock lock, FileLock::Acquire(ctx, path + ".lock", kSaveLockTimeout), "lock state.json");

  // Another process may have saved since this run loaded: keep its teams and
  // apply only what this run changed.
  bool missing = false;
  auto data = ReadWhole(path, &missing);
  // Undecodable or non-v1 file content skips the merge and is overwritten; a read error other than
  // absence fails Save.
  if (data) {
    auto disk = Decode(*data);
    if (disk && disk->Version == "v1") {
      std::vector<TeamPtr> merged;
      std::set<std::string> placed;
      std::map<std::string, TeamPtr> mine;
      for (const auto& t : Teams) mine.emplace(t->ID, t);
      // True when the team existed at load and still encodes identically.
      auto unchanged_by_us = [&](const TeamState& t) {
        auto it = loaded_.find(t.ID);
        return it != loaded_.end() && it->second == TeamKey(t);
      };
      // Example: loaded A and B, this run edited A, another process added C and removed B; the
      // merge writes the edited A and C.
      for (const auto& d : disk->Teams) {
        auto it = mine.find(d->ID);
        if (it != mine.end()) {
          if (!placed.insert(d->ID).second) continue;
          // A team this run did not change takes the file's version, keeping other processes'
          // edits.
          merged.push_back(unchanged_by_us(*it->second) ? d : it->second);
        } else if (!loaded_.contains(d->ID) && placed.insert(d->ID).second) {
          merged.push_back(d);
        }
      }
      for (const auto& t : Teams) {
        // This run's teams missing from the file are added unless unchanged since load, which
        // means another process removed them.
        if (placed.contains(t->ID) || unchanged_by_us(*t)) continue;
        placed.insert(t->ID);
        merged.push_back(t);
      }
      // This run's default if it changed it, else the file's; an ID absent from the merge falls
      // back to the first merged team or empty.
      std::string def = DefaultTeamID != loaded_default_ ? DefaultTeamID : disk->DefaultTeamID;
      if (!placed.contains(def)) def = merged.empty() ? "" : merged.front()->ID;
      Teams = std::move(merged);
      DefaultTeamID = def;
    }
  } else if (!missing) {
    return data.error();
  }
  // Written with mode 0600; the new snapshot makes a later Save in this run compare against what
  // was just written.
  KX_TRY(safefile::WriteFile(path, Encode(), 0600));
  statePath_ = path;
  Remember();
  return Ok();
}

std::string State::DescribeTeam(const TeamState& team) const {
  auto current = Current();
  // An empty or failed Current marks no team as current.
  std::string current_id = current && *current ? (*current)->ID : "";
  bool is_default = team.ID == DefaultTeamID;
  bool is_current = team.ID == current_id;
  std::string marker = is_default && is_current ? " (default, current)"
                       : is_default             ? " (default)"
                       : is_current             ? " (current)"
                                                : "";
  std::string status;
  if (team.ClientTokenExpires.IsZero()) {
    status = "Never used";
  } else {
    SystemTime now = (clock_ ? *clock_ : SystemClock()).Now();
    SystemTime exp = team.ClientTokenExpires.at->time;
    // Rounds to the nearest minute, halves up: 90 s gives 2m, 89 s gives 1m. Inputs are never
    // negative here.
    auto round_minute = [](Duration d) {
      int64_t ns = d.count();
      int64_t m = 60'000'000'000;
      int64_t q = ns / m, r = ns % m;
      if (r >= m / 2) ++q;
      return Duration(q * m);
    };
    if (exp < now) {
      status = "Expired " + FormatDuration(round_minute(now - exp)) + " ago";
    } else {
      status = "Valid for " + FormatDuration(round_minute(exp - now));
    }
  }
  // Tab-separated label and value columns, padded by two spaces.
  columns::Writer w(0, 0, 2, ' ', 0);
  w.Write(fmt::format("Account\t{}{}\n", team.Name, marker));
  w.Write(fmt::format("Id\t{}\n", team.ID));
  w.Write(fmt::format("User\t{}\n", team.User));
  w.Write(fmt::format("URL\t{}\n", team.Url));
  w.Write(fmt::format("Status\t{}\n", status));
  return w.Flush();
}

// Only values the given box reports as not encrypted are protected, through the setters; the first
// failure stops the loop, leaving earlier teams already encrypted in memory.
Result<void> State::EncryptTokensForState(const Context& ctx, keyring::SecretBox& box) {
  for (const auto& t : Teams) {
    if (!box.IsTokenEncrypted(t->RawToken)) KX_TRY(t->SetToken(ctx, t->RawToken));
    if (!box.IsTokenEncrypted(t->RawClientToken)) KX_TRY(t->SetClientToken(ctx, t->RawClientToken));
    for (auto& c : t->DMCredentials)
      if (!box.IsTokenEncrypted(c.RawPrivateKey)) KX_TRY(c.SetPrivateKey(ctx, c.RawPrivateKey));
  }
  return Ok();
}

}  // namespace kx::localkx::state

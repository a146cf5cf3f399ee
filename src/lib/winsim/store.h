// Internal: the state files under the root and the lock that serializes them.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/winsim/host.h"
#include "lib/winsim/hostdb.h"

namespace kx::winsim::internal {

using json = nlohmann::json;

// The documents of one locked transaction. Documents are loaded on first use;
// in a writing transaction every loaded document that changed is written back
// (temp file, fsync, rename) after the body succeeded. A reading transaction
// works on the process's parsed copy of the file's current version (shared:
// the root's lock is held), so it must not change what it reads. Accounts,
// groups and the registry are records in the host's database (hostdb.h),
// read and changed through the functions below in the same transaction,
// which commits before the documents are written back.
class State {
 public:
  // `db_file`: what the caller, holding the lock, found at the database's path.
  State(const Host& host, bool write, std::optional<struct stat> db_file)
      : host_(host), write_(write), db_file_(db_file) {}
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // A document that cannot be read is handed out empty and remembered in
  // LoadError(); the transaction then fails without writing anything.
  json& Doc(const std::string& name);
  // The shared parsed copy of a document in a reading transaction, whose
  // identity names the file's version; null in a writing one.
  std::shared_ptr<const json> ReadOnly(const std::string& name);
  const std::optional<Error>& LoadError() const { return load_error_; }
  const Host& host() const { return host_; }
  bool writing() const { return write_; }
  // The database, its transaction begun on first use.
  Result<Db*> Records();
  // Uses `db`, this root's kept connection, instead of looking it up.
  void UseRecords(std::shared_ptr<Db> db) { db_ = std::move(db); }
  // Ends the database transaction unapplied and forgets the connection, for
  // a reset that removes the files.
  void DropRecords();
  // Commits the database transaction, then writes back changed documents.
  Result<void> WriteBack();

 private:
  const Host& host_;
  bool write_;
  std::map<std::string, std::shared_ptr<json>> docs_;
  std::map<std::string, std::shared_ptr<const json>> originals_;  // as read, in a writing transaction
  std::map<std::string, json> unreadable_;  // placeholders, never written
  std::optional<Error> load_error_;
  std::optional<struct stat> db_file_;
  std::shared_ptr<Db> db_;
  bool in_tx_ = false;
};

// Runs `fn` under the root's exclusive lock (30 s limit), seeding a default
// host on first use (a root without its database).
Result<void> Locked(const Host& host, bool write, const std::function<Result<void>(State&)>& fn);

// Runs `fn`, which reads only the host's records, in one database read
// transaction without the root's file lock: SQLite hands a reader the last
// committed state, and every change commits whole, so the lock would only
// add its system calls. A root without a kept connection to its current
// database goes through Locked.
Result<void> ReadRecords(const Host& host, const std::function<Result<void>(State&)>& fn);

// The current version of document `name` read without the root's lock (files
// are only ever replaced whole, so it is one complete version), from the
// process's parsed copy when unchanged; null when missing or not an object.
std::shared_ptr<const json> ReadUnlocked(const Host& host, const std::string& name);

// Applies an injected fault for operation `op` (and `target`, when the fault
// names one): sleeps its delay outside the lock, then returns its code.
Result<void> CheckFault(const Host& host, std::string_view op, std::string_view target = {});

// The file under the root that notes every call of an operation that changes
// accounts, groups, sessions, processes, profiles or stored credentials.
inline constexpr const char* kChangeLog = "changes.log";

// Writes the default host into `st` (documents and records of a fresh root).
Result<void> Seed(State& st, std::string_view language);

// ASCII lower case: registry paths and value names, service names.
std::string Lower(std::string_view s);
// Names as Windows compares them: every character in Unicode upper case.
std::string Fold(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::string Hex(std::string_view bytes);
std::string Unhex(std::string_view hex);
int64_t NowFiletime();

// Accounts. A user's SID is the machine SID and its relative id; members are
// SIDs, kept in the order they were added.
struct UserRec {
  std::string name;
  uint32_t rid = 0;
  uint32_t flags = 0;
  uint32_t priv = 0;
  std::string comment;
  std::string usr_comment;
  std::string home_dir;
  std::string full_name;
  int64_t password_set = 0;
  std::string pw_salt;  // hex
  std::string pw_hash;  // hex
};

struct GroupRec {
  std::string name;
  std::string sid;
  std::string comment;
};

Result<std::optional<UserRec>> UserByName(State& st, std::string_view name);
Result<std::optional<UserRec>> UserByRid(State& st, uint32_t rid);
Result<std::vector<UserRec>> AllUsers(State& st);
// Adds the user, or replaces the one with its relative id.
Result<void> PutUser(State& st, const UserRec& u);
Result<void> DeleteUserRec(State& st, uint32_t rid);
// The machine's SID (S-1-5-21-<a>-<b>-<c>), the prefix of every local account's.
Result<std::string> MachineSid(State& st);
Result<void> SetMachineSid(State& st, std::string_view sid);
// The relative id for a new account.
Result<uint32_t> TakeRid(State& st);
Result<std::optional<GroupRec>> GroupByName(State& st, std::string_view name);
Result<std::optional<GroupRec>> GroupBySid(State& st, std::string_view sid);
Result<std::vector<GroupRec>> AllGroups(State& st);
Result<void> AddGroupRec(State& st, const GroupRec& g);
// Removes the group and its memberships.
Result<void> DeleteGroupRec(State& st, std::string_view sid);
Result<std::vector<std::string>> MembersOf(State& st, std::string_view group_sid);
Result<bool> IsMember(State& st, std::string_view group_sid, std::string_view member_sid);
// False when the member was there already.
Result<bool> AddMemberRec(State& st, std::string_view group_sid, std::string_view member_sid);
// False when the member was not there.
Result<bool> DeleteMemberRec(State& st, std::string_view group_sid, std::string_view member_sid);
Result<void> DeleteMemberEverywhere(State& st, std::string_view member_sid);
// Names of the groups `member_sid` belongs to, in the groups' order.
Result<std::vector<std::string>> GroupNamesOf(State& st, std::string_view member_sid);

// Registry: keys by hive ("HKLM", "HKCU") and path, matched by NormKey (the
// stored path keeps its spelling); values by lower-case name, each with its
// stored name, type and data (text, or a number for REG_DWORD/REG_QWORD).
struct RegKeyRec {
  std::string path;
  bool deny = false;
};

struct RegValueRec {
  std::string name;
  uint32_t type = 0;
  json data;
};

std::string NormKey(std::string_view path);
Result<std::optional<RegKeyRec>> RegFindKey(State& st, std::string_view hive, std::string_view path);
// Creates the key and every parent it lacks.
Result<RegKeyRec> RegCreateKey(State& st, std::string_view hive, std::string_view path);
Result<void> RegSetDeny(State& st, std::string_view hive, std::string_view path, bool deny);
Result<void> RegSetValue(State& st, std::string_view hive, std::string_view path, std::string_view name,
                         uint32_t type, json data);
Result<std::optional<RegValueRec>> RegGetValue(State& st, std::string_view hive, std::string_view path,
                                               std::string_view name);
Result<bool> RegDeleteValue(State& st, std::string_view hive, std::string_view path, std::string_view name);
Result<std::vector<RegValueRec>> RegValues(State& st, std::string_view hive, std::string_view path);
// Stored names of the direct subkeys.
Result<std::vector<std::string>> RegSubKeys(State& st, std::string_view hive, std::string_view path);
// False when the key does not exist.
Result<bool> RegDeleteTree(State& st, std::string_view hive, std::string_view path);

// Names of well-known accounts and built-in groups in the host's language
// ("en" or "fr"); empty for a SID without a built-in name.
std::string BuiltinName(std::string_view sid, std::string_view language);
std::string BuiltinDomain(std::string_view sid, std::string_view language);
std::string Language(State& st);

// The SAM key of a user, and the "V" record written on every password change.
std::string SamKey(uint32_t rid);
Result<void> WriteSamRecord(State& st, std::string_view name, uint32_t rid, std::string_view password);

}  // namespace kx::winsim::internal

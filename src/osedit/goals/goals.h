// Goal collectors: compare the OS model with the host's accounts as they are
// now and produce the goals (named, described changes with their executors)
// that bring the host in line. Groups first, then users, then group
// memberships; all three see the host as it was before any goal ran, so a new
// user's memberships come one collection later.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lib/log/typed.h"
#include "localstore/localstore.h"
#include "osedit/actions/actions.h"
#include "osedit/models/models.h"
#include "osedit/scan/scan.h"

namespace kx::osedit::goals {

class Goal {
 public:
  virtual ~Goal() = default;
  virtual bool BlocksFutureGoals() const = 0;
  virtual const std::string& Description() const = 0;
  virtual Result<void> EventTriggers(const actions::EventCallback& cb) = 0;
  virtual Result<void> Execute(const Context& ctx) = 0;
  // `manager` may be null.
  virtual Result<void> ModifyState(const Context& ctx, actions::AccountStateManager* manager) = 0;
  virtual const std::string& Name() const = 0;
  // False when the change turns out to be made already (asked of the host
  // without changing it); the editor then leaves the goal out.
  virtual Result<bool> Needed(const Context&) { return true; }
};

using Goals = std::vector<std::unique_ptr<Goal>>;

// The logger collectors, executors and hooks of one sync write to: the one
// the editor put into the context, else the process-wide one.
Context WithLogger(const Context& ctx, log::typed::Logger logger);
log::typed::Logger LoggerFrom(const Context& ctx);

// Kinds of Conflict.
inline constexpr char kConflictBuiltinAccount[] = "builtin_account";
inline constexpr char kConflictBuiltinGroup[] = "builtin_group";
inline constexpr char kConflictForeignAccount[] = "foreign_account";
inline constexpr char kConflictForeignGroup[] = "foreign_group";
inline constexpr char kConflictClaimedName[] = "claimed_name";
inline constexpr char kConflictRefusedName[] = "refused_name";

// A platform user or group that no goal may serve as asked: what the platform
// learns of it.
struct Conflict {
  std::string Kind;          // one of the kConflict... texts
  std::string ModelId;       // the platform user or group
  std::string Name;          // the Windows name the platform gives it
  std::string Account;       // the local account or group found, as stored ("" none)
  std::string Sid;           // that account's SID ("" none)
  std::string OwnerModelId;  // claimed_name: the platform user the name went to
};

// Conflicts between the platform and the host that no goal may resolve (a
// platform user naming a built-in account or one the agent did not create,
// two platform users claiming one local name, a name Windows refuses). Each
// is logged at error level and handed to the sink when it is first seen, and
// logged at debug level while it lasts; one that went away and comes back
// counts as new. Used on the editor's thread only.
class Conflicts {
 public:
  using Sink = std::function<void(Conflict)>;
  explicit Conflicts(Sink sink = nullptr) : sink_(std::move(sink)) {}
  void Report(const log::typed::Logger& l, const std::string& key, Conflict conflict, std::string_view message,
              std::vector<log::typed::Field> fields);
  // Ends one sync: conflicts not reported since the previous call are forgotten.
  void EndSync();

 private:
  Sink sink_;
  std::set<std::string> known_, seen_;
};

// The conflicts of this sync ride in the context as the logger does; without
// them every report is logged at error level.
Context WithConflicts(const Context& ctx, Conflicts* conflicts);

// Runs the group, user and membership collectors in that order over one fresh
// scanner of this host and returns their goals in that order, or the first
// collector's error. A failure with one user or group is logged and skips it.
// Writes `windows_sid` of users found on the host into `model`.
Result<Goals> Collect(const Context& ctx, models::OS& model, std::shared_ptr<localstore::LocalStore> store,
                      const std::string& authorized_principals_file, const std::string& server_id);
// The same over a given scanner.
Result<Goals> CollectWith(const Context& ctx, scan::OS& os, models::OS& model,
                          std::shared_ptr<localstore::LocalStore> store);

// The form under which Windows finds an account name whatever its letter case.
std::string FoldName(std::string_view name);

// "a\\b" -> "b"; a name without a backslash unchanged.
std::string stripDomain(std::string_view name);

}  // namespace kx::osedit::goals

/*
 * Runs an OS sync in cycles. Each cycle collects goals from the model, drops those waiting for a
 * retry or already done, and applies the rest in order, reporting state and firing hook events for
 * each. A failing blocking goal ends the cycle and starts a new collection, up to
 * kMaxCollectionCycles; otherwise cycles repeat until a collection leaves nothing to do. Failures
 * are remembered across syncs by goal key with a doubling wait, and hook sets are rescanned from
 * the hooks directory every cycle.
 */
#include "osedit/editor/editor.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/cleanup.h"
#include "base/interval.h"
#include "kxtd/config/config.h"
#include "osedit/hooks/hooks.h"

namespace kx::osedit {

namespace typed = log::typed;

namespace {

// Falls back to the event's number when it has no name, so hook directory names and the EVENT
// variable get text either way.
std::string EventText(models::Event e) {
  auto s = models::String(e);
  return s ? std::string(*s) : std::to_string(static_cast<int>(e));
}

class editor final : public Syncer {
 public:
  // Missing dependencies get defaults: the standard collector, the local hooks directory and the
  // system clock.
  editor(typed::Logger l, std::shared_ptr<const kxtd::config::Options> options, EditorDeps deps)
      : l_(std::move(l)), conflicts_(deps.report_conflict), options_(std::move(options)), deps_(std::move(deps)) {
    if (!deps_.collect) deps_.collect = goals::Collect;
    if (!deps_.hooks_dir) deps_.hooks_dir = hooks::LocalHooksDir;
    if (!deps_.clock) deps_.clock = &SystemClock();
  }

  Result<bool> Sync(const Context& parent, models::OS& model, std::shared_ptr<localstore::LocalStore> store,
                    const std::string& server_id, actions::AccountStateManager* manager) override {
    Context ctx = goals::WithConflicts(goals::WithLogger(parent, l_), &conflicts_);
    const std::string principals = options_ ? options_->AuthorizedPrincipalsFile : std::string();
    int cycle = 0;
    bool changed = false;
    // A single time is used for the whole sync, so held-back checks and new retry times all
    // compare against the same now.
    const SystemTime now = deps_.clock->Now();
    std::set<std::string> held, failed, made;  // goal keys
    // Runs on every return, success or error, so retry times are updated even after a failed
    // collection or a blocking failure.
    Cleanup retries([&] { noteRetries(now, held, failed, made); });
    // Hands each event other than EventNone to runEvent. Hook failures are logged there, so the
    // callback returns Ok.
    actions::EventCallback fire = [&](models::Event event, actions::Variables& vars) -> Result<void> {
      if (event != models::EventNone) runEvent(ctx, event, vars);
      return Ok();
    };
    while (true) {
      Result<goals::Goals> goals = deps_.collect(ctx, model, store, principals, server_id);
      if (!goals) {
        l_.Error("osedit: goals collection failed", {typed::Err(goals.error())});
        return goals.error();
      }
      if (Result<void> st = gatherEventHooks(ctx); !st)
        l_.Debug("osedit: event hook collection failed", {typed::Err(st.error())});
      // The removal happens before changed is set, so a sync whose goals are all held back or
      // already made reports no change.
      std::erase_if(*goals, [&](const std::unique_ptr<goals::Goal>& g) { return leaveOut(ctx, *g, now, held); });
      l_.Debug("osedit: goals prepared", {typed::Int("goal_count", goals->size())});
      ++cycle;
      if (!goals->empty()) changed = true;
      bool blocked = false;
      for (auto& g : *goals) {
        std::vector<typed::Field> which{typed::String("goal", g->Name()), typed::String("description", g->Description())};
        l_.Info("osedit: applying change to system", which);
        Result<void> executed = g->Execute(ctx);
        (executed ? made : failed).insert(Key(*g));
        if (Result<void> st = std::move(executed); !st) {
          std::vector<typed::Field> f{typed::Err(st.error())};
          f.insert(f.end(), which.begin(), which.end());
          // A blocking failure skips ModifyState and events for this goal and for the rest of the
          // list. On the last allowed cycle its error ends the sync, without EndSync.
          if (g->BlocksFutureGoals()) {
            l_.Error("osedit: blocking goal failed", f);
            if (cycle >= kMaxCollectionCycles) return st.error();
            blocked = true;
            break;
          }
          l_.Error("osedit: goal failed", f);
        }
        // Goals that failed without blocking still reach ModifyState and EventTriggers here.
        if (Result<void> st = g->ModifyState(ctx, manager); !st) {
          std::vector<typed::Field> f{typed::Err(st.error())};
          f.insert(f.end(), which.begin(), which.end());
          l_.Error("osedit: goal modify state failed: duplicate action may execute on next sync.", f);
        }
        if (Result<void> st = g->EventTriggers(fire); !st) {
          std::vector<typed::Field> f{typed::Err(st.error())};
          f.insert(f.end(), which.begin(), which.end());
          l_.Error("osedit: goal event triggering failed", f);
        }
      }
      if (blocked) continue;
      if (goals->empty() || cycle >= kMaxCollectionCycles) {
        conflicts_.EndSync();
        return changed;
      }
    }
  }

 private:
  struct retry {
    int failures = 0;
    SystemTime at{};
  };

  // Joins name and description with a newline; this key identifies a goal across cycles and across
  // syncs.
  static std::string Key(const goals::Goal& g) { return g.Name() + "\n" + g.Description(); }

  // A goal whose change failed in an earlier sync and waits for its retry
  // time, or whose change is made already.
  bool leaveOut(const Context& ctx, goals::Goal& g, SystemTime now, std::set<std::string>& held) {
    std::vector<typed::Field> which{typed::String("goal", g.Name()), typed::String("description", g.Description())};
    std::string key = Key(g);
    if (auto it = retries_.find(key); it != retries_.end() && it->second.at > now) {
      held.insert(key);
      which.push_back(typed::Int("failures", it->second.failures));
      which.push_back(typed::Time("retry_at", it->second.at));
      l_.Debug("osedit: change held back after failing", which);
      return true;
    }
    // A failed question leaves the goal in: its executor reports the trouble.
    if (Result<bool> needed = g.Needed(ctx); needed && !*needed) {
      l_.Debug("osedit: change already made", which);
      return true;
    }
    return false;
  }

  // Ends a sync: a change that failed waits twice as long as before it is
  // tried again; one made, or no longer wanted, is forgotten.
  void noteRetries(SystemTime now, const std::set<std::string>& held, const std::set<std::string>& failed,
                   const std::set<std::string>& made) {
    for (const auto& key : failed) {
      if (made.contains(key)) continue;
      retry& r = retries_[key];
      ++r.failures;
      const Duration last = ScaledInterval(kLastRetry);
      Duration wait = ScaledInterval(kFirstRetry);
      // The wait doubles once per earlier failure, up to the cap. With a first retry F and a last
      // retry 8F, failures 1 to 5 give waits of F, 2F, 4F, 8F and 8F.
      for (int i = 1; i < r.failures && wait < last; ++i) wait *= 2;
      r.at = now + std::min(wait, last);
    }
    // An entry is kept only if it was held back this sync, or failed and was never made. A goal
    // that stops appearing therefore loses its failure count.
    std::erase_if(retries_, [&](const auto& kv) {
      return !held.contains(kv.first) && (!failed.contains(kv.first) || made.contains(kv.first));
    });
  }
  // Rescanned every cycle, so hooks added while the agent runs count at once.
  Result<void> gatherEventHooks(const Context& ctx) {
    KX_ASSIGN_OR_RETURN(std::string dir, deps_.hooks_dir());
    // Scans one directory per event, named after the event with ".d", starting with EventNone. If
    // a scan fails, the previous cycle's set for that event stays in use.
    for (int e = models::EventNone; e < models::Event__MAX; ++e) {
      auto event = static_cast<models::Event>(e);
      std::unique_ptr<hooks::Set> set = hooks::New(event, {dir + "/" + EventText(event) + ".d"});
      if (Result<void> st = set->Scan(ctx); !st) {
        l_.Error("osedit: event hook collection failed",
                 {typed::Err(st.error()), typed::String("hook", EventText(event))});
        continue;
      }
      hooks_[event] = std::move(set);
    }
    return Ok();
  }

  void runEvent(const Context& ctx, models::Event event, actions::Variables& vars) {
    auto it = hooks_.find(event);
    if (it == hooks_.end() || !it->second) return;
    // Set just before the hooks run, replacing anything the executor put under EVENT.
    vars["EVENT"] = EventText(event);
    if (Result<void> st = it->second->Execute(ctx, vars); !st)
      l_.Error("osedit: event hook failed", {typed::Err(st.error()), typed::String("hook", EventText(event))});
  }

  typed::Logger l_;
  goals::Conflicts conflicts_;
  // Kept in the editor, so the entries persist across Sync calls made on the same editor.
  std::map<std::string, retry> retries_;  // by goal key: changes that failed
  std::map<models::Event, std::unique_ptr<hooks::Set>> hooks_;
  std::shared_ptr<const kxtd::config::Options> options_;
  EditorDeps deps_;
};

}  // namespace

std::unique_ptr<Syncer> NewEditor(typed::Logger logger, std::shared_ptr<const kxtd::config::Options> options,
                                  EditorDeps deps) {
  return std::make_unique<editor>(std::move(logger), std::move(options), std::move(deps));
}

}  // namespace kx::osedit

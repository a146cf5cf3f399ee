// The editor applies one OS model to this host: it collects the goals that
// bring the local users and groups in line, applies them, reports completed
// revocations and fires the account-event hooks. One change can enable others
// (a user must exist before joining a group), so it collects again after each
// batch, at most four times. A failing goal is logged and stops nothing; a
// change that failed in one sync is held back by the syncs that follow until
// its retry time (kFirstRetry, doubling up to kLastRetry, both scaled by
// ScaledInterval), and a goal whose
// change is made already is left out.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "lib/log/typed.h"
#include "localstore/localstore.h"
#include "osedit/actions/actions.h"
#include "osedit/goals/goals.h"
#include "osedit/models/models.h"

namespace kx::kxtd::config {
struct Options;
}

namespace kx::osedit {

inline constexpr int kMaxCollectionCycles = 4;
inline constexpr Duration kFirstRetry = std::chrono::seconds(15);
inline constexpr Duration kLastRetry = std::chrono::hours(1);

class Syncer {
 public:
  virtual ~Syncer() = default;
  // True when a collection found at least one goal. A collector's error ends
  // the sync with that error (goals of earlier cycles stay applied).
  // `manager` is null without the account state manager. One Sync at a time.
  virtual Result<bool> Sync(const Context& ctx, models::OS& model, std::shared_ptr<localstore::LocalStore> store,
                            const std::string& server_id, actions::AccountStateManager* manager) = 0;
};

// What the editor reaches outside itself; the real ones when unset (tests
// replace them).
struct EditorDeps {
  std::function<Result<goals::Goals>(const Context&, models::OS&, std::shared_ptr<localstore::LocalStore>,
                                     const std::string& authorized_principals_file, const std::string& server_id)>
      collect;
  // The directory holding "<event>.d" hook directories.
  std::function<Result<std::string>()> hooks_dir;
  // Retry times of failed changes; the system clock when null.
  Clock* clock = nullptr;
  // Hears of each conflict once, when it is first seen (none when null).
  goals::Conflicts::Sink report_conflict;
};

// `options` may be null (no authorized-principals file).
std::unique_ptr<Syncer> NewEditor(log::typed::Logger logger, std::shared_ptr<const kxtd::config::Options> options,
                                  EditorDeps deps = {});

}  // namespace kx::osedit

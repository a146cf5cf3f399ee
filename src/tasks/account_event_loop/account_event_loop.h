// The account event loop ("accountEventLoop"): manages the passwords of the
// server accounts the platform placed under password management. Server sync
// switches it on and off and sets its pace; while it runs, each tick asks the
// platform for the password policy of the managed accounts, sets passwords as
// told (through the password changer) and reports what happened. Every OS
// sync hands it fresh password fingerprints so it notices passwords changed
// behind its back.
//
// One token serializes passes, verifications and the reset of a stop; only
// its holder reads or writes the state. Lock order: the running lock and the
// ticker lock are never held while waiting for the token, and the holder of
// the token never calls into the OS sync (a pass reads the principal names
// before it takes the token).
#pragma once

#include <memory>

#include "account_event_loop_controller/account_event_loop_controller.h"
#include "base/clock.h"
#include "client/sdk/client.h"
#include "localstore/localstore.h"
#include "osedit/sas/sas.h"
#include "tasks/account_event_loop/state.h"
#include "tasks/ossync/ossync.h"
#include "tasks/task.h"
#include "utils/ticker/ticker.h"

namespace kx::tasks::account_event_loop {

inline constexpr Duration kDefaultInterval = std::chrono::seconds(60);

class AccountEventLoopTask : public Task,
                             public account_event_loop_controller::AccountEventLoopController,
                             public ossync::AccountEventLoop {
 public:
  bool IsRunning() override = 0;
  // Return once the control thread has taken the command and IsRunning shows
  // it; give up when the task's context ends (no control thread then).
  void StartAccountEventLoop() override = 0;
  void StopAccountEventLoop() override = 0;

  // One pass, as each tick runs it (tests call it directly).
  virtual void maybeExecAccountEventLoop() = 0;
  // A copy of the state, taken while holding the token (tests).
  virtual TicketedAccountState StateForTest() = 0;
};

struct Deps {
  Clock* clock = nullptr;  // the ticker's; the real clock when null
};

// `client` must outlive the task; `ticker` and `store` may be null (a 60 s
// ticker; no persistence).
std::shared_ptr<AccountEventLoopTask> New(client::sdk::ServerAccountStateClient* client,
                                          std::shared_ptr<osedit::sas::PasswordChanger> changer,
                                          std::unique_ptr<utils::ticker::Ticker> ticker,
                                          std::shared_ptr<localstore::LocalStore> store, Deps deps = {});
// New, then the state stored under "account_event_loop"/"data"; a store or
// decoding error is logged and leaves the fresh state.
std::shared_ptr<AccountEventLoopTask> NewFromStore(client::sdk::ServerAccountStateClient* client,
                                                   std::shared_ptr<osedit::sas::PasswordChanger> changer,
                                                   std::unique_ptr<utils::ticker::Ticker> ticker,
                                                   std::shared_ptr<localstore::LocalStore> store, Deps deps = {});

}  // namespace kx::tasks::account_event_loop

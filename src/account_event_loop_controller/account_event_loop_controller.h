// The account event loop as server sync drives it: the sync answer's headers
// start, stop and re-time the loop. The account event loop task implements it.
#pragma once

#include "base/context.h"

namespace kx::account_event_loop_controller {

class AccountEventLoopController {
 public:
  virtual ~AccountEventLoopController() = default;
  virtual bool IsRunning() = 0;
  // An interval of 0 or less means the loop's own default.
  virtual void SetAccountEventLoopTicker(Duration interval) = 0;
  // Both wait until the loop's control thread has taken the request.
  virtual void StartAccountEventLoop() = 0;
  virtual void StopAccountEventLoop() = 0;
};

}  // namespace kx::account_event_loop_controller

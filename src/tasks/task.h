// The unit of long-running work that a task manager runs, each on its own
// thread.
#pragma once

#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "lib/log/logger.h"
#include "status/status.h"

namespace kx::tasks {

class Task {
 public:
  virtual ~Task() = default;

  // The task's embedded status record.
  virtual status::Status& GetStatus() = 0;
  // Prepares the task with its own context (a child of the manager's): keep
  // the context, open files, register watchers. Called before Run; called
  // again, with a new context, only after a failed call (a retrying add), so
  // a failure must leave the task ready for that.
  virtual kx::Result<void> Init(const Context& ctx) = 0;
  // Used as the log field `task`.
  virtual std::string Name() = 0;
  // The task's body, on its own thread; returns when the task's context ends
  // or the task gives up.
  virtual void Run() = 0;
};

// What the agent's tasks share: the status record named once, a log entry
// with the `task` field, and the clock and randomness tests inject (the real
// ones when null). `Interface` is Task or an interface derived from it.
template <typename Interface = Task>
class TaskBase : public Interface {
 public:
  status::Status& GetStatus() override { return status_; }
  std::string Name() override { return status_.Name(); }

 protected:
  TaskBase(const std::string& name, Clock* clock, Random* rand)
      : log_(log::WithField("task", name)),
        clock_(clock ? clock : &SystemClock()),
        rand_(rand ? rand : &GlobalRand()) {
    std::lock_guard lock(status_.SMtx);
    status_.SName = name;
  }

  status::Status status_;
  log::Entry log_;
  Clock* const clock_;
  Random* const rand_;
};

}  // namespace kx::tasks

// The unit of long-running work that a task manager runs, each on its own
// thread.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "status/status.h"

namespace kx::tasks {

class Task {
 public:
  virtual ~Task() = default;

  // The task's embedded status record.
  virtual status::Status& GetStatus() = 0;
  // Prepares the task with its own context (a child of the manager's): keep
  // the context, open files, register watchers. Called exactly once, before
  // Run, on the adding thread.
  virtual kx::Status Init(const Context& ctx) = 0;
  // Used as the log field `task`.
  virtual std::string Name() = 0;
  // The task's body, on its own thread; returns when the task's context ends
  // or the task gives up.
  virtual void Run() = 0;
};

}  // namespace kx::tasks

// The task manager: a table of tasks under random 32-letter ids. Add
// initializes a task and files it (starting it at once when the manager
// already runs); AddRetrying does the same but tries a failed Init again
// after a back-off delay. Run starts every filed task, each on its own
// thread, and returns when all have ended or the manager's context is
// cancelled. A task whose Run returns is removed and never restarted.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/threads.h"
#include "tasks/task.h"
#include "xbackoff/xbackoff.h"

namespace kx::tasks {

struct TaskInfo {
  std::string Id;
  std::shared_ptr<Task> task;
  Context ctx;
  CancelFunc cfunc;
};

// All methods are safe from any thread; mtx_ is never held while a task's
// Init or Run executes, so a task may call back into its manager.
class Manager {
 public:
  // `clock` and `rand` pace AddRetrying (the process's own when null) and
  // must outlive the manager.
  explicit Manager(Context ctx, Clock* clock = nullptr, Random* rand = nullptr);
  // Cancels every task's context, ends the retries and joins their threads.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Returns ("", error) when the task's Init fails; it is then not filed.
  Result<std::string> Add(std::shared_ptr<Task> task);
  // Add for a task the others can run without: when Init fails, it is called
  // again (with a new context) after each Service back-off delay, on a
  // thread of the manager, until it succeeds and the task is filed and
  // started as by Add, or the manager's context ends. Each failure is logged
  // with the delay before the next attempt. A pending retry keeps Run
  // waiting. The task's Init must allow a new call after a failed one.
  void AddRetrying(std::shared_ptr<Task> task);
  // Blocks until every started task has ended or the context is cancelled.
  void Run();

  // Number of filed tasks (started or not).
  size_t Size() const;

 private:
  void taskRun(const std::string& id) KX_REQUIRES(mtx_);
  void taskDone(const std::string& id);
  // One Init; files the task when it works, else logs the failure with the
  // back-off's next delay, stored in `next`.
  bool tryInit(const std::shared_ptr<Task>& task, xbackoff::BackOff& backoff, Duration& next);
  std::string file(std::shared_ptr<Task> task, Context ctx, CancelFunc cancel);
  void retry(const std::shared_ptr<Task>& task, xbackoff::BackOff& backoff, Duration next);

  Context ctx_;
  // Every task context and retry wait derives from base_, which the
  // destructor ends even while ctx_ goes on.
  Context base_;
  CancelFunc end_;
  Clock* clock_;
  Random* rand_;
  mutable Mutex mtx_;
  CondVar cv_;
  std::map<std::string, TaskInfo> tasks_ KX_GUARDED_BY(mtx_);
  bool running_ KX_GUARDED_BY(mtx_) = false;
  int active_ KX_GUARDED_BY(mtx_) = 0;  // started or retrying, not finished
  // Task runs and retries; they use their own contexts (children of base_).
  ThreadGroup threads_;
};

}  // namespace kx::tasks

// The task manager: a table of tasks under random 32-letter ids. Add
// initializes a task and files it (starting it at once when the manager
// already runs); Run starts every filed task, each on its own thread, and
// returns when all have ended or the manager's context is cancelled. A task
// whose Run returns is removed and never restarted.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tasks/task.h"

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
  explicit Manager(Context ctx) : ctx_(std::move(ctx)) {}
  // Cancels every task's context and joins their threads.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Returns ("", error) when the task's Init fails; it is then not filed.
  Result<std::string> Add(std::shared_ptr<Task> task);
  // Blocks until every started task has ended or the context is cancelled.
  void Run();

  // Number of filed tasks (started or not).
  size_t Size() const;

 private:
  void taskRun(const std::string& id);  // requires mtx_
  void taskDone(const std::string& id);

  Context ctx_;
  mutable std::mutex mtx_;
  std::condition_variable cv_;
  std::map<std::string, TaskInfo> tasks_;  // guarded by mtx_
  bool running_ = false;                   // guarded by mtx_
  int active_ = 0;                         // started, not finished; guarded by mtx_
  std::vector<std::jthread> threads_;      // guarded by mtx_
};

}  // namespace kx::tasks

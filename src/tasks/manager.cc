/*
 * Keeps the task table and the threads that run tasks and retries. Add and each retry attempt go
 * through tryInit or file, which store the task with its context and cancel function under mtx_
 * and start it at once if Run has begun. Each started task and each pending retry raises active_.
 * taskDone, or the retry thread's cleanup, lowers it and signals cv_. Run waits on cv_ until
 * active_ is zero or the manager's context ends.
 */
#include "tasks/manager.h"

#include <tuple>

#include "base/cleanup.h"
#include "lib/log/logger.h"
#include "utils/utils.h"

namespace kx::tasks {

Manager::Manager(Context ctx, Clock* clock, Random* rand)
    : ctx_(std::move(ctx)), clock_(clock ? clock : &SystemClock()), rand_(rand ? rand : &GlobalRand()) {
  std::tie(base_, end_) = WithCancel(ctx_);
}

Manager::~Manager() {
  end_();  // every task context and retry wait
  // A retry that was inside Init may still file and start its task; that
  // thread sees its context ended, and Join waits for it too.
  threads_.Join();
}

// Filing and starting happen in one critical section with Run's start loop. A task filed before
// Run is started by that loop, and one filed after is started here, never both.
std::string Manager::file(std::shared_ptr<Task> task, Context ctx, CancelFunc cancel) {
  std::string id = utils::RandString(32);
  MutexLock l(mtx_);
  tasks_[id] = TaskInfo{id, std::move(task), std::move(ctx), std::move(cancel)};
  taskRun(id);
  return id;
}

Result<std::string> Manager::Add(std::shared_ptr<Task> task) {
  auto [ctx, cancel] = WithCancel(base_);
  Result<void> s = task->Init(ctx);
  if (!s) {
    log::WithFields({{"err", s.error()}, {"task", task->Name()}}).Error("task init failed");
    cancel();
    return s.error();
  }
  return file(std::move(task), ctx, cancel);
}

bool Manager::tryInit(const std::shared_ptr<Task>& task, xbackoff::BackOff& backoff, Duration& next) {
  auto [ctx, cancel] = WithCancel(base_);
  Result<void> s = task->Init(ctx);
  if (s) {
    file(task, ctx, cancel);
    return true;
  }
  cancel();
  next = backoff.NextBackOff();
  log::WithFields({{"err", s.error()}, {"task", task->Name()}, {"retry_in", next}}).Error("task init failed");
  return false;
}

void Manager::AddRetrying(std::shared_ptr<Task> task) {
  std::unique_ptr<xbackoff::BackOff> backoff = xbackoff::Service(*clock_, *rand_);
  Duration next{};
  if (tryInit(task, *backoff, next)) return;
  MutexLock l(mtx_);
  // Counted under the lock before the thread starts, so a Run already waiting cannot see zero and
  // return while this retry is pending.
  ++active_;
  threads_.Go([this, task = std::move(task), b = std::shared_ptr<xbackoff::BackOff>(std::move(backoff)),
               next](const Context&) mutable {
    Cleanup done([this] {
      MutexLock l(mtx_);
      --active_;
      cv_.SignalAll();
    });
    retry(task, *b, next);
  });
}

void Manager::retry(const std::shared_ptr<Task>& task, xbackoff::BackOff& backoff, Duration next) {
  for (int attempt = 2;; ++attempt) {
    // Sleep fails when base_ ends, from the manager's context or its destructor, and the retry
    // then gives up without another Init.
    if (!clock_->Sleep(base_, next)) return;
    if (tryInit(task, backoff, next)) {
      log::WithFields({{"task", task->Name()}, {"attempt", int64_t{attempt}}}).Info("task started after a failed init");
      return;
    }
  }
}

void Manager::taskRun(const std::string& id) {
  // Before Run, tasks are only filed; Run's loop starts them later.
  if (!running_) return;
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  ++active_;
  std::shared_ptr<Task> task = it->second.task;
  threads_.Go([this, id, task](const Context&) {
    Cleanup done([this, &id] { taskDone(id); });
    task->Run();
  });
}

void Manager::taskDone(const std::string& id) {
  CancelFunc cancel;
  {
    MutexLock l(mtx_);
    if (auto it = tasks_.find(id); it != tasks_.end()) {
      cancel = std::move(it->second.cfunc);
      tasks_.erase(it);
    }
  }
  // Outside the lock: the task's own done callbacks may run here.
  if (cancel) cancel();
  MutexLock l(mtx_);
  --active_;
  cv_.SignalAll();
}

void Manager::Run() {
  {
    MutexLock l(mtx_);
    running_ = true;
    std::vector<std::string> ids;
    for (const auto& [id, info] : tasks_) ids.push_back(id);
    for (const auto& id : ids) taskRun(id);
  }
  // Nothing else signals cv_ when only the context ends, so this callback wakes the wait below.
  // The registration lives until Run returns.
  auto reg = ctx_.OnDone([this] {
    MutexLock l(mtx_);
    cv_.SignalAll();
  });
  MutexLock l(mtx_);
  cv_.Wait(mtx_, [this] {
    mtx_.AssertHeld();
    return active_ == 0 || ctx_.Done();
  });
}

size_t Manager::Size() const {
  MutexLock l(mtx_);
  return tasks_.size();
}

}  // namespace kx::tasks

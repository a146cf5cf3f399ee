#include "tasks/manager.h"

#include "base/cleanup.h"
#include "lib/log/logger.h"
#include "utils/utils.h"

namespace kx::tasks {

Manager::~Manager() {
  std::vector<CancelFunc> cancels;
  std::vector<std::jthread> threads;
  {
    std::lock_guard l(mtx_);
    for (auto& [id, info] : tasks_) cancels.push_back(info.cfunc);
    threads = std::move(threads_);
  }
  for (auto& c : cancels) c();
  threads.clear();  // joins
}

Result<std::string> Manager::Add(std::shared_ptr<Task> task) {
  std::string id = utils::RandString(32);
  auto [ctx, cancel] = WithCancel(ctx_);
  Result<void> s = task->Init(ctx);
  if (!s) {
    log::WithFields({{"err", s.error()}, {"task", task->Name()}}).Error("task init failed");
    cancel();
    return s.error();
  }
  std::lock_guard l(mtx_);
  tasks_[id] = TaskInfo{id, std::move(task), ctx, cancel};
  taskRun(id);
  return id;
}

void Manager::taskRun(const std::string& id) {
  if (!running_) return;
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  ++active_;
  std::shared_ptr<Task> task = it->second.task;
  threads_.emplace_back([this, id, task] {
    Cleanup done([this, &id] { taskDone(id); });
    task->Run();
  });
}

void Manager::taskDone(const std::string& id) {
  CancelFunc cancel;
  {
    std::lock_guard l(mtx_);
    if (auto it = tasks_.find(id); it != tasks_.end()) {
      cancel = std::move(it->second.cfunc);
      tasks_.erase(it);
    }
  }
  // Outside the lock: the task's own done callbacks may run here.
  if (cancel) cancel();
  std::lock_guard l(mtx_);
  --active_;
  cv_.notify_all();
}

void Manager::Run() {
  {
    std::lock_guard l(mtx_);
    running_ = true;
    std::vector<std::string> ids;
    for (const auto& [id, info] : tasks_) ids.push_back(id);
    for (const auto& id : ids) taskRun(id);
  }
  auto reg = ctx_.OnDone([this] {
    std::lock_guard l(mtx_);
    cv_.notify_all();
  });
  std::unique_lock l(mtx_);
  cv_.wait(l, [this] { return active_ == 0 || ctx_.Done(); });
}

size_t Manager::Size() const {
  std::lock_guard l(mtx_);
  return tasks_.size();
}

}  // namespace kx::tasks

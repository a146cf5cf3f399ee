#include "tasks/grpctask.h"

#include <grpcpp/server.h>

#include <mutex>
#include <thread>

namespace kx::tasks {

namespace {

class grpcTask final : public Task {
 public:
  grpcTask(std::string name, std::unique_ptr<grpc::Server> server) : server_(std::move(server)) {
    status_.SName = std::move(name);
  }

  ~grpcTask() override {
    Close();
    if (watcher_.joinable()) watcher_.join();
  }

  status::Status& GetStatus() override { return status_; }
  std::string Name() override { return status_.Name(); }

  kx::Result<void> Init(const Context& ctx) override {
    ctx_ = ctx;
    // Ends serving when the context ends, whether or not Run ever runs.
    watcher_ = std::thread([this] {
      ctx_.Wait();
      Close();
    });
    return Ok();
  }

  void Run() override {
    ctx_.Wait();
    Close();
    server_->Wait();
  }

  // Shuts the server down once; later calls wait for that and do nothing.
  void Close() {
    std::call_once(closed_, [this] {
      if (server_) server_->Shutdown();
    });
  }

 private:
  status::Status status_;
  Context ctx_;
  std::unique_ptr<grpc::Server> server_;
  std::once_flag closed_;
  std::thread watcher_;
};

}  // namespace

std::unique_ptr<Task> NewGrpcTask(std::string name, std::unique_ptr<grpc::Server> server) {
  return std::make_unique<grpcTask>(std::move(name), std::move(server));
}

}  // namespace kx::tasks

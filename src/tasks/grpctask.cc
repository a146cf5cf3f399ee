#include "tasks/grpctask.h"

#include <fcntl.h>
#include <unistd.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>

#include <mutex>
#include <thread>

#include "lib/log/logger.h"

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

// A connected socket's own descriptor (a duplicate gRPC may own), or -1.
// gRPC reads it without waiting, so it must not block.
int AdoptableFd(Stream& s) {
  auto* fs = dynamic_cast<FdStream*>(&s);
  if (!fs || fs->read_fd() != fs->write_fd()) return -1;
  int fd = fcntl(fs->read_fd(), F_DUPFD_CLOEXEC, 0);
  if (fd >= 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class listenerTask final : public Task {
 public:
  listenerTask(std::string name, std::shared_ptr<Listener> listener, std::unique_ptr<grpc::Server> server)
      : listener_(std::move(listener)), server_(std::move(server)) {
    status_.SName = std::move(name);
  }

  ~listenerTask() override {
    Close();
    if (watcher_.joinable()) watcher_.join();
    if (serving_.joinable()) serving_.join();
  }

  status::Status& GetStatus() override { return status_; }
  std::string Name() override { return status_.Name(); }

  kx::Result<void> Init(const Context& ctx) override {
    ctx_ = ctx;
    watcher_ = std::thread([this] {
      ctx_.Wait();
      Close();
    });
    return Ok();
  }

  void Run() override {
    serving_ = std::thread([this] { Serve(); });
    ctx_.Wait();
    Close();
    serving_.join();
    server_->Wait();
  }

 private:
  void Serve() {
    for (;;) {
      auto conn = listener_->Accept(ctx_);
      if (!conn) {
        if (!ctx_.Done() && !conn.error().Is(kErrClosed)) {
          log::WithFields({{"task", status_.Name()}, {"error", conn.error().Message()}}).Error("accept failed; serving stops");
        }
        break;
      }
      int fd = AdoptableFd(**conn);
      conn->reset();  // not Close(): its shutdown would end gRPC's copy too
      if (fd < 0) {
        log::WithField("task", status_.Name()).Error("connection without a socket descriptor dropped");
        continue;
      }
      std::lock_guard<std::mutex> l(handoff_mu_);
      if (shut_) {
        close(fd);
        break;
      }
      grpc::AddInsecureChannelFromFd(server_.get(), fd);
    }
    (void)listener_->Close();
  }

  // A connection is never handed to a server that is shutting down.
  void Close() {
    std::call_once(closed_, [this] {
      (void)listener_->Close();
      {
        std::lock_guard<std::mutex> l(handoff_mu_);
        shut_ = true;
      }
      server_->Shutdown();
    });
  }

  status::Status status_;
  Context ctx_;
  std::shared_ptr<Listener> listener_;
  std::mutex handoff_mu_;
  bool shut_ = false;  // guarded by handoff_mu_
  std::unique_ptr<grpc::Server> server_;
  std::once_flag closed_;
  std::thread watcher_;
  std::thread serving_;
};

}  // namespace

std::unique_ptr<Task> NewGrpcTask(std::string name, std::shared_ptr<Listener> listener,
                                  std::unique_ptr<grpc::Server> server) {
  return std::make_unique<listenerTask>(std::move(name), std::move(listener), std::move(server));
}

std::unique_ptr<Task> NewGrpcTask(std::string name, std::unique_ptr<grpc::Server> server) {
  return std::make_unique<grpcTask>(std::move(name), std::move(server));
}

}  // namespace kx::tasks

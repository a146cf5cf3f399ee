#include "tasks/grpctask.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>

#include <mutex>
#include <atomic>
#include <tuple>
#include <vector>

#include "base/mutex.h"
#include "base/threads.h"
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
    watcher_.Join();
  }

  status::Status& GetStatus() override { return status_; }
  std::string Name() override { return status_.Name(); }

  kx::Result<void> Init(const Context& ctx) override {
    ctx_ = ctx;
    // Ends serving when the context ends, whether or not Run ever runs.
    watcher_.Go([this](const Context&) {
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
  ThreadGroup watcher_;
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

// A connection without its own socket (an SSH channel) reaches gRPC through
// a socket pair: gRPC adopts one end, two pumps copy between the other end
// and the connection.
class Bridge {
 public:
  // gRPC's end of the pair, or -1.
  static std::pair<std::unique_ptr<Bridge>, int> Start(StreamPtr conn) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {nullptr, -1};
    if (fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK) != 0) {
      close(sv[0]);
      close(sv[1]);
      return {nullptr, -1};
    }
    auto b = std::unique_ptr<Bridge>(new Bridge(std::move(conn), sv[1]));
    Bridge* raw = b.get();
    b->up_.Go([raw](const Context&) { raw->Pump(*raw->conn_, raw->local_); });
    b->down_.Go([raw](const Context&) { raw->Pump(raw->local_, *raw->conn_); });
    return {std::move(b), sv[0]};
  }
  ~Bridge() {
    Close();
    up_.Join();
    down_.Join();
  }
  bool Done() const { return pumps_done_ == 2; }
  void Close() {
    (void)conn_->Close();
    (void)local_.Close();
  }

 private:
  Bridge(StreamPtr conn, int local) : conn_(std::move(conn)), local_(local, local) {}
  // Copies until end of stream or an error, then half-closes the other side;
  // the last pump to finish closes both.
  void Pump(Stream& from, Stream& to) {
    uint8_t buf[32 * 1024];
    for (;;) {
      auto n = from.Read(buf);
      if (!n || *n == 0 || !to.Write(std::span<const uint8_t>(buf, *n))) break;
    }
    (void)to.CloseWrite();
    if (++pumps_done_ == 2) Close();
  }

  StreamPtr conn_;
  FdStream local_;
  std::atomic<int> pumps_done_{0};
  ThreadGroup up_, down_;
};

class listenerTask final : public Task {
 public:
  listenerTask(std::string name, std::shared_ptr<Listener> listener, std::unique_ptr<grpc::Server> server)
      : listener_(std::move(listener)), server_(std::move(server)) {
    status_.SName = std::move(name);
  }

  ~listenerTask() override {
    Close();
    watcher_.Join();
    serving_.Join();
  }

  status::Status& GetStatus() override { return status_; }
  std::string Name() override { return status_.Name(); }

  kx::Result<void> Init(const Context& ctx) override {
    ctx_ = ctx;
    watcher_.Go([this](const Context&) {
      ctx_.Wait();
      Close();
    });
    return Ok();
  }

  void Run() override {
    serving_.Go([this](const Context&) { Serve(); });
    ctx_.Wait();
    Close();
    serving_.Join();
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
      std::unique_ptr<Bridge> bridge;
      if (fd >= 0) {
        conn->reset();  // not Close(): its shutdown would end gRPC's copy too
      } else {
        std::tie(bridge, fd) = Bridge::Start(std::move(*conn));
        if (fd < 0) {
          log::WithField("task", status_.Name()).Error("connection dropped: no socket pair for it");
          continue;
        }
      }
      MutexLock l(handoff_mu_);
      if (shut_) {
        close(fd);
        break;
      }
      std::erase_if(bridges_, [](const std::unique_ptr<Bridge>& b) { return b->Done(); });
      if (bridge) bridges_.push_back(std::move(bridge));
      grpc::AddInsecureChannelFromFd(server_.get(), fd);
    }
    (void)listener_->Close();
  }

  // A connection is never handed to a server that is shutting down.
  void Close() {
    std::call_once(closed_, [this] {
      (void)listener_->Close();
      {
        MutexLock l(handoff_mu_);
        shut_ = true;
        for (auto& b : bridges_) b->Close();
      }
      server_->Shutdown();
    });
  }

  status::Status status_;
  Context ctx_;
  std::shared_ptr<Listener> listener_;
  Mutex handoff_mu_;
  bool shut_ KX_GUARDED_BY(handoff_mu_) = false;
  std::vector<std::unique_ptr<Bridge>> bridges_ KX_GUARDED_BY(handoff_mu_);
  std::unique_ptr<grpc::Server> server_;
  std::once_flag closed_;
  ThreadGroup watcher_;
  ThreadGroup serving_;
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

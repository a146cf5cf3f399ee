// How fast the gRPC library alone streams small messages one at a time from a
// server to a client on loopback, with nothing else on the path (no TLS, no
// relay, no sockets at either end): the ceiling for the broker's download
// direction, which sends RDP bytes in pieces of at most 1024 bytes with one
// write outstanding. The server runs in this process, the client in a forked
// one, so neither shares the other's gRPC threads.
//
//   broker_grpcstream callback|async|sync [MESSAGES] [SIZE]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "svc/tunnel/tunnel.grpc.pb.h"

namespace {

using Data = ::tunnel::TransportData;

long g_messages = 200000;
size_t g_size = 1024;

Data Piece() {
  Data d;
  d.set_data(std::string(g_size, 'x'));
  return d;
}

class CallbackSvc final : public ::tunnel::RDPTunnel::CallbackService {
  class Writer final : public grpc::ServerBidiReactor<Data, Data> {
   public:
    Writer() : out_(Piece()) { StartWrite(&out_); }
    void OnWriteDone(bool ok) override {
      if (!ok || ++sent_ >= g_messages) {
        Finish(grpc::Status::OK);
        return;
      }
      StartWrite(&out_);
    }
    void OnDone() override { delete this; }

   private:
    Data out_;
    long sent_ = 0;
  };
  grpc::ServerBidiReactor<Data, Data>* TransportRDP(grpc::CallbackServerContext*) override { return new Writer; }
};

class SyncSvc final : public ::tunnel::RDPTunnel::Service {
  grpc::Status TransportRDP(grpc::ServerContext*, grpc::ServerReaderWriter<Data, Data>* s) override {
    Data out = Piece();
    for (long i = 0; i < g_messages && s->Write(out); ++i) {
    }
    return grpc::Status::OK;
  }
};

// One thread drives the completion queue: each write's completion starts the
// next on the same thread.
void ServeAsync(::tunnel::RDPTunnel::AsyncService* svc, grpc::ServerCompletionQueue* cq) {
  enum Tag : intptr_t { kStarted = 1, kWritten, kFinished };
  grpc::ServerContext ctx;
  grpc::ServerAsyncReaderWriter<Data, Data> rw(&ctx);
  svc->RequestTransportRDP(&ctx, &rw, cq, cq, reinterpret_cast<void*>(kStarted));
  Data out = Piece();
  long sent = 0;
  void* tag;
  bool ok;
  while (cq->Next(&tag, &ok)) {
    auto t = static_cast<Tag>(reinterpret_cast<intptr_t>(tag));
    if (t == kFinished || (t == kStarted && !ok)) return;
    if (t == kWritten) ++sent;
    if (!ok || sent >= g_messages) {
      rw.Finish(grpc::Status::OK, reinterpret_cast<void*>(kFinished));
    } else {
      rw.Write(out, reinterpret_cast<void*>(kWritten));
    }
  }
}

int Client(int port) {
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = ::tunnel::RDPTunnel::NewStub(ch);
  grpc::ClientContext cc;
  auto s = stub->TransportRDP(&cc);
  Data in;
  long got = 0;
  size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  while (s->Read(&in)) {
    ++got;
    bytes += in.data().size();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  grpc::Status st = s->Finish();
  if (!st.ok() || got != g_messages) {
    std::fprintf(stderr, "grpcstream: %ld of %ld messages, status %d\n", got, g_messages, st.error_code());
    return 1;
  }
  double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("%ld messages of %zu bytes: %.1f MiB in %.3f s, %.1f MiB/s, %.2f us a message\n", got, g_size, mib,
              secs, mib / secs, secs * 1e6 / static_cast<double>(got));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "callback" && mode != "async" && mode != "sync") {
    std::fprintf(stderr, "usage: broker_grpcstream callback|async|sync [MESSAGES] [SIZE]\n");
    return 2;
  }
  if (argc > 2) g_messages = std::atol(argv[2]);
  if (argc > 3) g_size = static_cast<size_t>(std::atol(argv[3]));
  if (g_messages <= 0 || g_size == 0) return 2;
  // Fork before either side starts gRPC: the client learns the port by pipe.
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::close(fds[1]);
    int port = 0;
    if (::read(fds[0], &port, sizeof port) != sizeof port) _exit(1);
    int rc = Client(port);
    std::fflush(stdout);  // _exit skips it
    _exit(rc);
  }
  ::close(fds[0]);
  CallbackSvc callback;
  SyncSvc sync;
  ::tunnel::RDPTunnel::AsyncService async;
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::ServerCompletionQueue> cq;
  if (mode == "callback") {
    b.RegisterService(&callback);
  } else if (mode == "sync") {
    b.RegisterService(&sync);
  } else {
    b.RegisterService(&async);
    cq = b.AddCompletionQueue();
  }
  auto server = b.BuildAndStart();
  if (!server || ::write(fds[1], &port, sizeof port) != sizeof port) return 1;
  ::close(fds[1]);
  std::thread driver;
  if (cq) driver = std::thread(ServeAsync, &async, cq.get());
  int status = 0;
  ::waitpid(pid, &status, 0);
  server->Shutdown(std::chrono::system_clock::now());
  if (cq) {
    cq->Shutdown();
    driver.join();
    void* tag;
    bool ok;
    while (cq->Next(&tag, &ok)) {
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

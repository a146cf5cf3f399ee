/*
 * Tests both forms of the gRPC task. The first two tests build a server with a real loopback port.
 * By trying to connect, they check that ending the context closes that port, both when a Manager
 * ran the task and when only Init ran before the task was destroyed. The third test feeds the
 * listener form two connected streams: a plain socket and one whose descriptor is hidden. It makes
 * one generic call over each and expects UNIMPLEMENTED back, then checks that Run outlives the
 * listener's close until the context is cancelled.
 */
#include "tasks/grpctask.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <grpcpp/generic/async_generic_service.h>
#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/stream.h"
#include "tasks/manager.h"

namespace kx::tasks {
namespace {

bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(GrpcTaskTest, EndingTheContextStopsServingAndRun) {
  grpc::CallbackGenericService service;  // answers "unimplemented"; outlives the server
  int port = 0;
  grpc::ServerBuilder b;
  b.RegisterCallbackGenericService(&service);
  // Port 0 lets the system choose a free port; gRPC writes the chosen one into `port` when
  // BuildAndStart binds it.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  ASSERT_TRUE(server);
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Manager m(ctx);
    std::shared_ptr<Task> t = NewGrpcTask("tunnel", std::move(server));
    EXPECT_EQ(t->Name(), "tunnel");
    ASSERT_TRUE(m.Add(t));
    std::thread runner([&] { m.Run(); });
    EXPECT_TRUE(Listening(port));
    cancel();
    runner.join();
  }
  // The manager and task were destroyed at the end of the block above, so this probe runs after
  // the task's destructor as well as after Run.
  EXPECT_FALSE(Listening(port));
}

TEST(GrpcTaskTest, ATaskThatNeverRanStillShutsDown) {
  grpc::CallbackGenericService service;
  int port = 0;
  grpc::ServerBuilder b;
  b.RegisterCallbackGenericService(&service);
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  auto task = NewGrpcTask("client_trust_forwarding", b.BuildAndStart());
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(task->Init(ctx));
  cancel();
  // Destroying the task joins its watcher thread. That thread has seen the cancelled context and
  // shut the server down, so the port is closed by the next probe.
  task.reset();
  EXPECT_FALSE(Listening(port));
}

// Hands out the given streams, then waits for the context; Close ends it.
class QueueListener final : public Listener {
 public:
  explicit QueueListener(std::vector<StreamPtr> s) : streams_(std::move(s)) {}
  Result<StreamPtr> Accept(const Context& ctx) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!streams_.empty()) {
        // Streams are handed out from the back, so the bridged stream is accepted before the
        // adopted one.
        StreamPtr s = std::move(streams_.back());
        streams_.pop_back();
        return s;
      }
    }
    // Polls in 10 ms steps so that a Close from another thread, which does not end the context, is
    // still noticed.
    while (!closed_ && !ctx.WaitFor(std::chrono::milliseconds(10))) {
    }
    // kErrClosed after Close lets the task's accept loop stop without logging an accept failure.
    return closed_ ? Result<StreamPtr>(kErrClosed) : Result<StreamPtr>(*ctx.Err());
  }
  Result<void> Close() override {
    closed_ = true;
    return Ok();
  }
  std::string Address() const override { return "queue"; }
  uint16_t Port() const override { return 0; }

 private:
  std::mutex mu_;
  std::vector<StreamPtr> streams_;
  std::atomic<bool> closed_{false};
};

// A stream that hides its descriptor, as an SSH channel has none.
class OpaqueStream final : public Stream {
 public:
  // Wrapping the FdStream hides it from AdoptableFd's dynamic_cast, so this stream has to take the
  // socket-pair bridge.
  explicit OpaqueStream(int fd) : s_(fd, fd) {}
  Result<size_t> Read(std::span<uint8_t> out) override { return s_.Read(out); }
  Result<void> Write(std::span<const uint8_t> data) override { return s_.Write(data); }
  Result<void> CloseWrite() override { return s_.CloseWrite(); }
  Result<void> Close() override { return s_.Close(); }

 private:
  FdStream s_;
};

// Both a socket (adopted) and a stream without one (bridged through a socket
// pair) reach the server; a listener that stops early does not end Run
// before the context ends.
TEST(GrpcTaskTest, ListenerFormServesSocketsAndOtherStreams) {
  int adopted[2], bridged[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, adopted), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, bridged), 0);
  std::vector<StreamPtr> conns;
  // An FdStream whose read and write descriptors are equal is the case that AdoptableFd duplicates
  // and gives to gRPC directly.
  conns.push_back(std::make_unique<FdStream>(adopted[1], adopted[1]));
  conns.push_back(std::make_unique<OpaqueStream>(bridged[1]));
  auto listener = std::make_shared<QueueListener>(std::move(conns));
  grpc::CallbackGenericService service;  // answers "unimplemented"
  grpc::ServerBuilder b;
  b.RegisterCallbackGenericService(&service);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Manager m(ctx);
  ASSERT_TRUE(m.Add(NewGrpcTask("client_trust_forwarding", listener, b.BuildAndStart())));
  std::atomic<bool> done{false};
  std::thread runner([&] {
    m.Run();
    done = true;
  });
  for (int fd : {adopted[0], bridged[0]}) {
    // A channel built on a descriptor reads it without waiting, so the client end is made
    // non-blocking, as the task does for the server end.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto ch = grpc::CreateInsecureChannelFromFd("test", fd);
    grpc::GenericStub stub(ch);
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    grpc::Slice request("ping", 4);
    grpc::ByteBuffer in(&request, 1), out;
    grpc::Status st;
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    // No service registers this path, so the generic service answers UNIMPLEMENTED. Receiving that
    // status shows that the request crossed the connection and reached the server.
    stub.UnaryCall(&cc, "/x.Y/Z", grpc::StubOptions(), &in, &out, [&](grpc::Status s) {
      std::lock_guard<std::mutex> l(mu);
      st = s;
      finished = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return finished; });
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << fd << ": " << st.error_message();
  }
  // Closing the listener ends the accept loop, but Run must keep waiting on the context. 100 ms
  // later it must not have returned.
  ASSERT_TRUE(listener->Close());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  cancel();
  runner.join();
}

}  // namespace
}  // namespace kx::tasks

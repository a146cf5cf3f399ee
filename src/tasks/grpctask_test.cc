#include "tasks/grpctask.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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
  task.reset();
  EXPECT_FALSE(Listening(port));
}

}  // namespace
}  // namespace kx::tasks

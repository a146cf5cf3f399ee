/*
 * Runs a real gRPC server on a loopback port whose RDPTunnelGuard wraps a Tunnel that fails on
 * purpose. Error-level log entries are captured through a hook so the tests can check both the
 * status the client receives and what was logged. Each test gets a fresh server, stub and hook
 * from SetUp, and TearDown puts the global logger back.
 */
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "lib/log/logger.h"
#include "svc/guard.h"
#include "svc/grpc_status.h"
#include "svc/tunnel/tunnel.kxguard.h"

namespace kx::svc {
namespace {

// Log hook that records error-level entries as "message method error"; at() requires both fields,
// and HandlerFailed always sets them.
class Capture final : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override { return {log::Level::kError}; }
  Result<void> Fire(const log::Entry& e) override {
    // Fire can run on server threads while the test thread reads Lines, so both lock mu_.
    std::lock_guard lock(mu_);
    lines_.push_back(e.message() + " " + e.data().at("method").Text() + " " + e.data().at("error").Text());
    return Ok();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Fails the ways servers of the system fail: a plain error, a thrown fault
// in a unary call, and a fault in the middle of a stream.
class Tunnel final : public tunnel::RDPTunnel::Service {
 public:
  grpc::Status CreateSession(grpc::ServerContext*, const tunnel::CreateSessionRequest* req,
                             tunnel::CreateSessionResponse* resp) override {
    // A default request has passwordlogin false, so it throws a std::exception.
    if (!req->passwordlogin()) throw std::runtime_error("nil certificate");
    resp->set_type(tunnel::EMPTY);
    return grpc::Status::OK;
  }
  grpc::Status GetRDPServerCert(grpc::ServerContext*, const tunnel::RDPServerCertRequest*,
                                tunnel::RDPServerCertResponse*) override {
    // Exercises the catch-all branch of RunGuarded, which logs "unknown exception".
    throw 42;  // not even a std::exception
  }
  grpc::Status TransportRDP(grpc::ServerContext*,
                            grpc::ServerReaderWriter<tunnel::TransportData, tunnel::TransportData>* stream) override {
    tunnel::TransportData in;
    while (stream->Read(&in)) {
      // Throws partway through a stream that has already echoed data back.
      if (in.data() == "boom") throw std::logic_error("relay fault");
      stream->Write(in);
    }
    return grpc::Status::OK;
  }
  grpc::Status RunPsScript(grpc::ServerContext*, const tunnel::ExecutionRequest*,
                           grpc::ServerWriter<tunnel::ExecutionMsg>*) override {
    // Returns a failure without throwing, so the guard logs nothing.
    return ToGrpcStatus(Error("RunPsScript not supported"));
  }
};

class GuardTest : public ::testing::Test {
 protected:
  // Discarding the logger output leaves the hook as the only place entries go; port 0 lets the OS
  // choose, and the chosen port is written into port.
  void SetUp() override {
    log::StandardLogger().SetOutput(log::DiscardOutput());
    log::StandardLogger().AddHook(capture_);
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&guard_);
    server_ = b.BuildAndStart();
    // BuildAndStart returns null when the server cannot start.
    ASSERT_NE(server_, nullptr);
    stub_ = tunnel::RDPTunnel::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    // StandardLogger is process-wide, so the hook and output are reset here to keep them from
    // leaking into later tests.
    log::StandardLogger().ClearHooks();
    log::StandardLogger().SetOutput(log::StderrOutput());
  }
  std::unique_ptr<grpc::ClientContext> Ctx() {
    auto c = std::make_unique<grpc::ClientContext>();
    // The deadline makes a hung call fail instead of hanging the test.
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return c;
  }
  std::vector<std::string> Logged() { return capture_->Lines(); }

  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  Tunnel impl_;
  // impl_ is declared before guard_, so it exists when guard_ takes its address; members are
  // destroyed in reverse order, so server_ is gone before guard_ and impl_.
  tunnel::RDPTunnelGuard guard_{&impl_};
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<tunnel::RDPTunnel::Stub> stub_;
};

// A throwing handler ends only its own call; the next call on the same server succeeds.
TEST_F(GuardTest, EscapedExceptionsBecomeInternalErrorAndTheServerGoesOn) {
  tunnel::CreateSessionRequest req;
  tunnel::CreateSessionResponse resp;
  grpc::Status st = stub_->CreateSession(Ctx().get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Internal Error");

  tunnel::RDPServerCertResponse cert;
  st = stub_->GetRDPServerCert(Ctx().get(), {}, &cert);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Internal Error");

  req.set_passwordlogin(true);
  st = stub_->CreateSession(Ctx().get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.type(), tunnel::EMPTY);

  // The method field holds the full gRPC path of the call.
  EXPECT_THAT(Logged(), ::testing::ElementsAre("gRPC handler failed with an exception /tunnel.RDPTunnel/CreateSession nil certificate",
                                               "gRPC handler failed with an exception /tunnel.RDPTunnel/GetRDPServerCert unknown exception"));
}

TEST_F(GuardTest, FaultInTheMiddleOfAStream) {
  auto ctx = Ctx();
  auto stream = stub_->TransportRDP(ctx.get());
  tunnel::TransportData msg;
  msg.set_data("hello");
  ASSERT_TRUE(stream->Write(msg));
  tunnel::TransportData echo;
  ASSERT_TRUE(stream->Read(&echo));
  EXPECT_EQ(echo.data(), "hello");
  msg.set_data("boom");
  // The write after "boom" may already fail, so its result is not checked; the failure shows up at
  // the next Read and in Finish.
  stream->Write(msg);
  EXPECT_FALSE(stream->Read(&echo));
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Internal Error");
  EXPECT_THAT(Logged(), ::testing::ElementsAre("gRPC handler failed with an exception /tunnel.RDPTunnel/TransportRDP relay fault"));
}

// A status returned by a server-streaming handler reaches the client at its first Read, with the
// code and text unchanged.
TEST_F(GuardTest, FailureWithoutStatusArrivesAsUnknownAtFirstRead) {
  auto ctx = Ctx();
  auto reader = stub_->RunPsScript(ctx.get(), tunnel::ExecutionRequest());
  tunnel::ExecutionMsg msg;
  EXPECT_FALSE(reader->Read(&msg));
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "RunPsScript not supported");
  EXPECT_TRUE(Logged().empty());
}

}  // namespace
}  // namespace kx::svc

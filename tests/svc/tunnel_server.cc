// A tunnel service for the python peer: RunPsScript fails without a status
// code, CreateSession throws for a brokered logon. Prints "PORT <n>" once it
// serves on 127.0.0.1, and stops when its standard input ends.
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include <grpcpp/grpcpp.h>

#include "svc/grpc_status.h"
#include "svc/tunnel/tunnel.kxguard.h"

namespace {

class Tunnel final : public tunnel::RDPTunnel::Service {
 public:
  grpc::Status CreateSession(grpc::ServerContext*, const tunnel::CreateSessionRequest* req,
                             tunnel::CreateSessionResponse* resp) override {
    if (!req->passwordlogin()) throw std::runtime_error("no certificate to seal to");
    resp->set_type(tunnel::EMPTY);
    resp->set_sessionid(std::string(52, 'A') + "====");
    resp->set_domain("HOST1");
    return grpc::Status::OK;
  }
  grpc::Status GetRDPServerCert(grpc::ServerContext*, const tunnel::RDPServerCertRequest*,
                                tunnel::RDPServerCertResponse* resp) override {
    resp->set_fingerprint(std::string(20, '\x01'));
    return grpc::Status::OK;
  }
  grpc::Status TransportRDP(grpc::ServerContext*,
                            grpc::ServerReaderWriter<tunnel::TransportData, tunnel::TransportData>*) override {
    return kx::svc::ToGrpcStatus(kx::Error("TransportRDP not served here"));
  }
  grpc::Status RunPsScript(grpc::ServerContext*, const tunnel::ExecutionRequest*,
                           grpc::ServerWriter<tunnel::ExecutionMsg>*) override {
    return kx::svc::ToGrpcStatus(kx::Error("RunPsScript not supported"));
  }
};

}  // namespace

int main() {
  Tunnel impl;
  tunnel::RDPTunnelGuard guard(&impl);
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&guard);
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "cannot serve\n");
    return 1;
  }
  std::printf("PORT %d\n", port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->Shutdown();
  return 0;
}

// A plain-HTTP server on 127.0.0.1 for tests: register routes on srv(), then
// point the code under test at host().
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace kx::testutil {

class LoopbackHttpServer {
 public:
  LoopbackHttpServer() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~LoopbackHttpServer() {
    // stop() before the loop runs would be lost and the join would hang.
    while (!srv_.is_running()) std::this_thread::yield();
    srv_.stop();
    thread_.join();
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  httplib::Server& srv() { return srv_; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kx::testutil

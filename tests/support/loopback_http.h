// A plain-HTTP server on 127.0.0.1 for tests. Either register routes on srv()
// before the first request, or Set() one handler that answers every GET,
// POST, PUT and DELETE while the server keeps each request for Requests().
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kx::testsupport {

class LoopbackHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  LoopbackHttpServer() {
    srv_.set_tcp_nodelay(true);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() before the loop runs would be lost and the join would hang.
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackHttpServer() {
    srv_.stop();
    thread_.join();
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  httplib::Server& srv() { return srv_; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The base URL of the platform API on this server.
  std::string URL() const { return "http://" + host() + "/v1"; }

  // The first call installs the catch-all routes; later calls swap the handler.
  void Set(Handler h) {
    std::lock_guard<std::mutex> l(mu_);
    handler_ = std::move(h);
    if (catch_all_) return;
    catch_all_ = true;
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(req);
        handler = handler_;
      }
      if (handler) handler(req, res);
    };
    srv_.Get(".*", route);
    srv_.Post(".*", route);
    srv_.Put(".*", route);
    srv_.Delete(".*", route);
  }
  std::vector<httplib::Request> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  bool catch_all_ = false;                  // guarded by mu_
  Handler handler_;                         // guarded by mu_
  std::vector<httplib::Request> requests_;  // guarded by mu_
};

}  // namespace kx::testsupport

// A plain-HTTP loopback server for the client's tests: each test sets the
// handler, and every request is kept.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kx::client::sdk::testing {

class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  TestServer() {
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(req);
        handler = handler_;
      }
      if (handler) handler(req, res);
    };
    srv_.set_tcp_nodelay(true);
    srv_.Get(".*", h);
    srv_.Post(".*", h);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() before the loop runs would be lost and the join would hang.
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    srv_.stop();
    thread_.join();
  }
  void Set(Handler h) {
    std::lock_guard<std::mutex> l(mu_);
    handler_ = std::move(h);
  }
  std::vector<httplib::Request> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  Handler handler_;                        // guarded by mu_
  std::vector<httplib::Request> requests_;  // guarded by mu_
};

}  // namespace kx::client::sdk::testing

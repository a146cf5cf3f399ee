// A team client against a loopback server with scripted answers.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "client/sdk/remote_client.h"
#include "support/loopback_http.h"

namespace kx::client::sdk {

struct Canned {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class UserEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = NewRemoteClientForTest(NewHTTPClientFactory(opts), NewStaticTokenSource("t"), server.URL(), "acme",
                                    opts, clock);
    server.Set([this](const httplib::Request&, httplib::Response& res) {
      Canned c;
      {
        std::lock_guard<std::mutex> l(mu);
        if (!answers.empty()) {
          c = answers.front();
          if (answers.size() > 1) answers.pop_front();
        }
      }
      res.status = c.status;
      for (const auto& [k, v] : c.headers) res.set_header(k, v);
      res.set_content(c.body, "application/json");
    });
  }
  // Answers in order; the last one repeats.
  void Script(std::deque<Canned> a) {
    std::lock_guard<std::mutex> l(mu);
    answers = std::move(a);
  }
  // Requests after the first `skip`.
  std::vector<httplib::Request> RequestsSince(size_t skip) {
    auto r = server.Requests();
    r.erase(r.begin(), r.begin() + std::min(skip, r.size()));
    return r;
  }
  std::string Link(const std::string& target) { return "<http://" + server.host() + target + ">; rel=\"next\""; }

  Options opts;
  FakeClock clock{SystemClock().Now()};
  std::shared_ptr<remoteClient> client;
  std::mutex mu;
  std::deque<Canned> answers;
  // Last, so it stops (and its handler ends) before the answers it reads go.
  testsupport::LoopbackHttpServer server;
};

}  // namespace kx::client::sdk

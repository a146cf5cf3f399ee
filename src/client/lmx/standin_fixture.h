// The stand-in platform with canned answers for REST SDK tests, and API
// clients that talk to it on a fake clock: waits are recorded, never slept.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "client/lmx/client.h"
#include "rootbundle/rootbundle.h"
#include "standin.h"
#include "test_util.h"

namespace kx::client::lmx {

// The fixed instant each test's fake clock starts from, so expiries and renewal moments come out
// the same on every run.
inline const SystemTime kNow = SystemTime(std::chrono::seconds(1700000000));

// Returns the same bearer token on every call; Client installs it only when no environment is
// given.
class StaticSource final : public TokenSource {
 public:
  Result<OAuth2Token> Token() const override { return OAuth2Token{"user-token-1", "Bearer"}; }
};

class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(standin::testing::TempDir());
    auto pki = standin::EnsureTestPKI(*dir_);
    ASSERT_TRUE(pki);
    // The service-token client trusts the system's roots only.
    setenv("SSL_CERT_FILE", (*dir_ + "/ca.pem").c_str(), 1);
    auto s = standin::StandIn::New(
        R"({"team":"team","service_keys":[{"key_id":"key-1","key_secret":"Sec-Ret-42","token":"svc-token-1"}]})",
        *pki);
    ASSERT_TRUE(s);
    // Ownership moves into the static raw pointer; TearDownTestSuite stops the server and deletes
    // it.
    server_ = s->release();
    ASSERT_TRUE(server_->Start());
    pool_ = new std::shared_ptr<const rootbundle::CertPool>(rootbundle::PoolFromPEM(pki->ca_cert));
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete pool_;
  }
  void SetUp() override {
    // Canned answers and recorded requests are shared by the suite, so each test starts from an
    // empty script and an empty request log.
    server_->ClearAnswers();
    server_->ClearRequests();
    clock_.SetAutoAdvance(true);
  }

  std::unique_ptr<APIClient> Client(std::map<std::string, std::string> env = {},
                                    std::vector<ConfigOption> extra = {}, uint64_t seed = 1) {
    random_ = std::make_unique<PseudoRandom>(seed);
    ClientDeps deps;
    deps.clock = &clock_;
    deps.random = random_.get();
    // The map is captured by value, so the lookup still works after the argument is gone.
    deps.env.lookup = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    deps.env.debug = [](const std::string&) {};
    // Everything the client writes to stderr collects in err_, which Count searches.
    deps.stderr_write = [this](std::string_view s) { err_ += s; };
    std::vector<ConfigOption> opts = {WithHost(server_->BaseURL()), WithTrustedDomainOverride("127.0.0.1"),
                                      WithTeam("team"), WithTLSRootCAs(*pool_)};
    if (env.empty()) opts.push_back(WithOAuth2TokenSource(std::make_shared<StaticSource>()));
    for (auto& o : extra) opts.push_back(std::move(o));
    auto c = NewAPIClient(opts, std::move(deps));
    // On failure the test records the error message and gets nullptr back.
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // Takes one answer object or an array of them. method defaults to GET, status to 200 and times
  // to 0; a string body is sent as it is, and any other body is serialized with DumpJSON.
  static void Answer(nlohmann::json answers) {
    auto parsed = answers.is_array() ? answers : nlohmann::json::array({answers});
    std::vector<standin::CannedAnswer> out;
    for (const auto& a : parsed) {
      standin::CannedAnswer c;
      c.method = a.value("method", "GET");
      c.path = a["path"];
      c.status = a.value("status", 200);
      nlohmann::json headers = a.value("headers", nlohmann::json::object());
      for (auto& [k, v] : headers.items()) c.headers[k] = v;
      if (a.contains("body")) c.body = a["body"].is_string() ? a["body"].get<std::string>() : DumpJSON(a["body"]);
      if (a.contains("query")) c.query = a["query"].get<std::string>();
      c.times = a.value("times", 0);
      out.push_back(c);
    }
    server_->AddAnswers(out);
  }

  // Overlapping matches count, because each search restarts one character past the last hit: "aa"
  // in "aaa" counts 2.
  int Count(std::string_view needle) const {
    int n = 0;
    for (size_t at = err_.find(needle); at != std::string::npos; at = err_.find(needle, at + 1)) ++n;
    return n;
  }

  inline static std::string* dir_;
  inline static standin::StandIn* server_;
  inline static std::shared_ptr<const rootbundle::CertPool>* pool_;
  FakeClock clock_{kNow};
  std::unique_ptr<PseudoRandom> random_;
  std::string err_;
};

}  // namespace kx::client::lmx

// The object-sync and event-upload tasks with the real API client against
// the stand-in platform on loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "account_event_loop_controller/account_event_loop_controller.h"
#include "client/sdk/client.h"
#include "client/useragent/useragent.h"
#include "lbuf/lbuf.h"
#include "lbuf/lbuf_testing.h"
#include "lib/log/logger.h"
#include "localstore/engine.h"
#include "nlohmann/json.hpp"
#include "standin.h"
#include "tasks/buffersync/buffersync.h"
#include "tasks/objsync/objsync.h"
#include "support/standin_env.h"
#include "test_util.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
namespace sdk = client::sdk;
using standin::StandIn;

constexpr const char* kScenario = R"({
  "team": "acme",
  "users": [{"id": "u1", "attributes": {"name": "ann"}},
            {"id": "u2", "attributes": {"name": "bob"}},
            {"id": "u3", "attributes": {"name": "cy"}}],
  "groups": [{"id": "g1", "attributes": {"name": "admins", "unix_gid": 2001}}],
  "grants": [{"user": "u1", "server": "srv-1"}],
  "sync_next": 120
})";

using Env = testsupport::StandInEnv;
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new Env);

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class NopController final : public account_event_loop_controller::AccountEventLoopController {
 public:
  bool IsRunning() override { return false; }
  void SetAccountEventLoopTicker(Duration) override {}
  void StartAccountEventLoop() override {}
  void StopAccountEventLoop() override {}
};

// Forwards to the real client; each poll first runs the test's step, which
// may change the platform, the answer, or end the run.
class SteppedClient final : public sdk::ServerSyncClient {
 public:
  using Step = std::function<void(int poll, const sdk::ServerSyncOptions&, sdk::ServerSyncResult*)>;
  SteppedClient(sdk::ServerSyncClient* real, Step step) : real_(real), step_(std::move(step)) {}
  sdk::ServerSyncResult ServerSync(const Context& ctx, const sdk::ServerSyncOptions& opts) override {
    haves.push_back(opts.Have);
    sdk::ServerSyncResult before{Duration(0), std::nullopt, Ok()};
    step_(int(haves.size()), opts, &before);
    if (!before.status) return before;
    auto r = real_->ServerSync(ctx, opts);
    after(int(haves.size()), &r);
    return r;
  }
  std::function<void(int, sdk::ServerSyncResult*)> after = [](int, sdk::ServerSyncResult*) {};
  std::vector<std::string> haves;

 private:
  sdk::ServerSyncClient* real_;
  Step step_;
};

class RecordingWatcher final : public tasks::objsync::OnServerObjWatcher {
 public:
  kx::Result<void> OnServerObj(std::shared_ptr<const sdk::ServerObjects> objects) override {
    seen.push_back(objects);
    return Ok();
  }
  std::vector<std::shared_ptr<const sdk::ServerObjects>> seen;
};

// Collects the errors of failed object-sync passes.
struct FailureHook final : log::Hook {
  std::vector<log::Level> Levels() const override { return {log::Level::kError}; }
  kx::Result<void> Fire(const log::Entry& e) override {
    if (e.message() == "objectsync: Failed run") failures.push_back(e.data().at("error").Text());
    return Ok();
  }
  std::vector<std::string> failures;
};

class AgentSyncStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = StandIn::New(kScenario, Env::pki);
    ASSERT_TRUE(s) << s.error().Message();
    standin_ = std::move(*s);
    ASSERT_TRUE(standin_->Start());
    sdk::Options opts;
    opts.UserAgentBuilder = &client::useragent::DefaultKXTD();
    client_ = sdk::New(sdk::NewStaticTokenSource(standin_->IssueToken("srv-1")), standin_->BaseURL() + "/v1", opts);
    dir_ = standin::testing::TempDir();
    clock_.SetAutoAdvance(true);
    hook_ = std::make_shared<FailureHook>();
    log::StandardLogger().AddHook(hook_);
  }
  void TearDown() override {
    log::StandardLogger().ClearHooks();
    client_.reset();  // closes kept-alive connections, so Stop need not wait for them
    standin_->Stop();
    fs::remove_all(dir_);
  }

  std::unique_ptr<StandIn> standin_;
  std::shared_ptr<sdk::CompositeClient> client_;
  std::string dir_;
  FakeClock clock_;
  PseudoRandom rand_{11};
  std::shared_ptr<FailureHook> hook_;
};

TEST_F(AgentSyncStandInTest, ObjectSyncDocumentPatchAndWrongHash) {
  const std::string osync = dir_ + "/osync";
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::string first_hash, openssl_hash;
  SteppedClient stepped(client_.get(), [&](int poll, const sdk::ServerSyncOptions& o, sdk::ServerSyncResult* stop) {
    if (poll == 2) {
      // The first document is stored under its hash, as openssl computes it.
      first_hash = o.Have;
      std::string cmd = "openssl dgst -sha3-512 -binary " + osync + "/" + o.Have + ".dat | basenc -w0 --base64url";
      FILE* p = ::popen(cmd.c_str(), "r");
      char buf[256] = {};
      size_t n = std::fread(buf, 1, sizeof(buf) - 1, p);
      ::pclose(p);
      openssl_hash.assign(buf, n);
      while (!openssl_hash.empty() && openssl_hash.back() == '=') openssl_hash.pop_back();
      standin_->Grant("u2", "srv-1");
    }
    if (poll == 3) standin_->Grant("u3", "srv-1");
    if (poll == 5) {
      cancel();
      stop->status = Error("done");
    }
  });
  stepped.after = [](int poll, sdk::ServerSyncResult* r) {
    if (poll == 3) r->response->SyncHash = std::string(86, 'A');  // a patch whose result cannot match
  };
  NopController ctl;
  auto task = tasks::objsync::New(osync, &stepped, &ctl, {&clock_, &rand_});
  auto watcher = std::make_shared<RecordingWatcher>();
  ASSERT_TRUE(task->Add(watcher));
  ASSERT_TRUE(task->Init(ctx));
  task->Run();

  ASSERT_EQ(stepped.haves.size(), 5u);
  EXPECT_EQ(stepped.haves[0], "");
  EXPECT_EQ(openssl_hash, first_hash);
  EXPECT_NE(stepped.haves[2], first_hash);  // the patch applied
  EXPECT_EQ(stepped.haves[3], "");          // the wrong hash dropped the snapshot
  EXPECT_NE(stepped.haves[4], "");          // and the whole document came again
  ASSERT_EQ(hook_->failures.size(), 2u);
  EXPECT_EQ(hook_->failures[0], "objectsync: malformed patch or source");
  EXPECT_EQ(hook_->failures[1], "server sync: done");
  // Only the newest snapshot is left, byte for byte what the platform hashed;
  // it holds all three users.
  EXPECT_EQ(standin::SyncHash(ReadFile(osync + "/" + stepped.haves[4] + ".dat")), stepped.haves[4]);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(osync)) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{stepped.haves[4] + ".dat"});
  ASSERT_EQ(watcher->seen.size(), 3u);
  EXPECT_EQ(watcher->seen[1]->Users.size(), 2u);
  EXPECT_EQ(watcher->seen[2]->Users.size(), 3u);
}

TEST_F(AgentSyncStandInTest, DamagedPatchKeepsSnapshotAndTaskRuns) {
  const std::string osync = dir_ + "/osync";
  auto [ctx, cancel] = WithCancel(Context::Background());
  SteppedClient stepped(client_.get(), [&](int poll, const sdk::ServerSyncOptions&, sdk::ServerSyncResult* stop) {
    if (poll == 2) standin_->Grant("u2", "srv-1");
    if (poll == 4) {
      cancel();
      stop->status = Error("done");
    }
  });
  stepped.after = [](int poll, sdk::ServerSyncResult* r) {
    if (poll == 2) (*r->response->Patch)[0] = 'X';
  };
  auto task = tasks::objsync::New(osync, &stepped, nullptr, {&clock_, &rand_});
  ASSERT_TRUE(task->Init(ctx));
  task->Run();
  ASSERT_EQ(stepped.haves.size(), 4u);
  ASSERT_GE(hook_->failures.size(), 1u);
  EXPECT_EQ(hook_->failures[0], "server sync: apply patch: corrupt patch: header magic mismatch");
  EXPECT_EQ(stepped.haves[2], stepped.haves[1]);  // the same Have again
  // The next patch, undamaged, applied.
  EXPECT_NE(stepped.haves[3], stepped.haves[1]);
}

TEST_F(AgentSyncStandInTest, EventUploadBatchesAndRetry) {
  const std::string path = dir_ + "/buffer.db";
  ASSERT_TRUE(lbuf::SeedRecords(path, 250));
  // The first batch is refused by the platform (rate limited); it comes again.
  standin_->SetRateLimit("/v1/server_events", {1, 2, ""});
  FakeClock buffer_clock;
  auto task = tasks::buffersync::New(path, client_.get(), {&clock_, &rand_, &buffer_clock});
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(task->Init(ctx));
  std::thread run([&] { task->Run(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (standin_->RequestsTo("/v1/server_events").size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(clock_.WaitForSleeps(5, std::chrono::seconds(20)));
  cancel();
  run.join();

  auto sent = standin_->RequestsTo("/v1/server_events");
  ASSERT_EQ(sent.size(), 4u);
  std::vector<size_t> sizes;
  std::vector<std::string> firsts;
  for (const auto& r : sent) {
    auto body = nlohmann::json::parse(r.body);
    sizes.push_back(body["events"].size());
    firsts.push_back(body["events"][0]["details"]["s"].get<std::string>());
  }
  EXPECT_EQ(sent[0].status, 429);
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 100, 50}));
  EXPECT_EQ(firsts[0], firsts[1]);
  auto first = nlohmann::json::parse(sent[1].body)["events"][0];
  EXPECT_EQ(first["type"], "shell.winch");
  EXPECT_EQ(first["details"], nlohmann::json::parse(R"({"s":"1","lines":24,"cols":80})"));

  // Nothing is left in the buffer.
  lbuf::Lbuf after(path, buffer_clock);
  ASSERT_TRUE(after.Open());
  auto [tctx, tcancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  EXPECT_FALSE(after.Consume(tctx, 100));
}

}  // namespace
}  // namespace kx

// The session's forwarded-token path against a real forwarding service on a
// Unix socket.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "appdir/appdir.h"
#include "base/oserror.h"
#include "base/stream.h"
#include "client_trust_forwarding/server/server.h"
#include "keyring/keyring.h"
#include "kxt/cli.h"
#include "kxt/kxtui.h"
#include "lib/winsim/testing.h"

namespace kx::kxt {
namespace {

namespace sdk = client::sdk;
using localkx::state::State;
using localkx::state::TeamState;

// Hands out "tok-<n>" expiring a minute after the clock's now.
class FakePlatform : public sdk::ForwardTrustClient {
 public:
  explicit FakePlatform(Clock* clock) : clock_(clock) {}
  // Each call is counted, so tests can tell a cached token from a new request. Tokens live 60 s on
  // the fake clock.
  Result<sdk::ForwardTrustToken> ForwardTrustToken(const Context&, const sdk::ForwardTrustTokenBody&) override {
    int n = ++calls;
    return sdk::ForwardTrustToken{"tok-" + std::to_string(n), clock_->Now() + std::chrono::seconds(60)};
  }
  std::atomic<int> calls{0};

 private:
  Clock* clock_;
};

// Each test gets a temporary data directory holding one team with id t1 and name acme, and a
// wincred keyring on a simulated host. A forwarding server listens on a Unix socket in that
// directory and runs on its own thread until TearDown cancels it.
class CtfTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kxt-ctf-XXXXXX";
    dir_ = mkdtemp(tmpl);
    saved_ = appdir::Current;
    // appdir::Current is redirected here and restored in TearDown, since the lock path and the
    // test's contexts read it.
    appdir::Current.Data = dir_ + "/data";
    appdir::Current.Config = dir_ + "/data";
    std::filesystem::create_directories(appdir::Current.Data);
    ctx_ = keyring::WithKeyring(appdir::WithContext(Context::Background(), appdir::Current),
                                *keyring::KeyringByName("wincred"));
    auto st = State::LoadState(ctx_, "");
    auto t = std::make_shared<TeamState>();
    t->ID = "t1";
    t->Name = "acme";
    t->Url = "https://127.0.0.1:1/v1";
    ASSERT_TRUE(st->AddTeam(t, true));
    ASSERT_TRUE(st->Save(ctx_));

    sock_ = dir_ + "/fwd.sock";
    auto l = ListenUnix(sock_);
    ASSERT_TRUE(l);
    server_ = client_trust_forwarding::server::MakeServer(log::StandardLogger().NewEntry(), platform_,
                                                          std::shared_ptr<Listener>(std::move(*l)), "host", nullptr,
                                                          std::nullopt, nullptr);
    auto [c, cancel] = WithCancel(Context::Background());
    stop_ = cancel;
    thread_ = std::thread([s = server_.get(), c] { EXPECT_TRUE(s->Run(c)); });
  }
  void TearDown() override {
    // The variable is cleared because one test sets it. The server's context is cancelled and its
    // thread joined before Close.
    unsetenv("KXT_AUTH_SOCK");
    if (stop_) stop_();
    if (thread_.joinable()) thread_.join();
    if (server_) server_->Close();
    appdir::Current = saved_;
    std::filesystem::remove_all(dir_);
  }
  // Each call uses a fresh session, so only the on-disk cache can carry a token from one call to
  // the next. The fake clock drives both token expiry and cache expiry.
  Result<kxtui::ForwardedToken> Token(const Context& ctx) {
    kxtui ui(cli_, ctx);
    ui.clock = &clock_;
    return ui.ctfToken(ctx, sock_);
  }
  Result<kxtui::ForwardedToken> Token() { return Token(ctx_); }

  winsim::ScopedHost sim_;
  std::string dir_, sock_;
  appdir::Appdir saved_;
  Context ctx_;
  flag::CliContext cli_{"test", {}};
  FakeClock clock_{SystemClock().Now()};
  std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>(&clock_);
  std::unique_ptr<client_trust_forwarding::server::Server> server_;
  CancelFunc stop_;
  std::thread thread_;
};

// tok-1 expires at +60 s. At +40 s, 20 s remain, so the cached token is used. At +50 s, 10 s
// remain, which is under the 15 s limit, so tok-2 is fetched and cached.
TEST_F(CtfTokenTest, CachedAcrossSessionsUntilFifteenSecondsAreLeft) {
  auto first = Token();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->token, "tok-1");
  EXPECT_EQ(first->url, "https://127.0.0.1:1/v1");
  EXPECT_EQ(first->team, "acme");

  clock_.Advance(std::chrono::seconds(40));  // 20 s left: the cached token, no request
  auto cached = Token();
  ASSERT_TRUE(cached) << cached.error().Message();
  EXPECT_EQ(cached->token, "tok-1");
  EXPECT_EQ(platform_->calls, 1);

  clock_.Advance(std::chrono::seconds(10));  // 10 s left: a new one, cached in turn
  EXPECT_EQ(Token()->token, "tok-2");
  EXPECT_EQ(Token()->token, "tok-2");
  EXPECT_EQ(platform_->calls, 2);

  // Sealed on disk: no token in the clear.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ + "/data/ctf_cache")) {
    // Every cache file is read whole and must not contain the token text.
    if (!e.is_regular_file()) continue;
    std::stringstream body;
    body << std::ifstream(e.path()).rdbuf();
    EXPECT_EQ(body.str().find("tok-"), std::string::npos) << e.path();
  }

  // Past the cache's two minutes the socket is asked again; a dead socket then fails.
  clock_.Advance(std::chrono::minutes(3));
  // At +230 s the cache entry is stale, so the session goes to the socket. With the socket
  // removed, that fails with a not-exist error.
  std::filesystem::remove(sock_);
  auto gone = Token();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error())) << gone.error().Message();
}

// The second simulated host lacks the key that sealed the cached entry. So the read fails with its
// own message, and the socket is not asked again, leaving calls at 1.
TEST_F(CtfTokenTest, MissingKeyringKeyHasItsOwnMessage) {
  ASSERT_TRUE(Token());
  // Another host's credential store: the same keyring kind without the key.
  winsim::ScopedHost other;
  Context ctx = keyring::WithKeyring(appdir::WithContext(Context::Background(), appdir::Current),
                                     *keyring::KeyringByName("wincred"));
  auto r = Token(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "missing key in keyring to decrypt token - you will either need to fix your keyring or re-establish your "
            "trust forwarding - enable debug messages for more details");
  EXPECT_EQ(platform_->calls, 1);
}

TEST_F(CtfTokenTest, TeamClientTakesTheForwardedTokenWithoutALogin) {
  // With KXT_AUTH_SOCK set to the test socket, TeamClient(true) is expected to take the forwarded
  // path.
  setenv("KXT_AUTH_SOCK", sock_.c_str(), 1);
  kxtui ui(cli_, ctx_);
  // The team has no client token: without forwarding this would need a browser login.
  auto tc = ui.TeamClient(true);
  ASSERT_TRUE(tc) << tc.error().Message();
  EXPECT_EQ(platform_->calls, 1);
  EXPECT_EQ(*ui.TeamClient(true), *tc);  // once per session
}

}  // namespace
}  // namespace kx::kxt

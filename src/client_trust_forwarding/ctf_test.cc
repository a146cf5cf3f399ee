/*
 * Tests the shared helpers, the escaping of cache keys, and servers running on sockets in a
 * temporary directory. One server is a first hop that calls a fake platform and caches tokens when
 * it has a keyring; another is a chained hop that forwards to it. The fixture runs each server on
 * its own thread, redirects the data directory, and stops everything at teardown.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "appdir/appdir.h"
#include "base/clock.h"
#include "base/oserror.h"
#include "base/stream.h"
#include "client_trust_forwarding/client/client.h"
#include "client_trust_forwarding/client_trust_forwarding.h"
#include "client_trust_forwarding/client_trust_forwarding.pb.h"
#include "client_trust_forwarding/server/server.h"
#include "keyring/keyring.h"
#include "lib/winsim/testing.h"
#include "localkx/state/state.h"

namespace kx::client_trust_forwarding {
namespace {

namespace pb = ::client_trust_forwarding;
namespace sdk = kx::client::sdk;

TEST(CtfTest, ExpiryLeavesFifteenSeconds) {
  FakeClock clock(SystemTime(std::chrono::seconds(1'800'000'000)));
  pb::TrustForwardResponse r;
  // A response with no expires_at is never expired.
  EXPECT_FALSE(IsTrustForwardResponseExpired(r, clock));
  r.mutable_expires_at()->set_seconds(1'800'000'015);
  EXPECT_FALSE(IsTrustForwardResponseExpired(r, clock));
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(IsTrustForwardResponseExpired(r, clock));
  r.mutable_expires_at()->set_seconds(1'700'000'000);
  EXPECT_TRUE(IsTrustForwardResponseExpired(r, clock));
}

TEST(CtfTest, SocketFile) {
  std::string a = SetSocketFile("u1"), b = SetSocketFile("u1");
  EXPECT_TRUE(std::regex_match(a, std::regex("/var/run/kxtd/client_trust_forwarding/u1/[a-zA-Z]{36}\\.sock"))) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(SetSocketFile("").starts_with("/var/run/kxtd/client_trust_forwarding/"));
  EXPECT_EQ(SetSocketFile("").find("//"), std::string::npos);
  setenv("KXT_AUTH_SOCK", "/x.sock", 1);
  EXPECT_EQ(GetSocketFile(), "/x.sock");
  unsetenv("KXT_AUTH_SOCK");
  EXPECT_EQ(GetSocketFile(), "");
}

TEST(CtfTest, CacheNamesKeepElementsApart) {
  pb::TrustForwardRequest bc, joined, plain;
  bc.add_via("b");
  bc.add_via("c");
  joined.add_via("b:c");
  // Two via elements "b" and "c" must give a different key from the single element "b:c"; escaping
  // ":" as %3A keeps them apart.
  EXPECT_EQ(server::Server::tokenCacheKey("t", "a", bc), "t:a:b:c");
  EXPECT_EQ(server::Server::tokenCacheKey("t", "a", joined), "t:a:b%3Ac");
  joined.set_via(0, "b%3Ac");
  // "%" is escaped as well, so a literal "b%3Ac" cannot collide with the escaped form of "b:c".
  EXPECT_EQ(server::Server::tokenCacheKey("t", "a", joined), "t:a:b%253Ac");
  EXPECT_EQ(server::Server::tokenCacheKey("t", "a", plain), "t:a");
}

// Counts the platform's forward-trust calls.
class FakePlatform : public sdk::ForwardTrustClient {
 public:
  // Each token is named by the call count, so getting "tok-1" twice shows the second answer came
  // from the cache. The three-minute expiry is well past the 15 s window.
  Result<sdk::ForwardTrustToken> ForwardTrustToken(const Context&, const sdk::ForwardTrustTokenBody& body) override {
    bodies.push_back(body);
    return sdk::ForwardTrustToken{"tok-" + std::to_string(bodies.size()), SystemClock().Now() + std::chrono::minutes(3)};
  }
  std::vector<sdk::ForwardTrustTokenBody> bodies;
};

class CtfServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the template in place, so it must be a writable array.
    char tmpl[] = "/tmp/ctf-XXXXXX";
    dir_ = mkdtemp(tmpl);
    saved_ = appdir::Current;
    // The data directory points into the temporary one, so any cache lands there and state.json
    // can be checked for; TearDown restores the old value.
    appdir::Current.Data = dir_ + "/data";
  }
  void TearDown() override {
    // Every server is told to stop first; then each thread is joined before its server is closed,
    // so Close never runs while that server's Run does.
    for (auto& s : servers_) s.cancel();
    for (auto& s : servers_) {
      s.thread.join();
      s.server->Close();
    }
    appdir::Current = saved_;
    std::filesystem::remove_all(dir_);
  }
  // Serves on `<dir>/<name>.sock` until the test ends.
  server::Server* Serve(const std::string& name, std::shared_ptr<sdk::ForwardTrustClient> platform,
                        std::shared_ptr<localkx::state::TeamState> team, const std::string& prev, Context ctx) {
    auto l = ListenUnix(dir_ + "/" + name + ".sock");
    EXPECT_TRUE(l);
    std::optional<client::Client> prev_client;
    client::Connection prev_conn;
    // A non-empty prev makes a chained hop that dials the earlier server's socket. That socket
    // already listens, because ListenUnix ran when that server was served.
    if (!prev.empty()) {
      auto made = client::MakeClient(Context::Background(), prev);
      EXPECT_TRUE(made);
      prev_conn = made->first;
      prev_client = std::move(made->second);
    }
    // The cancel function is stored in Running so TearDown can stop this server.
    auto [c, cancel] = WithCancel(ctx);
    Running r;
    r.server = server::MakeServer(log::StandardLogger().NewEntry(), platform, std::shared_ptr<Listener>(std::move(*l)),
                                  name, team, std::move(prev_client), prev_conn);
    r.cancel = cancel;
    server::Server* s = r.server.get();
    // Run's success is checked on the server thread, which TearDown joins after cancelling c.
    r.thread = std::thread([s, c] { EXPECT_TRUE(s->Run(c)); });
    servers_.push_back(std::move(r));
    return s;
  }
  struct Running {
    std::unique_ptr<server::Server> server;
    CancelFunc cancel;
    std::thread thread;
  };
  winsim::ScopedHost sim_;
  std::string dir_;
  appdir::Appdir saved_;
  std::vector<Running> servers_;
};

TEST_F(CtfServerTest, MakeClientFailsAtOnce) {
  unsetenv("KXT_AUTH_SOCK");
  // With KXT_AUTH_SOCK unset, the empty path has nothing to fall back on.
  auto none = client::MakeClient(Context::Background(), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "invalid socket file");
  // With no file at the path, connect fails at once with a not-exist error.
  auto missing = client::MakeClient(Context::Background(), dir_ + "/missing.sock");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Message();
}

TEST_F(CtfServerTest, FirstHopCachesAndChainedHopForwards) {
  auto platform = std::make_shared<FakePlatform>();
  auto team = std::make_shared<localkx::state::TeamState>();
  team->ID = "team-1";
  team->Name = "acme";
  team->User = "alice";
  team->Url = "https://x/v1";
  // The keyring in a's context is what lets a's Run set up the encrypted token cache.
  Context kctx = keyring::WithKeyring(Context::Background(), *keyring::KeyringByName("wincred"));
  Serve("a", platform, team, "", kctx);
  // b gets no platform and no team, and forwards to a.
  Serve("b", nullptr, nullptr, dir_ + "/a.sock", Context::Background());

  // The state file takes its team from the socket KXT_AUTH_SOCK names.
  setenv("KXT_AUTH_SOCK", (dir_ + "/a.sock").c_str(), 1);
  // With KXT_AUTH_SOCK set, the state takes its one team from the service behind that socket and
  // writes no state.json.
  auto [st, err] = localkx::state::State::NewWithPreferredTeamHints(Context::Background(), "", "", "", "");
  unsetenv("KXT_AUTH_SOCK");
  ASSERT_FALSE(err) << err->Message();
  ASSERT_EQ(st->Teams.size(), 1u);
  EXPECT_EQ(st->Teams[0]->ID, "team-1");
  EXPECT_EQ(st->Teams[0]->User, "alice");
  EXPECT_EQ(st->DefaultTeamID, "team-1");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/data/state.json"));

  auto a = client::MakeClient(Context::Background(), dir_ + "/a.sock");
  ASSERT_TRUE(a) << a.error().Message();
  auto& ca = a->second;
  EXPECT_TRUE(ca.PingRequest(Context::Background()));
  pb::TrustForwardRequest req;
  req.add_via("x");
  auto t1 = ca.ForwardTrustTokenRequest(Context::Background(), req);
  auto t2 = ca.ForwardTrustTokenRequest(Context::Background(), req);
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(t1->token(), "tok-1");
  EXPECT_EQ(t2->token(), "tok-1");
  EXPECT_EQ(t2->url(), "");
  // Both answers carry the same token from a single platform call, so the second came from a's
  // cache.
  EXPECT_EQ(platform->bodies.size(), 1u);

  auto b = client::MakeClient(Context::Background(), dir_ + "/b.sock");
  ASSERT_TRUE(b);
  pb::TrustForwardRequest via_c;
  via_c.add_via("c");
  auto t3 = b->second.ForwardTrustTokenRequest(Context::Background(), via_c);
  ASSERT_TRUE(t3) << t3.error().Message();
  // b appends its own name to via; a then calls the platform with target "a" and via {"c","b"}.
  ASSERT_EQ(platform->bodies.size(), 2u);
  EXPECT_EQ(platform->bodies[1].target, "a");
  EXPECT_EQ(platform->bodies[1].via, (std::vector<std::string>{"c", "b"}));
  auto info = b->second.TeamInfoRequest(Context::Background());
  // b was given no team, so it refuses team info, though it still answers Ping itself.
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "error: no valid team info defined for client trust forwarding");
  EXPECT_TRUE(b->second.PingRequest(Context::Background()));
}

TEST_F(CtfServerTest, WithoutTeamOrKeyringTokensAreNotCached) {
  auto platform = std::make_shared<FakePlatform>();
  Serve("a", platform, nullptr, "", Context::Background());
  auto a = client::MakeClient(Context::Background(), dir_ + "/a.sock");
  ASSERT_TRUE(a);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(a->second.ForwardTrustTokenRequest(Context::Background(), {}));
  // Without a team or a keyring, every call reaches the platform and no cache directory is
  // created.
  EXPECT_EQ(platform->bodies.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/data/ctf_server_cache"));
}

}  // namespace
}  // namespace kx::client_trust_forwarding

// Our client against our server over a socket pair: the protocol paths that
// OpenSSH's tools do not reach.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/ssh/auth.h"
#include "lib/ssh/session.h"
#include "lib/ssh/wire.h"

namespace kx::ssh {
namespace {

// Both ends are Unix stream sockets, and each FdStream reads and writes a single descriptor. A
// failed socketpair aborts the test binary.
std::pair<StreamPtr, StreamPtr> SocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  return {std::make_unique<FdStream>(fds[0], fds[0]), std::make_unique<FdStream>(fds[1], fds[1])};
}

struct Pair {
  std::shared_ptr<Conn> client, server;
  std::vector<std::string> banners;
};

// The key is generated once per process and shared, so the server's host key and the client's host
// key check in Connect always agree.
std::shared_ptr<Signer> HostKey() {
  static auto k = std::make_shared<PrivateKey>(*PrivateKey::Generate(KeyKind::kEd25519));
  return k;
}

// Connects with `sc`/`cc`; both sides must succeed.
Result<Pair> Connect(ServerConfig sc, ClientConfig cc) {
  auto [a, b] = SocketPair();
  sc.host_keys = {HostKey()};
  Pair p;
  // The client accepts only the shared host key; any other key fails the handshake.
  cc.host_key_callback = [](const PublicKey& k) { return k == HostKey()->Public() ? Ok() : Result<void>(Error("unknown")); };
  cc.banner_callback = [&p](const std::string& m) { p.banners.push_back(m); };
  if (cc.user.empty()) cc.user = "alice";
  // The server handshake runs on its own thread because both ends of the pair must make progress
  // at the same time. The client handshake runs on this thread.
  auto server = std::async(std::launch::async, [&, s = std::move(b)]() mutable {
    return ServerHandshake(Context::Background(), std::move(s), sc);
  });
  auto client = ClientHandshake(Context::Background(), std::move(a), cc);
  // The server's result is awaited before either result is checked, so when both sides fail, the
  // client's error is the one reported.
  auto srv = server.get();
  if (!client) return client.error();
  if (!srv) return srv.error();
  p.client = *client;
  p.server = *srv;
  return p;
}

// Accepts only user alice with password "right"; any other pair fails.
ServerConfig PasswordServer() {
  ServerConfig sc;
  sc.password_callback = [](const std::string& user, const std::string& pw) -> Result<std::string> {
    if (user == "alice" && pw == "right") return std::string("pw-ok");
    return Error("wrong");
  };
  return sc;
}

TEST(OurServer, KeyboardInteractiveRoundsAndBanner) {
  ServerConfig sc;
  sc.banner = "welcome\n";
  sc.keyboard_interactive_callback = [](const std::string& user,
                                        const KeyboardInteractiveChallenge& ask) -> Result<std::string> {
    // There are two challenge rounds: one echoed question, then two unechoed ones. Each answer
    // list must match exactly, or authentication fails.
    KX_ASSIGN_OR_RETURN(auto a1, ask("otp", "first round", {{"code: ", true}}));
    if (a1 != std::vector<std::string>{"123456"}) return Error("bad code");
    KX_ASSIGN_OR_RETURN(auto a2, ask("", "", {{"password: ", false}, {"again: ", false}}));
    if (a2 != std::vector<std::string>{"pw", "pw"}) return Error("bad password");
    return "kbd:" + user;
  };
  ClientConfig cc;
  std::vector<std::vector<Question>> seen;
  cc.auth = {KeyboardInteractiveAuth(
      [&](const std::string&, const std::string&, const std::vector<Question>& qs) -> Result<std::vector<std::string>> {
        seen.push_back(qs);
        // The client tells the rounds apart by question count: a single question gets "123456",
        // and otherwise every question gets "pw".
        if (qs.size() == 1) return std::vector<std::string>{"123456"};
        return std::vector<std::string>(qs.size(), "pw");
      })};
  auto p = Connect(sc, cc);
  ASSERT_TRUE(p) << p.error().Message();
  // This is the string the server callback returned, built with the user that Connect fills in by
  // default.
  EXPECT_EQ(p->server->Info().permissions, "kbd:alice");
  EXPECT_EQ(p->banners, std::vector<std::string>{"welcome\n"});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0][0].echo);
  EXPECT_EQ(seen[1][1].prompt, "again: ");
}

TEST(OurServer, PasswordRetriesAndMethodOrder) {
  int calls = 0;
  ClientConfig cc;
  auto key = std::make_shared<PrivateKey>(*PrivateKey::Generate(KeyKind::kEd25519));
  // publickey is not offered by this server, so the client goes on to password.
  cc.auth = {PublicKeysAuth({key}), RetryableAuth(PasswordAuth([&]() -> Result<std::string> {
                                                    // The pre-increment makes attempts 1 and 2 send
                                                    // "wrong" and attempt 3 send "right". That stays
                                                    // within the retry limit of 3, so calls ends at 3.
                                                    return std::string(++calls < 3 ? "wrong" : "right");
                                                  }),
                                                  3)};
  auto p = Connect(PasswordServer(), cc);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(p->server->Info().user, "alice");

  ClientConfig bad;
  // A single wrong password with no retry wrapper must fail the whole handshake.
  bad.auth = {PasswordAuth([]() -> Result<std::string> { return std::string("wrong"); })};
  auto f = Connect(PasswordServer(), bad);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Message().find("ssh: unable to authenticate"), std::string::npos) << f.error().Message();
}

TEST(OurServer, PublicKeyIsVerified) {
  auto good = std::make_shared<PrivateKey>(*PrivateKey::Generate(KeyKind::kRsa, 2048));
  auto other = std::make_shared<PrivateKey>(*PrivateKey::Generate(KeyKind::kEcdsaP256));
  ServerConfig sc;
  int checks = 0;
  sc.public_key_callback = [&](const std::string&, const PublicKey& k) -> Result<std::string> {
    ++checks;
    if (k == good->Public()) return std::string("key");
    return Error("no");
  };
  ClientConfig cc;
  // other is offered first and refused, which is one callback. good is then queried, which is the
  // second.
  cc.auth = {PublicKeysAuth({other, good})};
  auto p = Connect(sc, cc);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(checks, 2);  // the query result is reused for the signed attempt

  // Offering refused keys counts against the attempts allowed.
  std::vector<std::shared_ptr<Signer>> many;
  for (int i = 0; i < 8; ++i) many.push_back(std::make_shared<PrivateKey>(*PrivateKey::Generate(KeyKind::kEd25519)));
  many.push_back(good);
  // Eight unknown keys come before good and only three tries are allowed, so the server ends the
  // connection before good is ever offered.
  sc.max_auth_tries = 3;
  ClientConfig probing;
  probing.auth = {PublicKeysAuth(many)};
  auto refused = Connect(sc, probing);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("too many authentication failures"), std::string::npos)
      << refused.error().Message();
}

TEST(OurServer, ChannelsRequestsAndOrderlyClose) {
  ClientConfig cc;
  cc.auth = {PasswordAuth([]() -> Result<std::string> { return std::string("right"); })};
  auto p = Connect(PasswordServer(), cc);
  ASSERT_TRUE(p) << p.error().Message();

  // Answers ping requests with "pong:" followed by their payload. The thread ends when Pop returns
  // none.
  std::jthread server([conn = p->server] {
    while (auto r = conn->GlobalRequests().Pop()) {
      if ((*r)->type == "ping@example.com") (void)(*r)->Reply(true, "pong:" + (*r)->payload);
    }
  });
  std::jthread channels([conn = p->server] {
    while (auto nc = conn->IncomingChannels().Pop()) {
      if ((*nc)->ChannelType() != "custom@example.com") {
        (void)(*nc)->Reject(kOpenUnknownChannelType, "no such thing");
        continue;
      }
      EXPECT_EQ((*nc)->ExtraData(), "extra bytes");
      auto ch = (*nc)->Accept();
      ASSERT_TRUE(ch);
      auto req = (*ch)->Requests().Pop();
      ASSERT_TRUE(req);
      EXPECT_EQ((*req)->type, "do@example.com");
      // The length is given explicitly so the embedded NUL stays in the payload; all 11 bytes must
      // arrive.
      EXPECT_EQ((*req)->payload, std::string("raw\0payload", 11));
      (void)(*req)->Reply(true);
      // Echo everything back, large enough to need window adjustments.
      auto in = ReadAll(**ch);
      ASSERT_TRUE(in);
      ASSERT_TRUE((*ch)->Write(*in));
      ASSERT_TRUE((*ch)->Stderr().Write(std::string_view("diagnostics")));
      ASSERT_TRUE((*ch)->SendRequest("exit-status", false, MarshalExitStatus(3)));
      ASSERT_TRUE((*ch)->CloseWrite());
      ASSERT_TRUE((*ch)->Close());
    }
  });

  auto reply = p->client->SendRequest(Context::Background(), "ping@example.com", true, "x");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->first);
  EXPECT_EQ(reply->second, "pong:x");
  // No handler takes this type, so the call still succeeds but carries a negative reply.
  auto unknown = p->client->SendRequest(Context::Background(), "other@example.com", true);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->first);

  auto refused = p->client->OpenChannel(Context::Background(), "nope");
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().As<OpenChannelError>(), nullptr);
  EXPECT_EQ(refused.error().As<OpenChannelError>()->reason, kOpenUnknownChannelType);
  EXPECT_EQ(refused.error().As<OpenChannelError>()->message, "no such thing");

  auto ch = p->client->OpenChannel(Context::Background(), "custom@example.com", "extra bytes");
  ASSERT_TRUE(ch) << ch.error().Message();
  auto ok = (*ch)->SendRequest("do@example.com", true, std::string("raw\0payload", 11));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  std::string big(10 * 1024 * 1024, '\0');
  // Byte i is (i*7 + i/4096) mod 256, so each 4 KiB block is shifted by one. Byte 0 is 0 but byte
  // 4096 is 1, so a dropped or repeated block changes the echo.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  // Writing runs alongside the read below. The server reads all input before echoing, so it is the
  // client's CloseWrite that lets the echo start.
  std::jthread writer([&] {
    EXPECT_TRUE((*ch)->Write(big));
    EXPECT_TRUE((*ch)->CloseWrite());
  });
  auto back = ReadAll(**ch);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(*back == big);
  auto err = ReadAll((*ch)->Stderr());
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "diagnostics");
  auto status = (*ch)->Requests().Pop();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)->type, "exit-status");
  // The server sends exit status 3 after the echo and the stderr text.
  EXPECT_EQ(*ParseExitStatus((*status)->payload), 3u);
  EXPECT_FALSE((*ch)->Requests().Pop());  // closed by the peer's close
  EXPECT_TRUE((*ch)->PeerClosed());
  p->client->Close();
  p->server->Close();
}

TEST(OurServer, RekeysByTime) {
  FakeClock clock;
  ServerConfig sc = PasswordServer();
  // Both sides share one fake clock, so time moves only when the test advances it.
  sc.clock = &clock;
  ClientConfig cc;
  cc.clock = &clock;
  cc.rekey_interval = std::chrono::minutes(10);
  cc.auth = {PasswordAuth([]() -> Result<std::string> { return std::string("right"); })};
  auto p = Connect(sc, cc);
  ASSERT_TRUE(p) << p.error().Message();
  // Nothing in this test pops the server's global requests, so the server's queue for them is
  // closed.
  p->server->GlobalRequests().Close();
  // So far there has been one key exchange: the initial handshake.
  EXPECT_EQ(p->client->transport().KexCount(), 1);
  clock.Advance(std::chrono::minutes(11));
  // After 11 minutes, which is past the 10-minute interval, these requests give the client traffic
  // during which it rekeys. Afterwards both sides count a second exchange.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->client->SendRequest(Context::Background(), "x@example.com", true));
  EXPECT_EQ(p->client->transport().KexCount(), 2);
  EXPECT_EQ(p->server->transport().KexCount(), 2);
}

TEST(OurServer, UnknownAlgorithmNamesAreRefused) {
  ClientConfig cc;
  cc.algorithms.ciphers = {"aes128-ctr", "blowfish-cbc"};
  cc.auth = {PasswordAuth([]() -> Result<std::string> { return std::string("right"); })};
  // Nothing answers on b, so these handshakes can only fail on checks of the config made before
  // the peer is heard from: an unknown cipher name, and a version string containing CR LF.
  auto [a, b] = SocketPair();
  auto r = ClientHandshake(Context::Background(), std::move(a), cc);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrKexFailed));
  EXPECT_EQ(r.error().Message(), "unsupported cipher algorithm \"blowfish-cbc\": ssh: key exchange failed");

  ClientConfig bad_version = cc;
  bad_version.algorithms = {};
  bad_version.version = "SSH-2.0-x\r\nInjected";
  auto [c, d] = SocketPair();
  auto v = ClientHandshake(Context::Background(), std::move(c), bad_version);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(kErrKexFailed)) << v.error().Message();
}

TEST(OurServer, VersionStringsAreExchanged) {
  ServerConfig sc = PasswordServer();
  sc.version = "SSH-2.0-KestrixProxy_1.0";
  ClientConfig cc;
  // The version string, with its space and trailing comment, must reach the server unchanged.
  cc.version = "SSH-2.0-KestrixClient_2.0 comment";
  cc.auth = {PasswordAuth([]() -> Result<std::string> { return std::string("right"); })};
  auto p = Connect(sc, cc);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->client->Info().server_version, "SSH-2.0-KestrixProxy_1.0");
  EXPECT_EQ(p->server->Info().client_version, "SSH-2.0-KestrixClient_2.0 comment");
}

TEST(OurServer, MalformedInputEndsTheConnection) {
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"not ssh", "GET / HTTP/1.1\r\n\r\n"},
      {"old protocol", "SSH-1.5-old\r\n"},
      {"huge packet", std::string("SSH-2.0-x\r\n\xff\xff\xff\xff\x04", 15)},
      {"bad padding", std::string("SSH-2.0-x\r\n\x00\x00\x00\x0c\xff", 16) + std::string(12, 'a')},
      {"not kexinit", std::string("SSH-2.0-x\r\n\x00\x00\x00\x0c\x04\x05", 17) + std::string(10, 'a')},
      {"truncated kexinit", std::string("SSH-2.0-x\r\n\x00\x00\x00\x0c\x04\x14", 17) + std::string(10, 'a')},
  };
  // Each case's bytes are written and then the write side is closed, so the server sees them
  // followed by end of stream. Any of the three error kinds counts as a refusal.
  for (auto& c : cases) {
    auto [a, b] = SocketPair();
    ASSERT_TRUE(a->Write(c.bytes));
    ASSERT_TRUE(a->CloseWrite());
    ServerConfig sc = PasswordServer();
    sc.host_keys = {HostKey()};
    auto r = ServerHandshake(Context::Background(), std::move(b), sc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(kErrConnectionLost) || r.error().Is(kErrMalformed) || r.error().Is(kErrKexFailed))
        << c.name << ": " << r.error().Message();
  }
}

// The client's last handle goes while its reader is busy with the peer's
// traffic and replies; the reader must be joined before anything it uses is
// freed (ASan/TSan see a reader that outlives its connection).
TEST(OurServer, DroppingTheLastHandleWhileTheReaderWorks) {
  // The five rounds sleep 0, 20, 40, 60 and 80 ms before dropping the handle, so the drop lands at
  // different points of the flood.
  for (int round = 0; round < 5; ++round) {
    ClientConfig cc;
    cc.auth = {PasswordAuth([]() -> Result<std::string> { return std::string("right"); })};
    auto p = Connect(PasswordServer(), cc);
    ASSERT_TRUE(p) << p.error().Message();
    std::shared_ptr<Conn> server = p->server;
    std::jthread flood([server] {
      // Requests the client never takes, so its reader answers those left
      // over when it closes, and data that keeps the reader dispatching.
      auto ch = server->OpenChannel(Context::Background(), "flood@example.com");
      // The loop runs at most 200 times and stops early once the server connection ends.
      for (int i = 0; i < 200 && !server->Done(); ++i) {
        (void)server->SendRequest(Context::Background(), "keep@example.com", false, "x");
        if (ch) (void)(*ch)->Write(std::string(4096, 'y'));
      }
    });
    std::jthread accept([client = std::weak_ptr<Conn>(p->client)] {
      auto c = client.lock();
      if (!c) return;
      auto nc = c->IncomingChannels().Pop();
      if (nc) (void)(*nc)->Accept();  // accepted, never read: requests and data pile up
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    auto start = std::chrono::steady_clock::now();
    p->client.reset();  // the last handle (the acceptor only holds a weak one, briefly a strong one)
    // The acceptor must finish as well, so its Pop has to return once the client is gone. The
    // whole drop is allowed 10 seconds.
    accept.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    // The server must see the client's side end, reported as a lost connection, within 10 seconds.
    auto ended = server->Wait(ctx);
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().Is(kErrConnectionLost)) << ended.error().Message();
    flood.join();
  }
}

// A handshake cut short by its context reports a lost connection whose cause
// is the context's end.
TEST(OurServer, CancelledHandshakeIsConnectionLostBecauseOfTheContext) {
  auto [a, b] = SocketPair();  // no server answers on `b`
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels after 50 ms, while the client is still waiting to hear from a server that never
  // answers.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  ClientConfig cc;
  cc.user = "alice";
  cc.host_key_callback = [](const PublicKey&) { return Ok(); };
  auto r = ClientHandshake(ctx, std::move(a), cc);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrConnectionLost)) << r.error().Message();
  EXPECT_TRUE(r.error().Is(kErrCanceled)) << r.error().Message();
  // The message nests the handshake's context error under the connection-lost prefix.
  EXPECT_EQ(r.error().Message(), "ssh: connection lost: ssh handshake: context canceled");
}

}  // namespace
}  // namespace kx::ssh

/*
 * Runs the gateway client end to end against an in-test gateway built from a JSON scenario, with a
 * loopback echo target behind it and certificates from a test PKI directory. The scenario chooses
 * what the gateway shows: its certificate chain, capabilities, banners and disconnected-mode
 * groups. The gateway's JSON log lines are then read back to check which calls, init messages and
 * host-key answers the client sent. The cases cover pinning, a refused client certificate, the
 * vaulted-password check, mode to connection type, Read chunking with banners, use before
 * connecting, trust on first use, and disconnected-mode host-key answers.
 */
#include "localkx/gwclient/gwclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/stream.h"
#include "certcodec/certcodec.h"
#include "gateway.h"
#include "lib/ssh/keys.h"
#include "lib/ssh/test_util.h"
#include "localkx/gwclient/testpki.h"

namespace kx::localkx::gwclient {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using testpki::P;
using testpki::Pki;
using testpki::ReadText;

// The file is assumed to parse; the result is dereferenced without a check.
ossl::Cert Cert(const std::string& name) { return *certcodec::UnmarshalX509Certificate(ReadText(P(name))); }

// A loopback target: greets each connection with `greeting`, then echoes.
class Target {
 public:
  // Port 0 lets the system pick a free port, and Address reports it. The accept loop ends when
  // Accept fails, which the destructor causes by closing the listener. conns_ and echo_ change
  // only on the accept thread.
  explicit Target(std::string greeting = "") : greeting_(std::move(greeting)) {
    l_ = std::move(*ListenTCP("127.0.0.1", 0));
    t_ = std::thread([this] {
      for (;;) {
        auto s = l_->Accept(Context::Background());
        if (!s) return;
        std::shared_ptr<Stream> c(std::move(*s));
        conns_.push_back(c);
        echo_.emplace_back([this, c] {
          // The greeting is written once per connection before echoing. The echo stops on a read
          // error, a zero-byte read or a failed write.
          if (!greeting_.empty()) (void)c->Write(greeting_);
          uint8_t buf[4096];
          for (;;) {
            auto n = c->Read(buf);
            if (!n || *n == 0 || !c->Write(std::span<const uint8_t>(buf, *n))) break;
          }
          (void)c->Close();
        });
      }
    });
  }
  // The order matters. Closing the listener ends the accept loop, and joining it stops conns_ and
  // echo_ from changing. Closing each connection unblocks its echo thread's read, so the joins
  // after that can finish.
  ~Target() {
    (void)l_->Close();
    t_.join();
    for (auto& c : conns_) (void)c->Close();
    for (auto& e : echo_) e.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(l_->Port()); }

 private:
  std::string greeting_;
  std::unique_ptr<Listener> l_;
  std::thread t_;
  std::vector<std::shared_ptr<Stream>> conns_;
  std::vector<std::thread> echo_;
};

json BaseScenario(const std::string& chain = "gw.pem", const std::string& key = "gw.key") {
  // The gateway allows TLS 1.2, so any refusal of lower versions comes from the client's TLS 1.3
  // minimum. ca.pem is what the gateway accepts client certificates against.
  return {{"cert", P(chain)}, {"key", P(key)}, {"client_ca", P("ca.pem")}, {"min_tls", "1.2"}};
}

std::unique_ptr<standin::StandInGateway> StartGateway(const json& sc) {
  auto g = standin::StartStandInGateway(sc.dump());
  // A failed start is recorded by the EXPECT and returns null, which the callers then dereference.
  EXPECT_TRUE(g) << g.error().Message();
  return g ? std::move(*g) : nullptr;
}

GatewayClientPtr Client(const standin::StandInGateway& g, std::vector<ossl::Cert> pins, GatewayMode mode = "tcp",
                        Callbacks cb = {}) {
  auto c = New(log::typed::L(), "127.0.0.1:" + std::to_string(g.Port()), std::move(pins), ReadText(P("client.pem")),
               ReadText(P("client.key")), std::move(mode), std::move(cb));
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

// One byte through the echo target: the gateway has taken the init.
void RoundTrip(GatewayClient& c) {
  ASSERT_TRUE(c.Send("x"));
  auto got = c.Recv();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "x");
}

// Methods of the calls the gateway logged.
std::vector<std::string> Methods(const standin::StandInGateway& g) {
  std::vector<std::string> out;
  for (const auto& l : g.Log()) {
    auto j = json::parse(l);
    // Only lines with a "method" field count; init and host-key lines are skipped.
    if (j.contains("method")) out.push_back(j["method"]);
  }
  return out;
}

// An extra unmatched pin does no harm. A two-certificate chain is refused even when its leaf is
// pinned. A re-issued certificate with the same key is refused because the match is byte equality
// of certificates, not of keys. An empty pin list refuses every gateway. Every refusal happens in
// the handshake, so the gateway logs no method.
TEST(GatewayClient, PinsExactlyOneByteEqualCertificate) {
  Target target;
  struct Case {
    const char* name;
    const char* chain;          // what the gateway shows
    std::vector<const char*> pins;
    const char* err;            // empty: connects
  } cases[] = {
      {"pinned leaf", "gw.pem", {"other.pem", "gw.pem"}, ""},
      {"leaf and intermediate", "gw-chain.pem", {"gw.pem"}, "Exepcted a single host certificate, received 2"},
      {"unpinned", "other.pem", {"gw.pem"}, "No matching HostCertificate found"},
      {"re-issued, same key", "gw-reissued.pem", {"gw.pem"}, "No matching HostCertificate found"},
      {"empty pin list", "gw.pem", {}, "No matching HostCertificate found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // other.pem needs its own private key for the gateway to serve it.
    json sc = BaseScenario(c.chain, std::string(c.chain) == "other.pem" ? "other.key" : "gw.key");
    sc["ssh_targets"] = {{"hops", target.Address()}};
    auto g = StartGateway(sc);
    std::vector<ossl::Cert> pins;
    for (auto p : c.pins) pins.push_back(Cert(p));
    auto client = Client(*g, pins);
    auto r = client->ConnectSSH(Context::Background(), "hops", false);
    if (*c.err == 0) {
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_TRUE(client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping"), 4)));
      uint8_t buf[4];
      size_t got = 0;
      // Read may return fewer bytes than asked for, so it is called until all four echoed bytes
      // arrive.
      while (got < 4) {
        auto n = client->Read(std::span<uint8_t>(buf + got, 4 - got));
        ASSERT_TRUE(n) << n.error().Message();
        got += *n;
      }
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "ping");
      EXPECT_THAT(Methods(*g), ::testing::Contains("/gateway.SSH/Stream"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_THAT(Methods(*g), ::testing::IsEmpty());
    }
    EXPECT_TRUE(client->Close());
    g->Stop();
  }
}

// A gateway that refuses the client's certificate only closes the connection;
// the error says what that most likely means before the transport's words.
TEST(GatewayClient, RefusedClientCertificateIsExplained) {
  Target target;
  json sc = BaseScenario();
  sc["ssh_targets"] = {{"hops", target.Address()}};
  auto g = StartGateway(sc);
  // The client presents other.pem, a certificate this gateway does not accept, while still pinning
  // the right gateway certificate.
  auto c = New(log::typed::L(), "127.0.0.1:" + std::to_string(g->Port()), {Cert("gw.pem")}, ReadText(P("other.pem")),
               ReadText(P("other.key")), "tcp", {});
  ASSERT_TRUE(c) << c.error().Message();
  // The init is sent before the gateway's refusal arrives; the first read meets it.
  auto r = (*c)->ConnectSSH(Context::Background(), "hops", false);
  // Depending on timing, the refusal surfaces either from ConnectSSH or from the first Recv.
  // Either way it must carry the explanation, then ": ", then gRPC's words. grpcStream adds the
  // explanation only when no message was answered and the status mentions a closed socket or
  // transport.
  Result<std::string> got = r ? (*c)->Recv() : Result<std::string>(r.error());
  ASSERT_FALSE(got);
  const std::string msg = got.error().Message();
  EXPECT_NE(msg.find(std::string(kGatewayRefusedClient) + ": "), std::string::npos) << msg;
  EXPECT_TRUE(msg.find("Socket closed") != std::string::npos || msg.find("Transport closed") != std::string::npos)
      << msg;
  EXPECT_TRUE((*c)->Close());
  g->Stop();
}

// "vaulted" is what ConnectSSH asks for, "ok" is whether it succeeds, and "asked" is whether
// Capabilities is called. The "false" case sets the RDP flag to true to show that only the SSH
// flag counts. "not vaulted" skips the check entirely, even against a gateway without the service.
TEST(GatewayClient, VaultedPasswordCapability) {
  Target target;
  struct Case {
    const char* name;
    json caps;
    bool vaulted;
    bool ok;
    bool asked;
  } cases[] = {
      {"unimplemented", "unimplemented", true, false, true},
      {"false", {{"vaultedPasswordSSH", false}, {"vaultedPasswordRDP", true}}, true, false, true},
      {"true", {{"vaultedPasswordSSH", true}}, true, true, true},
      {"not vaulted", "unimplemented", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json sc = BaseScenario();
    sc["capabilities"] = c.caps;
    sc["ssh_targets"] = {{"hops", target.Address()}};
    auto g = StartGateway(sc);
    auto client = Client(*g, {Cert("gw.pem")});
    auto r = client->ConnectSSH(Context::Background(), "hops", c.vaulted);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Message();
      RoundTrip(*client);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrNoGatewayVaultedSSHPasswordSupport));
      EXPECT_THAT(r.error().Message(), HasSubstr("does not support vaulted SSH password logins"));
    }
    EXPECT_TRUE(client->Close());
    g->Stop();
    auto m = Methods(*g);
    // Capabilities is called at most once, and the SSH stream is opened only after the check
    // passes.
    EXPECT_EQ(std::count(m.begin(), m.end(), "/gateway.GatewayMetadataService/Capabilities"), c.asked ? 1 : 0);
    EXPECT_EQ(std::count(m.begin(), m.end(), "/gateway.SSH/Stream"), c.ok ? 1 : 0);
  }
}

// One gateway serves every case. `before` marks the log length so each case reads only its own
// lines. The modes "ssh", "tcp" and "forward" map to connection types 0, 1 and 2. "command" and
// the upper-case "SSH" are refused before any init is sent, which shows the match is
// case-sensitive.
TEST(GatewayClient, ModeGivesConnectionType) {
  Target target;
  json sc = BaseScenario();
  sc["ssh_targets"] = {{"hops", target.Address()}};
  auto g = StartGateway(sc);
  struct Case {
    const char* mode;
    int type;         // -1: refused
    const char* err;
  } cases[] = {
      {"ssh", 0, ""},
      {"tcp", 1, ""},
      {"forward", 2, ""},
      {"command", -1, "Gateway client is in command mode, but is attempting to make an SSH connection"},
      {"SSH", -1, "unrecognized gateway connection type 'SSH'. you may have to upgrade your client."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    size_t before = g->Log().size();
    auto client = Client(*g, {Cert("gw.pem")}, c.mode);
    auto r = client->ConnectSSH(Context::Background(), "hops", false);
    if (c.type < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      RoundTrip(*client);
    }
    EXPECT_TRUE(client->Close());
    if (c.type >= 0) {
      bool seen = false;
      auto log = g->Log();
      for (size_t i = before; i < log.size(); ++i) {
        auto j = json::parse(log[i]);
        if (j.contains("init")) {
          // The init carries protocol version 1 and passes the encrypted hops unchanged as "req".
          EXPECT_EQ(j["init"]["connectionType"], c.type);
          EXPECT_EQ(j["init"]["version"], 1);
          EXPECT_EQ(j["init"]["req"], "hops");
          seen = true;
        }
      }
      EXPECT_TRUE(seen);
    }
  }
}

// Banners arrive as side messages inside Recv. Their callback's error must not fail Read, and each
// banner is shown once, in order. empty_data_first makes the gateway send an empty data chunk
// first, which Read skips. The 25-byte greeting read through a 10-byte buffer must come out as 10,
// 10 and 5.
TEST(GatewayClient, ReadHandsOutChunksAndServesBanners) {
  Target target("0123456789abcdefghijKLMNO");  // 25 bytes
  json sc = BaseScenario();
  sc["ssh_targets"] = {{"hops", target.Address()}};
  sc["banners"] = {"first banner\n", "second banner\n"};
  sc["empty_data_first"] = true;
  auto g = StartGateway(sc);
  std::vector<std::string> banners;
  Callbacks cb;
  cb.Banner = [&](const std::string& b) -> Result<void> {
    banners.push_back(b);
    return Error("banner display failed");  // logged and skipped
  };
  auto client = Client(*g, {Cert("gw.pem")}, "tcp", cb);
  ASSERT_TRUE(client->ConnectSSH(Context::Background(), "hops", false));
  std::vector<size_t> sizes;
  std::string got;
  while (got.size() < 25) {
    uint8_t buf[10];
    auto n = client->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    sizes.push_back(*n);
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "0123456789abcdefghijKLMNO");
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
  EXPECT_EQ(banners, (std::vector<std::string>{"first banner\n", "second banner\n"}));
  EXPECT_TRUE(client->Close());
  // A second Close after a successful one still succeeds.
  EXPECT_TRUE(client->Close());
}

TEST(GatewayClient, NotConnected) {
  // Nothing is dialled, so the unreachable port 1 is never used. Each stream method reports that
  // it is not connected.
  auto client = *New(log::typed::L(), "127.0.0.1:1", {}, ReadText(P("client.pem")), ReadText(P("client.key")), "tcp", {});
  uint8_t b[1] = {'x'};
  auto w = client->Write(b);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "Error sending to gateway: Gateway client: Send called but not connected!");
  EXPECT_EQ(client->Recv().error().Message(), "Gateway client: Recv called but not connected!");
  EXPECT_EQ(client->CloseSend().error().Message(), "Gateway client: CloseSend called but not connected!");
  // Close succeeds even when no connection was ever made, and it can be repeated.
  EXPECT_TRUE(client->Close());
  EXPECT_TRUE(client->Close());
  // A key that is not the certificate's.
  auto bad = New(log::typed::L(), "127.0.0.1:1", {}, ReadText(P("client.pem")), ReadText(P("gw.key")), "tcp", {});
  EXPECT_FALSE(bad);
}

// The record file lives in a temporary directory, and `warned` collects everything the
// trust-on-first-use check would print.
TEST(GatewayClient, DisconnectedModeTrustsOnFirstUseThenPins) {
  Target target;
  ssh::testing::TempDir dir;
  std::string store = dir.path().string() + "/gateway_known_certificates";
  std::string warned;
  auto tlsFor = [&](const std::string& addr) {
    return *GatewayClientSkipHostVerificationWithStore(ReadText(P("client.pem")), ReadText(P("client.key")), addr,
                                                       store, [&](std::string_view t) { warned += t; });
  };
  json sc = BaseScenario();
  sc["offline_groups"] = {{"g1", {{"target", target.Address()}}}};
  auto connect = [&](const std::string& chain) -> Result<void> {
    json s = sc;
    s["cert"] = P(chain);
    auto g = StartGateway(s);
    std::string addr = "127.0.0.1:" + std::to_string(g->Port());
    // One address for every run, as a gateway keeps its name.
    auto client = NewWithTLSConfig(log::typed::L(), addr, tlsFor("gw.example:443"), {});
    auto r = client->ActivateOfflineGroup(Context::Background(), "g1", "secret");
    (void)client->Close();
    g->Stop();
    return r;
  };
  ASSERT_TRUE(connect("gw.pem"));
  EXPECT_THAT(warned, HasSubstr(" --- Warning, Host key validation is not yet implemented in disconnected mode ---\n"));
  EXPECT_THAT(warned, HasSubstr("Gateway host certificate SHA256 Fingerprint: "));
  // The recorded fingerprint is the 64 hex characters of the SHA-256 that follow the last ": " of
  // the warning.
  std::string fp = warned.substr(warned.rfind(": ") + 2, 64);
  EXPECT_THAT(ReadText(store), HasSubstr("gw.example:443 " + fp + "\n"));
  // The record file must be readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(store).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  warned.clear();
  // The same certificate again connects silently.
  ASSERT_TRUE(connect("gw.pem"));
  EXPECT_EQ(warned, "");
  // A re-issued certificate has different bytes and so a different SHA-256. It is refused without
  // a new warning, and the stored record is not replaced.
  auto r = connect("gw-reissued.pem");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("Gateway host certificate for gw.example:443 differs from the one "
                                             "trusted on first use (SHA256 Fingerprint: "));
  EXPECT_EQ(warned, "");
}

TEST(GatewayClient, DisconnectedModeHostKeyAnswers) {
  Target target;
  // A fresh Ed25519 host key is written for the gateway to offer. The "garbage" case offers no key
  // file, so the gateway sends a key the client cannot parse.
  std::string hostKeyPub = Pki() + "/dm_host.pub";
  {
    auto k = ssh::PrivateKey::Generate(ssh::KeyKind::kEd25519);
    std::ofstream(hostKeyPub) << k->Public().AuthorizedKey() << "\n";
  }
  struct Case {
    const char* name;
    bool garbage;
    bool accept;
  } cases[] = {{"accepted", false, true}, {"refused by callback", false, false}, {"garbage key", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json sc = BaseScenario();
    json group = {{"target", target.Address()}, {"hostname", "db1"}, {"request_id", 77}};
    if (!c.garbage) group["host_key"] = hostKeyPub;
    sc["offline_groups"] = {{"g1", group}};
    auto g = StartGateway(sc);
    int calls = 0;
    Callbacks cb;
    cb.DMHostKey = [&](const std::string& host, const std::string& addr, const ssh::PublicKey&) -> Result<void> {
      ++calls;
      EXPECT_EQ(host, "db1");
      EXPECT_EQ(addr, target.Address());
      if (!c.accept) return Error("no");
      return Ok();
    };
    utils::ugrpc::TLSConfig tls;
    tls.ClientCertificate = *utils::ugrpc::X509KeyPair(ReadText(P("client.pem")), ReadText(P("client.key")));
    auto client = NewWithTLSConfig(log::typed::L(), "127.0.0.1:" + std::to_string(g->Port()), tls, cb);
    client::sdk::ConnectionInfo info;
    // ConnectOffline succeeds before the host-key question. The question is answered inside the
    // following Recv, which fails when the key is refused or cannot be parsed.
    ASSERT_TRUE(client->ConnectOffline(Context::Background(), "g1", info));
    ASSERT_TRUE(client->Send("hello"));
    auto got = client->Recv();
    bool ok = !c.garbage && c.accept;
    if (ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, "hello");
    } else {
      EXPECT_FALSE(got);
    }
    EXPECT_TRUE(client->Close());
    g->Stop();
    // The callback sees only parseable keys, always with the group's hostname and the target
    // address.
    EXPECT_EQ(calls, c.garbage ? 0 : 1);
    bool answered = false;
    for (const auto& l : g->Log()) {
      auto j = json::parse(l);
      // Each case must produce a host-key answer that echoes request id 77 and reports accepted
      // only when the key parsed and the callback agreed. The disconnected-mode init names group
      // "g1".
      if (j.contains("hostKey") && !j["hostKey"].is_null()) {
        EXPECT_EQ(j["hostKey"]["id"], 77);
        EXPECT_EQ(j["hostKey"]["accepted"], ok);
        answered = true;
      }
      if (j.contains("dmInit")) EXPECT_EQ(j["dmInit"]["offlineGroupId"], "g1");
    }
    EXPECT_TRUE(answered);
  }
}

}  // namespace
}  // namespace kx::localkx::gwclient

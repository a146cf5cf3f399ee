// The pinned TLS clients against independent peers and the stand-in broker:
// openssl s_server, and the on-demand CreateSession call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/stream.h"
#include "certcodec/certcodec.h"
#include "gateway.h"
#include "lib/ssh/sshd_fixture.h"
#include "localkx/gwclient/gwclient.h"
#include "localkx/gwclient/testpki.h"
#include "localkx/sshclient/netconn.h"
#include "localkx/sshclient/ondemand/trigger.h"
#include "version/version.h"

namespace kx::localkx::gwclient {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using testpki::P;
using testpki::Pki;
using testpki::ReadText;

// The server offers the very certificate the client pins, but only TLS 1.2. The connection must
// therefore fail on the protocol version alone, with an error that mentions the TLS handshake.
TEST(GatewayPeers, OpensslServerWithTLS12IsRefused) {
  uint16_t port = ssh::testing::FreePort();
  ProcessOptions o;
  o.argv = {"openssl", "s_server", "-tls1_2", "-cert", P("gw.pem"), "-key", P("gw.key"), "-accept",
            "127.0.0.1:" + std::to_string(port), "-quiet"};
  o.out = Stdio::kNull;
  o.err = Stdio::kNull;
  auto srv = Process::Start(Context::Background(), o);
  ASSERT_TRUE(srv);
  bool up = false;
  // Polls for the listener up to 400 times. Each dial is capped at 200 ms and followed by a 50 ms
  // pause, so a server that never listens fails the test after at most about 100 s (400 × 250 ms)
  // instead of hanging.
  for (int i = 0; i < 400 && !up; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    up = static_cast<bool>(DialTCP(ctx, "127.0.0.1", port));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up);
  // The pinned certificate itself, but only TLS 1.2 on offer.
  auto client = *New(log::typed::L(), "127.0.0.1:" + std::to_string(port),
                     {*certcodec::UnmarshalX509Certificate(ReadText(P("gw.pem")))}, ReadText(P("client.pem")),
                     ReadText(P("client.key")), "tcp", {});
  auto r = client->ConnectSSH(Context::Background(), "hops", false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("tls: handshake"));
  (void)client->Close();
  (*srv)->Kill();
  (*srv)->Wait();
}

class OnDemand : public ::testing::Test {
 protected:
  // Starts the broker-mode test gateway from a JSON config. It requires client certificates issued
  // by ca.pem and accepts TLS 1.2. Only "other.pem" is served with its own key; every other chain
  // uses gw.key. Keys in extra replace the defaults of the same name through update.
  std::unique_ptr<standin::StandInGateway> Broker(const std::string& chain, json extra = json::object()) {
    json sc = {{"cert", P(chain)},
               {"key", P(chain == "other.pem" ? "other.key" : "gw.key")},
               {"client_ca", P("ca.pem")},
               {"min_tls", "1.2"},
               {"broker", true}};
    sc.update(extra);
    auto g = standin::StartStandInGateway(sc.dump());
    EXPECT_TRUE(g) << g.error().Message();
    return std::move(*g);
  }
  // Each pin is the full PEM text of a file, placed in HostCerts. The credentials are the client
  // pair that the broker's client_ca accepts.
  sshclient::ondemand::Options Opts(const standin::StandInGateway& g, std::vector<std::string> pins) {
    sshclient::ondemand::Options o;
    o.HostCerts = std::move(pins);
    o.BrokerAddress = "127.0.0.1";
    o.BrokerPort = g.Port();
    o.Credentials.Details.certificate = ReadText(P("client.pem"));
    o.Credentials.Details.private_key = ReadText(P("client.key"));
    return o;
  }
  // Counts every dial, so a test can tell whether the RPC got as far as opening a TCP connection.
  static sshclient::ondemand::Dialer DirectTo(int port, int* dials) {
    return [port, dials](const Context& ctx) -> Result<sshclient::NetConnPtr> {
      ++*dials;
      return sshclient::DialTCPConn(ctx, "127.0.0.1", static_cast<uint16_t>(port));
    };
  }
  // Scans the broker's JSON log lines and counts CreateSession calls. When ua is given, it
  // receives the user agent of the last such call.
  static int CreateSessions(const standin::StandInGateway& g, std::string* ua = nullptr) {
    int n = 0;
    for (const auto& l : g.Log()) {
      auto j = json::parse(l);
      if (j.value("method", "") == "/tunnel.RDPTunnel/CreateSession") {
        ++n;
        if (ua) *ua = j["user_agent"];
      }
    }
    return n;
  }
};

// The matching pin is second in the list, so the test shows that any entry can match, not only the
// first. It expects exactly one dial, one logged CreateSession, and a user agent that starts with
// the on-demand prefix and the build version.
TEST_F(OnDemand, CreateSessionOverPinnedTLS) {
  auto g = Broker("gw.pem");
  int dials = 0;
  auto r = sshclient::ondemand::TriggerUserCreationRPC(Context::Background(), DirectTo(g->Port(), &dials),
                                                       Opts(*g, {ReadText(P("other.pem")), ReadText(P("gw.pem"))}));
  ASSERT_TRUE(r) << r.error().Message();
  g->Stop();
  std::string ua;
  EXPECT_EQ(CreateSessions(*g, &ua), 1);
  EXPECT_EQ(dials, 1);
  EXPECT_THAT(ua, ::testing::StartsWith("kxt-on-demand-rpc/" + version::Version()));
}

// Every case must fail with the RPC wrapper's message plus the specific mismatch text. The broker
// must also log no CreateSession, which shows the refusal happened before the call reached it.
TEST_F(OnDemand, RefusedBrokers) {
  struct Case {
    const char* name;
    const char* chain;
    std::vector<std::string> pins;
    const char* err;
  } cases[] = {
      {"unpinned", "other.pem", {"gw.pem"}, "Host certificate mismatch: No match found"},
      {"chain of two", "gw-chain.pem", {"gw.pem"}, "Host certificate mismatch: expected 1 PeerCertificates"},
      {"empty pin list", "gw.pem", {}, "Host certificate mismatch: No match found"},
      // Only the first certificate of an entry is pinned.
      {"second of one entry", "gw.pem", {"other.pem+gw.pem"}, "Host certificate mismatch: No match found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = Broker(c.chain);
    std::vector<std::string> pins;
    for (const auto& p : c.pins) {
      // This case name is a marker for one pin entry built from two concatenated PEM files, with
      // gw.pem second.
      if (p == "other.pem+gw.pem") {
        pins.push_back(ReadText(P("other.pem")) + ReadText(P("gw.pem")));
      } else {
        pins.push_back(ReadText(P(p)));
      }
    }
    int dials = 0;
    auto r = sshclient::ondemand::TriggerUserCreationRPC(Context::Background(), DirectTo(g->Port(), &dials),
                                                         Opts(*g, pins));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("Failed to RPC CreateSession"));
    EXPECT_THAT(r.error().Message(), HasSubstr(c.err));
    g->Stop();
    EXPECT_EQ(CreateSessions(*g), 0);
  }
}

// An error set on the broker side must come back in the client's message.
TEST_F(OnDemand, BrokerErrorAndBadCredentials) {
  auto g = Broker("gw.pem", {{"create_session_error", "user may not log in"}});
  int dials = 0;
  auto r = sshclient::ondemand::TriggerUserCreationRPC(Context::Background(), DirectTo(g->Port(), &dials),
                                                       Opts(*g, {ReadText(P("gw.pem"))}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("user may not log in"));

  auto bad = Opts(*g, {ReadText(P("gw.pem"))});
  // A private key that does not belong to the certificate, and a pin that is not a certificate,
  // must both fail. Because dials is reset before these two calls, the final check shows that
  // neither of them opened a connection.
  bad.Credentials.Details.private_key = ReadText(P("gw.key"));  // not the certificate's key
  dials = 0;
  EXPECT_FALSE(sshclient::ondemand::TriggerUserCreationRPC(Context::Background(), DirectTo(g->Port(), &dials), bad));
  auto junk = Opts(*g, {"not a certificate"});
  EXPECT_FALSE(sshclient::ondemand::TriggerUserCreationRPC(Context::Background(), DirectTo(g->Port(), &dials), junk));
  EXPECT_EQ(dials, 0);
}

}  // namespace
}  // namespace kx::localkx::gwclient

/*
 * Runs the broker parent end to end with a script standing in for the broker child, and checks the
 * broker-copy rotation on its own. The Fixture fakes a Windows host: a disabled agent-made user
 * "ann", an RDP certificate hash in the registry, two test CAs and a client certificate for ann
 * and server "srv1". It also builds Python bindings for the tunnel-manager proto and exports their
 * path and the client certificate through environment variables. Parent() calls New with probe.py
 * as the child executable, and Run drives the whole child path. The probe reports its results as
 * log lines, which a RecordingCore captures and Line reads back.
 */
#include "localkx/brokerparent/brokerparent.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "certcodec/certcodec.h"
#include "crypto/crypto.h"
#include "lib/winsim/accounts.h"
#include "lib/winsim/registry.h"
#include "lib/winsim/testing.h"
#include "localkx/brokerparent/object_identifiers.h"
#include "localkx/peersvc/peersvc.h"
#include "osedit/testutil.h"
#include "xsys/xwin/hostfacts.h"
#include "xsys/xwin/security.h"

namespace kx::localkx::brokerparent {
namespace {

namespace fs = std::filesystem;
namespace oid = object_identifiers;
using osedit::testutil::RecordingCore;

// Service CA that hands out a fixed certificate list and whose Refresh does nothing; by default it
// holds rdpCA, which issued the client certificate.
class FixedCA final : public svcca::ServiceCA {
 public:
  explicit FixedCA(std::vector<ossl::Cert> c) : certs(std::move(c)) {}
  Result<std::vector<ossl::Cert>> Certificates() override { return certs; }
  Result<void> Refresh(const Context&) override { return Ok(); }
  std::vector<ossl::Cert> certs;
};

// Certificates always fails; ServiceCAFailuresEndTheStart expects this exact text back from Run
// and in the logged error.
class FailingCA final : public svcca::ServiceCA {
 public:
  Result<std::vector<ossl::Cert>> Certificates() override { return Error("store: no broker_ca"); }
  Result<void> Refresh(const Context&) override { return Ok(); }
};

// Supplies trustCA as the broker's trust anchors through GetBrokerCerts.
class FixedTrusts final : public BrokerCertProvider {
 public:
  explicit FixedTrusts(std::vector<ossl::Cert> c) : certs(std::move(c)) {}
  Result<std::vector<ossl::Cert>> GetBrokerCerts() override { return certs; }
  std::vector<ossl::Cert> certs;
};

// Both enable calls report false without error, so CreateSession's enable step changes nothing
// here.
class NoEnabler final : public UserEnabler {
 public:
  Result<bool> EnableUserAndSync(const std::string&) override { return false; }
  Result<bool> EnableUserFromAttributesAndSync(const client::sdk::ServerUser&,
                                               const std::optional<osedit::models::LmxEntitlements>&,
                                               const std::string&) override {
    return false;
  }
};

// One simulated host, store and scratch directory per test; its constructor must run before
// Parent() because the child reads the environment variables it sets.
struct Fixture {
  winsim::ScopedHost sim;
  osedit::testutil::TempStores stores{"brokerparent"};
  std::shared_ptr<localstore::LocalStore> store = stores.New();
  // Keyed by process id so parallel test processes don't share a directory; emptied on
  // construction and removed on destruction.
  fs::path dir = fs::temp_directory_path() / ("brokerparent_" + std::to_string(::getpid()));
  peersvc::CA rdpCA = *peersvc::CA::NewCAWithSAN({});
  peersvc::CA trustCA = *peersvc::CA::NewCAWithSAN({});
  std::string clientKey;

  Fixture() {
    fs::remove_all(dir);
    fs::create_directories(dir / "state");
    // ann starts disabled with a known password, so the later LogonUser with the password from
    // CreateSession shows that this password was set on the account.
    winsim::User ann;
    ann.name = "ann";
    ann.password = "Initial-Passw0rd!";
    ann.flags |= winsim::UF_ACCOUNTDISABLE;
    ann.usr_comment = "kxt-managed";  // the agent made it
    EXPECT_TRUE(winsim::Accounts().AddUser(ann));
    // Whatever is stored here is what the probe's GetRDPServerCert must report ("0a1b2c").
    EXPECT_TRUE(winsim::Registry().SetValue(winsim::HKEY_LOCAL_MACHINE,
                                            "SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp",
                                            "SSLCertificateSHA1Hash", winsim::RegValue::Binary("0a1b2c")));
    // Both extensions are non-critical; ServerId "srv1" matches the server id passed to New, so
    // the parent's recheck of the relayed certificate passes.
    auto pair = rdpCA.ClientKeyPairWithExtensions(
        "client", {{oid::ServerUserName, false, "ann"}, {oid::ServerId, false, "srv1"}});
    EXPECT_TRUE(pair);
    // The private key is kept so the test can later open the password that CreateSession sealed to
    // this certificate.
    clientKey = pair->first;
    std::ofstream(dir / "client.pem") << pair->second;
    ProcessOptions o;
    // Needs protoc on PATH; the generated tunnelmanager_pb2 lands in dir, which PROBE_PB_DIR
    // points the probe at.
    o.argv = {"protoc", "-I" KX_SOURCE_DIR "/svc/tunnelmanager", "--python_out=" + dir.string(), "tunnelmanager.proto"};
    auto r = RunProcess(Context::Background(), o);
    EXPECT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().Message());
    setenv("PROBE_PB_DIR", dir.c_str(), 1);
    setenv("PROBE_CLIENT_CERT", (dir / "client.pem").c_str(), 1);
  }
  ~Fixture() { fs::remove_all(dir); }

  // Options are null, so CreateSession never takes the AccountStateManager branch; the listen
  // address is only passed through to the child's peer info.
  Result<std::unique_ptr<Runner>> Parent(std::shared_ptr<svcca::ServiceCA> service_ca = nullptr) {
    ParentDeps d;
    d.exe = KX_SOURCE_DIR "/../tests/broker/probe.py";
    if (!service_ca) service_ca = std::make_shared<FixedCA>(std::vector<ossl::Cert>{rdpCA.Cert()});
    return New(std::move(service_ca), osedit::osrdp::New(store),
               std::make_shared<NoEnabler>(), store, nullptr, (dir / "state").string(),
               std::make_shared<FixedTrusts>(std::vector<ossl::Cert>{trustCA.Cert()}), "srv1", "0.0.0.0:8443", d);
  }
};

// Returns the fields of the nth (0-based) record with message msg as one JSON object, typed by
// field type, or a null JSON when no such record exists. nth drops only on matching records
// because || short-circuits. For nth = 1, the first match gives 1 > 0 and is skipped, and the
// second gives 0 > 0 and is returned.
nlohmann::json Line(const RecordingCore& core, std::string_view msg, int nth = 0) {
  nlohmann::json j;
  for (const auto& r : core.Records()) {
    if (r.message != msg || nth-- > 0) continue;
    for (const auto& f : r.fields) {
      using T = log::typed::Field::Type;
      switch (f.type) {
        case T::kInt64: j[f.key] = f.i; break;
        case T::kUint64: j[f.key] = f.u; break;
        case T::kFloat64: j[f.key] = f.f; break;
        case T::kBool: j[f.key] = f.b; break;
        default: j[f.key] = f.str; break;
      }
    }
    return j;
  }
  return j;
}

// A python3-grpcio probe runs as the broker child: the peer information
// reaches it, the sandboxed copy dials the parent over mutual TLS and every
// method answers as the child expects.
TEST(BrokerParent, AProbeChildCallsTheFiveMethods) {
  // Run returns once the probe child has finished its script; any child logger event or record
  // starting with "Error" fails the test.
  Fixture f;
  auto core = std::make_shared<RecordingCore>();
  auto restore = log::typed::ReplaceGlobals(log::typed::Logger(core));
  auto parent = f.Parent();
  ASSERT_TRUE(parent) << parent.error().Message();
  Result<void> st = (*parent)->Run(Context::Background());
  restore();
  ASSERT_TRUE(st) << st.error().Message();
  for (const auto& r : core->Records()) {
    if (r.message == "child logger event" || r.message.starts_with("Error")) ADD_FAILURE() << r.message << " " << r.Text("raw") << r.Text("error");
  }
  // The child learns the parent's loopback address and the configured ids through its peer info.
  auto peer = Line(*core, "probe peer info");
  EXPECT_EQ(peer["server_id"], "srv1");
  EXPECT_EQ(peer["listen_address"], "0.0.0.0:8443");
  EXPECT_EQ(peer["forward_rdp"], "127.0.0.1:3389");
  EXPECT_TRUE(peer["address"].get<std::string>().starts_with("127.0.0.1:"));

  auto cs = Line(*core, "probe CreateSession");
  ASSERT_EQ(cs["code"], "OK") << cs.dump();
  // The sealed password opens with the client key to 64 bytes, and that value logs ann on.
  auto key = certcodec::UnmarshalRSAPrivateKey(f.clientKey);
  auto pw = crypto::DecryptWithSessionKey(*key, *Base64Decode(cs["key"].get<std::string>()),
                                          *Base64Decode(cs["password"].get<std::string>()));
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->size(), 64u);
  EXPECT_TRUE(xsys::xwin::LogonUser("ann", ".", *pw));
  // Session ids are 56 characters; the domain must match the NetBIOS-name branch of CreateSession.
  EXPECT_EQ(cs["sessionId"].get<std::string>().size(), 56u);
  EXPECT_EQ(cs["domain"], *xsys::xwin::PhysicalNetBIOSName());
  // A second CreateSession for the same certificate also succeeds.
  EXPECT_EQ(Line(*core, "probe CreateSession", 1)["code"], "OK");
  EXPECT_EQ(Line(*core, "probe HeartbeatSession")["code"], "OK");
  // An unknown session id comes back as gRPC UNKNOWN with the session table's message.
  auto hb = Line(*core, "probe unknown heartbeat");
  EXPECT_EQ(hb["code"], "UNKNOWN");
  EXPECT_EQ(hb["details"], "Session ID not found: NOPE");
  EXPECT_EQ(Line(*core, "probe GetRDPServerCert")["fingerprint"], "0a1b2c");
  // RunPsScript is refused before streaming anything, so the probe counted zero messages.
  auto ps = Line(*core, "probe RunPsScript");
  EXPECT_EQ(ps["details"], "RunPsScript not supported");
  EXPECT_EQ(ps["messages"], 0u);
  // A local connection that never speaks is closed after the handshake deadline.
  auto silent = Line(*core, "probe silent connection");
  EXPECT_EQ(silent["closed"], true) << silent.dump();
  EXPECT_LT(silent["seconds"].get<double>(), 15) << silent.dump();
  // tools/brokerbench/run.sh asks for timed rounds.
  if (auto bench = Line(*core, "probe bench"); !bench.is_null()) std::cout << "probe bench: " << bench.dump() << "\n";
  // The broker copy stays alone in its 0700 directory.
  fs::path broker = f.dir / "state" / "broker";
  // 0700 on the directory and one entry in it.
  EXPECT_EQ(fs::status(broker).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(std::distance(fs::directory_iterator(broker), fs::directory_iterator()), 1);
  // The session stays tracked in the store.
  EXPECT_EQ(*f.store->ListKeys("Sessions"), std::vector<std::string>{"ann"});
}

// The service CA's certificates go to the child as PEM texts: what cannot be
// loaded or encoded ends the run before anything starts, logged once.
TEST(BrokerParent, ServiceCAFailuresEndTheStart) {
  // Each case gives a service CA that fails at a different step and the message Run must return.
  struct Case {
    std::shared_ptr<svcca::ServiceCA> ca;
    const char* logged;
    const char* error;
  };
  // A default-constructed Cert has nothing to encode, so PEM marshalling fails.
  const Case cases[] = {
      {std::make_shared<FailingCA>(), "Error loading CA Certificates", "store: no broker_ca"},
      {std::make_shared<FixedCA>(std::vector<ossl::Cert>{ossl::Cert()}), "Error parsing CA Certificates",
       "x509: certificate cannot be encoded"},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto core = std::make_shared<RecordingCore>();
    auto restore = log::typed::ReplaceGlobals(log::typed::Logger(core));
    auto parent = f.Parent(c.ca);
    ASSERT_TRUE(parent) << parent.error().Message();
    Result<void> st = (*parent)->Run(Context::Background());
    restore();
    ASSERT_FALSE(st) << c.logged;
    EXPECT_EQ(st.error().Message(), c.error);
    ASSERT_EQ(core->Count(c.logged), 1) << c.logged;
    for (const auto& r : core->Records()) {
      if (r.message != c.logged) continue;
      EXPECT_EQ(r.level, log::typed::Level::kError);
      EXPECT_EQ(r.Text("error"), c.error);
    }
    // No broker directory means Run stopped before the rotation step.
    EXPECT_FALSE(fs::exists(f.dir / "state" / "broker")) << "no child was prepared";
  }
}

// The child shares the agent's file when its mode allows; otherwise it gets
// a copy with the broker's mode.
TEST(BrokerParent, RotationLinksTheAgentWhereItsModeAllows) {
  struct Case {
    fs::perms mode;
    bool linked;
  };
  // Only 0755 lets the agent file be shared (fs::equivalent then reports the same file). With 0775
  // or 0700 a separate copy is made, and in all three cases the result ends up 0755.
  for (Case c : {Case{fs::perms(0755), true}, Case{fs::perms(0775), false}, Case{fs::perms(0700), false}}) {
    Fixture f;
    fs::path exe = f.dir / "kxtd";
    std::ofstream(exe) << "agent bytes";
    fs::permissions(exe, c.mode);
    auto p = windowsBrokerRotation(exe.string(), (f.dir / "state").string());
    ASSERT_TRUE(p);
    EXPECT_EQ(fs::equivalent(exe, *p), c.linked) << static_cast<int>(c.mode);
    EXPECT_EQ((fs::status(*p).permissions() & fs::perms::all), fs::perms(0755));
    std::ifstream in(*p);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "agent bytes");
  }
}

// Both the stale copy and the unrelated file must be gone, leaving only the copy named after the
// first six hex digits of the agent's SHA-256.
TEST(BrokerParent, RotationKeepsOnlyTheCurrentCopy) {
  Fixture f;
  fs::path broker = f.dir / "state" / "broker";
  fs::create_directories(broker);
  std::ofstream(broker / "Kestrix-Broker-000000.exe") << "old";
  std::ofstream(broker / "notes.txt") << "x";
  fs::path exe = f.dir / "kxtd";
  std::ofstream(exe) << "agent bytes";
  auto p = windowsBrokerRotation(exe.string(), (f.dir / "state").string());
  ASSERT_TRUE(p);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(broker)) names.push_back(e.path().filename().string());
  ProcessOptions o;
  o.argv = {"sha256sum", exe.string()};
  auto sum = RunProcess(Context::Background(), o);
  ASSERT_TRUE(sum);
  EXPECT_EQ(names, std::vector<std::string>{"Kestrix-Broker-" + sum->out.substr(0, 6) + ".exe"});
  EXPECT_EQ((fs::status(*p).permissions() & fs::perms::all), fs::perms(0755));
  std::ifstream in(*p);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "agent bytes");
  // A second rotation of the same content gives the same path.
  EXPECT_EQ(*windowsBrokerRotation(exe.string(), (f.dir / "state").string()), *p);
}

}  // namespace
}  // namespace kx::localkx::brokerparent

/*
 * Exercises the tunnel-manager handlers against a simulated Windows host. Each test builds an
 * RpcFixture with a disabled account "ann" that carries the agent's mark, a session manager over a
 * temporary store, a CA that issues client certificates with chosen extensions, and a tmRPC that
 * trusts that CA and calls itself "srv1". Tests pass the issued PEM to CreateSession and then read
 * the outcome off the host. They unseal the password with the client key and log on with it. They
 * compare the account's disabled flag, its password-set stamp and the session snapshot before and
 * after, to show that a refused request leaves them unchanged.
 */
#include "localkx/brokerparent/tmrpc.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/text.h"
#include "certcodec/certcodec.h"
#include "crypto/crypto.h"
#include "lib/winsim/accounts.h"
#include "lib/winsim/faults.h"
#include "lib/winsim/testing.h"
#include "localkx/brokerparent/object_identifiers.h"
#include "localkx/peersvc/peersvc.h"
#include "osedit/testutil.h"
#include "xsys/xwin/hostfacts.h"
#include "xsys/xwin/security.h"

namespace kx::localkx::brokerparent {
namespace {

namespace oid = object_identifiers;

// Records each sync request as "id:" plus the user id, or "attrs:" plus the opaque session id, and
// returns false. A test can then assert which path CreateSession took, or that it took none.
class FakeEnabler final : public UserEnabler {
 public:
  Result<bool> EnableUserAndSync(const std::string& id) override {
    calls.push_back("id:" + id);
    return false;
  }
  Result<bool> EnableUserFromAttributesAndSync(const client::sdk::ServerUser&,
                                               const std::optional<osedit::models::LmxEntitlements>&,
                                               const std::string& s) override {
    calls.push_back("attrs:" + s);
    return false;
  }
  std::vector<std::string> calls;
};

// True only when the account exists and has UF_ACCOUNTDISABLE set; a missing account reads as not
// disabled.
bool Disabled(const std::string& user) {
  auto u = winsim::Accounts().GetUser(user);
  return u && (u->flags & winsim::UF_ACCOUNTDISABLE);
}

// Built fresh for each test or case. The anchors callback captures this, so a fixture must stay
// where it was built for as long as rpc is used.
struct RpcFixture {
  winsim::ScopedHost sim;
  osedit::testutil::TempStores stores{"tmrpc"};
  std::shared_ptr<localstore::LocalStore> store = stores.New();
  // Starts at the wall clock's time, so certificates issued just now fall inside their validity
  // window; advancing it is how the expiry case is reached.
  FakeClock clock{SystemClock().Now()};
  std::shared_ptr<FakeEnabler> enabler = std::make_shared<FakeEnabler>();
  std::shared_ptr<osedit::osrdp::Manager> mgr = osedit::osrdp::New(store);
  std::unique_ptr<rdpproxy::SystemSessionManager> sessions;
  peersvc::CA rdpCA = *peersvc::CA::NewCAWithSAN({});
  std::unique_ptr<tmRPC> rpc;

  RpcFixture() {
    winsim::User ann;
    ann.name = "ann";
    ann.password = "Initial-Passw0rd!";
    // Starts disabled, so tests can see CreateSession enable it and see that refused requests
    // leave it disabled. The mark counts in usr_comment: an account with the same text in comment
    // is refused later.
    ann.flags |= winsim::UF_ACCOUNTDISABLE;
    ann.usr_comment = "kxt-managed";  // the agent made it
    EXPECT_TRUE(winsim::Accounts().AddUser(ann));
    rdpproxy::SessionDeps sd;
    sd.clock = &clock;
    sessions = std::move(*rdpproxy::SystemSessionManager::New(mgr, store, sd));
    tmDeps d;
    d.clock = &clock;
    d.serverId = "srv1";
    d.anchors = [this](const Context&) -> Result<std::vector<ossl::Cert>> {
      return std::vector<ossl::Cert>{rdpCA.Cert()};
    };
    // The CACallback given here always fails. Certificate checks in these tests rely on d.anchors,
    // which returns rdpCA's certificate alone. No options are passed.
    rpc = std::make_unique<tmRPC>(enabler, mgr, sessions.get(),
                                  [](const Context&) -> Result<std::vector<ossl::Cert>> { return Error("no ca"); },
                                  nullptr, d);
  }

  // Key PEM, certificate PEM.
  std::pair<std::string, std::string> Client(std::vector<peersvc::Extension> exts, peersvc::CA* ca = nullptr) {
    // Issues a fresh key pair from rdpCA, or from `ca` when one is given, with the listed
    // extensions, each written as identifier, critical flag and value.
    auto p = (ca ? ca : &rdpCA)->ClientKeyPairWithExtensions("client", exts);
    EXPECT_TRUE(p);
    return *p;
  }
};

TEST(CreateSession, SealsAFreshPasswordAndEnablesTheUser) {
  RpcFixture f;
  // The server id is marked critical here and is still accepted, unlike the unknown critical
  // extension that a later test refuses.
  auto [key, cert] = f.Client({{oid::ServerUserName, false, "ann"}, {oid::ServerId, true, "srv1"}});
  auto r = f.rpc->CreateSession(Context::Background(), cert, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->empty);
  auto k = certcodec::UnmarshalRSAPrivateKey(key);
  ASSERT_TRUE(k);
  auto pw = crypto::DecryptWithSessionKey(*k, r->key, r->password);
  ASSERT_TRUE(pw);
  // The sealed password unseals with the client's private key to 64 characters, and the host
  // accepts it as ann's password.
  EXPECT_EQ(pw->size(), 64u);
  EXPECT_TRUE(xsys::xwin::LogonUser("ann", ".", *pw));
  EXPECT_FALSE(Disabled("ann"));
  // 56 characters ending in four '=' fits base32 padding of 32 bytes: six full 8-character groups
  // of 5 bytes, then 2 bytes padded out to a last group.
  EXPECT_EQ(r->sessionId.size(), 56u);
  EXPECT_TRUE(r->sessionId.ends_with("===="));
  EXPECT_EQ(r->domain, *xsys::xwin::PhysicalNetBIOSName());
  // This certificate carries neither a user id nor creation metadata, and no sync was requested.
  EXPECT_TRUE(f.enabler->calls.empty());
  EXPECT_TRUE(f.rpc->HeartbeatSession(r->sessionId));
  // An id that was never issued is refused, and the message names the id.
  EXPECT_EQ(f.rpc->HeartbeatSession("x").error().Message(), "Session ID not found: x");

  // A password login touches no password and calls no sync.
  auto [key2, cert2] = f.Client({{oid::ServerUserName, false, "ann"}, {oid::ServerId, false, "srv1"},
                                 {oid::ServerUserID, false, "u-1"}});
  // Same account, now with a user id, but as a password login: the reply is EMPTY, with no key or
  // password.
  auto e = f.rpc->CreateSession(Context::Background(), cert2, true);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty);
  EXPECT_TRUE(e->key.empty() && e->password.empty());
  // The password from the first session still logs on, so the password login did not change it.
  EXPECT_TRUE(xsys::xwin::LogonUser("ann", ".", *pw));
  EXPECT_TRUE(f.enabler->calls.empty());
  // The same certificate without password login requests exactly one sync, keyed by the
  // certificate's user id "u-1".
  ASSERT_TRUE(f.rpc->CreateSession(Context::Background(), cert2, false));
  EXPECT_EQ(f.enabler->calls, std::vector<std::string>{"id:u-1"});
}

// The password is set in up to three attempts: two failures of the host's
// NetUserSetInfo still open the session; three leave nothing behind.
TEST(CreateSession, PasswordAttemptsAgainstHostFaults) {
  // Each count gets a fresh fixture, so the first run's password and session do not carry into the
  // second.
  for (int failures : {2, 3}) {
    SCOPED_TRACE(failures);
    RpcFixture f;
    auto logs = std::make_shared<osedit::testutil::RecordingCore>();
    // Log lines are recorded so the failure message can be counted. restore runs before any
    // ASSERT, because a failed ASSERT returns from the test and would leave the recording logger
    // installed.
    auto restore = log::typed::ReplaceGlobals(log::typed::Logger(logs));
    winsim::Fault fault;
    fault.op = "NetUserSetInfo";
    fault.code = 1322;
    // Fails the first `failures` NetUserSetInfo calls with code 1322.
    fault.count = failures;
    ASSERT_TRUE(winsim::Faults().Add(fault));
    auto [key, cert] = f.Client({{oid::ServerUserName, false, "ann"}, {oid::ServerId, false, "srv1"}});
    auto r = f.rpc->CreateSession(Context::Background(), cert, false);
    restore();
    if (failures == 2) {
      ASSERT_TRUE(r) << r.error().Message();
      auto pw = crypto::DecryptWithSessionKey(*certcodec::UnmarshalRSAPrivateKey(key), r->key, r->password);
      ASSERT_TRUE(pw);
      EXPECT_TRUE(xsys::xwin::LogonUser("ann", ".", *pw));
      EXPECT_FALSE(Disabled("ann"));
      continue;
    }
    // Three failures use up every attempt: the request fails, one failure line is logged and ann
    // stays disabled.
    ASSERT_FALSE(r);
    EXPECT_EQ(logs->Count("Getting credentials failed!"), 1);
    EXPECT_TRUE(Disabled("ann"));
  }
}

// All cases share one fixture, so each case must leave the host as it found it for the next case
// to mean anything.
TEST(CreateSession, RefusedCertificatesChangeNothing) {
  RpcFixture f;
  peersvc::CA other = *peersvc::CA::NewCAWithSAN({});
  int64_t password_set = winsim::Accounts().GetUser("ann")->password_set;
  struct Case {
    const char* name;
    std::string cert;
    std::string want;
    Duration later{};
  } cases[] = {
      {"no user name", f.Client({{oid::ServerId, false, "srv1"}}).second, "Username not found in X.509 Certificate!"},
      {"another CA", f.Client({{oid::ServerUserName, false, "Administrator"}, {oid::ServerId, false, "srv1"}}, &other).second,
       "failed to verify client certificate: unable to get local issuer certificate"},
      {"another server", f.Client({{oid::ServerUserName, false, "ann"}, {oid::ServerId, false, "srv2"}}).second,
       "not authorized for access to server srv1"},
      {"no server id", f.Client({{oid::ServerUserName, false, "ann"}}).second,
       "not authorized for access to server srv1"},
      {"unknown critical extension",
       f.Client({{oid::ServerUserName, false, "ann"}, {oid::ServerId, false, "srv1"}, {"1.2.3.4", true, "x"}}).second,
       "failed to verify client certificate: unhandled critical extension 1.2.3.4"},
      {"metadata a list",
       f.Client({{oid::ServerUserName, false, "ann"}, {oid::ServerId, false, "srv1"},
                 {oid::UserCreationMetadata, false, "[1]"}}).second,
       "error unmarshalling user attributes from certificate"},
      {"expired", f.Client({{oid::ServerUserName, false, "ann"}, {oid::ServerId, false, "srv1"}}).second,
       "failed to verify client certificate: certificate has expired", std::chrono::hours(87601)},
  };
  for (const Case& c : cases) {
    // Advance is cumulative. Only the expiry case moves the clock, by 87601 hours (3650 days and
    // one hour), so that case has to stay last.
    f.clock.Advance(c.later);
    auto r = f.rpc->CreateSession(Context::Background(), c.cert, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    // After each refusal ann is still disabled and no session has been recorded.
    EXPECT_TRUE(Disabled("ann")) << c.name;
    EXPECT_TRUE(f.sessions->Snapshot().empty()) << c.name;
  }
  // No case set a password: the stamp taken before the loop is unchanged.
  EXPECT_EQ(winsim::Accounts().GetUser("ann")->password_set, password_set);
}

// The certificate's user name must name exactly an account the agent made:
// one found only under another spelling, one made by someone else, or a
// built-in one gets no password, is not enabled and opens no session.
TEST(CreateSession, AccountsTheAgentDoesNotManageAreLeftAlone) {
  // `account` is added only when it has a name. cert_user is the name written into the
  // certificate, and `why` is part of the expected message.
  struct Case {
    const char* name;
    winsim::User account;  // added beside the fixture's ann
    std::string cert_user;
    std::string why;
  } cases[] = {
      {"another spelling", {}, "ANN", "is not named \"ANN\""},
      {"made by someone else",
       {.name = "eve", .password = "Her-own-pw1", .flags = winsim::UF_NORMAL_ACCOUNT | winsim::UF_ACCOUNTDISABLE},
       "eve",
       "was not created by the agent"},
      {"someone else's, the mark elsewhere",
       {.name = "mal", .password = "Her-own-pw1", .flags = winsim::UF_NORMAL_ACCOUNT | winsim::UF_ACCOUNTDISABLE,
        .comment = "kxt-managed"},
       "mal",
       "was not created by the agent"},
      {"built in", {}, "Guest", "is built in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcFixture f;
    if (!c.account.name.empty()) ASSERT_TRUE(winsim::Accounts().AddUser(c.account));
    // For "ANN" the simulator finds ann under its stored name, so the before and after checks read
    // the account that actually exists.
    std::string stored = winsim::Accounts().GetUser(c.cert_user)->name;
    int64_t password_set = winsim::Accounts().GetUser(stored)->password_set;
    bool disabled = Disabled(stored);
    auto [key, cert] = f.Client({{oid::ServerUserName, false, c.cert_user}, {oid::ServerId, false, "srv1"}});
    auto r = f.rpc->CreateSession(Context::Background(), cert, false);
    ASSERT_FALSE(r);
    // Every case fails with kErrNotManaged, and the message gives the reason.
    EXPECT_TRUE(Is(r.error(), osedit::osrdp::kErrNotManaged)) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.why), std::string::npos) << r.error().Message();
    EXPECT_EQ(winsim::Accounts().GetUser(stored)->password_set, password_set);
    EXPECT_EQ(Disabled(stored), disabled);
    EXPECT_TRUE(f.sessions->Snapshot().empty());
    // The manager's own EnableUser and DisableUser, called through member pointers with the
    // certificate's spelling, refuse the same accounts and leave the disabled flag as it was.
    for (auto op : {&osedit::osrdp::Manager::EnableUser, &osedit::osrdp::Manager::DisableUser}) {
      auto st = ((*f.mgr).*op)(Context::Background(), c.cert_user);
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), osedit::osrdp::kErrNotManaged)) << st.error().Message();
    }
    EXPECT_EQ(Disabled(stored), disabled);
  }
}

// Certificates made by the openssl program: extension values as raw DER
// octets, the server id critical.
TEST(CertExtensions, RawOctetsFromAnIndependentEncoder) {
  RpcFixture f;
  // A directory named for the process id keeps concurrent runs apart; it is removed once the
  // certificates have been checked.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tmrpc_ossl_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto run = [&](std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.dir = dir.string();
    auto r = RunProcess(Context::Background(), o);
    ASSERT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().Message());
  };
  // A self-signed CA valid for two days, made without the code under test.
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-subj",
       "/CN=rdp-ca", "-days", "2"});
  // Writes an extension file with the given extended key usage and three raw DER extension values,
  // with the server id critical. The CA then signs a one-day leaf for a fresh key.
  auto leaf = [&](const std::string& name, const std::string& eku) {
    std::ofstream(dir / (name + ".ext")) << "extendedKeyUsage=" << eku << "\n"
                                         << oid::ServerUserName << "=DER:616e6e\n"
                                         << oid::ServerId << "=critical,DER:73727631\n"
                                         << oid::OpaqueSessionID << "=DER:0c03616263\n";
    run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj",
         "/CN=" + name});
    run({"openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", name + ".pem", "-days", "1", "-extfile", name + ".ext"});
  };
  // The server leaf differs only in allowing server rather than client authentication, and it is
  // refused for that alone.
  leaf("client", "clientAuth");
  leaf("server", "serverAuth");
  auto read = [&](const std::string& n) {
    std::ifstream in(dir / n);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto ca = certcodec::UnmarshalX509Certificate(read("ca.pem"));
  ASSERT_TRUE(ca);
  std::string client = read("client.pem");
  // certInfo reads the identity without verifying it, so it is checked apart from
  // verifyClientCertificate.
  auto meta = certInfo(client);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->serverUserName, "ann");
  EXPECT_EQ(meta->opaqueSessionId, "\x0c\x03" "abc");  // never DER-decoded
  // An absent extension is an error whose message ends with the identifier.
  EXPECT_EQ(getCertExtension(meta->cert, oid::ClientID).error().Message(),
            std::string("OID not found in certificate! ") + oid::ClientID);
  // Validity here is checked against real time, because openssl stamped the leaf from the wall
  // clock.
  EXPECT_TRUE(verifyClientCertificate(client, {*ca}, "srv1", SystemClock().Now()));
  EXPECT_EQ(verifyClientCertificate(read("server.pem"), {*ca}, "srv1", SystemClock().Now()).error().Message(),
            "failed to verify client certificate: unsuitable certificate purpose");
  std::filesystem::remove_all(dir);

  // Of two extensions with one identifier, the first counts.
  auto twice = f.Client({{oid::ServerUserName, false, "ann"}, {oid::ServerUserName, true, "bob"}});
  // The second copy is marked critical, but certInfo does not verify, so only the order decides.
  EXPECT_EQ(certInfo(twice.second)->serverUserName, "ann");
}

}  // namespace
}  // namespace kx::localkx::brokerparent

// The user client's endpoints against the stand-in platform: every call and
// the exact bodies the platform receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "client/sdk/paging.h"
#include "client/sdk/remote_client.h"
#include "client/sdk/server_objects.h"
#include "lib/jose/jwe.h"
#include "lib/jose/jwk.h"
#include "standin.h"
#include "support/standin_env.h"
#include "test_util.h"

namespace kx::standin {
namespace {

namespace sdk = client::sdk;
using ::testing::ElementsAre;

// Logins approve on the third poll and MFA turns VALID on the fourth poll. Of the six servers, s1,
// s3 and s6 are prod in project a or b; s4 is prod but in project c.
constexpr const char* kScenario = R"({
  "team": "acme",
  "client_login": {"user": "alice", "approve_after_polls": 3},
  "client_capabilities": ["ssh"],
  "mfa_states": [{"state": "IN_PROGRESS"}, {"state": "IN_PROGRESS"}, {"state": "IN_PROGRESS"}, {"state": "VALID"}],
  "projects": [{"name": "a", "team": "acme"}, {"name": "b", "team": "acme"}],
  "servers": [
    {"id": "s1", "hostname": "s1", "project_name": "a", "state": "ACTIVE", "labels": {"env": "prod"}},
    {"id": "s2", "hostname": "s2", "project_name": "a", "state": "ACTIVE", "labels": {"env": "dev"}},
    {"id": "s3", "hostname": "s3", "project_name": "b", "state": "ACTIVE", "labels": {"env": "prod"}},
    {"id": "s4", "hostname": "s4", "project_name": "c", "state": "ACTIVE", "labels": {"env": "prod"}},
    {"id": "s5", "hostname": "s5", "project_name": "b", "state": "ACTIVE", "labels": {"env": "qa"}},
    {"id": "s6", "hostname": "s6", "project_name": "a", "state": "ACTIVE", "labels": {"env": "prod"}}],
  "kubernetes_clusters": [{"id": "k1", "api_url": "https://k8s"}]
})";

using testsupport::StandInEnv;
// Registers the shared environment once for the binary; gtest owns it, and its static pki and dir
// are read by every test here.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new StandInEnv);

class ClientE2E : public ::testing::Test {
 protected:
  void SetUp() override { Use(kScenario); }
  // Subclasses call this with other scenarios. An ASSERT here returns only from Use, which is why
  // TearDown checks standin before stopping it.
  void Use(const char* scenario) {
    auto s = StandIn::New(scenario, StandInEnv::pki);
    ASSERT_TRUE(s) << s.error().Message();
    standin = std::move(*s);
    ASSERT_TRUE(standin->Start());
    base = standin->BaseURL() + "/v1";
    // The client waits on this fake clock, so MFA polling time is measured on it rather than in
    // real time.
    clock.SetAutoAdvance(true);
    team = sdk::NewRemoteClientForTest(sdk::NewHTTPClientFactory(opts),
                                       sdk::NewStaticTokenSource(standin->IssueToken("client-1")), base, "acme",
                                       opts, clock);
  }
  void TearDown() override {
    if (standin) standin->Stop();
  }
  // Parses the body of the newest request to path; with no request, it records a failure and
  // returns null JSON, so later lookups compare against null.
  nlohmann::json LastBody(const std::string& path) {
    auto r = standin->RequestsTo(path);
    EXPECT_FALSE(r.empty()) << path;
    return r.empty() ? nlohmann::json() : nlohmann::json::parse(r.back().body);
  }

  std::unique_ptr<StandIn> standin;
  std::string base;
  sdk::Options opts;
  FakeClock clock{SystemClock().Now()};
  std::shared_ptr<sdk::remoteClient> team;
};

TEST_F(ClientE2E, AccessRequestsAndMFA) {
  const Context ctx = Context::Background();
  // An empty rule list is sent as rule_ids null, as the exact body shows.
  auto id = team->AccessRequest(ctx, "s1", "server", "art-1", "", {});
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_FALSE(id->empty());
  EXPECT_EQ(standin->RequestsTo("/v1/teams/acme/access_requests").back().body,
            R"({"resource_id":"s1","resource_type":"server","request_type_id":"art-1","rule_ids":null})");
  ASSERT_TRUE(team->AccessRequestForSecret(ctx, "sec-1", "art-2", "", "", {"r1"}));
  EXPECT_EQ(LastBody("/v1/teams/acme/access_requests")["resource_type"], "secret");

  auto mfa = team->CreateMFAApproval(ctx, "server", "", sdk::ServerID{"s1"}, {});
  ASSERT_TRUE(mfa) << mfa.error().Message();
  SystemTime start = clock.Now();
  // Four polls pass six seconds of fake time until the scripted VALID state arrives.
  ASSERT_TRUE(team->WaitForMFAApproval(ctx, mfa->PollingURL));
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(6));
  EXPECT_EQ(standin->RequestsTo("/v1/mfa_approvals/" + mfa->MFAApprovalID).size(), 4u);
}

TEST_F(ClientE2E, SearchOverThreePages) {
  auto sel = labels::Parse("project_name in (a,b),labels.env=prod");
  ASSERT_TRUE(sel);
  sdk::ServerFilter f{.Count = 2};
  f.applySelectorAgainstAPI(*sel);
  f.Selector = *sel;
  auto got = team->searchServers(Context::Background(), &f);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> ids;
  for (const auto& s : *got) ids.push_back(s.ID.id);
  EXPECT_THAT(ids, ElementsAre("s1", "s3", "s6"));
  auto reqs = standin->RequestsTo("/v1/teams/acme/servers");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query,
            "count=2&project_name=a&project_name=b&selector=labels.env%3Dprod%2Cproject_name+in+%28a%2Cb%29");


  auto assigned = labels::Parse("assigned");
  ASSERT_TRUE(assigned);
  sdk::ProjectsFilter pf = sdk::NewProjectFilterFromSelectors(*assigned);
  auto projects = team->SearchProjects(Context::Background(), &pf);
  ASSERT_TRUE(projects) << projects.error().Message();
  EXPECT_EQ(projects->size(), 2u);
  EXPECT_EQ(standin->RequestsTo("/v1/teams/acme/projects").back().query, "count=100&self=true");
}

// Listings whose next links leave the stand-in's origin or never end stop
// with an error, and the token goes to no other origin.
TEST_F(ClientE2E, UnsafeNextLinksEndTheListing) {
  const Context ctx = Context::Background();
  // Same port under the host name localhost: a different origin from BaseURL, as the expected
  // error text shows.
  const std::string elsewhere = "https://localhost:" + std::to_string(standin->port());
  for (const std::string path : {"/v1/teams/acme/servers", "/v1/teams/acme/secrets"}) {
    standin->ClearRequests();
    ASSERT_TRUE(standin->SetFault(path, {{"endless_pages", true}, {"next_origin", elsewhere}}));
    sdk::ServerFilter f{.Count = 2};
    std::optional<Error> err;
    if (path.ends_with("/servers")) {
      if (auto r = team->searchServers(ctx, &f); !r) err = r.error();
    } else if (auto r = team->ListTopLevelSecretFoldersForUser(ctx); !r) {
      err = r.error();
    }
    ASSERT_TRUE(err) << path;
    EXPECT_TRUE(Is(*err, sdk::kErrNextPageRefused)) << err->Message();
    EXPECT_THAT(err->Message(), ::testing::HasSubstr("leaves the listing's origin " + standin->BaseURL()));
    // Only the first page is fetched; the refused next link is never requested.
    EXPECT_EQ(standin->RequestsTo(path).size(), 1u) << path;
    for (const auto& r : standin->Requests()) EXPECT_EQ(r.headers.at("host"), standin->BaseURL().substr(8)) << r.target;
    standin->ClearFaults();
  }

  ASSERT_TRUE(standin->SetFault("/v1/teams/acme/servers", {{"endless_pages", true}}));
  standin->ClearRequests();
  sdk::ServerFilter f{.Count = 2};
  auto got = team->searchServers(ctx, &f);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "next page refused: the listing goes on past 1000 pages");
  EXPECT_EQ(standin->RequestsTo("/v1/teams/acme/servers").size(), size_t(sdk::kMaxListPages));
  standin->ClearFaults();
  // With the fault cleared and no project filter, count 2 reads all six servers over three pages.
  got = team->searchServers(ctx, &f);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 6u);
}

TEST_F(ClientE2E, LoginAndSessionCalls) {
  const Context ctx = Context::Background();
  auto login = team->ClientLogin(ctx, R"({"hostname":"pc-1"})");
  ASSERT_TRUE(login) << login.error().Message();
  auto tok = team->WaitForClientLogin(ctx, *login);
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_EQ(tok->user_name, "alice");
  EXPECT_FALSE(tok->bearer_token.empty());
  // Approval comes on the third poll; the token fetch is a POST to ".../token", a separate path,
  // so only the three polls count here.
  EXPECT_EQ(standin->RequestsTo("/v1/client_logins/" + login->id).size(), 3u);

  auto info = team->TokenInfo(ctx);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->HasCapability("ssh"));
  auto clusters = team->ListKubernetesClusters(ctx);
  ASSERT_TRUE(clusters);
  ASSERT_EQ(clusters->size(), 1u);
  auto cred = team->CreateKubernetesCredentials(ctx, "k1");
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->token, "kube-k1");
  auto ft = team->ForwardTrustToken(ctx, {"s1", {"gw"}});
  ASSERT_TRUE(ft);
  EXPECT_FALSE(ft->bearer_token.empty());
  ASSERT_TRUE(team->GatewaySigningKeys(ctx, "kid-1"));
  ASSERT_TRUE(team->UnenrollClient(ctx));
}


// ---- connection information, resolution and secrets ----

constexpr const char* kConnectScenario = R"({
  "team": "acme",
  "servers": [{"id": "s1", "hostname": "web", "project_name": "a", "labels": {"env": "prod"}}],
  "user_access_methods": [{"identity": "Administrator", "access_credential": "encrypted-rdp-password", "server_id": "s1"}],
  "connection_info": {
    "hops": [{"type": "rdp", "hop_details": {"type": "rdp-password", "address": "web:3389", "credential_key": "pw"}}],
    "credentials": {"pw": {"type": "rdp-password", "details": {"username": "Administrator", "password": "Hunter2-Rdp-Pw-77"}}},
    "metadata": {"user_name": "alice", "team_name": "acme"}},
  "secrets": {
    "resource_group": {"id": "rg-1", "name": "ops"}, "project": {"id": "prj-1", "name": "web"}, "page_size": 2,
    "folders": [{"id": "f-app", "name": "app"}, {"id": "f-locked", "name": "locked"}, {"id": "f-x", "name": "x"}],
    "items": [{"id": "s-db", "name": "db", "parent": "f-app", "values": {"user": "u", "password": "Db-Value-31"}}],
    "denied": {"f-locked": {}}}
})";

// A python3-jwcrypto view of the sent key next to openssl's public half of
// the client's private key.
constexpr const char* kKeyCheck = R"(
import json, sys
from jwcrypto import jwk
sent = jwk.JWK.from_json(open(sys.argv[1]).read())
pub = jwk.JWK.from_pem(open(sys.argv[2], 'rb').read())
s, p = json.loads(sent.export_public()), json.loads(pub.export_public())
print(json.dumps({"kty": s['kty'], "bits": sent.get_op_key('verify').key_size,
                  "alg": sent.get('alg'), "same": s['n'] == p['n'] and s['e'] == p['e']}))
)";

// Writes the private key as unencrypted PEM into a memory BIO. The string copies the bytes before
// BIO_free, because data points into the BIO's own buffer.
std::string PrivatePEM(const jose::Jwk& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.key().get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, size_t(n));
  BIO_free(bio);
  return pem;
}

// Runs cmd through the shell and returns its standard output only. It gives an empty string if
// popen fails, and the lenient parse at the call site turns that into a failed is_object check.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The same fixture, with the connection and secrets scenario and a scratch directory that the
// destructor removes.
class ConnectE2E : public ClientE2E {
 protected:
  void SetUp() override {
    Use(kConnectScenario);
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string dir = standin::testing::TempDir();
  ~ConnectE2E() override { std::filesystem::remove_all(dir); }
};

// Checks that the RDP password decrypts with the client's private key, and that the public key
// sent to the platform matches it according to openssl and jwcrypto.
TEST_F(ConnectE2E, PasswordKeyInteroperatesAndOpensTheSealedPassword) {
  sdk::ConnectionInfoOptions opts{.Targets = {sdk::TargetByServerID("s1")},
                                  .ClientFeatures = sdk::AllReleasedClientFeatures(),
                                  .ConnectionType = "rdp",
                                  .UserAccessMethods = {{"s1", {.AccessCredential = {"encrypted-rdp-password"}}}}};
  auto ci = team->ConnectionInfo(Context::Background(), opts);
  ASSERT_TRUE(ci) << ci.error().Message();
  ASSERT_TRUE(ci->ClientPrivateKey);
  EXPECT_EQ(ci->Metadata.UserName, "alice");
  auto cred = ci->GetRDPConnectionCred("pw");
  ASSERT_TRUE(cred) << cred.error().Message();
  const auto& pw = std::get<sdk::PasswordCredentialDetails>(cred->Details);
  auto jwe = jose::Parse(pw.encrypted_password);
  ASSERT_TRUE(jwe) << jwe.error().Message();
  auto plain = jose::Decrypt(*jwe, *ci->ClientPrivateKey);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, "Hunter2-Rdp-Pw-77");

  // The key as the platform received it, checked by independent programs.
  auto sent = nlohmann::json::parse(standin->RequestsTo("/v1/teams/acme/connection_info").back().body)["key"];
  std::string jwk_file = Write("sent.jwk", sent.dump());
  std::string priv_file = Write("client.pem", PrivatePEM(*ci->ClientPrivateKey));
  std::string pub_file = dir + "/client.pub.pem";
  // openssl derives the public PEM from the private key, and the script compares its modulus and
  // exponent with the JWK that was sent.
  ASSERT_EQ(std::system(("openssl pkey -in " + priv_file + " -pubout -out " + pub_file).c_str()), 0);
  std::string script = Write("check.py", kKeyCheck);
  // A parse with exceptions off turns bad or empty output into a discarded value, which then fails
  // is_object instead of throwing.
  auto verdict = nlohmann::json::parse(Output("/usr/bin/python3 " + script + " " + jwk_file + " " + pub_file), nullptr, false);
  ASSERT_TRUE(verdict.is_object()) << "jwcrypto check failed";
  EXPECT_EQ(verdict["kty"], "RSA");
  EXPECT_EQ(verdict["bits"], 2048);
  EXPECT_EQ(verdict["alg"], "RS256");
  EXPECT_EQ(verdict["same"], true);
}

TEST_F(ConnectE2E, ResolveCachingAndNotImplemented) {
  // The unknown name "nothing" still gets its own result entry, so two names give two results; the
  // default answer is cacheable with a max_age of 300.
  auto r = team->Resolve(Context::Background(), {"web", "nothing"}, true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->cache.cacheable);
  EXPECT_EQ(r->cache.max_age, 300);
  ASSERT_EQ(r->results.size(), 2u);
  ASSERT_EQ(r->results[0].Servers.size(), 1u);
  EXPECT_EQ(r->results[0].Servers[0].Get("labels.env"), "prod");
  EXPECT_EQ(r->results[0].UserAccessMethods.size(), 1u);

  auto sc = nlohmann::json::parse(kConnectScenario);
  // Setting no-store makes the answer uncacheable. The database lookup goes through the same
  // /v1/resolve route with resource_type "database".
  sc["resolve_cache_control"] = "no-store";
  sc["databases"] = {{{"id", "d1"}, {"hostname", "pg"}}};
  ASSERT_TRUE(standin->ReplaceScenario(sc.dump()));
  r = team->Resolve(Context::Background(), {"web"}, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->cache.cacheable);
  auto db = team->ResolveDB(Context::Background(), {"pg"});
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_EQ(db->answer.GetResults().size(), 1u);
  EXPECT_EQ(db->answer.GetResults()[0].GetServers().size(), 1u);
  EXPECT_EQ(LastBody("/v1/resolve")["resource_type"], "database");

  // The not-implemented switch must reach the caller as this fixed message.
  sc["resolve_not_implemented"] = true;
  ASSERT_TRUE(standin->ReplaceScenario(sc.dump()));
  r = team->Resolve(Context::Background(), {"web"}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "server resolution API not implemented by this platform");
}

TEST_F(ConnectE2E, SecretsLifecycle) {
  const Context ctx = Context::Background();
  auto folder = [](const std::string& path, const std::string& name) {
    sdk::NameBasedSecretFolderIdentifier f;
    f.ResourceGroupName = "ops";
    f.ProjectName = "web";
    f.ParentFolderPath = path;
    f.SecretFolderName = name;
    return f;
  };
  auto secret = [](const std::string& name) {
    sdk::NameBasedSecretIdentifier s;
    s.ResourceGroupName = "ops";
    s.ProjectName = "web";
    s.ParentFolderPath = "/app";
    s.SecretName = name;
    return s;
  };
  // The path prefix uses the scenario's rg-1 and prj-1 ids, which the client resolves from the
  // names ops and web.
  const std::string p = "/v1/teams/acme/resource_groups/rg-1/projects/prj-1";

  auto created = team->CreateSecret(ctx, folder("", "app"), "api", "", sdk::SecretValues{{"token", "Api-Value-9"}, {"a", "1"}});
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_TRUE(created->value);

  auto top = team->ListTopLevelSecretFoldersForUser(ctx);
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_EQ(top->size(), 3u);
  // page_size 2 splits the three top-level folders over two requests.
  EXPECT_EQ(standin->RequestsTo("/v1/teams/acme/secrets").size(), 2u);
  auto items = team->ListSecretFolderItems(ctx, folder("", "app"));
  ASSERT_TRUE(items);
  // After the create, the app folder holds the scenario's db plus the new api secret.
  EXPECT_EQ(items->value->size(), 2u);

  auto described = team->DescribeSecret(ctx, secret("api"));
  ASSERT_TRUE(described);
  EXPECT_EQ(described->value->Name, "api");
  ASSERT_EQ(described->value->GetPath().size(), 2u);

  auto revealed = team->RevealSecret(ctx, secret("api"), nullptr);
  ASSERT_TRUE(revealed) << revealed.error().Message();
  auto jwe = jose::Parse(revealed->value->SecretJwe);
  ASSERT_TRUE(jwe);
  // The reveal returns the private key that opens its own JWE, and the values come back as JSON
  // with sorted keys.
  EXPECT_EQ(*jose::Decrypt(*jwe, *revealed->private_key), R"({"a":"1","token":"Api-Value-9"})");

  auto renamed = team->UpdateSecret(ctx, secret("api"), "api2", std::nullopt, std::nullopt);
  ASSERT_TRUE(renamed) << renamed.error().Message();
  // A rename without new values sends an empty secret_jwe, and the reveal of api2 below must still
  // give the old values.
  EXPECT_EQ(LastBody(p + "/secrets/" + created->value->Id)["secret_jwe"], "");
  auto again = team->RevealSecret(ctx, secret("api2"), nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(*jose::Decrypt(*jose::Parse(again->value->SecretJwe), *again->private_key),
            R"({"a":"1","token":"Api-Value-9"})");

  auto deleted = team->DeleteSecret(ctx, secret("api2"));
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->access_needed);
  // The secret is gone after the delete, so describing it fails.
  EXPECT_FALSE(team->DescribeSecret(ctx, secret("api2")));

  auto locked = team->DescribeSecretFolder(ctx, folder("", "locked"));
  ASSERT_TRUE(locked) << locked.error().Message();
  // The denied folder reports that access is needed and offers no access methods.
  EXPECT_TRUE(locked->access_needed);
  EXPECT_TRUE(locked->access_methods.empty());

  // Refused before anything is revealed or written.
  auto rs256 = jose::Jwk::Generate("RSA", "2048");
  rs256->set_alg("RS256");
  // Counting the reveal requests before and after proves the RS256 key is refused on the client
  // side.
  size_t reveals = standin->RequestsTo(p + "/secrets/s-db").size();
  EXPECT_FALSE(team->RevealSecret(ctx, secret("db"), std::make_shared<const jose::Jwk>(*rs256->Public())));
  EXPECT_EQ(standin->RequestsTo(p + "/secrets/s-db").size(), reveals);
  auto sc = nlohmann::json::parse(kConnectScenario);
  sc["secrets"]["vault_empty"] = true;
  ASSERT_TRUE(standin->ReplaceScenario(sc.dump()));
  EXPECT_FALSE(team->CreateSecret(ctx, folder("", "app"), "new", "", sdk::SecretValues{{"k", "v"}}));
  EXPECT_EQ(standin->RequestsTo(p + "/secrets").size(), 1u);  // the first create only
}

// The kxt-standin program with a client scenario; its request log holds the
// exact bodies the platform received, and no value in clear.
TEST(ProgramE2E, RequestLogShowsExactBodies) {
  // Runs the standalone kxt-standin program with a request log, and enrolls through the scenario's
  // enrollment secret so that the log shows real client bodies.
  std::string dir = standin::testing::TempDir();
  auto sc = nlohmann::json::parse(kConnectScenario);
  sc["enrollment"] = {{{"secret", "Client-Enroll-1"}, {"server_id", "client-1"}}};
  std::ofstream(dir + "/scenario.json") << sc.dump();
  // StartProgram gives the process and the parsed ready file, whose url field is the program's
  // base address.
  auto [proc, ready] = standin::testing::StartProgram(KX_STANDIN_BIN,
                                                     {"--scenario", dir + "/scenario.json", "--tls-dir",
                                                      StandInEnv::dir + "/tls", "--request-log",
                                                      dir + "/requests.jsonl"},
                                                     dir + "/ready.json");
  ASSERT_TRUE(proc);
  ASSERT_FALSE(ready.is_null());
  const std::string base = ready["url"].get<std::string>() + "/v1";
  const Context ctx = Context::Background();
  sdk::Options opts;
  auto enroll = sdk::NewServerEnrollmentClient(base, opts)->EnrollServer(ctx, {R"({"hostname":"pc"})", "Client-Enroll-1"});
  ASSERT_TRUE(enroll) << enroll.error().Message();
  auto token = enroll->Token(ctx);
  ASSERT_TRUE(token) << token.error().Message();
  auto team = sdk::NewTeamClient(sdk::NewStaticTokenSource(*token), "acme", base, opts);

  ASSERT_TRUE(team->AccessRequest(ctx, "s1", "server", "art-1", "", {}));
  ASSERT_TRUE(team->AccessRequestForSecret(ctx, "s-db", "art-2", "rg-1", "prj-1", {"r1"}));
  auto ci = team->ConnectionInfo(ctx, {.Targets = {sdk::TargetByDNSName("web")},
                                       .ClientFeatures = sdk::AllReleasedClientFeatures(),
                                       .UserAccessMethods = {{"s1", {.AccessCredential = {"encrypted-rdp-password"}}}}});
  ASSERT_TRUE(ci) << ci.error().Message();
  ASSERT_TRUE(team->Resolve(ctx, {"web"}, true));
  sdk::IDBasedSecretFolderIdentifier app;
  app.ResourceGroupName = "ops";
  app.ProjectName = "web";
  app.SecretFolderID = "f-app";
  auto created = team->CreateSecret(ctx, app, "api", "", sdk::SecretValues{{"token", "Api-Value-9"}});
  ASSERT_TRUE(created) << created.error().Message();
  sdk::IDBasedSecretIdentifier api;
  api.ResourceGroupName = "ops";
  api.ProjectName = "web";
  api.SecretID = created->value->Id;
  ASSERT_TRUE(team->ListTopLevelSecretFoldersForUser(ctx));
  ASSERT_TRUE(team->RevealSecret(ctx, api, nullptr));
  ASSERT_TRUE(team->UpdateSecret(ctx, api, "api2", std::nullopt, std::nullopt));
  ASSERT_TRUE(team->DeleteSecret(ctx, api));
  team.reset();
  proc->Signal(SIGTERM);
  // A clean exit after SIGTERM is expected, so the request log is complete before it is read.
  EXPECT_EQ(proc->Wait().code, 0);

  std::ifstream jl(dir + "/requests.jsonl");
  std::string line, all;
  std::map<std::string, std::vector<nlohmann::json>> by_path;
  // Each log line is one JSON record, grouped by "METHOD path"; the raw lines are also joined so
  // the whole log can be searched.
  while (std::getline(jl, line)) {
    all += line;
    auto r = nlohmann::json::parse(line);
    by_path[r["method"].get<std::string>() + " " + r["path"].get<std::string>()].push_back(r);
  }
  std::filesystem::remove_all(dir);
  const auto& ars = by_path["POST /v1/teams/acme/access_requests"];
  ASSERT_EQ(ars.size(), 2u);
  EXPECT_EQ(ars[0]["body"], R"({"resource_id":"s1","resource_type":"server","request_type_id":"art-1","rule_ids":null})");
  // The secret access request also carries its rule ids and the resource group and project ids, in
  // this field order.
  EXPECT_EQ(ars[1]["body"],
            R"({"resource_id":"s-db","resource_type":"secret","request_type_id":"art-2","rule_ids":["r1"],"resource_group_id":"rg-1","project_id":"prj-1"})");
  ASSERT_EQ(by_path["POST /v1/teams/acme/connection_info"].size(), 1u);
  auto ci_body = nlohmann::json::parse(by_path["POST /v1/teams/acme/connection_info"][0]["body"].get<std::string>());
  EXPECT_EQ(ci_body["targets"], nlohmann::json::parse(R"([{"hostname":"web"}])"));
  EXPECT_EQ(ci_body["key"]["alg"], "RS256");
  ASSERT_EQ(by_path["POST /v1/resolve"].size(), 1u);
  const std::string p = "/v1/teams/acme/resource_groups/rg-1/projects/prj-1/secrets";
  auto rename = by_path["PUT " + p + "/" + created->value->Id];
  ASSERT_EQ(rename.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(rename[0]["body"].get<std::string>()),
            nlohmann::json::parse(R"({"name":"api2","secret_jwe":"","description":"","parent_folder_id":"f-app"})"));
  EXPECT_EQ(by_path["DELETE " + p + "/" + created->value->Id].size(), 1u);
  EXPECT_EQ(by_path["GET /v1/teams/acme/vault/jwks.json"].size(), 2u);  // create and rename
  // The clear secret value must appear nowhere in the raw log, bodies included.
  EXPECT_EQ(all.find("Api-Value-9"), std::string::npos);
}

}  // namespace
}  // namespace kx::standin

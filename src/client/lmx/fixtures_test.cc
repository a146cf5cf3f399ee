// Realistic platform answers decode and are written back byte for byte, and
// the writer agrees with an independent encoder (Python's json module).
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/text.h"
#include "client/lmx/models.h"

namespace kx::client::lmx {
namespace {

// Reads the whole fixture in binary so the byte comparison sees it unchanged; a missing file
// records a failure and yields an empty text.
std::string ReadFile(const std::string& name) {
  std::ifstream f(std::string(LMX_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// `reread`: the output decodes to the same model. Not so for access-method
// details, whose alternatives do not write the "_type" they were chosen by.
template <typename M>
void ExpectRewrite(const std::string& in, const std::string& want, bool reread) {
  // Decodes `in`, writes it back, compares the result with `want` byte for byte, and then requires
  // the written text to decode again.
  M m;
  auto s = m.UnmarshalJSON(ReadFile(in));
  ASSERT_TRUE(s) << in << ": " << s.error().Message();
  auto out = m.MarshalJSON();
  ASSERT_TRUE(out) << in << ": " << out.error().Message();
  EXPECT_EQ(*out, ReadFile(want)) << in;
  M again;
  ASSERT_TRUE(again.UnmarshalJSON(*out));
  if (reread) {
    EXPECT_EQ(again, m);
  } else {
    // When reread is false, the second write must fail: the details decoded from the output hold
    // no alternative, and writing such details fails.
    EXPECT_FALSE(again.MarshalJSON());
  }
}

// In this listing the third server has cloud_provider present but null, so Has is true while the
// pointer is null. Its empty alt_names list stays present with size 0.
TEST(Fixtures, ServerListing) {
  ExpectRewrite<ListServersResponse>("servers_list.json", "servers_list.want.json", true);
  ListServersResponse r;
  ASSERT_TRUE(r.UnmarshalJSON(ReadFile("servers_list.json")));
  ASSERT_EQ(r.GetList().size(), 3u);
  const Server& aws = r.GetList()[0];
  EXPECT_EQ(aws.GetInstanceDetails().Aws->GetNetworks()[0].GetVpcId(), "vpc-0a1b2c3d");
  EXPECT_EQ(aws.GetCloudProvider(), "aws");
  EXPECT_EQ(r.GetList()[1].GetInstanceDetails().Gce->GetZoneId(), "europe-west1-b");
  // The fixture's -04:30 offset is kept as read rather than moved to UTC.
  EXPECT_EQ(r.GetList()[1].GetLastSeen().Offset(), -(4 * 3600 + 30 * 60));
  const Server& lab = r.GetList()[2];
  EXPECT_TRUE(lab.HasCloudProvider());
  EXPECT_EQ(lab.GetCloudProviderOk().first, nullptr);
  EXPECT_FALSE(lab.HasInstanceDetails());
  EXPECT_EQ(lab.GetAltNamesOk().first->size(), 0u);
}

TEST(Fixtures, AccessMethodsOfARefusal) {
  ExpectRewrite<ListTopLevelSecretFoldersForProject403Response>("secret_403.json", "secret_403.want.json", false);
  ListTopLevelSecretFoldersForProject403Response r;
  ASSERT_TRUE(r.UnmarshalJSON(ReadFile("secret_403.json")));
  const UserAccessMethod& m = r.GetList()[0];
  EXPECT_EQ(m.GetConditionals()[0].GetType(), "access_request");
  EXPECT_EQ(m.GetConditionals()[0].GetExpiresAfterSeconds(), 3600);
  ASSERT_TRUE(m.GetDetails().UserAccessMethodSecretDetails);
  EXPECT_EQ(m.GetDetails().UserAccessMethodSecretDetails->GetPath()[1].GetName(), "databases");
  EXPECT_TRUE(r.GetList()[1].GetDetails().UserAccessMethodSecretDetails);
}

TEST(Fixtures, VaultKeySet) {
  ExpectRewrite<GetVaultJWKSResponse>("vault_jwks.json", "vault_jwks.want.json", true);
  GetVaultJWKSResponse bad;
  auto s = bad.UnmarshalJSON(ReadFile("vault_jwks_bad_alg.json"));
  ASSERT_FALSE(s);
  // An algorithm outside the Alg list fails the whole key set with the enum's own message, which
  // carries no field path.
  EXPECT_EQ(s.error().Message(), "ECDH-ES+A256KW is not a valid Alg");
}

TEST(Fixtures, ResolveAnswerWithAwsDetails) {
  ExpectRewrite<ResolveResourceNamesResponse>("resolve_aws.json", "resolve_aws.want.json", false);
  ResolveResourceNamesResponse r;
  ASSERT_TRUE(r.UnmarshalJSON(ReadFile("resolve_aws.json")));
  const NameResolutionResult& res = r.GetResults()[0];
  const Server& s = res.GetServers()[0];
  EXPECT_EQ(s.GetHostname(), "orders-db-1");
  EXPECT_EQ(s.GetInstanceDetails().Aws->GetAccountId(), "210987654321");
  // A one-nanosecond fraction keeps all nine digits, since only trailing zeros are trimmed.
  EXPECT_EQ(*s.GetLastSeen().Format(), "2024-12-01T06:00:00.000000001Z");
  const auto& details = res.GetUserAccessMethods()[0].GetDetails().UserAccessMethodServerDetails;
  ASSERT_TRUE(details);
  EXPECT_EQ(details->GetAccessCredential(), "rdp-broker-certificate-admin");
}

// --- the writer against Python's json module --------------------------------

std::string Hex(std::string_view s) { return HexEncode(s); }

// Writes one JSON line per case, holding the raw inputs hex-encoded and this writer's output, then
// runs writer_check.py over the file and expects it to report no mismatch. The test is skipped
// when python3 cannot be run.
TEST(Interop, WriterMatchesPythonJson) {
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";

  // Each text is written as the name of a Secret whose id is fixed, so cases differ only in that
  // string.
  const std::string texts[] = {
      "", "plain", "<script>alert('x')</script>", "a&b", "x > y", "quote\" backslash\\ slash/",
      std::string("nul\0byte", 8), "\x01\x07\x08\x09\x0a\x0b\x0c\x0d\x1b\x1f", "\x7f",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "line\xe2\x80\xa8para\xe2\x80\xa9",
      "\xff", "a\xff" "b<c", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80",
      "\xef\xbf\xbd", "\xef\xbf\xbd\xff", "\xe2\x80\xa7\xe2\x80\xaa", "\\u003c",
  };
  // The keys are listed out of byte order. The std::map sorts them bytewise before SetToken, while
  // the script receives them hex-encoded in the order listed here.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"b", "1"}, {"a", "2"}, {"\xc3\xa9", "3"}, {"Z", "4"}, {"z", "5"}, {"\xe6\x97\xa5", "6"},
      {"\xf0\x9f\x98\x80", "7"}, {"<", ">"}, {"", "empty"}, {"a b", "&"}, {"\xef\xbd\x81", "\xe2\x80\xa8"},
  };
  struct T {
    int64_t sec;
    int32_t nsec, off;
  };
  // Time() is the zero instant, so zero holds its Unix second. The list covers that instant,
  // negative seconds with a fraction, the last second of year 9999 (253402300799) and offsets from
  // -12:00 to +14:00.
  const int64_t zero = Time().Unix();
  const T times[] = {
      {zero, 0, 0}, {0, 0, 0}, {1700000000, 0, 0}, {1700000000, 1, 0}, {1700000000, 10, 0},
      {1700000000, 100000000, 0}, {1700000000, 123456789, 0}, {1700000000, 999999999, 0},
      {1700000000, 500000000, 5 * 3600 + 1800}, {1700000000, 0, -7 * 3600}, {1700000000, 120000, 14 * 3600},
      {1700000000, 0, -12 * 3600}, {-1, 999999999, 0}, {-86400LL * 365 * 100, 1000, 0},
      {253402300799, 999999999, 0}, {zero, 0, 3600}, {zero + 59, 1, 59 * 60},
  };

  // Per process: other suites may run on the same machine at once.
  std::string corpus = testing::TempDir() + "/lmx_writer_corpus-" + std::to_string(::getpid()) + ".jsonl";
  std::ofstream f(corpus, std::ios::binary);
  // n counts every line written, and it must equal the case count that the script reports.
  size_t n = 0;
  for (const auto& t : texts) {
    Secret s;
    s.SetId("k");
    s.SetName(t);
    auto out = s.MarshalJSON();
    ASSERT_TRUE(out);
    f << nlohmann::json{{"kind", "string"}, {"hex", Hex(t)}, {"ours", *out}}.dump() << "\n";
    ++n;
  }
  {
    ServerEnrollmentToken tok;
    std::map<std::string, std::string> m(pairs.begin(), pairs.end());
    tok.SetToken(m);
    nlohmann::json hp = nlohmann::json::array();
    for (const auto& [k, v] : pairs) hp.push_back({Hex(k), Hex(v)});
    f << nlohmann::json{{"kind", "map"}, {"pairs", hp}, {"ours", *tok.MarshalJSON()}}.dump() << "\n";
    ++n;
  }
  for (const auto& t : times) {
    ServerEnrollmentToken tok;
    tok.SetIssuedAt(Time::FromUnix(t.sec, t.nsec, t.off));
    auto out = tok.MarshalJSON();
    ASSERT_TRUE(out) << t.sec;
    f << nlohmann::json{{"kind", "time"}, {"sec", t.sec}, {"nsec", t.nsec}, {"off", t.off}, {"ours", *out}}.dump()
      << "\n";
    ++n;
  }
  f.close();

  // 2>&1 merges the script's error output into the report shown on failure.
  std::string cmd = "python3 " + std::string(LMX_TESTDATA) + "/writer_check.py " + corpus + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string report;
  char buf[4096];
  while (size_t got = fread(buf, 1, sizeof buf, p)) report.append(buf, got);
  // pclose returns the script's exit status; any nonzero status fails the test.
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << report;
  EXPECT_NE(report.find(std::to_string(n) + " cases, 0 mismatches"), std::string::npos) << report;
  // The corpus is removed only when no ASSERT above has ended the test early.
  std::remove(corpus.c_str());
}

}  // namespace
}  // namespace kx::client::lmx

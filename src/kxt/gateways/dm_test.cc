#include "kxt/gateways/dm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/process.h"
#include "kxt/gateways/activate.h"

namespace kx::kxt {
namespace {

using localkx::state::DMCredential;
using localkx::state::TeamState;

TEST(DMTest, GatewayAddressesGetTheDefaultPort) {
  struct {
    const char *in, *want;
  } cases[] = {
      {"gw1", "gw1:7234"},          {"gw1:9000", "gw1:9000"},         {"gw1:", "gw1:7234"},
      {"fe80::1", "[fe80::1]:7234"}, {"[fe80::1]:22", "[fe80::1]:22"}, {"[fe80::1]", "[fe80::1]:7234"},
      {"10.0.0.1", "10.0.0.1:7234"},
  };
  for (const auto& c : cases) EXPECT_EQ(addGatewayDefaultPortIfNotIncluded(c.in), c.want) << c.in;
  EXPECT_TRUE(IsUUID("0b9d1f2e-3c4a-4b5c-9d6e-7f8091a2b3c4"));
  EXPECT_TRUE(IsUUID("0B9D1F2E3C4A4B5C9D6E7F8091A2B3C4"));
  EXPECT_FALSE(IsUUID("ops"));
  EXPECT_FALSE(IsUUID("0b9d1f2e-3c4a-4b5c-9d6e-7f8091a2b3cz"));
}

constexpr const char* kOps = "0b9d1f2e-3c4a-4b5c-9d6e-7f8091a2b3c4";
constexpr const char* kOther = "11111111-2222-3333-4444-555555555555";

TeamState Team() {
  TeamState t;
  DMCredential c;
  c.GroupID = kOps;
  c.GroupName = "ops";
  t.DMCredentials.push_back(c);
  return t;
}

flag::CliContext Flags(std::vector<std::pair<std::string, std::string>> set) {
  flag::CliContext c("dm", {});
  c.SetValues("group", {""}, false);
  c.SetValues("gateway", {""}, false);
  for (auto& [k, v] : set) c.SetValues(k, {v}, true);
  return c;
}

// Activation pins the gateway by fingerprint; the notice says so instead of
// claiming nothing is verified.
TEST(DMTest, ActivationNoticeSaysHowTheGatewayIsTrusted) {
  struct Case {
    bool pinned;
    std::string says;
    std::string not_says;
  };
  for (const Case& c : {Case{false, "confirm its fingerprint below", "must match the one recorded"},
                        Case{true, "must match the one recorded for gw.example:8443", "confirm its fingerprint"}}) {
    std::string text = ActivationTrustNotice("gw.example:8443", c.pinned);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find(c.not_says), std::string::npos) << text;
    EXPECT_EQ(text.find("NOT VERIFYING"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(".\n")) << text;
  }
}

TEST(DMTest, GroupAndGatewaySelection) {
  TeamState t = Team();
  EXPECT_EQ(*getGroupFlagOrDefault(Flags({{"group", "ops"}}), t), kOps);
  EXPECT_EQ(*getGroupFlagOrDefault(Flags({{"group", kOps}}), t), kOps);
  EXPECT_FALSE(getGroupFlagOrDefault(Flags({{"group", "nosuch"}}), t));
  EXPECT_EQ(getGroupFlagOrDefault(Flags({}), t).error().Message(), "Your default groupID is not set");
  t.DMDefaultGroupID = kOther;  // its credential is gone
  EXPECT_EQ(getGroupFlagOrDefault(Flags({}), t).error().Message(),
            std::string("Your default groupID is set to ") + kOther + " but you do not have credentials for it");
  EXPECT_EQ(*getGroupFlagOrDefault(Flags({{"group", "ops"}}), t), kOps);

  // Activation: a UUID needs no credential, a name does.
  TeamState a = Team();
  EXPECT_EQ(*getGroupIDOrDefaultForActivation(Flags({{"group", kOther}}), a), kOther);
  EXPECT_EQ(getGroupIDOrDefaultForActivation(Flags({{"group", "dev"}}), a).error().Message(),
            "To activate a group you're not a member of, or if you're not logged in, you must provide the group ID.  "
            "Received: dev");
  EXPECT_EQ(getGroupIDOrDefaultForActivation(Flags({}), a).error().Message(), "Group flag not set and no default found");
  a.DMDefaultGroupName = "dev";
  EXPECT_EQ(getGroupIDOrDefaultForActivation(Flags({}), a).error().Message(),
            "To activate a group you're not a member of, or if you're not logged in, you must provide the group ID.  "
            "Received (from set-default): dev");
  a.DMDefaultGroupName = "ops";
  EXPECT_EQ(*getGroupIDOrDefaultForActivation(Flags({}), a), kOps);

  // Gateway: the stored default gains the port; an explicit empty flag wins over it.
  a.DMDefaultGatewayAddress = "gw1";
  EXPECT_EQ(*getGatewayFlagOrDefault(Flags({}), a), "gw1:7234");
  EXPECT_EQ(*getGatewayFlagOrDefault(Flags({{"gateway", "gw2:1"}}), a), "gw2:1");
  EXPECT_EQ(getGatewayFlagOrDefault(Flags({{"gateway", ""}}), a).error().Message(),
            "Gateway flag not set and no default found");
}

std::string Openssl(const std::vector<std::string>& args) {
  ProcessOptions o;
  o.argv = {"openssl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.out = Stdio::kPipe;
  o.err = Stdio::kStdout;
  auto r = RunProcess(Context::Background(), o);
  return r && r->status.Success() ? r->out : "failed: " + (r ? r->out : r.error().Message());
}

mode_t Mode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(DevTest, TestCAMintsClientCertificatesThatOpensslAccepts) {
  const std::string dir = ::testing::TempDir() + "/devcert-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  flag::CliContext c("create-cert", {});
  c.SetValues("ca", {"true"}, false);
  c.SetValues("output", {dir + "/t"}, true);
  ASSERT_TRUE(devCreateCertFn(Context::Background(), c));
  EXPECT_EQ(Mode(dir + "/t.pem"), 0644u);
  EXPECT_EQ(Mode(dir + "/t.key"), 0600u);
  std::string ca_text = Openssl({"x509", "-noout", "-text", "-in", dir + "/t.pem"});
  EXPECT_NE(ca_text.find("CA:TRUE, pathlen:1"), std::string::npos) << ca_text;
  EXPECT_NE(ca_text.find("Certificate Sign"), std::string::npos) << ca_text;

  auto minted = makeClientCert(dir + "/t.pem", dir + "/t.key", kOps, "user é");
  ASSERT_TRUE(minted) << minted.error().Message();
  EXPECT_TRUE(minted->key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));
  std::ofstream(dir + "/client.pem") << minted->cert_pem;
  EXPECT_EQ(Openssl({"verify", "-CAfile", dir + "/t.pem", dir + "/client.pem"}), dir + "/client.pem: OK\n");
  std::string text = Openssl({"x509", "-noout", "-text", "-in", dir + "/client.pem"});
  EXPECT_NE(text.find("1.3.6.1.4.1.32473.3.3:"), std::string::npos) << text;
  EXPECT_NE(text.find("1.3.6.1.4.1.32473.2.5:"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Client Authentication"), std::string::npos) << text;
  // The group id as a PrintableString (tag 13), the user id with "é" as a UTF8String (tag 0C).
  std::string der = Openssl({"asn1parse", "-in", dir + "/client.pem"});
  std::string group_hex = "1324";
  for (char ch : std::string(kOps)) group_hex += fmt::format("{:02X}", static_cast<unsigned char>(ch));
  EXPECT_NE(der.find("[HEX DUMP]:" + group_hex + "\n"), std::string::npos) << der;
  EXPECT_NE(der.find("[HEX DUMP]:0C077573657220C3A9\n"), std::string::npos) << der;

  c.SetValues("ca", {"false"}, true);
  c.SetValues("output", {dir + "/leaf"}, true);
  ASSERT_TRUE(devCreateCertFn(Context::Background(), c));
  EXPECT_NE(Openssl({"x509", "-noout", "-text", "-in", dir + "/leaf.pem"}).find("CA:FALSE"), std::string::npos);

  auto missing = makeClientCert(dir + "/nosuch.pem", dir + "/t.key", kOps, "u");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("Error reading " + dir + "/nosuch.pem: ")) << missing.error().Message();
  auto not_cert = makeClientCert(dir + "/t.key", dir + "/t.key", kOps, "u");
  ASSERT_FALSE(not_cert);
  EXPECT_TRUE(not_cert.error().Message().starts_with("Error unmarshalling " + dir + "/t.key: "));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kx::kxt

/*
 * Tests the connection info types by decoding JSON, calling the accessors and comparing the
 * results with expected values or expected error messages. Hops are checked through their
 * type-dependent address and credential-key accessors. ConnectionInfo is checked to keep each
 * credential's JSON text exactly as received and to decode it only inside a getter, which enforces
 * the credential type. Setters and MarshalJSON are checked by reading back what they write. The
 * last test drives a full request through the user endpoint fixture and inspects the request body
 * it sends.
 */
#include "client/sdk/connection_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "client/sdk/timefmt.h"
#include "client/sdk/user_test_fixture.h"
#include "lib/jose/jwk.h"

namespace kx::client::sdk {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Keeps only the error of a Result<T>, so results of different value types can sit in one
// Result<void> field of a case table.
template <typename T>
Result<void> St(const Result<T>& r) {
  if (r) return Ok();
  return r.error();
}

// Rows with an empty error must decode, and the accessors must then give the listed address and
// key. Other rows must fail with a message containing the error text. Null hop_details still
// decodes, with an empty address and key, and the unknown "extra" field is ignored.
TEST(ConnectionHop, Decoding) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
    std::string type, address, credential_key;
  };
  const Case cases[] = {
      {R"({"type":"ssh","hop_details":{"address":"10.0.0.1","ssh_port":22,"credential_key":"c1"}})", "", "ssh",
       "10.0.0.1", "c1"},
      {R"({"type":"rdp","hop_details":{"type":"brokered","address":"w1","credential_key":"c2"},"extra":1})", "",
       "rdp", "w1", "c2"},
      {R"({"type":"gateway","hop_details":{"address":"gw:22","credential_key":"g"}})", "", "gateway", "gw:22", "g"},
      {R"({"type":"ssh","hop_details":null})", "", "ssh", "", ""},
      {R"({"type":"ssh"})", "cannot unmarshal connection hop: missing or invalid hop details"},
      {R"({})", "cannot unmarshal connection hop: missing hop type"},
      {R"({"hop_details":{}})", "cannot unmarshal connection hop: missing hop type"},
      {R"({"type":"kubernetes","hop_details":{}})", "cannot unmarshal connection hop: unknown hop type kubernetes"},
      {R"({"type":7,"hop_details":{}})", "json: cannot unmarshal number into hop type"},
      {R"({"type":"ssh","hop_details":{"ssh_port":"22"}})", "ssh_port"},
      {R"([1])", "json: cannot unmarshal array into ConnectionHop"},
      {R"({"type":)", "invalid JSON"},
      {R"({"type":"ssh","hop_details":{"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}}",
       "invalid JSON: nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    ConnectionHop hop;
    auto st = hop.UnmarshalJSON(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
      // A failed decode leaves nothing to read, so the accessor checks are skipped.
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(hop.Type, c.type);
    EXPECT_EQ(*hop.GetAddress(), c.address);
    EXPECT_EQ(*hop.GetCredentialKey(), c.credential_key);
  }
}

// The accessors check Type before Details, so "kubernetes" fails even with an SSH hop inside. A
// known type holding the wrong variant also fails. The two accessors word the unknown-type error
// differently, and only GetCredentialKey names the type.
TEST(ConnectionHop, AccessorsRefuseHopsBuiltWrong) {
  ConnectionHop odd{"kubernetes", SSHConnectionHop{.Address = "a"}};
  EXPECT_EQ(odd.GetCredentialKey().error().Message(), "Unknown ConnectionHopType: 'kubernetes'");
  EXPECT_EQ(odd.GetAddress().error().Message(), "Unknown ConnectionHopType");
  ConnectionHop mismatched{"rdp", SSHConnectionHop{.Address = "a"}};
  EXPECT_FALSE(mismatched.GetAddress());
  // With empty (monostate) Details, the credential key is an empty string even for the type
  // "anything".
  ConnectionHop empty{"anything", {}};
  EXPECT_EQ(*empty.GetCredentialKey(), "");
}

// A response body as the platform sends it: credentials keep their spacing
// and key order, and an offline gateway carries a whole nested record.
constexpr const char* kBody = R"({
  "hops": [
    {"type": "offline_gateway", "hop_details": {"address": "ogw", "credential_key": "o",
      "offline_hops": {"hops": [{"type": "ssh", "hop_details": {"address": "inner"}}],
                       "credentials": {"n": {"type":"ssh",  "details": {"username": "in"}}}}}},
    {"type": "ssh", "hop_details": {"address": "s", "credential_key": "k1",
      "client_config_options": {"ForwardAgent": "yes", "Port": 2222}}}
  ],
  "credentials": {
    "k1": {"z": 1, "type": "ssh-password",   "details": {"username": "root", "encrypted_password": "e.j.w"}},
    "rdp": {"type": "rdp", "details": {"server_username": "Administrator"}},
    "broker": {"type": "broker", "not_valid_after": "2030-01-02T03:04:05.5Z", "details": {"type": "x509"}},
    "bad": {"type": "ssh-password"}
  },
  "metadata": {"user_name": "alice", "team_name": "acme", "warnings": ["w1"]}
})";

// The stored text for "k1" keeps its extra spaces and the unknown "z" key, and so does the nested
// offline record. This shows that credentials are kept verbatim, not re-encoded.
TEST(ConnectionInfo, KeepsCredentialsAsSentAndDecodesOnDemand) {
  ConnectionInfo ci;
  ASSERT_TRUE(ci.UnmarshalJSON(kBody));
  ASSERT_EQ(ci.Hops.size(), 2u);
  EXPECT_EQ(ci.Metadata.UserName, "alice");
  EXPECT_THAT(ci.Metadata.Warnings, ::testing::ElementsAre("w1"));
  EXPECT_EQ((*ci.Creds)["k1"],
            R"({"z": 1, "type": "ssh-password",   "details": {"username": "root", "encrypted_password": "e.j.w"}})");
  const auto& off = std::get<OfflineGatewayConnectionHop>(ci.Hops[0].Details);
  ASSERT_TRUE(off.OfflineHops);
  EXPECT_EQ(off.OfflineHops->Creds->at("n"), R"({"type":"ssh",  "details": {"username": "in"}})");
  // Client config options keep their JSON types: "Port" stays the number 2222, not a string.
  EXPECT_EQ(std::get<SSHConnectionHop>(ci.Hops[1].Details).ClientConfigOptions.at("Port").json(), 2222);

  auto ssh = ci.GetSSHConnectionCred("k1");
  ASSERT_TRUE(ssh) << ssh.error().Message();
  EXPECT_EQ(std::get<PasswordCredentialDetails>(ssh->Details).encrypted_password, "e.j.w");
  SetUsername(ssh->Details, "bob");  // a copy: the stored text is unchanged
  EXPECT_EQ(std::get<PasswordCredentialDetails>(ci.GetSSHConnectionCred("k1")->Details).username, "root");

  auto broker = ci.GetBrokerConnectionCred("broker");
  ASSERT_TRUE(broker) << broker.error().Message();
  EXPECT_EQ(broker->Details.type, "x509");
  // The half-second fraction survives parsing and formatting.
  EXPECT_EQ(FormatRFC3339Nano(broker->NotValidAfter), "2030-01-02T03:04:05.5Z");

  struct Case {
    std::string what, error;
    Result<void> got;
  };
  // Each getter checks the credential type. An "rdp" credential fails the SSH support check, and
  // "broker" fails while its details are decoded. A password credential with no details fails as
  // truncated JSON. Three getters report a missing key in one wording; GetBrokerRDPCredential uses
  // a lowercase one.
  const Case cases[] = {
      {"ssh on rdp", "Invalid credential type for SSH connection: 'rdp'", St(ci.GetSSHConnectionCred("rdp"))},
      {"ssh on broker", "unknown credential type broker", St(ci.GetSSHConnectionCred("broker"))},
      {"rdp on ssh", "Invalid credential type for RDP connection: 'ssh-password'",
       St(ci.GetRDPConnectionCred("k1"))},
      {"broker on ssh", R"(invalid credential type for broker connection: "ssh-password")",
       St(ci.GetBrokerConnectionCred("k1"))},
      {"password without details", "unexpected end of JSON input", St(ci.GetSSHConnectionCred("bad"))},
      {"missing", "Invalid Credential Key: 'nope'", St(ci.GetRDPConnectionCred("nope"))},
      {"missing broker", "Invalid Credential Key: 'nope'", St(ci.GetBrokerConnectionCred("nope"))},
      {"missing broker rdp", "invalid credential key: nope", St(ci.GetBrokerRDPCredential("nope"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Message(), c.error);
  }
  EXPECT_EQ(std::get<RDPCredentialDetails>(ci.GetRDPConnectionCred("rdp")->Details).server_username, "Administrator");
  EXPECT_TRUE(ci.GetBrokerRDPCredential("broker"));  // no type test
}

// Each wrapper adds four JSON levels, so 40 wrappers around the two-level base give 162 levels.
// That is under the parser's 256 limit, so this failure must come from a separate bound on nested
// offline records.
TEST(ConnectionInfo, NestingIsBounded) {
  std::string text = R"({"hops":[]})";
  for (int i = 0; i < 40; ++i) {
    text = R"({"hops":[{"type":"offline_gateway","hop_details":{"offline_hops":)" + text + "}}]}";
  }
  ConnectionInfo ci;
  auto st = ci.UnmarshalJSON(text);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("nested too deeply"));
}

// A missing details field gives an empty SSH certificate record for "ssh". An empty type with null
// details maps the same way, matching "" counting as SSH below. Password types without details
// fail, and a type outside the getters' set is unknown.
TEST(ConnectionCredential, DetailsByType) {
  ConnectionCredential c;
  ASSERT_TRUE(c.UnmarshalJSON(R"({"type":"ssh"})"));
  EXPECT_TRUE(std::holds_alternative<SSHCertificateCredentialDetails>(c.Details));
  ASSERT_TRUE(c.UnmarshalJSON(R"({"type":"","details":null})"));
  EXPECT_TRUE(std::holds_alternative<SSHCertificateCredentialDetails>(c.Details));
  EXPECT_EQ(c.UnmarshalJSON(R"({"type":"rdp-password"})").error().Message(), "unexpected end of JSON input");
  EXPECT_EQ(c.UnmarshalJSON(R"({"type":"adpasswordless"})").error().Message(),
            "unknown credential type adpasswordless");
}

// Creds stays unset when the response has no credentials, and the first setter creates the map.
// Nanosecond times must read back equal, so the setter's encoding keeps full precision.
TEST(ConnectionInfo, StoredCredentialsReadBackEqual) {
  ConnectionInfo ci;
  ASSERT_TRUE(ci.UnmarshalJSON(R"({"hops":[]})"));
  EXPECT_FALSE(ci.Creds);
  ConnectionCredential cred{.Type = {"ssh"},
                            .SSHUserName = "u",
                            .SSHKnownHosts = {"h ssh-ed25519 AAAA"},
                            .NotValidAfter = *ParseRFC3339("2031-05-06T07:08:09.123456789Z"),
                            .NotValidBefore = *ParseRFC3339("2020-01-01T00:00:00Z"),
                            .Details = SSHCertificateCredentialDetails{"u", "pub", "priv", "cert"}};
  ASSERT_TRUE(ci.SetSSHConnectionCred("k", cred));
  ASSERT_TRUE(ci.Creds);
  auto back = ci.GetSSHConnectionCred("k");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, cred);

  BrokerCredential b{.Type = {"broker.rdp"}, .Details = {"t", "p", "k", "c"}};
  ASSERT_TRUE(ci.SetBrokerConnectionCred("b", b));
  EXPECT_EQ(*ci.GetBrokerConnectionCred("b"), b);
  // One stored broker credential is readable by both the broker getter and GetBrokerRDPCredential.
  EXPECT_EQ(ci.GetBrokerRDPCredential("b")->Details.public_key, "p");

  // The whole record survives writing and reading, nested records included.
  ConnectionInfo full;
  ASSERT_TRUE(full.UnmarshalJSON(kBody));
  auto text = full.MarshalJSON();
  ASSERT_TRUE(text);
  ConnectionInfo again;
  ASSERT_TRUE(again.UnmarshalJSON(*text)) << *text;
  // Creds compare as exact strings, so matching here means MarshalJSON writes each stored
  // credential text back unchanged, at both the outer and the nested level.
  EXPECT_EQ(again.Creds, full.Creds);
  EXPECT_EQ(std::get<OfflineGatewayConnectionHop>(again.Hops[0].Details).OfflineHops->Creds,
            std::get<OfflineGatewayConnectionHop>(full.Hops[0].Details).OfflineHops->Creds);
}

// Names must match exactly: "SSH" supports nothing. "" counts as SSH, and "broker.rdp" is the only
// case that supports both RDP and broker.
TEST(CredentialType, Supports) {
  struct Case {
    std::string type;
    bool ssh, rdp, broker;
  };
  const Case cases[] = {{"ssh", true, false, false},         {"", true, false, false},
                        {"ssh-password", true, false, false}, {"rdp", false, true, false},
                        {"broker.rdp", false, true, true},    {"rdp-password", false, true, false},
                        {"broker", false, false, true},       {"adpasswordless", false, false, true},
                        {"SSH", false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    CredentialType t{c.type};
    EXPECT_EQ(t.SupportsSSH(), c.ssh);
    EXPECT_EQ(t.SupportsRDP(), c.rdp);
    EXPECT_EQ(t.SupportsBroker(), c.broker);
  }
}

// Server IDs use the "id" key; DNS names and IPs both use "hostname". DNS names keep their case,
// while IPs are rewritten to canonical form, so the IPv6 address comes out lowercase and
// compressed.
TEST(TargetIdentifier, Forms) {
  EXPECT_EQ(*TargetByServerID("srv-1").MarshalJSON(), R"({"id":"srv-1"})");
  EXPECT_EQ(*TargetByDNSName("Web.Example").MarshalJSON(), R"({"hostname":"Web.Example"})");
  EXPECT_EQ(*TargetByIP("2001:DB8:0:0:0:0:0:1")->MarshalJSON(), R"({"hostname":"2001:db8::1"})");
  EXPECT_EQ(*TargetByIP("10.0.0.1")->MarshalJSON(), R"({"hostname":"10.0.0.1"})");
  EXPECT_FALSE(TargetByIP("web1"));
}

using ConnectionInfoRequestTest = UserEndpointTest;

// A key is sent only when the features allow passwords and at least one chosen method uses an
// encrypted password. Even then the caller's EC key is not the one sent: the request replaces it
// with a fresh RSA key and keeps the private half.
TEST_F(ConnectionInfoRequestTest, KeyOnlyForEncryptedPasswords) {
  auto caller_key = jose::Jwk::Generate("EC", "P-256");
  ASSERT_TRUE(caller_key);
  auto caller_pub = std::make_shared<const jose::Jwk>(*caller_key->Public());
  UserAccessMethod cert{.AccessCredential = {"ssh-certificate"}};
  UserAccessMethod rdp_pw{.AccessCredential = {"encrypted-rdp-password"}};
  struct Case {
    std::string what;
    std::vector<ClientFeature> features;
    std::map<std::string, UserAccessMethod> methods;
    bool key;
  };
  const Case cases[] = {
      {"no password feature", {"gateways"}, {{"s1", rdp_pw}}, false},
      {"no password method", AllReleasedClientFeatures(), {{"s1", cert}}, false},
      {"one password method among others", AllReleasedClientFeatures(), {{"s1", cert}, {"s2", rdp_pw}}, true},
  };
  Script({{200, R"({"hops":[{"type":"ssh","hop_details":{"address":"a"}}],"credentials":{"c":{"type":"ssh"}}})"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Counting requests beforehand lets each case inspect only the request it made.
    size_t before = server.Requests().size();
    ConnectionInfoOptions opts{.Targets = {TargetByServerID("s1")},
                               .ClientFeatures = c.features,
                               .ConnectionType = "rdp",
                               .UserAccessMethods = c.methods,
                               .Key = caller_pub};
    auto ci = client->ConnectionInfo(Context::Background(), opts);
    ASSERT_TRUE(ci) << ci.error().Message();
    ASSERT_EQ(ci->Hops.size(), 1u);
    auto reqs = RequestsSince(before);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/v1/teams/acme/connection_info");
    json body = json::parse(reqs[0].body);
    EXPECT_EQ(body["targets"], json::parse(R"([{"id":"s1"}])"));
    EXPECT_EQ(body["connection_type"], "rdp");
    // The body's key and ClientPrivateKey must appear together, since the response's encrypted
    // passwords can only be opened with that private half.
    EXPECT_EQ(body.contains("key"), c.key);
    EXPECT_EQ(ci->ClientPrivateKey != nullptr, c.key);
    if (!c.key) continue;
    // The caller passed an EC P-256 key, so an RSA key here shows the request generated its own.
    EXPECT_EQ(body["key"]["alg"], "RS256");
    EXPECT_EQ(body["key"]["kty"], "RSA");
    EXPECT_FALSE(body["key"].contains("kid"));
    // No "d" means only the public half is sent.
    EXPECT_FALSE(body["key"].contains("d"));
    // Matches ClientRSAPrivateKeyLength.
    EXPECT_EQ(ci->ClientPrivateKey->key().bits(), 2048);
    // The modulus sent equals the kept private key's modulus, so the two halves belong to one key
    // pair.
    EXPECT_EQ(body["key"]["n"], json::parse(ci->ClientPrivateKey->ToJSON())["n"]);
  }
}

}  // namespace
}  // namespace kx::client::sdk

/*
 * Tests the admission check's outcomes and refusal texts, the logging of an admitted client id,
 * and listenTLSConfig's handling of a bad CA entry and a mismatched key.
 */
#include "localkx/broker/tls.h"

#include <gtest/gtest.h>

#include "localkx/brokerparent/object_identifiers.h"
#include "osedit/testutil.h"

namespace kx::localkx::broker {
namespace {

namespace oid = object_identifiers;

TEST(VerifyClientCerts, AdmissionAndRefusalTexts) {
  auto rdp = *peersvc::CA::NewCAWithSAN({});
  auto other = *peersvc::CA::NewCAWithSAN({});
  // Issues a client certificate from `ca` with the given extensions and returns its certificate
  // PEM, the second of the pair.
  auto cert = [](peersvc::CA& ca, std::vector<peersvc::Extension> exts) {
    return ca.ClientKeyPairWithExtensions("client", exts)->second;
  };
  struct Case {
    const char* name;
    std::string leaf;
    std::string want;  // "" admits; else the refusal's beginning
  };
  const std::string refused = "not authorized for access to server srv1";
  Case cases[] = {
      {"server id", cert(rdp, {{oid::ServerId, false, "srv1"}}), ""},
      {"critical server id", cert(rdp, {{oid::ServerId, true, "srv1"}}), ""},
      {"another CA", cert(other, {{oid::ServerId, false, "srv1"}}), "failed to verify client certificate: "},
      {"no server id", cert(rdp, {}), refused},
      {"another server", cert(rdp, {{oid::ServerId, false, "srv2"}}), refused},
      {"case differs", cert(rdp, {{oid::ServerId, false, "SRV1"}}), refused},
      {"trailing space", cert(rdp, {{oid::ServerId, false, "srv1 "}}), refused},
      {"unknown critical extension", cert(rdp, {{oid::ServerId, false, "srv1"}, {"1.2.3.4", true, "x"}}),
       "failed to verify client certificate: unhandled critical extension 1.2.3.4"},
      {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "failed to parse client certificate: "},
  };
  // The pool holds only `rdp`, so a certificate from `other` fails chain verification.
  auto pool = getClientCAs({rdp.CertPEM()});
  ASSERT_TRUE(pool);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty chain means only the leaf is checked.
    Result<void> r = verifyClientCerts(c.leaf, "", *pool, "srv1", SystemClock().Now());
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      // Only the start of the message is compared, since the refusal text may go on after that
      // prefix.
      EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want);
    }
  }
  // An empty list admits nobody.
  EXPECT_FALSE(verifyClientCerts(cases[0].leaf, "", {}, "srv1", SystemClock().Now()));
}

TEST(VerifyClientCerts, ClientIdIsLogged) {
  auto rdp = *peersvc::CA::NewCAWithSAN({});
  auto logs = std::make_shared<osedit::testutil::RecordingCore>();
  // restore runs before any assertion, so a failed assertion can't leave the recording logger
  // installed.
  auto restore = log::typed::ReplaceGlobals(log::typed::Logger(logs));
  auto leaf = rdp.ClientKeyPairWithExtensions("c", {{oid::ServerId, false, "srv1"}, {oid::ClientID, false, "cl-9"}});
  // The leaf is passed as its own chain too, which exercises the skipping of repeated leaf copies.
  Result<void> r = verifyClientCerts(leaf->second, leaf->second, *getClientCAs({rdp.CertPEM()}), "srv1",
                                     SystemClock().Now());
  restore();
  ASSERT_TRUE(r) << r.error().Message();
  // One verification logs exactly one line, and that line includes the client id.
  EXPECT_EQ(logs->Count("Validating cert issued to cl-9 with serverID srv1"), 1);
}

TEST(ListenTLSConfig, BadInputs) {
  auto rdp = *peersvc::CA::NewCAWithSAN({});
  auto host = *rdp.ClientKeyPair("host");
  peersvc::BrokerInfo info;
  info.ListenCertificate = host.second;
  info.ListenPrivateKey = host.first;
  // The second entry is not a certificate, so the error names index 1 and quotes its text.
  info.ListenClientCA = {rdp.CertPEM(), "junk"};
  auto r = listenTLSConfig(info);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Failed to parse client CA certificate: [1]: junk");
  info.ListenClientCA = {rdp.CertPEM()};
  ASSERT_TRUE(listenTLSConfig(info));
  // A key from another pair no longer matches the listen certificate.
  info.ListenPrivateKey = rdp.ClientKeyPair("other")->first;
  EXPECT_FALSE(listenTLSConfig(info));
}

}  // namespace
}  // namespace kx::localkx::broker

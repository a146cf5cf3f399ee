#include "localkx/peersvc/peersvc.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "certcodec/certcodec.h"

namespace kx::localkx::peersvc {
namespace {

BrokerInfo Full() {
  BrokerInfo b;
  b.Address = "127.0.0.1:1";
  b.CA = "ca";
  b.Certificate = "c";
  b.PrivateKey = "k";
  b.ServerId = "s";
  b.ListenAddress = "0.0.0.0:2";
  b.ListenCertificate = "lc";
  b.ListenPrivateKey = "lk";
  b.ListenClientCA = {"x"};
  return b;
}

TEST(PeerInfo, ValidNamesTheFirstEmptyKey) {
  struct Case {
    std::function<void(BrokerInfo&)> change;
    std::string want;  // "" = valid
  } cases[] = {
      {[](BrokerInfo&) {}, ""},  // no forward_rdp is fine
      {[](BrokerInfo& b) { b.ListenClientCA.clear(); }, "PeerInfo: .listen_client_cas is empty"},
      {[](BrokerInfo& b) { b = BrokerInfo{}; }, "PeerInfo: .listen_address is empty"},
      {[](BrokerInfo& b) { b.ServerId.clear(); }, "PeerInfo: .server_id is empty"},
      {[](BrokerInfo& b) { b.PrivateKey.clear(); }, "PeerInfo: .private_key is empty"},
  };
  for (auto& c : cases) {
    BrokerInfo b = Full();
    c.change(b);
    Result<void> st = b.Valid();
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
  }
  Info empty;
  EXPECT_EQ(empty.Valid().error().Message(), "PeerInfo: .address is empty");
  Info no_server = Full();
  no_server.ServerId.clear();
  EXPECT_TRUE(no_server.Valid());
}

TEST(PeerInfo, JSONKeysInOrderAndForwardRDPOnlyWhenSet) {
  BrokerInfo b = Full();
  std::string j = b.ToJSON();
  EXPECT_EQ(j.find("forward_rdp"), std::string::npos);
  EXPECT_LT(j.find("\"address\""), j.find("\"server_id\""));
  EXPECT_LT(j.find("\"server_id\""), j.find("\"listen_address\""));
  b.ForwardRDP = "127.0.0.1:3389";
  auto back = BrokerInfo::FromJSON(b.ToJSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ForwardRDP, "127.0.0.1:3389");
  EXPECT_EQ(back->ListenClientCA, b.ListenClientCA);
  auto extra = BrokerInfo::FromJSON(R"({"unknown":1,"address":"a"})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->Address, "a");
  EXPECT_FALSE(BrokerInfo::FromJSON("[]"));
}

std::vector<std::string> SANs(const ossl::Cert& c) {
  std::vector<std::string> out;
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName))));
    if (g->type == GEN_IPADD) out.push_back("IP:" + std::to_string(ASN1_STRING_length(g->d.iPAddress)));
  }
  GENERAL_NAMES_free(gens);
  return out;
}

TEST(HelperCA, CertificatesCarryTheFixedContents) {
  FakeClock clock;
  auto ca = CA::NewCAWithSAN({"127.0.0.1", "::1", "localhost"}, &clock);
  ASSERT_TRUE(ca) << ca.error().Message();
  X509* x = ca->Cert().get();
  EXPECT_EQ(X509_check_ca(x), 1);
  EXPECT_EQ(X509_get_pathlen(x), 1);
  EXPECT_EQ(SANs(ca->Cert()), (std::vector<std::string>{"IP:4", "IP:16", "DNS:localhost"}));
  EXPECT_NE(ca->Cert().Subject().find("kestrix-helper-ca"), std::string::npos);
  EXPECT_NE(ca->Cert().Subject().find("Kestrix Local Helper Connection"), std::string::npos);
  // Not before is 60 s before creation.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  ASN1_TIME* t = ASN1_TIME_set(nullptr, now);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), t);
  ASN1_TIME_free(t);
  EXPECT_EQ(days * 86400 + secs, 60);

  auto pair = ca->ClientKeyPair("broker");
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->first.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  auto client = certcodec::UnmarshalX509Certificate(pair->second);
  ASSERT_TRUE(client);
  X509* c = client->get();
  EXPECT_EQ(X509_check_ca(c), 0);
  EXPECT_TRUE(X509_get_key_usage(c) & KU_KEY_CERT_SIGN);
  EXPECT_TRUE(X509_get_extended_key_usage(c) & XKU_SSL_CLIENT);
  EXPECT_EQ(X509_check_issued(x, c), X509_V_OK);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(c), X509_get0_subject_key_id(x)), 0);
  EXPECT_EQ(SANs(*client), (std::vector<std::string>{"IP:4", "DNS:localhost"}));
  EXPECT_NE(client->Subject().find("Kestrix Local Helper CA"), std::string::npos);
  // Two CAs never share a key pair or serial.
  auto other = CA::NewCAWithSAN({"127.0.0.1"});
  ASSERT_TRUE(other);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(x), X509_get0_serialNumber(other->Cert().get())), 0);
}

}  // namespace
}  // namespace kx::localkx::peersvc

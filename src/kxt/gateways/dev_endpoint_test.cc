// The developer-endpoint commands against an in-process gRPC service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "base/process.h"
#include "base/stream.h"
#include "certcodec/certcodec.h"
#include "keyenvelope/keyenvelope.h"
#include "keyenvelope/pb.pb.h"
#include "kxt/gateways/dm.h"
#include "svc/devgateway/devgateway.grpc.pb.h"

namespace kx::kxt {
namespace {

class RecordingDev final : public devgateway::Dev::Service {
 public:
  grpc::Status AddTrust(grpc::ServerContext*, const devgateway::AddTrustRequest* req,
                        devgateway::AddTrustResponse*) override {
    std::lock_guard l(mu);
    trust = req->cert();
    return grpc::Status::OK;
  }
  grpc::Status AddOfflineGroup(grpc::ServerContext*, const devgateway::AddOfflineGroupRequest* req,
                               devgateway::AddOfflineGroupResponse*) override {
    std::lock_guard l(mu);
    group = *req;
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::string trust;
  devgateway::AddOfflineGroupRequest group;
};

bool Shell(const std::string& cmd) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", cmd};
  o.out = Stdio::kNull;
  o.err = Stdio::kNull;
  auto r = RunProcess(Context::Background(), o);
  return r && r->status.Success();
}

std::string Read(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class DevEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/devendpoint-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&dev_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_ && port_ > 0);
  }
  void TearDown() override {
    server_->Shutdown();
    std::filesystem::remove_all(dir_);
  }
  flag::CliContext Flags(std::vector<std::pair<std::string, std::string>> set) {
    flag::CliContext c("dev", {});
    c.SetValues("gateway", {"127.0.0.1:" + std::to_string(port_)}, true);
    for (auto& [k, v] : set) c.SetValues(k, {v}, true);
    return c;
  }
  std::string dir_;
  int port_ = 0;
  RecordingDev dev_;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(DevEndpointTest, AddTrustSendsTheFile) {
  std::ofstream(dir_ + "/trust.pem") << "a cert";
  ASSERT_TRUE(devGatewayAddTrustFn(Context::Background(), Flags({{"cert", dir_ + "/trust.pem"}})));
  EXPECT_EQ(dev_.trust, "a cert");
  auto missing = devGatewayAddTrustFn(Context::Background(), Flags({{"cert", dir_ + "/nosuch.pem"}}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("Error reading cert from " + dir_ + "/nosuch.pem: "));
}

TEST_F(DevEndpointTest, AddOfflineCASealsTheKeyForTheActivationKey) {
  ASSERT_TRUE(Shell("cd " + dir_ +
                    " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out act.key"
                    " && openssl pkey -in act.key -pubout -out act.pub"));
  flag::CliContext cc("create-cert", {});
  cc.SetValues("ca", {"true"}, false);
  cc.SetValues("output", {dir_ + "/ca"}, true);
  ASSERT_TRUE(devCreateCertFn(Context::Background(), cc));

  ASSERT_TRUE(devGatewayAddOfflineCAFn(Context::Background(), Flags({{"cert", dir_ + "/ca.pem"},
                                                                      {"cert-key", dir_ + "/ca.key"},
                                                                      {"activation-pubkey", dir_ + "/act.pub"},
                                                                      {"group", "g-1"}})));
  EXPECT_EQ(dev_.group.groupid(), "g-1");
  EXPECT_EQ(dev_.group.groupca(), Read(dir_ + "/ca.pem"));
  // Only the activation key's holder opens the CA key.
  pb::EncryptedData sealed;
  ASSERT_TRUE(sealed.ParseFromString(dev_.group.encryptedcakey()));
  auto act = certcodec::UnmarshalPrivateKey(Read(dir_ + "/act.key"));
  ASSERT_TRUE(act);
  auto kms = keyenvelope::MakeDirectRSAKMS(*act, *act->Public());
  ASSERT_TRUE(kms);
  auto provider = keyenvelope::MakeKmsProvider(*kms);
  ASSERT_TRUE(provider);
  auto opened = (*provider)->Decrypt(Context::Background(), sealed, {});
  ASSERT_TRUE(opened) << opened.error().Message();
  auto opened_key = certcodec::UnmarshalRSAPrivateKey(*opened);
  auto ca_key = certcodec::UnmarshalRSAPrivateKey(Read(dir_ + "/ca.key"));
  ASSERT_TRUE(opened_key && ca_key);
  EXPECT_TRUE(opened_key->PublicEquals(*ca_key));

  auto not_rsa = devGatewayAddOfflineCAFn(Context::Background(), Flags({{"cert", dir_ + "/ca.pem"},
                                                                         {"cert-key", dir_ + "/ca.pem"},
                                                                         {"activation-pubkey", dir_ + "/act.pub"}}));
  ASSERT_FALSE(not_rsa);
  EXPECT_TRUE(not_rsa.error().Message().starts_with("Error unmarshalling privte key from " + dir_ + "/ca.pem: "));
}

TEST(DevEndpoint, RefusedAddressFailsAtOnce) {
  // A port nobody listens on: bound, then closed.
  int port;
  {
    auto l = ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port = (*l)->Port();
  }
  flag::CliContext c("add-trust", {});
  c.SetValues("gateway", {"127.0.0.1:" + std::to_string(port)}, true);
  c.SetValues("cert", {"/dev/null"}, true);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(devGatewayAddTrustFn(ctx, c));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  cancel();
}

}  // namespace
}  // namespace kx::kxt

#include "localkx/device/device.h"

#include <gtest/gtest.h>
#include "support/loopback_http.h"
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "aws/metadata/metadata.h"
#include "base/process.h"
#include "base/stream.h"
#include "gce/metadata/metadata.h"
#include "localkx/pki/pki.h"
#include "localstore/localstore.h"
#include "azure/metadata/fabric/fabric.h"
#include "lib/winsim/facts.h"
#include "lib/winsim/testing.h"

namespace kx::localkx::device {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Absent keys give zero values, as `ConfigReader` promises. A present key of the wrong JSON type
// makes nlohmann's value() throw.
class FakeConfig : public ConfigReader {
 public:
  nlohmann::json v = nlohmann::json::object();
  bool IsSet(const std::string& k) const override { return v.contains(k); }
  std::string GetString(const std::string& k) const override { return v.value(k, std::string()); }
  std::vector<std::string> GetStringSlice(const std::string& k) const override {
    return v.value(k, std::vector<std::string>{});
  }
  bool GetBool(const std::string& k) const override { return v.value(k, false); }
  int64_t GetInt(const std::string& k) const override { return v.value(k, int64_t{0}); }
  std::map<std::string, std::string> GetStringMapString(const std::string& k) const override {
    return v.value(k, std::map<std::string, std::string>{});
  }
};

// Fixed host facts, with public fields the tests change between gathers. BitLocker and AntiVirus
// always fail, which exercises the logged-but-non-fatal paths.
class FakePlatform : public Platform {
 public:
  Result<std::vector<std::string>> DhcpGetOptionFromAllInterfaces(const Context&, int) override { return dhcp; }
  Result<std::vector<std::string>> ComputerSystemProductUUIDs(const Context&) override {
    return std::vector<std::string>{"UUID-1"};
  }
  Result<std::string> ProductName() override { return product; }
  std::optional<std::string> CSDVersion() override { return csd; }
  Result<uint32_t> ProductType() override { return product_type; }
  Result<OSVersion> Version() override { return OSVersion{10, 0, 20348}; }
  Result<std::string> Hostname() override { return std::string("web01"); }
  Result<uint64_t> UptimeSeconds() override { return uptime; }
  Result<uint64_t> TotalMemory() override { return uint64_t{8589934592}; }
  Result<std::vector<NetInterface>> Interfaces() override { return interfaces; }
  int RDPPort() override { return rdp_port; }
  Result<bool> BitLocker() override { return Error("Unable to find shared dll"); }
  Result<bool> FirewallHealth() override { return true; }
  Result<bool> AutoUpdateHealth() override { return false; }
  Result<bool> AntiVirusHealth() override { return Error("wscapi.dll not found"); }
  Result<bool> AntiSpywareHealth() override { return true; }
  std::string SSHDConfigPath() override { return sshd_config; }

  std::vector<std::string> dhcp;
  std::string product = "Windows Server 2022 Datacenter";
  std::optional<std::string> csd;
  uint32_t product_type = 3;
  uint64_t uptime = 1234;
  int rdp_port = 3390;
  std::string sshd_config = "/nonexistent/sshd_config";
  // Ethernet mixes a link-local IPv6, two private IPv4 addresses and a maskless multicast address,
  // covering both record filtering and access-address choice. Loopback has no addresses at all.
  std::vector<NetInterface> interfaces = {
      {"Ethernet", "00:15:5d:01:02:03",
       {{"fe80::1", true}, {"192.168.1.2", true}, {"10.0.0.5", true}, {"224.0.0.1", false}}},
      {"Loopback Pseudo-Interface 1", "", {}},
  };
};

// Keeps every detector on loopback and makes them all miss, quickly.
class NoCloud {
 public:
  // AWS and Azure hosts point at the closed address, the GCE host is unset and its probe targets
  // narrowed, and the detectors' cached results are reset, so each detector misses quickly.
  NoCloud() {
    closed_ = Closed();
    setenv("AWS_METADATA_HOST", closed_.c_str(), 1);
    setenv("AZURE_METADATA_HOST", closed_.c_str(), 1);
    unsetenv("GCE_METADATA_HOST");
    gce::metadata::SetProbeTargetsForTest({closed_, "localhost"});
    gce::metadata::ResetForTest();
    aws::metadata::ResetForTest();
  }
  static std::string Closed() {
    // Binds port 0 to get a free port, then returns its address once the listener leaves scope, so
    // probes to it are meant to find nothing listening.
    auto l = ListenTCP("127.0.0.1", 0);
    return (*l)->Address();
  }

 private:
  std::string closed_;
};

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep directories apart between concurrent runs and between tests.
    dir_ = fs::temp_directory_path() / ("kx-device-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Always swaps in the fake platform, expects the gather to succeed and returns the parsed
  // record.
  nlohmann::ordered_json Gather(GatherMode mode, Options o) {
    o.platform = &platform_;
    auto d = Current(o);
    Result<void> s = d->Gather(Context::Background(), mode);
    EXPECT_TRUE(s) << s.error().Message();
    return nlohmann::ordered_json::parse(d->JSON());
  }
  fs::path dir_;
  FakePlatform platform_;
  FakeConfig config_;
  // Constructed with each fixture, so every test starts with all detectors missing.
  NoCloud no_cloud_;
};

TEST_F(DeviceTest, ServerRecordHasTheExactForm) {
  // Credentials are created in an embedded store first, so `broker_host_certs` holds exactly that
  // one certificate.
  auto store = *localstore::NewEmbeddedLocalStore((dir_ / "internal.db").string());
  ASSERT_TRUE(pki::New(store, GatherMode::kServer).EnsureCredentials(GatherMode::kServer));
  std::string cert = (*pki::New(store, GatherMode::kServer).LoadCredentials(GatherMode::kServer))->Certificate;
  config_.v = {{"Bastion", "b.example"}, {"Labels", {{"env", "prod"}, {"Area", "x"}}},
               {"BrokerAccessPort", 4421}, {"AccessInterface", "Ethernet"}, {"AltNames", {"a1"}}};
  platform_.csd = "Service Pack 1";
  Options o;
  o.Viper = &config_;
  o.Store = store;
  o.platform = &platform_;
  auto d = Current(o);
  ASSERT_TRUE(d->Gather(Context::Background(), GatherMode::kServer));
  std::string want =
      R"({"hostname":"web01","bastion":"b.example","canonical_name":"","alt_names":["a1"],)"
      R"("access_address":"10.0.0.5","norvek_version":"1.76.0","uptime":1234,)"
      R"("os":{"arch":"x86_64","platform":"Microsoft Windows Server 2022 Datacenter Service Pack 1",)"
      R"("platform_family":"Server","release":"10.0.20348 Build 20348","type":"windows"},)"
      R"("machine":{"mem":8589934592,"network":[{"name":"Ethernet","mac":"00:15:5d:01:02:03",)"
      R"("addrs":["fe80::1","192.168.1.2","10.0.0.5"]},{"name":"Loopback Pseudo-Interface 1","mac":"","addrs":[]}]},)"
      R"("configuration":{"broker_host_certs":[)" +
      nlohmann::json(cert).dump() +
      R"(]},"services":[{"type":"rdp","port":3390},{"type":"broker","port":4421}],)"
      R"("labels":{"kxtd.Area":"x","kxtd.env":"prod"}})";
  EXPECT_EQ(d->JSON(), want);
  // No cloud was detected, so there is no auto-enrolment and no metadata reader.
  EXPECT_FALSE(d->CanAutoEnroll());
  EXPECT_EQ(d->CloudMetadata(), nullptr);
  (void)store->Close();
}

TEST_F(DeviceTest, StableFormIgnoresUptime) {
  auto a = Current({&config_, nullptr, &platform_});
  ASSERT_TRUE(a->Gather(Context::Background(), GatherMode::kServer));
  // The second record sees 60 more seconds of uptime and nothing else changed.
  platform_.uptime += 60;
  auto b = Current({&config_, nullptr, &platform_});
  ASSERT_TRUE(b->Gather(Context::Background(), GatherMode::kServer));
  EXPECT_EQ(a->JSONStable(), b->JSONStable());
  EXPECT_NE(a->JSON(), b->JSON());
  std::string ja = a->JSON(), jb = b->JSON();
  // 13 is the length of "\"uptime\":1234". After the swap to 1294, both full forms must be
  // identical, proving uptime is the only difference.
  ja.replace(ja.find("\"uptime\":1234"), 13, "\"uptime\":1294");
  EXPECT_EQ(ja, jb);
}

TEST_F(DeviceTest, ServicesAndAccessAddress) {
  struct Case {
    nlohmann::json config;
    int rdp;
    std::string services;
  } cases[] = {
      {{{"DisableBroker", true}}, 3390, R"([{"type":"rdp","port":3390}])"},
      {{{"BrokerAccessPort", 4421}}, 0, R"([{"type":"rdp","port":3389},{"type":"broker","port":4421}])"},
      {nlohmann::json::object(), 3390, R"([{"type":"rdp","port":3390},{"type":"broker"}])"},
  };
  for (const auto& c : cases) {
    config_.v = c.config;
    platform_.rdp_port = c.rdp;
    auto j = Gather(GatherMode::kServer, {&config_});
    EXPECT_EQ(j["services"].dump(), c.services) << c.config.dump();
  }
  // A configured AccessAddress beats the interface lookup, and an unknown interface name leaves no
  // key. With empty options there is no reader, and the nonexistent sshd path gives no host keys.
  config_.v = {{"AccessAddress", "203.0.113.9"}, {"AccessInterface", "Ethernet"}};
  EXPECT_EQ(Gather(GatherMode::kServer, {&config_})["access_address"], "203.0.113.9");
  config_.v = {{"AccessInterface", "nope"}};
  EXPECT_FALSE(Gather(GatherMode::kServer, {&config_}).contains("access_address"));
  EXPECT_FALSE(Gather(GatherMode::kServer, {})["configuration"].contains("sshd_host_keys"));
}

TEST_F(DeviceTest, ClientModeHasSecurityFactsAndNoCloudOrServices) {
  // Client mode yields only the security facts: the AntiVirus failure is absent, the BitLocker
  // failure reads false, there is no cloud and services is null.
  auto j = Gather(GatherMode::kClient, {&config_});
  EXPECT_FALSE(j.contains("cloud"));
  EXPECT_TRUE(j["services"].is_null());
  EXPECT_EQ(j["configuration"].dump(),
            R"({"windows_antispyware_healthy":true,"windows_autoupdate_healthy":false,)"
            R"("windows_bitlocker_enabled":false,"windows_firewall_healthy":true})");
}

TEST_F(DeviceTest, SSHHostKeysFromDaemonConfig) {
  // Two real key pairs with a comment are generated by ssh-keygen so that the parser sees genuine
  // public key files.
  for (const char* t : {"ed25519", "ecdsa"}) {
    ProcessOptions o;
    o.argv = {"ssh-keygen", "-q", "-t", t, "-N", "", "-C", "comment here", "-f", (dir_ / t).string()};
    ASSERT_TRUE(RunProcess(Context::Background(), o)->status.Success());
  }
  // The config mixes leading space, a trailing comment, three spellings of the keyword, a key path
  // with no file and an unrelated Port line. Two keys are expected, in config order.
  std::ofstream(dir_ / "sshd_config") << "# comment\n  HostKey " << (dir_ / "ed25519").string()
                                      << " # trailing\nhostkey " << (dir_ / "missing").string()
                                      << "\nHOSTKEY " << (dir_ / "ecdsa").string() << "\nPort 22\n";
  platform_.sshd_config = (dir_ / "sshd_config").string();
  auto keys = Gather(GatherMode::kServer, {})["configuration"]["sshd_host_keys"];
  ASSERT_EQ(keys.size(), 2u);
  std::ifstream pub(dir_ / "ed25519.pub");
  std::string type, b64;
  pub >> type >> b64;
  // The re-emitted key is type and base64 only, without the "comment here" field.
  EXPECT_EQ(keys[0], type + " " + b64 + "\n");
  EXPECT_TRUE(keys[1].get<std::string>().starts_with("ecdsa-sha2-nistp256 "));

  std::ofstream(dir_ / "sshd_config") << "Port 22\n";  // no HostKey: the five defaults
  // Without HostKey the defaults are tried. The key exists even if none of those files does,
  // because an empty list is still stored.
  EXPECT_TRUE(Gather(GatherMode::kServer, {})["configuration"].contains("sshd_host_keys"));
}

using StandIn = testsupport::LoopbackHttpServer;

TEST_F(DeviceTest, EachCloudStandInAloneYieldsItsProvider) {
  StandIn gce, aws, azure;
  gce.srv().Get(R"(/computeMetadata/v1/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    std::string p = req.matches[1];
    // The identity endpoint returning 404 leaves `instance_identity` empty. Other paths echo "v-"
    // plus the path, and the zone answer is reduced to its last segment, "z-1".
    if (p == "instance/service-accounts/default/identity") {
      res.status = 404;  // no service account
      return;
    }
    if (p == "instance/attributes/kestrix-enrollment-token") return res.set_content("tok", "text/plain");
    res.set_content(p == "instance/zone" ? "projects/1/zones/z-1" : "v-" + p, "text/plain");
  });
  // AWS gets a token through the PUT endpoint. public-ipv4 and vpc-id return 404, and the single
  // MAC "m1/" yields one network entry.
  aws.srv().Put("/latest/api/token", [](const httplib::Request&, httplib::Response& res) { res.set_content("t", "text/plain"); });
  aws.srv().Get(R"(/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/document")) return res.set_content(R"({"instanceId":"i-1","region":"r"})", "application/json");
    if (req.path.ends_with("/macs/")) return res.set_content("m1/", "text/plain");
    if (req.path.ends_with("public-ipv4") || req.path.ends_with("vpc-id")) {
      res.status = 404;
      return;
    }
    res.set_content("x", "text/plain");
  });
  azure.srv().Get("/metadata/instance", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"compute":{"vmId":"vm-1"}})", "application/json");
  });

  setenv("GCE_METADATA_HOST", gce.host().c_str(), 1);
  gce::metadata::ResetForTest();
  auto d = Current({nullptr, nullptr, &platform_});
  ASSERT_TRUE(d->Gather(Context::Background(), GatherMode::kServer));
  auto j = nlohmann::ordered_json::parse(d->JSON());
  EXPECT_EQ(j["cloud"]["provider"], "gce");
  EXPECT_EQ(j["cloud"]["instance_details"].dump(),
            R"({"external_ip":"v-instance/network-interfaces/0/access-configs/0/external-ip",)"
            R"("instance_id":"v-instance/id","instance_identity":"","internal_ip":"v-instance/network-interfaces/0/ip",)"
            R"("network":"v-instance/network-interfaces/0/network","project_id":"v-project/project-id","zone_id":"z-1"})");
  EXPECT_TRUE(d->CanAutoEnroll());
  ASSERT_NE(d->CloudMetadata(), nullptr);
  EXPECT_EQ(*d->CloudMetadata()->Get(Context::Background(), "kestrix-enrollment-token"), "tok");
  unsetenv("GCE_METADATA_HOST");
  gce::metadata::ResetForTest();

  setenv("AWS_METADATA_HOST", aws.host().c_str(), 1);
  aws::metadata::ResetForTest();
  j = Gather(GatherMode::kServer, {});
  EXPECT_EQ(j["cloud"]["provider"], "aws");
  EXPECT_EQ(j["cloud"]["instance_details"]["networks"].dump(), R"([{"mac":"m1","addresses":["x"]}])");
  EXPECT_EQ(j["cloud"]["instance_details"]["identity_document"], "eyJpbnN0YW5jZUlkIjoiaS0xIiwicmVnaW9uIjoiciJ9");
  // AWS is pointed back at a fresh closed port so that only Azure can answer next.
  setenv("AWS_METADATA_HOST", NoCloud::Closed().c_str(), 1);
  aws::metadata::ResetForTest();

  setenv("AZURE_METADATA_HOST", azure.host().c_str(), 1);
  d = Current({nullptr, nullptr, &platform_});
  ASSERT_TRUE(d->Gather(Context::Background(), GatherMode::kServer));
  j = nlohmann::ordered_json::parse(d->JSON());
  // Azure's vmId is recorded as `vmid`, and Azure does not allow auto-enrolment.
  EXPECT_EQ(j["cloud"].dump(), R"({"provider":"azure","instance_details":{"vmid":"vm-1"}})");
  EXPECT_FALSE(d->CanAutoEnroll());
  CloudInfo aws_info{"aws", "{}"};
  EXPECT_EQ(aws_info.CloudMetadata().error().Message(), "cloud-metadata: aws not implemented");
}

// Set when the slow probe below is under way. A test server's handler reads
// it, so it lives for the whole process: nothing the handler touches is ever
// freed (the server's threads are joined inside its library, out of the
// thread checker's sight).
std::atomic<bool> slowDhcpEntered{false};

// A platform whose DHCP query (the Azure wire-server probe) is slow and ends
// only with its context; it records that it has returned.
class SlowDhcpPlatform : public FakePlatform {
 public:
  // Blocks until its context ends, for at most 60 s, and then bumps `calls_done`. A count of 1
  // once `detectCloudInfo` returns proves the losing probe had already finished.
  Result<std::vector<std::string>> DhcpGetOptionFromAllInterfaces(const Context& ctx, int) override {
    slowDhcpEntered.store(true);
    ctx.WaitFor(60s);
    calls_done.fetch_add(1);  // touches the platform after the wait
    return Error("dhcp: no answer");
  }
  std::atomic<int> calls_done{0};
};

TEST_F(DeviceTest, LosingDetectorsEndBeforeThePlatformGoes) {
  slowDhcpEntered = false;  // before the server's threads start
  auto platform = std::make_unique<SlowDhcpPlatform>();
  StandIn gce;
  gce.srv().Get(R"(/computeMetadata/v1/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    // Answer only once the slow Azure probe is under way.
    for (int i = 0; i < 2000 && !slowDhcpEntered.load(); ++i) std::this_thread::sleep_for(10ms);
    std::string p = req.matches[1];
    if (p.starts_with("instance/service-accounts")) {
      res.status = 404;
      return;
    }
    res.set_content("v", "text/plain");
  });
  setenv("GCE_METADATA_HOST", gce.host().c_str(), 1);
  gce::metadata::ResetForTest();
  auto start = std::chrono::steady_clock::now();
  auto info = detectCloudInfo(Context::Background(), GatherMode::kServer, *platform);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Provider, "gce");
  EXPECT_TRUE(slowDhcpEntered.load());
  EXPECT_EQ(platform->calls_done.load(), 1);  // the loser was cancelled and joined
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the slow probe's 60 s
  // Freeing the platform right away checks that no detector thread still holds it.
  platform.reset();  // a detector still running would now use freed memory
  unsetenv("GCE_METADATA_HOST");
  gce::metadata::ResetForTest();
}

TEST_F(DeviceTest, NoCloudIsQuickAndClientModeNeverDetects) {
  auto start = std::chrono::steady_clock::now();
  // With every detector refused, a server gather must finish within 5 s and carry no cloud key.
  auto j = Gather(GatherMode::kServer, {});
  EXPECT_FALSE(j.contains("cloud"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Client mode never detects a cloud, even when called directly.
  EXPECT_FALSE(detectCloudInfo(Context::Background(), GatherMode::kClient, platform_).has_value());
}

// The whole road on the simulated host: its registry and version for the OS
// facts, its adapter's DHCP option 245 for the Azure wire server.
TEST_F(DeviceTest, SimulatedHostAndWireServerThroughItsDhcp) {
  // The simulated host provides the registry, version and adapter facts behind `DefaultPlatform`.
  winsim::ScopedHost sim;
  StandIn wire;
  wire.srv().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<Versions><Supported><Version>2012-11-30</Version></Supported></Versions>", "text/xml");
  });
  wire.srv().Get("/machine/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<GoalState><Container><RoleInstanceList><RoleInstance><Configuration><SharedConfig>http://" +
                        wire.host() + "/shared</SharedConfig></Configuration></RoleInstance></RoleInstanceList></Container></GoalState>",
                    "text/xml");
  });
  wire.srv().Get("/shared", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<SharedConfig><Incarnation instance="i1"/><Instances><Instance id="i1" address="10.1.0.4">)"
                    R"(<InputEndpoints><Endpoint loadBalancedPublicAddress="52.0.0.7:3389"/></InputEndpoints></Instance></Instances></SharedConfig>)",
                    "text/xml");
  });
  azure::metadata::fabric::SetWireServerPortForTest(std::stoi(wire.host().substr(wire.host().rfind(':') + 1)));
  winsim::Facts facts;
  auto f = *facts.Get();
  ASSERT_FALSE(f.adapters.empty());
  // Sets DHCP option 245 on the first adapter so the fabric detector finds the wire server. The
  // product UUID becomes the record's `vmid`.
  f.adapters[0].dhcp[245] = std::string("\x7f\x00\x00\x01", 4);
  f.product_uuid = "5A1B-UUID";
  ASSERT_TRUE(facts.Set(f));

  auto d = Current({nullptr, nullptr, &DefaultPlatform()});
  ASSERT_TRUE(d->Gather(Context::Background(), GatherMode::kServer));
  auto j = nlohmann::ordered_json::parse(d->JSON());
  // external_ip_v4 is the public endpoint with its port removed, and internal_ip_v4 is the
  // instance address.
  EXPECT_EQ(j["cloud"].dump(), R"({"provider":"azure","instance_details":{"external_ip_v4":"52.0.0.7",)"
                               R"("internal_ip_v4":"10.1.0.4","vmid":"5A1B-UUID"}})");
  EXPECT_TRUE(j["os"]["platform"].get<std::string>().starts_with("Microsoft Windows"));
  // The simulated host's RDP port comes out as 3389, whether it is read from the host or is the
  // default for 0.
  EXPECT_EQ(j["services"][0]["port"], 3389);
  azure::metadata::fabric::SetWireServerPortForTest(80);
}

}  // namespace
}  // namespace kx::localkx::device

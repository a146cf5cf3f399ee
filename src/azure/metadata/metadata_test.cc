/*
 * Tests Azure detection and metadata collection against loopback HTTP servers that stand in for
 * the instance metadata endpoint and the wire server, with FakeHost supplying the DHCP option
 * answer and product UUIDs. The metadata endpoint is redirected through the AZURE_METADATA_HOST
 * environment variable and the wire server through fabric::SetWireServerPortForTest. One test
 * covers the IMDS path and one the wire-server path with a retried goal-state fetch. A third
 * covers an incompatible fabric and a host with no Azure at all, and the last drives the
 * shared-config parser directly.
 */
#include "azure/metadata/metadata.h"

#include <atomic>
#include <gtest/gtest.h>
#include "support/loopback_http.h"

#include <thread>

#include "base/stream.h"

namespace kx::azure::metadata {
namespace {

using namespace std::chrono_literals;

using TestServer = testsupport::LoopbackHttpServer;

// A loopback address where nothing listens.
std::string ClosedPort() {
  // Port 0 lets the system pick a free port; the listener is dropped on return, so the address is
  // one that was just free and now has nothing behind it.
  auto l = ListenTCP("127.0.0.1", 0);
  return (*l)->Address();
}

class FakeHost : public fabric::HostQueries {
 public:
  // Any other option number fails the test; dhcp_error, when set, is returned instead of the
  // option values.
  Result<std::vector<std::string>> DhcpGetOptionFromAllInterfaces(const Context&, int option) override {
    EXPECT_EQ(option, 245);
    if (dhcp_error) return *dhcp_error;
    return dhcp;
  }
  Result<std::vector<std::string>> ComputerSystemProductUUIDs(const Context&) override { return uuids; }
  std::vector<std::string> dhcp;
  std::optional<Error> dhcp_error;
  // This default UUID is what the wire-server test expects back as vmid.
  std::vector<std::string> uuids = {"4C4C4544-0000-1000-8000-B2C04F333333"};
};

constexpr const char* kSharedConfig = R"(<?xml version="1.0" encoding="utf-8"?>
<SharedConfig version="1.0.0.0">
  <Deployment name="d" guid="{g}" incarnation="1"/>
  <Incarnation number="1" instance="vm_IN_1" guid="{x}" />
  <Instances>
    <Instance id="vm_IN_0" address="10.0.0.4"><InputEndpoints><Endpoint loadBalancedPublicAddress="40.0.0.9:3389"/></InputEndpoints></Instance>
    <Instance id="vm_IN_1" address="10.0.0.5">
      <InputEndpoints>
        <Endpoint name="https" loadBalancedPublicAddress="40.1.1.1:443" />
        <Endpoint name="rdp" loadBalancedPublicAddress="40.1.1.2:3389" />
      </InputEndpoints>
    </Instance>
  </Instances>
</SharedConfig>)";

TEST(AzureTest, ImdsAnswerWithTwoInterfaces) {
  TestServer s;
  s.srv().Get("/metadata/instance", [](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_param_value("api-version"), "2017-04-02");
    EXPECT_EQ(req.get_header_value("Metadata"), "true");
    EXPECT_TRUE(req.get_header_value("User-Agent").starts_with("com.kestrix.metadata/"));
    // zone is a number, and the expected result carries only vmid, vm_size and location from
    // compute; the first interface has an empty public address and the second has no MAC.
    res.set_content(R"({"compute":{"vmId":"abc","vmSize":"Standard_B1s","location":"westeurope","zone":1},
      "network":{"interface":[{"ipv4":{"ipaddress":[{"privateIpAddress":"10.0.0.4","publicIpAddress":""}]},"macAddress":"000D3A"},
                             {"ipv4":{"ipaddress":[{"privateIpAddress":"10.0.1.4","publicIpAddress":"52.1.2.3"}]}}]}})",
                    "application/json");
  });
  // The spaces around the host value must not stop detection, as the assertions below require.
  std::string host = "  127.0.0.1:" + std::to_string(s.port()) + " ";
  setenv("AZURE_METADATA_HOST", host.c_str(), 1);
  FakeHost fh;
  auto a = Azure::NewAzure(Context::Background(), fh);
  ASSERT_TRUE(a && a->onAzure());
  auto md = a->GetMetadata(Context::Background());
  ASSERT_TRUE(md) << md.error().Message();
  // internal_ip_v4 comes from the first interface and external_ip_v4 from the second, the only one
  // with a non-empty public address.
  EXPECT_EQ(*md, (std::map<std::string, std::string>{{"vmid", "abc"}, {"vm_size", "Standard_B1s"},
                                                     {"location", "westeurope"}, {"internal_ip_v4", "10.0.0.4"},
                                                     {"external_ip_v4", "52.1.2.3"}}));
  unsetenv("AZURE_METADATA_HOST");
}

TEST(AzureTest, WireServerFromDhcpOption245) {
  // Declared first, it is also destroyed after the server, whose goal-state handler holds a
  // reference to it.
  std::atomic<int> goal_requests = 0;  // before the server: its threads start after
  TestServer wire;
  wire.srv().Get("/", [](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_param_value("comp"), "versions");
    EXPECT_EQ(req.get_header_value("x-ms-version"), "2012-11-30");
    res.set_content("<Versions><Preferred><Version>2015-04-05</Version></Preferred><Supported>"
                    "<Version>2015-04-05</Version><Version>2012-11-30</Version></Supported></Versions>",
                    "text/xml");
  });
  wire.srv().Get("/machine/", [&](const httplib::Request&, httplib::Response& res) {
    if (++goal_requests == 1) {  // the first attempt fails and is retried
      res.status = 503;
      return;
    }
    // The goal state points SharedConfig back at this same server's /shared path.
    res.set_content("<GoalState><Container><RoleInstanceList><RoleInstance><Configuration><SharedConfig>http://127.0.0.1:" +
                        std::to_string(wire.port()) + "/shared</SharedConfig></Configuration></RoleInstance></RoleInstanceList></Container></GoalState>",
                    "text/xml");
  });
  wire.srv().Get("/shared", [](const httplib::Request&, httplib::Response& res) { res.set_content(kSharedConfig, "text/xml"); });
  fabric::SetWireServerPortForTest(wire.port());
  // Short back-offs keep the retry after the 503 quick.
  fabric::SetBackoffForTest(10ms, 20ms);
  std::string imds = ClosedPort();  // IMDS: nothing there
  setenv("AZURE_METADATA_HOST", imds.c_str(), 1);

  FakeHost fh;
  // Two option values are offered; the assertions below require NewAzure to reach this loopback
  // wire server through them.
  fh.dhcp = {std::string("\x7f\x00\x00", 3), std::string("\x7f\x00\x00\x01\xff\xff", 6)};
  auto a = Azure::NewAzure(Context::Background(), fh);
  ASSERT_TRUE(a && a->onAzure() && a->onOldSchoolFabric());
  auto md = a->GetMetadata(Context::Background());
  ASSERT_TRUE(md) << md.error().Message();
  // vmid is the fake host's product UUID; the addresses come from vm_IN_1, the instance the
  // Incarnation element names, and its port-3389 endpoint rather than the 443 one.
  EXPECT_EQ(*md, (std::map<std::string, std::string>{{"vmid", "4C4C4544-0000-1000-8000-B2C04F333333"},
                                                     {"internal_ip_v4", "10.0.0.5"},
                                                     {"external_ip_v4", "40.1.1.2"}}));
  // One 503 and one success: the failed goal-state fetch was retried exactly once.
  EXPECT_EQ(goal_requests, 2);
  unsetenv("AZURE_METADATA_HOST");
  // Sets the wire-server port to 80 again for the tests that follow.
  fabric::SetWireServerPortForTest(80);
}

TEST(AzureTest, NotAzureAndIncompatibleFabric) {
  TestServer wire;
  wire.srv().Get("/", [](const httplib::Request&, httplib::Response& res) {
    // The answer has no Preferred element and lacks 2012-11-30 among the supported versions, which
    // the expected error names as incompatible.
    res.set_content("<Versions><Supported><Version>2015-04-05</Version></Supported></Versions>", "text/xml");
  });
  fabric::SetWireServerPortForTest(wire.port());
  auto md = fabric::FetchMetadataFromIp(Context::Background(), "127.0.0.1");
  ASSERT_FALSE(md);
  EXPECT_EQ(md.error().Message(), "fabric version 2012-11-30 is not compatible");
  fabric::SetWireServerPortForTest(80);

  std::string imds = ClosedPort();
  setenv("AZURE_METADATA_HOST", imds.c_str(), 1);
  FakeHost fh;
  // An empty DHCP answer and a closed IMDS port leave detection without Azure, yet NewAzure still
  // succeeds.
  auto a = Azure::NewAzure(Context::Background(), fh);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->onAzure());
  EXPECT_EQ(a->GetMetadata(Context::Background()).error().Message(), "Azure not detected");
  unsetenv("AZURE_METADATA_HOST");
}

TEST(AzureTest, SharedConfigEndpoints) {
  auto md = fabric::parseSharedConfig(kSharedConfig);
  ASSERT_TRUE(md);
  // Of vm_IN_1's two endpoints, the port-3389 one supplies VirtualIPv4.
  EXPECT_EQ(md->VirtualIPv4, "40.1.1.2");
  std::string only443 = kSharedConfig;
  only443.replace(only443.find("40.1.1.2:3389"), 13, "40.1.1.2:8443");
  md = fabric::parseSharedConfig(only443);
  EXPECT_FALSE(md->VirtualIPv4.has_value());
  EXPECT_EQ(md->DynamicIPv4, "10.0.0.5");
  // Malformed XML is an error, not an empty result.
  EXPECT_FALSE(fabric::parseSharedConfig("<broken"));
}

}  // namespace
}  // namespace kx::azure::metadata

/*
 * Tests the DHCP, Security Center and host-fact calls against a ScopedHost whose facts each test
 * edits through Edit. The DHCP tests cover a slow adapter cut off by dhcpTimeout, failures counted
 * as empty answers, cancellation, and having no Ethernet adapters. The Security Center tests run
 * in child processes because presence is cached once per process.
 */
#include "xsys/xwin/hostfacts.h"

#include <gtest/gtest.h>

#include <chrono>

#include "lib/winsim/facts.h"
#include "lib/winsim/services.h"
#include "lib/winsim/testing.h"
#include "xsys/xwin/log_capture_test.h"

namespace kx::xsys::xwin {
namespace {

using winsim::ScopedHost;

// Reads the facts, applies `fn`, then writes them back. A failed ASSERT here only returns from the
// helper, not from the test.
void Edit(const std::function<void(winsim::HostFacts&)>& fn) {
  winsim::Facts facts;
  auto f = facts.Get();
  ASSERT_TRUE(f);
  fn(*f);
  ASSERT_TRUE(facts.Set(*f));
}

// A four-byte answer with high bytes, checked to come back byte for byte.
const std::string kWire("\xa8\x3f\x81\x10", 4);

TEST(Dhcp, SlowAdapterDoesNotHoldUpTheAnswer) {
  ScopedHost sim;
  Edit([](winsim::HostFacts& f) {
    f.adapters[0].dhcp[245] = kWire;
    f.adapters.push_back({.name = "{slow}", .dhcp = {{245, "late"}}, .dhcp_delay_ms = 60000});
    f.adapters.push_back({.name = "{wifi}", .type = winsim::IF_TYPE_IEEE80211, .dhcp = {{245, "wifi"}}});
  });
  testing::LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  auto answers = DhcpGetOptionFromAllInterfaces(Context::Background(), 245);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(answers);
  EXPECT_EQ(*answers, std::vector<std::string>{kWire});
  // The lower bound sits just under the 1200 ms dhcpTimeout, showing that the call waited for the
  // deadline.
  EXPECT_GE(took, std::chrono::milliseconds(1150));
  EXPECT_LT(took, std::chrono::seconds(20));  // the slow adapter is given up, not waited for
  EXPECT_EQ(logs.Count("Timeout waiting for DhcpGetOptionFromAllInterfaces"), 1);
}

TEST(Dhcp, FailuresCountAsEmptyAnswers) {
  ScopedHost sim;
  Edit([](winsim::HostFacts& f) {
    f.adapters[0].dhcp[245] = kWire;
    f.adapters.push_back({.name = "{none}"});
    f.adapters.push_back({.name = "{big}", .dhcp = {{245, std::string(3000, 'x')}}});
    f.adapters.push_back({.name = "{broken}", .dhcp_fails = true});
  });
  testing::LogCapture logs;
  auto answers = DhcpGetOptionFromAllInterfaces(Context::Background(), 245);
  ASSERT_TRUE(answers);
  EXPECT_EQ(*answers, std::vector<std::string>{kWire});
  // The {big} and {broken} probes log a warning each; {none} succeeds with an empty answer and
  // logs nothing.
  EXPECT_EQ(logs.Count("Error in DHCPGetOption"), 2);
  // Only {broken} reaches this warning, because an oversized answer returns the sentinel unlogged.
  EXPECT_EQ(logs.Count("Error getting DHCP Option"), 1);
  EXPECT_TRUE(DhcpGetOption("{big}", 245).error().Is(ErrDhcpResponseTooBig));
  EXPECT_EQ(DhcpGetOption("{broken}", 245).error().Message(), "DhcpRequestParams Error 31");
  EXPECT_EQ(*DhcpGetOption("{none}", 245), "");
}

TEST(Dhcp, CancelAndNoAdapters) {
  ScopedHost sim;
  // The adapter takes 3000 ms while the cancel comes after 50 ms, so the caller's cancellation
  // ends the wait with kErrCanceled.
  Edit([](winsim::HostFacts& f) { f.adapters[0].dhcp_delay_ms = 3000; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto answers = DhcpGetOptionFromAllInterfaces(ctx, 245);
  canceller.join();
  ASSERT_FALSE(answers);
  EXPECT_TRUE(answers.error().Is(kErrCanceled));

  // With only a Wi-Fi adapter there are no names, and the result is an empty list, not an error.
  Edit([](winsim::HostFacts& f) { f.adapters = {{.name = "{wifi}", .type = winsim::IF_TYPE_IEEE80211}}; });
  EXPECT_TRUE(getInterfaceNames()->empty());
  EXPECT_TRUE(DhcpGetOptionFromAllInterfaces(Context::Background(), 245)->empty());
}

// Security Center is looked for once per process, so each case runs in a
// process of its own.
TEST(SecurityCenterDeathTest, Missing) {
  // The threadsafe style re-runs the test binary, so the child starts with a fresh once_flag.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScopedHost sim;
        Edit([](winsim::HostFacts& f) { f.wsc_present = false; });
        bool all = GetFirewallHealth().error().Message() == "wscapi.dll not found" &&
                   GetAutoUpdateHealth().error().Message() == "wscapi.dll not found" &&
                   GetAntiVirusHealth().error().Message() == "wscapi.dll not found";
        Edit([](winsim::HostFacts& f) { f.wsc_present = true; });
        bool remembered = GetAntiSpywareHealth().error().Message() == "wscapi.dll not found";
        std::exit(all && remembered ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The map gives each provider a health: firewall GOOD, auto-update NOTMONITORED, antivirus SNOOZE.
// Only the firewall counts as healthy.
TEST(SecurityCenterDeathTest, Health) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScopedHost sim;
        Edit([](winsim::HostFacts& f) { f.wsc_health = {{1, 0}, {2, 1}, {4, 3}}; });
        bool ok = *GetFirewallHealth() && !*GetAutoUpdateHealth() && !*GetAntiVirusHealth() &&
                  !*GetAntiSpywareHealth();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HostFacts, NamesVersionAndFailureActions) {
  ScopedHost sim;
  // Seventy characters, to check that the name comes back untruncated.
  std::string long_name(70, 'N');
  Edit([&](winsim::HostFacts& f) { f.computer_name = long_name; });
  EXPECT_EQ(*PhysicalNetBIOSName(), long_name);
  auto v = GetVersion();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->MajorVersion, 10u);
  EXPECT_EQ(v->BuildNumber, 19045u);

  winsim::ServiceManager scm;
  ASSERT_TRUE(scm.Create({.name = "svc", .binary_path = "/bin/true"}));
  // Three restart actions after 10, 30 and 60 ms, with a 180-second reset period.
  ASSERT_TRUE(ServiceApplyFailureActions("svc", {{{1, 10}, {1, 30}, {1, 60}}, 180}));
  auto fa = scm.GetFailureActions("svc");
  ASSERT_TRUE(fa);
  EXPECT_EQ(fa->reset_period, 180u);
  ASSERT_EQ(fa->actions.size(), 3u);
  EXPECT_EQ(fa->actions[2].delay_ms, 60u);
  EXPECT_EQ(fa->actions[0].type, 1u);
  // An unknown service fails in the service manager.
  EXPECT_FALSE(ServiceApplyFailureActions("nosuch", {}));
}

}  // namespace
}  // namespace kx::xsys::xwin

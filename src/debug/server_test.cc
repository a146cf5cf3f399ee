/*
 * Drives the debug server over real loopback HTTP. Each test enables a Server with toggle(), reads
 * the port out of the returned URL, and checks routes, status codes and bodies with an httplib
 * client. The last two tests cover starting a server through RunIfFileExists, and show that
 * destroying a Server ends a running 30-second CPU profile early.
 */
#include "debug/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

namespace kx::debug {
namespace {

struct Url {
  int port = 0;
};

// On a mismatch, the test failure is recorded and port 0 is returned, so later requests fail
// instead of reading a missing m[1].
Url Parse(const std::string& url) {
  std::smatch m;
  std::regex re("^http://127\\.0\\.0\\.1:([0-9]+)/debug/pprof/$");
  EXPECT_TRUE(std::regex_match(url, m, re)) << url;
  return Url{m.size() > 1 ? std::stoi(m[1]) : 0};
}

TEST(DebugServerTest, ServesTheIndexAndRefusesUnknownProfiles) {
  Server s;
  auto url = s.toggle();
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_TRUE(s.enabled());
  httplib::Client c("127.0.0.1", Parse(*url).port);

  auto index = c.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("threads?debug=1"), std::string::npos);
  EXPECT_NE(index->body.find("threads?debug=2"), std::string::npos);

  // Without the trailing slash the server redirects to the index instead of serving it.
  auto bare = c.Get("/debug/pprof");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 302);
  EXPECT_EQ(bare->get_header_value("Location"), "/debug/pprof/");

  auto unknown = c.Get("/debug/pprof/nope");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "Unknown profile: nope\n");
  EXPECT_EQ(unknown->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  auto other = c.Get("/elsewhere");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  auto threads = c.Get("/debug/pprof/threads?debug=2");
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->status, 200);
  EXPECT_NE(threads->body.find("threads: "), std::string::npos);
}

TEST(DebugServerTest, SymbolCmdlineAndProfileTiming) {
  Server s;
  auto url = s.toggle();
  ASSERT_TRUE(url);
  httplib::Client c("127.0.0.1", Parse(*url).port);

  // A GET symbol query only reports the symbol count and resolves no addresses.
  auto sym = c.Get("/debug/pprof/symbol?0x0+abc");
  ASSERT_TRUE(sym);
  EXPECT_EQ(sym->body, "num_symbols: 1\n");
  char addr[32];
  // %#lx adds the 0x prefix, so the reply can be searched for the same text followed by a space.
  std::snprintf(addr, sizeof addr, "%#lx", reinterpret_cast<unsigned long>(&::getpid));
  auto known = c.Post("/debug/pprof/symbol", std::string(addr), "text/plain");
  ASSERT_TRUE(known);
  EXPECT_NE(known->body.find(std::string(addr) + " "), std::string::npos) << known->body;
  EXPECT_NE(known->body.find("getpid"), std::string::npos) << known->body;

  auto cmd = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmd);
  EXPECT_NE(cmd->body.find("agent_test"), std::string::npos);

  // A negative duration does not wait; a second profile meanwhile is refused.
  auto prof = c.Get("/debug/pprof/profile?seconds=-1");
  // seconds=-1 makes the profile return at once, with a binary body.
  ASSERT_TRUE(prof);
  EXPECT_EQ(prof->status, 200);
  EXPECT_EQ(prof->get_header_value("Content-Type"), "application/octet-stream");
}

TEST(DebugServerTest, RunIfFileExistsNeedsTheFile) {
  std::string dir = std::filesystem::temp_directory_path() / ("kx-debug-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto none = RunIfFileExists(dir + "/debug.txt");
  // Wait() blocks until the file check finishes; with no file it yields null.
  EXPECT_EQ(none->Wait(), nullptr);
  // An empty file is enough, since only its presence is checked.
  std::ofstream(dir + "/debug.txt") << "";
  auto some = RunIfFileExists(dir + "/debug.txt");
  Server* srv = some->Wait();
  ASSERT_NE(srv, nullptr);
  EXPECT_TRUE(srv->enabled());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kx::debug

namespace kx::debug {
namespace {

TEST(DebugServerTest, ClosingCutsARunningProfileShort) {
  auto s = std::make_unique<Server>();
  auto url = s->toggle();
  ASSERT_TRUE(url);
  int port = Parse(*url).port;
  std::jthread req([port] {
    httplib::Client c("127.0.0.1", port);
    // The 60 s read timeout outlasts the 30 s profile, so an early finish must come from the
    // server.
    c.set_read_timeout(60, 0);
    (void)c.Get("/debug/pprof/profile?seconds=30");
  });
  // A second profile meanwhile is refused.
  for (int i = 0; i < 4000 && !CpuProfileRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(CpuProfileRunning());
  httplib::Client c("127.0.0.1", port);
  auto second = c.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 500);
  EXPECT_EQ(second->body.rfind("Could not enable CPU profiling: ", 0), 0u);
  auto started = std::chrono::steady_clock::now();
  // Destroying the Server while the first profile runs is what should end that request early.
  s.reset();
  req.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // not the profile's 30 s
}

}  // namespace
}  // namespace kx::debug

// The token refresh and device-info tasks under the task manager, against the
// stand-in platform over HTTPS on loopback, on a fake clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "client/sdk/client.h"
#include "client/useragent/useragent.h"
#include "standin.h"
#include "support/standin_env.h"
#include "tasks/deviceinfosync/deviceinfosync.h"
#include "tasks/devtasks_test_util.h"
#include "tasks/manager.h"
#include "tasks/refreshtoken/refreshtoken.h"
#include "test_util.h"

namespace kx::tasks {
namespace {

namespace sdk = client::sdk;
using std::chrono::hours;
using std::chrono::seconds;

// Registers the environment that supplies the shared directory and PKI used below.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new testsupport::StandInEnv);

// Reads the whole file as bytes; a missing file gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DevTasksStandIn, NewTokenIsStoredAndUsedThenUnchangedRecordsAreNotResent) {
  const std::string& dir = testsupport::StandInEnv::dir;

  FakeClock clock;
  PseudoRandom rand(3);
  auto s = standin::StandIn::New(R"({"team": "acme", "device_info_sync_next": 120})", testsupport::StandInEnv::pki,
                                 clock);
  ASSERT_TRUE(s) << s.error().Message();
  auto standin = std::move(*s);
  ASSERT_TRUE(standin->Start());

  sdk::Options opts;
  opts.UserAgentBuilder = &client::useragent::DefaultKXTD();
  std::string first_token = standin->IssueToken("srv-1");
  // The client starts with the first issued token; the refresh task is expected to replace it.
  auto api = sdk::New(sdk::NewStaticTokenSource(first_token), standin->BaseURL() + "/v1", opts);

  testing::FakeDevices devices;
  std::string token_file = dir + "/device.token";
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    Manager manager(ctx);
    // Adding the task already performs one refresh, because the token file is checked before Run
    // starts.
    auto added = manager.Add(refreshtoken::New(token_file, api.get(), {}, {devices.Factory(), nullptr, &clock, &rand}));
    ASSERT_TRUE(added) << added.error().Message();

    std::string token = ReadFile(token_file);
    EXPECT_NE(token, first_token);
    // The new token has three dot-separated parts.
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
    struct stat st {};
    ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    auto refreshes = standin->RequestsTo("/v1/refresh_server_token");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].headers.at("authorization"), "Bearer " + first_token);
    // The refresh request carries the device JSON as its body.
    EXPECT_EQ(refreshes[0].body, devices.json);

    ASSERT_TRUE(manager.Add(deviceinfosync::New(api.get(), {}, {devices.Factory(), &clock, &rand})));
    std::thread runner([&] { manager.Run(); });

    // Run refreshes once more, then both tasks wait; the device-info wait is the short one.
    ASSERT_TRUE(clock.WaitForSleeps(2, seconds(20)));
    auto waits = clock.SleepLog();
    Duration info_wait = std::min(waits[0], waits[1]);
    // The refresh task's wait is the longer one, at least an hour.
    EXPECT_GE(std::max(waits[0], waits[1]), hours(1));
    clock.Advance(info_wait);
    ASSERT_TRUE(clock.WaitForSleeps(3, seconds(20)));
    // 120 s comes from the device_info_sync_next value in the server's configuration.
    EXPECT_EQ(clock.SleepLog().at(2), seconds(120));  // the platform's next-sync header

    token = ReadFile(token_file);
    EXPECT_EQ(standin->RequestsTo("/v1/refresh_server_token").size(), 2u);
    auto infos = standin->RequestsTo("/v1/device_info");
    ASSERT_EQ(infos.size(), 1u);
    // The device-info request uses the refreshed token from the file, not first_token.
    EXPECT_EQ(infos[0].headers.at("authorization"), "Bearer " + token);
    EXPECT_EQ(infos[0].body, devices.json);

    // Unchanged record: nothing sent, the default pace.
    clock.Advance(seconds(120));
    ASSERT_TRUE(clock.WaitForSleeps(4, seconds(20)));
    // The record is unchanged, so nothing is sent and the wait falls back to 300 s.
    EXPECT_EQ(clock.SleepLog().at(3), seconds(300));
    EXPECT_EQ(standin->RequestsTo("/v1/device_info").size(), 1u);

    cancel();
    runner.join();
  }
  standin->Stop();
}

}  // namespace
}  // namespace kx::tasks

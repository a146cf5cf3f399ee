#include "utils/tracing/tracing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace kx::utils::tracing {
namespace {

std::vector<nlohmann::json> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Runs alone in its process (each test is its own CTest run): the tracer is
// built once per process.
TEST(Tracing, ProfileFileGetsOneLinePerSpanAppended) {
  // Per process: other suites may run on the same machine at once.
  std::string path = testing::TempDir() + "/profile-" + std::to_string(::getpid()) + ".jsonl";
  { std::ofstream(path) << "{\"earlier\":true}\n"; }
  ::chmod(path.c_str(), 0644);  // made the owner's alone
  setenv("KXT_PROFILE_FILE", path.c_str(), 1);
  const Tracer& t = GetTracer();
  EXPECT_EQ(&t, &GetTracer());
  {
    auto root = t.StartSpan(Context::Background(), "cli.test");
    auto child = t.StartSpan(root->ctx(), "HTTP GET");
    child->SetTag("http.status_code", int64_t{200});
    child->Finish();
    root->SetTag("error", false);
  }
  unsetenv("KXT_PROFILE_FILE");
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0]["earlier"]);
  const auto& child = lines[1];
  const auto& root = lines[2];
  EXPECT_EQ(child["Operation"], "HTTP GET");
  EXPECT_EQ(child["Tags"]["http.status_code"], 200);
  EXPECT_EQ(root["Operation"], "cli.test");
  EXPECT_EQ(root["ParentSpanID"], 0);
  EXPECT_EQ(child["ParentSpanID"], root["Context"]["SpanID"]);
  EXPECT_EQ(child["Context"]["TraceID"], root["Context"]["TraceID"]);
  EXPECT_EQ(root["Tags"]["error"], false);
  EXPECT_TRUE(root["Context"]["Sampled"]);
  EXPECT_TRUE(root["Context"]["Baggage"].is_null());
  EXPECT_TRUE(root["Logs"].is_null());
  EXPECT_TRUE(root["Duration"].is_number_integer());
  EXPECT_TRUE(root["Start"].is_string());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::remove(path.c_str());
}

TEST(Tracing, UnopenableProfileFileLeavesLoggingOnly) {
  setenv("KXT_PROFILE_FILE", "/nonexistent/dir/profile", 1);
  testing::internal::CaptureStderr();
  const Tracer& t = GetTracer();
  t.StartSpan(Context::Background(), "cli.x")->Finish();
  std::string err = testing::internal::GetCapturedStderr();
  unsetenv("KXT_PROFILE_FILE");
  EXPECT_NE(err.find("could not open the profile file"), std::string::npos) << err;
}

}  // namespace
}  // namespace kx::utils::tracing

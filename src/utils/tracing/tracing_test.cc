/*
 * Tests the tracer with its profile file, the per-record log entries of logRecorder, and the
 * fallback when the profile file cannot be opened. GetTracer reads KXT_PROFILE_FILE only on its
 * first call in a process, so the first and third tests each rely on a fresh process. The second
 * test installs its own recorder through cachedhttp and removes it afterwards.
 */
#include "utils/tracing/tracing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "lib/log/logger.h"

namespace kx::utils::tracing {
namespace {

// Parses each line of the file as JSON; a line that is not JSON throws and fails the test.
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
  // The existing line and the 0644 mode let the checks below show that the tracer appends rather
  // than truncates, and that the file ends up 0600.
  setenv("KXT_PROFILE_FILE", path.c_str(), 1);
  const Tracer& t = GetTracer();
  EXPECT_EQ(&t, &GetTracer());
  {
    // The child is finished explicitly and the root on leaving the block, so the child's line
    // comes first.
    auto root = t.StartSpan(Context::Background(), "cli.test");
    auto child = t.StartSpan(root->ctx(), "HTTP GET");
    child->SetTag("http.status_code", int64_t{200});
    child->Finish();
    root->SetTag("error", false);
  }
  unsetenv("KXT_PROFILE_FILE");
  auto lines = Lines(path);
  // The earlier line plus one line per span.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0]["earlier"]);
  const auto& child = lines[1];
  const auto& root = lines[2];
  EXPECT_EQ(child["Operation"], "HTTP GET");
  EXPECT_EQ(child["Tags"]["http.status_code"], 200);
  EXPECT_EQ(root["Operation"], "cli.test");
  // A root span has no parent id, which HexID turns into 0; the child's parent is the root's span
  // id.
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

// A span's log records follow its "RecordSpan" entry, numbered from 0 with
// their own fields; the profile line lists them with an empty object per field.
TEST(Tracing, SpanLogRecords) {
  // Captures info entries whose message starts with RecordSpan, which matches both RecordSpan and
  // RecordSpanLog.
  struct Capture final : log::Hook {
    std::vector<log::Level> Levels() const override { return {log::Level::kInfo}; }
    Result<void> Fire(const log::Entry& e) override {
      if (e.message().starts_with("RecordSpan")) entries.push_back({e.message(), e.data()});
      return Ok();
    }
    std::vector<std::pair<std::string, log::Fields>> entries;
  };
  auto capture = std::make_shared<Capture>();
  log::StandardLogger().AddHook(capture);
  {
    auto rec = std::make_shared<logRecorder>();
    cachedhttp::SetSpanRecorder(rec);
    cachedhttp::ScopedSpan s(Context::Background(), "dcache.Get");
    s.LogFields({{"event", std::string("miss")}, {"size", int64_t{3}}});
    s.LogFields({{"retry", true}});
    // kMaxSpanLogs more empty records, bringing the total to two over the limit.
    for (size_t i = 0; i < cachedhttp::kMaxSpanLogs; ++i) s.LogFields({});
    s.Finish();
    // Unsets the recorder so that later spans in this process are not sent to it.
    cachedhttp::SetSpanRecorder(nullptr);
  }
  log::StandardLogger().ClearHooks();
  // One RecordSpan entry plus kMaxSpanLogs log entries, although two more records were logged:
  // records beyond the limit are not kept.
  ASSERT_EQ(capture->entries.size(), 1 + cachedhttp::kMaxSpanLogs);
  EXPECT_EQ(capture->entries[0].first, "RecordSpan");
  const log::Fields& first = capture->entries[1].second;
  EXPECT_EQ(capture->entries[1].first, "RecordSpanLog");
  EXPECT_EQ(first.at("operation").Text(), "dcache.Get");
  EXPECT_EQ(first.at("log.n").Text(), "0");
  EXPECT_EQ(first.at("event").Text(), "miss");
  EXPECT_EQ(first.at("size").Text(), "3");
  // Log entries carry the span's trace and span ids, so they can be joined to their RecordSpan
  // entry.
  EXPECT_EQ(first.at("traceID").Text(), capture->entries[0].second.at("traceID").Text());
  EXPECT_EQ(first.at("spanID").Text(), capture->entries[0].second.at("spanID").Text());
  EXPECT_TRUE(first.contains("log.time"));
  EXPECT_EQ(capture->entries[2].second.at("log.n").Text(), "1");
  EXPECT_EQ(capture->entries[2].second.at("retry").Text(), "true");

  cachedhttp::FinishedSpan two;
  two.span.name = "x";
  // A span built by hand with one log of two fields; its profile line shows one empty object per
  // field.
  two.logs = {{std::chrono::system_clock::now(), {{"a", true}, {"b", int64_t{1}}}}};
  auto j = nlohmann::json::parse(SpanJSON(two));
  ASSERT_EQ(j["Logs"].size(), 1u);
  EXPECT_TRUE(j["Logs"][0]["Timestamp"].is_string());
  EXPECT_EQ(j["Logs"][0]["Fields"], nlohmann::json::parse("[{},{}]"));
}

TEST(Tracing, UnopenableProfileFileLeavesLoggingOnly) {
  // A path under a missing directory cannot be opened. The warning goes to stderr, and spans are
  // still recorded through logging.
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

#include "localkx/peerchild/peerchild.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "osedit/testutil.h"
#include "support/fd_limit.h"

namespace kx::localkx::peerchild {
namespace {

using osedit::testutil::RecordingCore;
namespace typed = log::typed;

TEST(LogRelay, LevelsMessagesAndFields) {
  struct Case {
    std::string line;
    typed::Level level;
    std::string msg;
    std::string field, value;  // one field to check ("" none)
  } cases[] = {
      {R"({"level":"warning","msg":"w"})", typed::Level::kInfo, "w", "originalLevel", "warning"},
      {R"({"L":"ERROR","level":"info","M":"m1","msg":"m2"})", typed::Level::kError, "m1", "level", ""},
      {R"({"level":"info","msg":""})", typed::Level::kInfo, "child log", "msg", ""},
      {R"({"level":"fatal","msg":"boom"})", typed::Level::kFatal, "boom", "", ""},
      {R"({"level":"panic","msg":"p","k":"v"})", typed::Level::kPanic, "p", "k", "v"},
      {"panic: runtime error", typed::Level::kError, "child logger event", "raw", "panic: runtime error"},
      {"[1,2]", typed::Level::kError, "child logger event", "raw", "[1,2]"},
      {"null", typed::Level::kInfo, "child log", "", ""},
      {R"({"level":7,"msg":{"a":1}})", typed::Level::kInfo, R"({"a":1})", "originalLevel", "7"},
      {R"({"msg":"g","grpc_log":true,"N":"x"})", typed::Level::kInfo, "g", "grpc_log", ""},
  };
  for (const Case& c : cases) {
    auto core = std::make_shared<RecordingCore>();
    LogRelay relay{typed::Logger(core)};
    relay.Line(c.line);
    auto recs = core->Records();
    ASSERT_EQ(recs.size(), 1u) << c.line;
    EXPECT_EQ(recs[0].level, c.level) << c.line;
    EXPECT_EQ(recs[0].message, c.msg) << c.line;
    if (!c.field.empty()) EXPECT_EQ(recs[0].Text(c.field), c.value) << c.line;
  }
}

TEST(LogRelay, BadTimesAreReportedOncePerStream) {
  auto core = std::make_shared<RecordingCore>();
  LogRelay relay{typed::Logger(core)};
  relay.Line(R"({"msg":"a","time":"yesterday"})");
  relay.Line(R"({"msg":"b","T":"later"})");
  relay.Line(R"({"msg":"c","time":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(core->Count("failed to parse timestamp from time field - this error is only logged once"), 1);
  EXPECT_EQ(core->Count("failed to parse timestamp from T field - this error is only logged once"), 0);
  auto recs = core->Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[1].Text("time"), "yesterday");
  EXPECT_EQ(recs[2].Text("T"), "later");
  EXPECT_EQ(recs[3].Text("time"), "");
}

// A shell child stands in for the broker: it sees its peer information, its
// standard error is relayed, and a line over 64 KiB comes in pieces while the
// child writes on.
TEST(Proc, RunsTheChildAndRelaysItsStandardError) {
  auto core = std::make_shared<RecordingCore>();
  auto restore = typed::ReplaceGlobals(typed::Logger(core));
  auto p = Proc::NewWithExe("broker", Context::Background(), R"({"address":"x"})", "/bin/sh",
                            {"-c", "printf 'peer=%s\\n' \"$KXT_PEER_INFO\" >&2; "
                                   "head -c 200000 /dev/zero | tr '\\0' a >&2; echo >&2; "
                                   "echo '{\"level\":\"fatal\",\"msg\":\"after\"}' >&2; exit 3"});
  Result<void> st = p->Run({});
  restore();
  ASSERT_FALSE(st);
  auto recs = core->Records();
  EXPECT_EQ(core->Count("Error running child process"), 1);
  EXPECT_EQ(core->Count("child logger event"), 5);  // the peer line, then 3 full pieces and the rest
  EXPECT_EQ(core->Count("after"), 1);
  EXPECT_EQ(recs.at(0).Text("raw"), R"(peer={"address":"x"})");
}

// The pipes are made for standard input, error and output in that order; the
// one that cannot be made is named, with the command, and nothing starts.
TEST(ProcDeathTest, APipeThatCannotBeMadeIsNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int free;
    const char* logged;
  };
  const Case cases[] = {
      {0, "Error getting stdin for child process"},
      {2, "Error getting stderr for child process"},
      {4, "Error getting stdout for child process"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          auto core = std::make_shared<RecordingCore>();
          auto restore = typed::ReplaceGlobals(typed::Logger(core));
          auto p = Proc::NewWithExe("broker", Context::Background(), "{}", "/bin/true", {"x"});
          if (!testsupport::LeaveFreeDescriptors(c.free)) std::_Exit(2);
          Result<void> st = p->Run({});
          restore();
          for (const auto& r : core->Records()) {
            std::string args;
            for (const auto& f : r.fields) {
              for (const std::string& a : f.strs) args += (args.empty() ? "" : " ") + a;
            }
            std::fprintf(stderr, "%s [%s] path=%s args=%s error=%s\n", std::string(log::typed::LevelName(r.level)).c_str(),
                         r.message.c_str(), r.Text("command_path").c_str(), args.c_str(), r.Text("error").c_str());
          }
          std::_Exit(st ? 0 : 1);
        },
        ::testing::ExitedWithCode(1),
        std::string("^error \\[") + c.logged + "\\] path=/bin/true args=/bin/true x error=start process: std[a-z]+ pipe: Too many open files\n$")
        << c.logged;
  }
}

TEST(Proc, AFailingOptionStartsNothing) {
  auto p = Proc::NewWithExe("broker", Context::Background(), "{}", "/bin/true", {});
  Result<void> st = p->Run({[](xsys::sandbox::Command&) -> Result<void> { return Error("no"); }});
  EXPECT_EQ(st.error().Message(), "no");
}

}  // namespace
}  // namespace kx::localkx::peerchild

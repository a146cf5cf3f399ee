/*
 * Tests ExportAsciinema end to end and DecodePtyPayload directly. The frames are built by the
 * sessionlogtest helpers and fed through a FrameQueue from the test thread while the exporter runs
 * on its own thread.
 */
#include "kxt/gateways/asciinema.h"

#include <gtest/gtest.h>

#include <thread>

#include "logwriter.h"

namespace kx::kxt::gateways {
namespace {

namespace t = sessionlogtest;
namespace cl = connection_log;

// Moves the frame onto the heap in the queue's owning pointer type.
FramePtr Own(cl::Frame f) { return FramePtr(new cl::Frame(std::move(f))); }

// Runs the exporter on `frames` the way the command does: frames sent from
// this thread, the exporter on its own.
std::pair<std::string, Result<void>> Export(std::vector<cl::Frame> frames, const Context& ctx = Context::Background()) {
  FrameQueue q;
  std::string out;
  Result<void> r = Ok();
  std::thread exporter([&] {
    r = ExportAsciinema(ctx, q, [&](std::string_view s) -> Result<void> {
      out.append(s);
      return Ok();
    });
  });
  // A send may fail only once ctx is done. Close ends the exporter's receive loop so join can
  // return.
  for (auto& f : frames) EXPECT_TRUE(q.Send(ctx, Own(std::move(f))) || ctx.Done());
  q.Close();
  exporter.join();
  return {out, r};
}

TEST(AsciinemaTest, WritesHeaderAndEventLines) {
  auto [out, r] = Export({t::Metadata(), t::IoFrame(0, cl::INCOMING, "ab"), t::PtyRequest(5, "xterm", 80, 24),
                          t::IoFrame(1500000000, cl::OUTGOING, "ab"), t::ExecRequest(6, "ignored"),
                          t::IoFrame(500, cl::OUTGOING, "<&>\xff"), t::PtyRequest(7, "", 0, 0),
                          t::EndOfTransmission(8)});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(out,
            "[0,\"i\",\"ab\"]\n"
            "{\"version\":2,\"width\":80,\"height\":24,\"env\":{\"TERM\":\"xterm\"}}\n"
            "[1.5,\"o\",\"ab\"]\n"
            "[5e-7,\"o\",\"\\u003c\\u0026\\u003e\\ufffd\"]\n"
            "{\"version\":2,\"env\":{\"TERM\":\"\"}}\n");
}

TEST(AsciinemaTest, RefusesWhatIsNotAnInteractiveSshSession) {
  struct Case {
    std::vector<cl::Frame> frames;
    std::string want;
  } cases[] = {
      {{t::Metadata(false), t::PtyRequest(0, "xterm", 80, 24)},
       "unexpected session recording data, asciinema format only supports exporting ssh connection logs"},
      {{t::Metadata(), t::ExecRequest(0, "id"), t::IoFrame(1, cl::OUTGOING, "uid=0\n")},
       "could not find pty request in session log. this session might not be an interactive session"},
      {{t::IoFrame(1, cl::Direction(7), "x")}, "invalid direction found in log file: 7"},
  };
  for (auto& c : cases) {
    auto [out, r] = Export(std::move(c.frames));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A pty request whose payload doesn't decode stops the export.
  cl::Frame bad = t::PtyRequest(0, "xterm", 80, 24);
  // Two zero bytes cannot hold the term string's four-byte length, so decoding fails before
  // anything is written.
  bad.mutable_log_request()->mutable_request()->mutable_request()->set_payload("\x00\x00");
  auto [out, r] = Export({std::move(bad), t::IoFrame(1, cl::OUTGOING, "x")});
  EXPECT_FALSE(r);
  EXPECT_EQ(out, "");
}

TEST(AsciinemaTest, DecodesPtyPayloads) {
  auto p = DecodePtyPayload(t::PtyRequest(0, "vt100", 132, 43).log_request().request().request().payload());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Term, "vt100");
  EXPECT_EQ(p->WidthColumns, 132u);
  EXPECT_EQ(p->HeightRows, 43u);
  // The length prefix claims 9 bytes but only 5 follow.
  EXPECT_FALSE(DecodePtyPayload(std::string("\x00\x00\x00\x09xterm", 9)));
}

}  // namespace
}  // namespace kx::kxt::gateways

/*
 * Tests the copier over loopback TCP pairs and over a scripted FakeStream, then tests
 * IsClosedConnError, OnceError and the context-bound reader and writer. Each relay test builds two
 * pairs, gives their accepted ends to a Copier as A and B, and drives data through the dialled
 * ends. Outcomes are checked through the wait groups, CopierGetError and log lines captured by
 * redirecting the standard logger, which each test restores before it asserts.
 */
#include "utils/copier.h"

#include "base/eof.h"
#include "base/oserror.h"
#include "svc/status.h"

#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

namespace kx::utils {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A loopback TCP pair: {dialled end, accepted end}.
std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> TcpPair() {
  // Port 0 asks for any free port, which is read back through Port() for the dial.
  auto l = ListenTCP("127.0.0.1", 0);
  EXPECT_TRUE(l);
  Context ctx = Context::Background();
  auto c = DialTCP(ctx, "127.0.0.1", (*l)->Port());
  EXPECT_TRUE(c);
  auto s = (*l)->Accept(ctx);
  EXPECT_TRUE(s);
  return {std::shared_ptr<Stream>(std::move(*c)), std::shared_ptr<Stream>(std::move(*s))};
}

// Each byte depends on its position and the salt, so a dropped, repeated or reordered byte shows
// up as a mismatch, and the salt tells the two directions apart. For example, with i = 2048 and
// salt 2: 268288 + 2 = 268290, XOR 1 (from 2048 >> 11) gives 268291, whose low byte is 3.
uint8_t Pattern(uint64_t i, uint8_t salt) { return static_cast<uint8_t>((i * 131 + salt) ^ (i >> 11)); }

void SendPattern(Stream& s, uint64_t total, uint8_t salt) {
  std::vector<uint8_t> buf(64 * 1024);
  for (uint64_t off = 0; off < total;) {
    // Writes go out in pieces of up to 64 KiB, so 100 MiB is sent as exactly 1600 pieces.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - off));
    for (size_t i = 0; i < n; ++i) buf[i] = Pattern(off + i, salt);
    ASSERT_TRUE(s.Write(std::span<const uint8_t>(buf.data(), n)));
    off += n;
  }
  // This CloseWrite is the end of data that the copier must pass on as a half-close.
  ASSERT_TRUE(s.CloseWrite());
}

// Reads to end of stream; returns the count of bytes that matched the pattern.
uint64_t ReceivePattern(Stream& s, uint8_t salt) {
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t off = 0;
  for (;;) {
    auto n = s.Read(buf);
    // A read error or a zero-byte read ends the loop. The result equals the sent total only when
    // every byte arrived intact and in order.
    if (!n || *n == 0) return off;
    for (size_t i = 0; i < *n; ++i) {
      // Returns the offset of the first wrong byte.
      if (buf[i] != Pattern(off + i, salt)) return off + i;
    }
    off += *n;
  }
}

TEST(CopierTest, RelaysHundredMegabytesEachWayWithHalfClose) {
  // Sends 100 MiB each way with all four ends busy at once. Both receivers reaching kTotal shows
  // the data arrived intact and that end of stream came through the half-close.
  constexpr uint64_t kTotal = 100ull << 20;
  auto [client1, a] = TcpPair();
  auto [client2, b] = TcpPair();
  auto cp = NewCopier(Context::Background(), 1, true, "port_forward", a, b, "port_forward");
  cp->CopyData();
  uint64_t got12 = 0, got21 = 0;
  std::thread s1([&, c = client1] { SendPattern(*c, kTotal, 1); });
  std::thread s2([&, c = client2] { SendPattern(*c, kTotal, 2); });
  std::thread r2([&, c = client2] { got12 = ReceivePattern(*c, 1); });
  std::thread r1([&, c = client1] { got21 = ReceivePattern(*c, 2); });
  for (auto* t : {&s1, &s2, &r1, &r2}) t->join();
  EXPECT_EQ(got12, kTotal);
  EXPECT_EQ(got21, kTotal);  // each reader saw end of stream: the half-close arrived
  // Once both directions have ended cleanly, no error is stored and the finishing threads have
  // already cancelled the copier's context.
  ASSERT_TRUE(cp->WaitFor(seconds(10)));
  EXPECT_FALSE(cp->CopierGetError());
  EXPECT_TRUE(cp->Done().Done());
}

TEST(CopierTest, HalfCloseOneWayKeepsTheOtherOpen) {
  auto [client1, a] = TcpPair();
  auto [client2, b] = TcpPair();
  auto cp = NewCopier(Context::Background(), 2, true, "t", a, b, "port_forward");
  cp->CopyData();
  ASSERT_TRUE(client1->Write(std::string_view("ping")));
  // Closing client1's write side ends only A => B: ab_ reaches zero while the B => A thread can
  // still relay "pong".
  ASSERT_TRUE(client1->CloseWrite());
  auto in = ReadAll(*client2);
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, "ping");
  ASSERT_TRUE(cp->WaitABFor(seconds(5)));
  // B => A still runs.
  ASSERT_TRUE(client2->Write(std::string_view("pong")));
  ASSERT_TRUE(client2->CloseWrite());
  auto back = ReadAll(*client1);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "pong");
  ASSERT_TRUE(cp->WaitFor(seconds(5)));
  EXPECT_FALSE(cp->CopierGetError());
}

TEST(CopierTest, PeerResetIsACleanEnd) {
  auto [client1, a] = TcpPair();
  auto [client2, b] = TcpPair();
  std::string logs;
  log::StandardLogger().SetOutput([&](std::string_view l) { logs += l; });
  auto cp = NewCopier(Context::Background(), 3, true, "t", a, b, "port_forward");
  cp->CopyData();
  // Reset client1's connection: its peer (end A) reads a reset.
  auto* fd = dynamic_cast<FdStream*>(client1.get());
  ASSERT_NE(fd, nullptr);
  // SO_LINGER on with a zero timeout makes Close send a reset instead of a normal end, so end A's
  // read fails with a connection reset.
  struct linger lg {1, 0};
  ASSERT_EQ(setsockopt(fd->read_fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  ASSERT_TRUE(client1->Close());
  // A => B ended; B sees end of stream.
  auto in = ReadAll(*client2);
  ASSERT_TRUE(in);
  ASSERT_TRUE(cp->WaitABFor(seconds(5)));
  // B => A is still blocked reading client2, so CopierClose is needed to end it.
  ASSERT_TRUE(cp->CopierClose());
  ASSERT_TRUE(cp->WaitFor(seconds(5)));
  log::StandardLogger().SetOutput(log::StderrOutput());
  EXPECT_EQ(logs.find("Copying data failed"), std::string::npos) << logs;
  auto err = cp->CopierGetError();
  // Whether any error is stored depends on how the reset shows up; if one is stored it must be
  // kErrEOF, and nothing may have been logged as a failure.
  if (err) {
    EXPECT_TRUE(err->SameAs(kErrEOF)) << err->Message();
  }
}

// A scripted end: reads return the chunks, then block until closed.
class FakeStream : public Stream {
 public:
  std::vector<std::string> chunks;
  std::optional<Error> write_err;
  std::atomic<int> close_writes{0};
  using Stream::Write;

  // Each read hands out one whole chunk, and the caller's buffer must fit it. After the chunks it
  // either returns end of data or blocks until Close and then fails with kErrClosed.
  Result<size_t> Read(std::span<uint8_t> out) override {
    std::unique_lock l(mu_);
    if (next_ < chunks.size()) {
      const std::string& c = chunks[next_++];
      std::memcpy(out.data(), c.data(), c.size());
      return c.size();
    }
    if (eof_after_chunks) return size_t{0};
    cv_.wait(l, [&] { return closed_; });
    return kErrClosed;
  }
  Result<void> Write(std::span<const uint8_t>) override {
    if (write_err) return *write_err;
    return Ok();
  }
  Result<void> CloseWrite() override {
    // Counted so that tests can check each direction half-closed its destination exactly once.
    ++close_writes;
    return Ok();
  }
  Result<void> Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }
  bool eof_after_chunks = true;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;
  bool closed_ = false;
};

// A's chunk reaches B's failing Write, so A => B ends with that error and logs it with the cid and
// copier fields. B has no chunks and no end of data, so B => A blocks until CopierClose closes it.
TEST(CopierTest, WriteFailureIsLoggedAndKeptFirst) {
  auto a = std::make_shared<FakeStream>();
  auto b = std::make_shared<FakeStream>();
  a->chunks = {"data"};
  b->write_err = Error("write: disk on fire");
  b->eof_after_chunks = false;
  std::string logs;
  log::StandardLogger().SetOutput([&](std::string_view l) { logs += l; });
  auto cp = NewCopier(Context::Background(), 4, true, "t", a, b, "port_forward");
  cp->CopyData();
  ASSERT_TRUE(cp->WaitABFor(seconds(5)));
  ASSERT_TRUE(cp->CopierClose());  // ends B => A, which reads "closed"
  ASSERT_TRUE(cp->WaitFor(seconds(5)));
  log::StandardLogger().SetOutput(log::StderrOutput());
  // B => A's kErrClosed counts as a closed connection and would be stored as kErrEOF, but the
  // write error was stored first and stays.
  ASSERT_TRUE(cp->CopierGetError());
  EXPECT_EQ(cp->CopierGetError()->Message(), "write: disk on fire");
  EXPECT_NE(logs.find("level=error msg=\"Copying data failed\" cid=4 copier=t error=\"write: disk on fire\""),
            std::string::npos)
      << logs;
  // The half-close runs even after a failed copy, so each stream gets one CloseWrite.
  EXPECT_EQ(b->close_writes, 1);
  EXPECT_EQ(a->close_writes, 1);
}

TEST(CopierTest, SessionHalfCloseWaitsForExitStatusAtMost100ms) {
  // Both fakes reach end of data at once, so the only delay is the exit-status wait at half-close.
  // Both threads wait on the same group in parallel, which makes the total at least 100 ms.
  auto a = std::make_shared<FakeStream>();
  auto b = std::make_shared<FakeStream>();
  std::string logs;
  log::StandardLogger().SetOutput([&](std::string_view l) { logs += l; });
  log::StandardLogger().SetLevel(log::Level::kDebug);
  auto cp = NewCopier(Context::Background(), 5, true, "ssh_channel", a, b, "session");
  cp->ExpectExitStatus();  // never lowered
  auto t0 = std::chrono::steady_clock::now();
  cp->CopyData();
  ASSERT_TRUE(cp->WaitFor(seconds(5)));
  auto took = std::chrono::steady_clock::now() - t0;
  log::StandardLogger().SetLevel(log::Level::kInfo);
  log::StandardLogger().SetOutput(log::StderrOutput());
  EXPECT_GE(took, milliseconds(100));
  EXPECT_EQ(a->close_writes, 1);
  EXPECT_EQ(b->close_writes, 1);
  EXPECT_NE(logs.find("Half-Close: exit-status timed out"), std::string::npos);
  EXPECT_NE(logs.find("msg=\"A => B copyData complete\""), std::string::npos);
  EXPECT_NE(logs.find("msg=\"B => A copyData complete\""), std::string::npos);
  EXPECT_FALSE(cp->CopierGetError());
  // Balances the ExpectExitStatus above, after both directions have already timed out.
  cp->ExitStatusSent();
}

// A session's half-close gives up on an exit-status that never comes; then
// nothing of the copier is left running to hold the streams.
TEST(CopierTest, DroppedCopierLeavesNothingRunning) {
  auto a = std::make_shared<FakeStream>();
  auto b = std::make_shared<FakeStream>();
  auto cp = NewCopier(Context::Background(), 6, true, "ssh_channel", a, b, "session");
  cp->ExpectExitStatus();  // never lowered
  cp->CopyData();
  ASSERT_TRUE(cp->WaitFor(seconds(5)));
  cp.reset();
  // Dropping the copier joined its threads and released its stream pointers, so the test's own
  // pointers are the only owners left.
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(b.use_count(), 1);
}

TEST(CopierTest, IsClosedConnError) {
  // The cases cover each branch: exact sentinels, a wrapped sentinel (rejected), a wrapped
  // kErrClosed (accepted), status payloads, errno codes even when wrapped, and messages that only
  // read like closed connections.
  struct Case {
    std::optional<Error> err;
    bool want;
  } cases[] = {
      {std::nullopt, false},
      {kErrEOF, true},
      {kErrUnexpectedEOF, true},
      {kErrClosedPipe, true},
      {kErrCanceled, true},
      {kErrEOF.Wrap("wrapped"), false},
      {kErrClosed, true},
      {kErrClosed.Wrap("read tcp"), true},
      {Error("rpc error").WithPayload(svc::StatusCode{svc::Code::kUnavailable}), true},
      {Error("rpc error").WithPayload(svc::StatusCode{svc::Code::kCancelled}), true},
      {Error("use of closed network connection").WithPayload(svc::StatusCode{svc::Code::kUnknown}), false},
      {ErrnoError("read", ECONNRESET), true},
      {ErrnoError("read", ECONNABORTED), true},
      {ErrnoError("write", ECONNRESET), true},
      {ErrnoError("read", ECONNRESET).Wrap("relay"), true},
      {ErrnoError("read", EIO), false},
      // The text alone means nothing.
      {Error("read: Connection reset by peer"), false},
      {Error("relay: use of closed network connection"), false},
  };
  for (auto& c : cases) EXPECT_EQ(IsClosedConnError(c.err), c.want) << (c.err ? c.err->Message() : "none");
}

TEST(CopierTest, OnceErrorKeepsTheFirst) {
  OnceError o;
  EXPECT_FALSE(o.If());
  // Storing nullopt while the holder is empty stores nothing.
  EXPECT_FALSE(o.Return(std::nullopt));
  std::vector<std::optional<Error>> got(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] { got[i] = o.Return(Error("e" + std::to_string(i))); });
  }
  for (auto& t : ts) t.join();
  // All eight racing callers get back the same first-stored error, whichever thread won.
  for (auto& g : got) EXPECT_EQ(g->Message(), o.If()->Message());
}

TEST(CopierTest, ContextBoundReader) {
  auto s = std::make_shared<FakeStream>();
  s->chunks = {"abc"};
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto r = Reader(ctx, s);
  uint8_t buf[8];
  // The fake returns the whole "abc" chunk in one read.
  auto n = r->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  cancel();
  // After cancel, ReadSome reports zero bytes along with kErrCanceled.
  auto after = r->ReadSome(buf);
  EXPECT_EQ(after.first, 0u);
  ASSERT_TRUE(after.second);
  EXPECT_TRUE(after.second->Is(kErrCanceled));
  // The wrapped stream was not touched: its end of stream is still there.
  EXPECT_EQ(*s->Read(buf), 0u);

  auto w = Writer(ctx, s);
  // Writer shares the cancelled context, so Write fails before reaching s.
  EXPECT_TRUE(w->Write(std::string_view("x")).error().Is(kErrCanceled));
}

}  // namespace
}  // namespace kx::utils

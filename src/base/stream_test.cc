#include "base/stream.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/filelock.h"
#include "base/process.h"

namespace kx {
namespace {

using namespace std::chrono_literals;

std::span<uint8_t> Buf(std::string& s) {
  return {reinterpret_cast<uint8_t*>(s.data()), s.size()};
}

std::span<const uint8_t> CBuf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(StreamTest, TcpEchoAndHalfClose) {
  auto l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().Message();
  std::thread server([&] {
    auto c = (*l)->Accept(Context::Background());
    ASSERT_TRUE(c);
    auto all = ReadAll(**c);  // until the client's half-close
    ASSERT_TRUE(all);
    ASSERT_TRUE((*c)->Write("echo:" + *all));
    ASSERT_TRUE((*c)->Close());
  });
  auto c = DialTCP(Context::Background(), "127.0.0.1", (*l)->Port());
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Write("hello"));
  ASSERT_TRUE((*c)->CloseWrite());
  auto got = ReadAll(**c);
  server.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "echo:hello");
}

TEST(StreamTest, CloseUnblocksReaderAndContextEndsAccept) {
  auto l = ListenUnix((std::filesystem::temp_directory_path() / ("kx-" + std::to_string(getpid()) + ".sock")).string());
  ASSERT_TRUE(l) << l.error().Message();
  auto c = DialUnix(Context::Background(), (*l)->Address());
  ASSERT_TRUE(c);
  Result<size_t> r = size_t{0};
  std::thread reader([&] {
    std::string b(8, '\0');
    r = (*c)->Read(Buf(b));
  });
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE((*c)->Close());
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrClosed));

  (void)(*l)->Accept(Context::Background());  // take the pending connection
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto a = (*l)->Accept(ctx);
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), kErrDeadlineExceeded));
  cancel();
  ASSERT_TRUE((*l)->Close());
  EXPECT_TRUE(Is((*l)->Accept(Context::Background()).error(), kErrClosed));
}

// Writes to a pipe go in blocks as large as its free room: all of a large
// write arrives in order, and a writer stuck on a full pipe whose reader
// never reads is still woken by Close, as it never writes more than fits.
TEST(StreamTest, PipeWritesArriveWholeAndCloseWakesAFullPipe) {
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + (i >> 12));
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  FdStream in(fds[0], -1);
  {
    FdStream out(-1, fds[1]);
    std::thread writer([&] { ASSERT_TRUE(out.Write(CBuf(data))); });
    std::string got;
    std::string b(100000, '\0');
    while (got.size() < data.size()) {
      auto n = in.Read(Buf(b));
      ASSERT_TRUE(n && *n > 0);
      got.append(b.data(), *n);
    }
    writer.join();
    EXPECT_TRUE(got == data);
  }
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  FdStream idle_in(fds[0], -1);
  FdStream out(-1, fds[1]);
  std::string b(5000, '\0');
  ASSERT_TRUE(out.Write(CBuf(b)));  // part of a page stays unread
  Result<void> w = Ok();
  std::thread writer([&] { w = out.Write(CBuf(data)); });
  // The writer fills the pipe, then waits in poll where Close reaches it.
  int unread = 0;
  long size = fcntl(fds[1], F_GETPIPE_SZ);
  while (unread < size - 4096) ASSERT_EQ(ioctl(fds[1], FIONREAD, &unread), 0);
  ASSERT_TRUE(out.Close());
  writer.join();
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), kErrClosed));
}

// A socket write goes out without a wait while the socket has room, and
// waits for room when it has none: a write far larger than the socket's
// buffers arrives whole and in order, and a writer whose peer never reads is
// woken by Close.
TEST(StreamTest, SocketWritesArriveWholeAndCloseWakesAFullSocket) {
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + (i >> 12));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  {
    FdStream a(sv[0], sv[0]), b(sv[1], sv[1]);
    std::thread writer([&] { ASSERT_TRUE(a.Write(CBuf(data))); });
    std::string got;
    std::string buf(100000, '\0');
    while (got.size() < data.size()) {
      auto n = b.Read(Buf(buf));
      ASSERT_TRUE(n && *n > 0);
      got.append(buf.data(), *n);
    }
    writer.join();
    EXPECT_TRUE(got == data);
  }
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  FdStream a(sv[0], sv[0]), idle(sv[1], sv[1]);
  Result<void> w = Ok();
  std::thread writer([&] { w = a.Write(CBuf(data)); });
  // Once bytes wait unread the writer has begun; the peer never reads, so it
  // cannot finish, and Close ends it wherever it is.
  int unread = 0;
  while (unread == 0) ASSERT_EQ(ioctl(sv[1], FIONREAD, &unread), 0);
  ASSERT_TRUE(a.Close());
  writer.join();
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), kErrClosed));
}

TEST(StreamTest, DialRefusedAndBadAddresses) {
  auto l = ListenTCP("127.0.0.1", 0);
  uint16_t port = (*l)->Port();
  l->reset();
  auto c = DialTCP(Context::Background(), "127.0.0.1", port);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("dial tcp 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(JoinHostPort("::1", 22), "[::1]:22");
  EXPECT_EQ(SplitHostPort("[::1]:22")->first, "::1");
  EXPECT_EQ(SplitHostPort("host:4421")->second, 4421);
  EXPECT_FALSE(SplitHostPort("host"));
  EXPECT_FALSE(SplitHostPort("host:99999"));
  EXPECT_FALSE(SplitHostPort("a:b:1"));
}

TEST(ProcessTest, RunCollectsOutputStatusAndInput) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "cat; echo err >&2; exit 3"};
  auto r = RunProcess(Context::Background(), o, "in");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "in");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 3);

  o.argv = {"pwd"};
  o.dir = "/";
  o.env = std::vector<std::string>{"ONLY=1"};
  EXPECT_EQ(RunProcess(Context::Background(), o)->out, "/\n");

  o.argv = {"/nonexistent/binary"};
  EXPECT_FALSE(RunProcess(Context::Background(), o));
}

TEST(ProcessTest, ContextEndKillsChild) {
  ProcessOptions o;
  o.argv = {"sleep", "30"};
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto start = std::chrono::steady_clock::now();
  auto p = Process::Start(ctx, o);
  ASSERT_TRUE(p);
  ExitStatus st = (*p)->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the sleep's 30 s
  EXPECT_EQ(st.signal, SIGKILL);
  cancel();
}

TEST(FileLockTest, SecondHolderTimesOutThenGetsIt) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("kx-lock-" + std::to_string(getpid()))).string();
  auto a = FileLock::Acquire(Context::Background(), path, 1s);
  ASSERT_TRUE(a);
  auto start = std::chrono::steady_clock::now();
  auto b = FileLock::Acquire(Context::Background(), path, 100ms);
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), kErrLockTimeout));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // Another process is excluded too.
  ProcessOptions o;
  o.argv = {"flock", "-n", path, "true"};
  EXPECT_EQ(RunProcess(Context::Background(), o)->status.code, 1);

  std::thread release([&] {
    std::this_thread::sleep_for(30ms);
    a->Unlock();
  });
  auto c = FileLock::Acquire(Context::Background(), path, 20s);
  release.join();
  EXPECT_TRUE(c);
  std::filesystem::remove(path);
}

TEST(FileLockTest, TryLockAnswersAtOnce) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("kx-trylock-" + std::to_string(getpid()))).string();
  auto a = FileLock::Open(path);
  auto b = FileLock::Open(path);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(*a->TryLock());
  EXPECT_FALSE(*b->TryLock());  // another handle of the same process
  a->Unlock();
  EXPECT_TRUE(*b->TryLock());
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kx

#include "localkx/broker/gate.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace kx::localkx::broker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the gate hands over, in order, with the time.
struct Handed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, Clock::time_point>> fds;

  void Take(int fd) {
    std::lock_guard l(mu);
    fds.emplace_back(fd, Clock::now());
    cv.notify_all();
  }
  bool WaitFor(size_t n, Duration limit = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return fds.size() >= n; });
  }
  ~Handed() {
    for (auto& [fd, at] : fds) UniqueFd(fd).reset();
  }
};

UniqueFd Dial(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// True when the gate closed `fd` (end of file) within `limit`.
bool ClosedWithin(int fd, Duration limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())) != 1) {
    return false;
  }
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

std::unique_ptr<Gate> Started(GateOptions o, Handed& h) {
  Result<std::unique_ptr<Gate>> g = Gate::Listen("127.0.0.1:0", o);
  EXPECT_TRUE(g) << g.error().Message();
  (*g)->Start([&h](int fd) { h.Take(fd); });
  return std::move(*g);
}

// Silent connections never reach the server; when they fill the gate the
// oldest is dropped, and a newer one that speaks goes through at once with its
// bytes unread.
TEST(Gate, SilentConnectionsWaitAndTheOldestGoFirst) {
  Handed h;
  auto gate = Started({.maxWaiting = 3, .quiet = 60s, .maxHandshakes = 100, .handshake = 5s}, h);
  std::vector<UniqueFd> conns;
  for (int i = 0; i < 5; ++i) conns.push_back(Dial(gate->port()));
  EXPECT_TRUE(ClosedWithin(conns[0].get(), 10s));
  EXPECT_TRUE(ClosedWithin(conns[1].get(), 10s));
  ASSERT_EQ(::send(conns[4].get(), "hello", 5, 0), 5);
  ASSERT_TRUE(h.WaitFor(1));
  char buf[8] = {};
  {
    std::lock_guard l(h.mu);
    ASSERT_EQ(h.fds.size(), 1u);
    pollfd p{h.fds[0].first, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_EQ(::recv(h.fds[0].first, buf, sizeof buf, 0), 5);
  }
  EXPECT_EQ(std::string(buf), "hello");
  GateCounts c = gate->Counts();
  EXPECT_EQ(c.accepted, 5u);
  EXPECT_EQ(c.dropped, 2u);
  EXPECT_EQ(c.handed, 1u);
  EXPECT_EQ(c.waiting, 2u);
}

// A connection that stays silent is closed after the quiet period; one that
// goes away is forgotten.
TEST(Gate, SilenceEnds) {
  Handed h;
  auto gate = Started({.maxWaiting = 100, .quiet = 200ms, .maxHandshakes = 100, .handshake = 5s}, h);
  UniqueFd silent = Dial(gate->port());
  UniqueFd gone = Dial(gate->port());
  gone.reset();
  auto start = Clock::now();
  EXPECT_TRUE(ClosedWithin(silent.get(), 10s));
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_EQ(gate->Counts().handed, 0u);
}

// No more than maxHandshakes go to the server within one handshake period;
// the rest wait their turn in order.
TEST(Gate, HandshakesAreRationed) {
  Handed h;
  auto gate = Started({.maxWaiting = 100, .quiet = 10s, .maxHandshakes = 2, .handshake = 400ms}, h);
  std::vector<UniqueFd> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(Dial(gate->port()));
    ASSERT_EQ(::send(conns.back().get(), "x", 1, 0), 1);
  }
  ASSERT_TRUE(h.WaitFor(3));
  std::lock_guard l(h.mu);
  EXPECT_LT(h.fds[1].second - h.fds[0].second, 300ms);
  EXPECT_GE(h.fds[2].second - h.fds[0].second, 390ms);
}

// Closing ends the thread, the listening socket and every waiting connection.
TEST(Gate, CloseDropsTheWaiting) {
  Handed h;
  auto gate = Started({}, h);
  UniqueFd c = Dial(gate->port());
  int port = gate->port();
  ASSERT_TRUE(ClosedWithin(c.get(), 0ms) == false);
  gate->Close();
  EXPECT_TRUE(ClosedWithin(c.get(), 10s));
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  gate->Close();  // again: nothing
}

}  // namespace
}  // namespace kx::localkx::broker

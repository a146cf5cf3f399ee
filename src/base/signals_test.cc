/*
 * Raises signals at the test process itself and checks that a watch cancels its context, keeps the
 * first signal, gives the earlier handler back when dropped, and allows one watch at a time.
 */
#include "base/signals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace kx {
namespace {

std::atomic<int> g_earlier{0};
extern "C" void CountEarlier(int) { ++g_earlier; }

TEST(SignalWatch, EachWatchedSignalEndsItsContextInsteadOfTheProcess) {
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // w is destroyed at the end of each pass, so each iteration also checks that a new watch can
    // start after the previous one ended.
    auto w = SignalWatch::Start(Context::Background(), {SIGHUP, SIGTERM, SIGINT});
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_FALSE((*w)->ctx().Done());
    ASSERT_EQ(::raise(sig), 0);
    (*w)->ctx().Wait();
    EXPECT_EQ((*w)->Received(), sig);
    EXPECT_TRUE((*w)->ctx().Err()->Is(kErrCanceled));
    // A second signal keeps the first as the reason.
    ASSERT_EQ(::raise(sig == SIGHUP ? SIGTERM : SIGHUP), 0);
    // Whether or not the thread has read the second byte yet, Received must still be the first
    // signal.
    EXPECT_EQ((*w)->Received(), sig);
  }
}

TEST(SignalWatch, DroppedWatchPutsBackTheEarlierHandling) {
  struct sigaction sa {}, old {};
  sa.sa_handler = CountEarlier;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  g_earlier = 0;
  {
    auto w = SignalWatch::Start(Context::Background(), {SIGUSR1});
    ASSERT_TRUE(w);
    ASSERT_EQ(::raise(SIGUSR1), 0);
    (*w)->ctx().Wait();
    EXPECT_EQ(g_earlier, 0);
  }
  ASSERT_EQ(::raise(SIGUSR1), 0);  // a thread's own signal is handled before raise returns
  EXPECT_EQ(g_earlier, 1);
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(SignalWatch, OneAtATimeAndTheParentEndsIt) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto w = SignalWatch::Start(parent, {SIGUSR2});
  ASSERT_TRUE(w);
  auto second = SignalWatch::Start(Context::Background(), {SIGUSR1});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrSignalWatchActive));
  cancel();
  EXPECT_TRUE((*w)->ctx().Done());
  EXPECT_EQ((*w)->Received(), 0);
  w->reset();
  // An unusable signal is refused, and the refusal leaves no watch behind.
  auto bad = SignalWatch::Start(Context::Background(), {SIGUSR2, SIGKILL});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(kErrSignalWatchActive)) << bad.error().Message();
  EXPECT_TRUE(SignalWatch::Start(Context::Background(), {SIGUSR2}));
}

}  // namespace
}  // namespace kx

#include "base/threads.h"

#include <atomic>

#include <gtest/gtest.h>

namespace kx {
namespace {

TEST(ThreadGroupTest, EndingTheGroupOrItsParentCancelsAndJoinsEveryThread) {
  for (bool by_parent : {false, true}) {
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    std::atomic<int> ended = 0;
    {
      ThreadGroup g(parent);
      for (int i = 0; i < 3; ++i) {
        g.Go([&ended](const Context& ctx) {
          ctx.Wait();
          ++ended;
        });
      }
      if (by_parent) {
        cancel_parent();
        g.Join();
        EXPECT_EQ(ended, 3);
      }
    }  // the destructor cancels what is still running and waits for it
    EXPECT_EQ(ended, 3) << "by_parent=" << by_parent;
  }
}

// A thread that starts another as the group ends (a task filed by a retry
// that was inside its init) is waited for too.
TEST(ThreadGroupTest, JoinWaitsForThreadsStartedWhileItWaits) {
  std::atomic<bool> second_ended = false;
  {
    ThreadGroup g;
    g.Go([&g, &second_ended](const Context& ctx) {
      ctx.Wait();
      g.Go([&second_ended](const Context&) { second_ended = true; });
    });
    g.Cancel();
    g.Join();
    EXPECT_TRUE(second_ended);
  }
}

TEST(ThreadGroupTest, IsGroupThreadOnlyOnTheGroupsOwnThreads) {
  ThreadGroup a, b;
  std::atomic<int> in_a = -1, in_b = -1, nested_in_a = -1;
  a.Go([&](const Context&) {
    in_a = a.IsGroupThread();
    in_b = b.IsGroupThread();
    b.Go([&](const Context&) { nested_in_a = a.IsGroupThread(); });
  });
  a.Join();
  b.Join();
  EXPECT_FALSE(a.IsGroupThread());
  EXPECT_EQ(in_a, 1);
  EXPECT_EQ(in_b, 0);
  EXPECT_EQ(nested_in_a, 0) << "a thread another group's thread started belongs to that other group";
}

}  // namespace
}  // namespace kx

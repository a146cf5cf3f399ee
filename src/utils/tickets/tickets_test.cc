/*
 * Tests the dispenser's numbering, reseeding and thread safety, ticket ordering and JSON round
 * trips. With a fake clock, it also tests the ticker's catch-up, Reset checks and cancellation.
 */
#include "utils/tickets/tickets.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "utils/ticker/ticker.h"

namespace kx::utils::tickets {
namespace {

using std::chrono::seconds;

TEST(TicketsTest, DispenserNumbersAndReseed) {
  FakeClock clock;
  TicketDispenser d(clock);
  EXPECT_EQ(d.GetTicket().Number(), 1u);
  EXPECT_EQ(d.GetTicket().Number(), 2u);

  struct Case {
    uint64_t at;
    std::vector<uint64_t> stored;
    uint64_t next;
  } cases[] = {{0, {4, 9, 2}, 10}, {5, {3, 1}, 6}, {0, {}, 1}, {2, {0}, 3}};
  for (const auto& c : cases) {
    TicketDispenser td(clock);
    for (uint64_t i = 0; i < c.at; ++i) td.GetTicket();
    std::vector<Ticket> stored;
    for (uint64_t n : c.stored) stored.emplace_back(n, clock.Now());
    td.SetIncrementState(stored);
    EXPECT_EQ(td.GetTicket().Number(), c.next) << c.at;
  }
}

TEST(TicketsTest, ConcurrentCallersNeverShareANumber) {
  FakeClock clock;
  TicketDispenser d(clock);
  std::vector<std::vector<uint64_t>> got(8);
  {
    std::vector<std::jthread> threads;
    for (auto& g : got)
      threads.emplace_back([&d, &g] {
        for (int i = 0; i < 1000; ++i) g.push_back(d.GetTicket().Number());
      });
  }
  std::set<uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // 8000 distinct numbers whose largest is 8000 means no number was repeated or skipped.
  EXPECT_EQ(all.size(), 8000u);
  EXPECT_EQ(*all.rbegin(), 8000u);
}

TEST(TicketsTest, Ordering) {
  SystemTime t0 = SystemTime(seconds(1000));
  Ticket a(1, t0), b(2, t0 - seconds(5)), a2(1, t0 + seconds(1));
  EXPECT_FALSE(*a.Before(a));
  EXPECT_FALSE(*a.After(a));
  EXPECT_TRUE(*a.Equals(a));
  // Numbers decide, whatever the times say.
  EXPECT_TRUE(*a.Before(b));
  EXPECT_TRUE(*b.After(a));
  EXPECT_FALSE(*a.Equals(b));
  // Same number, different time: each comparison fails with the sentinel instead of answering.
  for (auto r : {a.Before(a2), a.After(a2), a.Equals(a2)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrInvalidDispensing));
    EXPECT_EQ(r.error().Message(),
              "invalid ticket dispensing.  two tickets have the same number, but not the same timestamp");
  }
  Ticket older(1, t0 - seconds(29)), exact(1, t0 - seconds(30)), other(2, t0);
  // Grace is strict. t0-29 s plus 30 s is t0+1 s, which is later than t0, but t0-30 s plus 30 s is
  // exactly t0 and does not count.
  EXPECT_TRUE(older.AfterTicketedTimeWithGracePeriod(other, seconds(30)));
  EXPECT_FALSE(exact.AfterTicketedTimeWithGracePeriod(other, seconds(30)));
  EXPECT_TRUE(a.BeforeTime(t0 + seconds(1)));
  EXPECT_FALSE(a.AfterTime(t0));
}

TEST(TicketsTest, JSON) {
  EXPECT_EQ(Ticket().MarshalJSON(), R"({"number":0,"timestamp_nanos":0})");
  // The Unix epoch writes the same 0 as the default time.
  EXPECT_EQ(Ticket(0, SystemTime(std::chrono::nanoseconds(0))).MarshalJSON(), R"({"number":0,"timestamp_nanos":0})");
  Ticket z;
  ASSERT_TRUE(z.UnmarshalJSON(R"({"number":0,"timestamp_nanos":0})"));
  EXPECT_TRUE(z.IsZero());
  Ticket t(7, SystemTime(std::chrono::nanoseconds(1700000000123456789)));
  Ticket back;
  ASSERT_TRUE(back.UnmarshalJSON(t.MarshalJSON()));
  EXPECT_TRUE(*back.Equals(t));
  EXPECT_EQ(back.Time(), t.Time());
  // A bad document leaves the ticket as it was.
  EXPECT_FALSE(back.UnmarshalJSON("{"));
  // A string for number fails validation and leaves the earlier 7 in place.
  EXPECT_FALSE(back.UnmarshalJSON(R"({"number":"x"})"));
  EXPECT_EQ(back.Number(), 7u);
}

TEST(TickerTest, ResetInPlaceAndNoQueuedTicks) {
  FakeClock clock;
  ticker::Ticker tk(clock, seconds(5));
  Context ctx = Context::Background();
  // Period 5 s: the ticks due at 5, 10 and 15 have passed, so the first Wait returns at once and
  // the next tick is set to 20.
  clock.Advance(seconds(17));  // three periods passed: one tick only
  ASSERT_TRUE(tk.Wait(ctx));
  SystemTime before = clock.Now();
  std::jthread waiter([&] { ASSERT_TRUE(tk.Wait(ctx)); });
  // The waiter has started its 3 s sleep to the tick at 20 before the clock moves.
  ASSERT_TRUE(clock.WaitForSleeps(1, seconds(20)));
  clock.Advance(seconds(3));  // the next tick keeps the phase: 20 s from start
  waiter.join();
  EXPECT_EQ(clock.Now() - before, seconds(3));
  EXPECT_FALSE(tk.Reset(seconds(0)));
  EXPECT_FALSE(tk.Reset(seconds(-1)));
  ASSERT_TRUE(tk.Reset(seconds(2)));
  EXPECT_EQ(tk.Period(), seconds(2));
  // With auto-advance the clock moves by each requested sleep, so Wait takes exactly the new 2 s
  // period.
  clock.SetAutoAdvance(true);
  SystemTime t = clock.Now();
  ASSERT_TRUE(tk.Wait(ctx));
  EXPECT_EQ(clock.Now() - t, seconds(2));
  auto [child, cancel] = WithCancel(ctx);
  cancel();
  // A context cancelled before Wait makes it return the context's error without a tick.
  EXPECT_FALSE(tk.Wait(child));
}

}  // namespace
}  // namespace kx::utils::tickets

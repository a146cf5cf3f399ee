/*
 * Tests working-set trimming in three ways: TrimmableRanges against a hand-written smaps text,
 * TrimWorkingSet against this very process, and IdleTrimmer driven period by period through a fake
 * clock and fake probes. The live test sets up a private copy inside a read-only range and a
 * second file mapping before trimming, then checks that both read back unchanged. The trimmer test
 * changes CPU time and resident size only while the trimmer sleeps, so each period's decision can
 * be checked on its own.
 */
#include "base/workingset.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace kx {
namespace {

TEST(TrimmableRanges, OnlyCleanReadOnlyFilePages) {
  // Each mapping shows one rule. Left out: the range holding a private copy (Anonymous 4 kB), the
  // writable ranges, the anonymous heap, the range with Rss 0, the locked one, the unreadable
  // Anonymous count and the vdso. Kept: a shared read-only file, a deleted file and a path with a
  // space. The garbage line is skipped, and the last entry ends without a newline.
  const char* smaps =
      "00400000-00410000 r-xp 00000000 08:01 11 /usr/bin/prog\n"
      "Rss:                  64 kB\n"
      "Anonymous:             0 kB\n"
      "Locked:                0 kB\n"
      // relocated then protected: its private pages must stay
      "00410000-00412000 r--p 00010000 08:01 11 /usr/bin/prog\n"
      "Rss:                   8 kB\n"
      "Anonymous:             4 kB\n"
      "00412000-00414000 rw-p 00012000 08:01 11 /usr/bin/prog\n"
      "Rss:                   8 kB\n"
      "Anonymous:             0 kB\n"
      "01000000-02000000 rw-p 00000000 00:00 0 \n"
      "Rss:                 100 kB\n"
      "Anonymous:           100 kB\n"
      "7f0000000000-7f0000004000 r--s 00000000 08:01 12 /var/lib/x/with space.db\n"
      "Rss:                  16 kB\n"
      "Anonymous:             0 kB\n"
      "VmFlags: rd sh mr mw me ms sd\n"
      "7f0000004000-7f0000008000 r-xp 00000000 08:01 13 /usr/lib/gone.so (deleted)\n"
      "Rss:                   4 kB\n"
      "Anonymous:             0 kB\n"
      "7f0000008000-7f000000c000 r-xp 00000000 08:01 14 /usr/lib/cold.so\n"
      "Rss:                   0 kB\n"
      "Anonymous:             0 kB\n"
      "7f000000c000-7f0000010000 r-xp 00000000 08:01 15 /usr/lib/locked.so\n"
      "Rss:                  16 kB\n"
      "Anonymous:             0 kB\n"
      "Locked:               16 kB\n"
      "7f0000010000-7f0000014000 r-xp 00000000 08:01 16 /usr/lib/odd.so\n"
      "Rss:                  16 kB\n"
      "Anonymous:           many kB\n"
      "7ffd00000000-7ffd00002000 r-xp 00000000 00:00 0 [vdso]\n"
      "Rss:                   8 kB\n"
      "Anonymous:             0 kB\n"
      "garbage line\n"
      "7f0000020000-7f0000024000 r-xp 00000000 08:01 17 /usr/lib/last.so\n"
      "Rss:                  12 kB\n"
      "Anonymous:             0 kB";
  std::vector<PageRange> got = TrimmableRanges(smaps);
  struct Want {
    uintptr_t begin, end;
    uint64_t resident;
  };
  // Sizes come from the Rss lines in kB, so 64 kB is 64 << 10 bytes, and the ranges are expected
  // in the order of the text.
  std::vector<Want> want{{0x400000, 0x410000, 64 << 10},
                         {0x7f0000000000, 0x7f0000004000, 16 << 10},
                         {0x7f0000004000, 0x7f0000008000, 4 << 10},
                         {0x7f0000020000, 0x7f0000024000, 12 << 10}};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].begin, want[i].begin) << i;
    EXPECT_EQ(got[i].end, want[i].end) << i;
    EXPECT_EQ(got[i].resident, want[i].resident) << i;
  }
  EXPECT_TRUE(TrimmableRanges("").empty());
}

// Unmaps on scope exit, also when an ASSERT returns early; MAP_FAILED means there is nothing to
// undo.
struct Mapped {
  void* p = MAP_FAILED;
  size_t n = 0;
  ~Mapped() {
    if (p != MAP_FAILED) ::munmap(p, n);
  }
};

// True when a range starting at `begin` is trimmable right now. Ranges with Rss 0 are left out, so
// for a touched mapping this also means it still has resident pages.
bool Listed(uintptr_t begin) {
  UniqueFd fd(::open("/proc/self/smaps", O_RDONLY | O_CLOEXEC));
  std::string text;
  char buf[1 << 16];
  // Read to the end in chunks, since the smaps text can be longer than one read.
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  for (const PageRange& r : TrimmableRanges(text)) {
    if (r.begin == begin) return true;
  }
  return false;
}

// Aligned to 64 KiB, so its start is page aligned for any page size up to that, as mprotect
// requires, and its first page holds only this array.
alignas(65536) const char kReadOnly[65536] = "read-only data of the test program";

// Pages of loaded objects go and read back the same; a private copy in a
// read-only range stays, and so do files mapped by other means.
TEST(TrimWorkingSet, DropsCleanLoadedPagesOnly) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  // Hidden from the compiler, which would otherwise read the initializer.
  const char* ro = kReadOnly;
  asm volatile("" : "+r"(ro));
  // Writing one byte through a briefly writable page gives the read-only range a private copy, the
  // case that must survive the trim; the check after the trim sees 'R' only if that copy was kept.
  ASSERT_EQ(::mprotect(const_cast<char*>(ro), page, PROT_READ | PROT_WRITE), 0);
  const_cast<volatile char*>(ro)[0] = 'R';
  ASSERT_EQ(::mprotect(const_cast<char*>(ro), page, PROT_READ), 0);

  char path[] = "/tmp/kx-workingset-XXXXXX";
  UniqueFd fd(::mkstemp(path));
  ASSERT_TRUE(fd.valid());
  ::unlink(path);
  // Sixteen pages of 'x', so memcmp can show afterwards that every page still reads back the
  // pattern.
  const size_t n = 16 * page;
  std::string pattern(n, 'x');
  ASSERT_EQ(::write(fd.get(), pattern.data(), n), ssize_t(n));
  // Private and read-only, so smaps shows it as a clean file range; reading one byte per page
  // makes every page resident.
  Mapped other{::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd.get(), 0), n};
  ASSERT_NE(other.p, MAP_FAILED);
  volatile char sum = 0;
  for (size_t i = 0; i < n; i += page) sum = sum + static_cast<const char*>(other.p)[i];
  (void)sum;
  // The mapping must count as trimmable before the trim, or the check after it would prove
  // nothing.
  ASSERT_TRUE(Listed(reinterpret_cast<uintptr_t>(other.p)));

  Result<TrimResult> r = TrimWorkingSet();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_GT(r->ranges, 0u);
  EXPECT_GT(r->bytes, 0u);
  EXPECT_EQ(std::string(ro), "Read-only data of the test program");
  // Still listed after the trim means it still has resident pages: TrimWorkingSet left this
  // mapping alone although TrimmableRanges accepts it.
  EXPECT_TRUE(Listed(reinterpret_cast<uintptr_t>(other.p)));
  EXPECT_EQ(std::memcmp(other.p, pattern.data(), n), 0);
}

TEST(IdleTrimmer, TrimsOnceQuietAfterGrowth) {
  struct Period {
    Duration cpu;        // used during the period
    uint64_t resident;   // at its end
    bool trims;
  };
  using std::chrono::milliseconds;
  const uint64_t MiB = 1 << 20;
  // Starts at 10 MiB; the trim brings it to 6 MiB.
  const std::vector<Period> periods{
      {milliseconds(500), 20 * MiB, false},  // busy
      {milliseconds(5), 20 * MiB, true},     // quiet after the burst
      {milliseconds(5), 7 * MiB, false},     // under the growth from the trimmed size
      {milliseconds(5), 8 * MiB, true},      // 2 MiB over it
      {milliseconds(30), 30 * MiB, false},   // busy again
  };
  FakeClock clock;
  std::mutex mu;
  Duration cpu{0};
  uint64_t resident = 10 * MiB;
  int trims = 0;
  IdleTrimmer::Options o;
  o.clock = &clock;
  // The probes run on the trimmer's thread, so they share one mutex with the test body.
  o.probes.cpu = [&] {
    std::lock_guard l(mu);
    return cpu;
  };
  o.probes.resident = [&] {
    std::lock_guard l(mu);
    return resident;
  };
  o.probes.trim = [&]() -> Result<TrimResult> {
    std::lock_guard l(mu);
    trims++;
    // A trim sets the resident size to 6 MiB, the base that later growth is measured from.
    resident = 6 * MiB;
    return TrimResult{};
  };
  IdleTrimmer t(o);
  int wantTrims = 0;
  // Traced with the defaults (quietCpu 20 ms, growth 2 MiB). Period 0 used 500 ms: no trim. Period
  // 1 used 5 ms, and 20 MiB is 10 over the start: it trims to 6. Period 2 ends at 7 MiB, only 1
  // over. Period 3 ends at 8 MiB, exactly 2 over: it trims. Period 4 used 30 ms: no trim.
  for (size_t i = 0; i < periods.size(); ++i) {
    // The probes change only once the trimmer has started its (i+1)th sleep, so its next look sees
    // the whole period's values.
    ASSERT_TRUE(clock.WaitForSleeps(int(i) + 1, std::chrono::seconds(20)));
    {
      std::lock_guard l(mu);
      cpu += periods[i].cpu;
      resident = periods[i].resident;
    }
    clock.Advance(o.period);
    wantTrims += periods[i].trims;
    // The next sleep shows the trimmer has finished its look at this period, so the trim count can
    // be read.
    ASSERT_TRUE(clock.WaitForSleeps(int(i) + 2, std::chrono::seconds(20)));
    std::lock_guard l(mu);
    EXPECT_EQ(trims, wantTrims) << "period " << i;
  }
}

}  // namespace
}  // namespace kx

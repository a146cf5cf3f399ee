/*
 * Tests the event buffer against real files in a temporary directory of its own for each test:
 * opening, blocking Consume and its wake-up, batching and redelivery until commit, survival across
 * a reopen, rotation and retirement of data files, numeric drain order, undecodable records, lock
 * contention, and recovery from a damaged index and data file. The fake clock keeps the cleanup
 * thread idle, so each test drives cleanup by calling cleanupTick itself. Each IndexKeys check
 * comes after Close, because an open buffer keeps the index locked; the second-open test shows
 * that lock as a timeout.
 */
#include "lbuf/lbuf.h"
#include "lbuf/lbuf_testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/fault_fs.h"

#include <filesystem>
#include <future>
#include <set>

namespace kx::lbuf {
namespace {

namespace fs = std::filesystem;
using localstore::Engine;
using localstore::Tx;
using localstore::U64Key;

// The reference dynamic_cast throws std::bad_cast for any record that is not a window-size record,
// so use this only on buffers filled with Winch records.
uint64_t SessionOf(const StoredMsg& m) { return dynamic_cast<const shconn::CMShellWinch&>(*m.Msg).Session; }

// Lists the data file numbers in the index by opening it directly, so the buffer must be closed
// first or the open fails.
std::vector<uint64_t> IndexKeys(const std::string& path) {
  auto db = Engine::Open(path);
  EXPECT_TRUE(db);
  std::vector<uint64_t> out;
  EXPECT_TRUE((*db)->View([&](Tx& tx) -> Result<void> {
    return tx.ForEach(bucketBufferFiles, [&](std::string_view k, std::string_view) -> Result<void> {
      uint64_t n;
      localstore::ParseU64Key(k, &n);
      out.push_back(n);
      return Ok();
    });
  }));
  return out;
}

class LbufTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Adding the process id and the test name keeps parallel runs and separate tests from sharing
    // files.
    dir_ = fs::temp_directory_path() /
           ("lbuf_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "buffer.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Lbuf> OpenBuf() {
    // Only the clock is faked; the default file system does the real renames and removals.
    auto b = std::make_unique<Lbuf>(path_, clock_);
    auto st = b->Open();
    EXPECT_TRUE(st) << st.error().Message();
    return b;
  }

  // Takes what is there now (a short deadline ends the wait when nothing is).
  // What is ready now; the bound leaves a slow machine time to read it.
  std::vector<StoredMsg> TakeNow(Lbuf& b, int desired = 100) {
    // A deadline ending the wait is the normal "nothing there" answer and gives an empty vector;
    // any other error fails the test.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(500));
    auto r = b.Consume(ctx, desired);
    cancel();
    if (!r) {
      EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << r.error().Message();
      return {};
    }
    return *r;
  }

  fs::path dir_;
  std::string path_;
  FakeClock clock_;  // the cleanup thread never ticks by itself
};

// Damage a careless administrator or a crash leaves: a truncated index with
// an unlisted data file beside it, and a data file of random bytes.
class DamagedLbufTest : public LbufTest {
 protected:
  void SetUp() override {
    LbufTest::SetUp();
    // Builds a working buffer of 20 records in data file 1, then damages it: the file is renamed
    // to 2, which the index does not list, the index is cut to a third of its size, and a new file
    // 1 is filled with 8192 bytes of noise.
    ASSERT_TRUE(SeedRecords(path_, 20));
    fs::rename(path_ + ".1", path_ + ".2");
    fs::resize_file(path_, fs::file_size(path_) / 3);
    std::string noise;
    for (int i = 0; i < 8192; ++i) noise += char((i * 7919 + 13) & 0xff);
    std::ofstream(path_ + ".1", std::ios::binary) << noise;
  }
  std::string Contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The names of the set-aside files with the ".damaged-<time>" suffix removed and sorted, so
  // tests can compare them without knowing the time.
  std::vector<std::string> SetAside() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name.find(".damaged-") != std::string::npos) out.push_back(name.substr(0, name.find(".damaged-")));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DamagedLbufTest, DamagedFilesAreSetAsideAndUnlistedOnesDrained) {
  auto b = OpenBuf();
  // Both the truncated index and the noise file are set aside, while the unlisted file 2 is
  // adopted, so all 20 records come from it.
  EXPECT_EQ(SetAside(), (std::vector<std::string>{"buffer.db", "buffer.db.1"}));
  auto got = TakeNow(*b);
  ASSERT_EQ(got.size(), 20u);
  for (const auto& m : got) EXPECT_EQ(m.Db, 2u);
  // A new file never takes a number used before.
  ASSERT_TRUE(b->Committed(got));
  // A rotate size of 0 makes the next tick start a new data file, which must be number 3 because 2
  // was already seen.
  b->SetRotateSize(0);
  b->cleanupTick();
  ASSERT_TRUE(b->AddEvent(Winch(99)));
  auto next = TakeNow(*b);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].Db, 3u);
  ASSERT_TRUE(b->Close());
  // The rebuilt index ends up listing only file 3, so the drained file 2 was retired.
  EXPECT_EQ(IndexKeys(path_), std::vector<uint64_t>{3});
}

TEST_F(DamagedLbufTest, FailedSetAsideLeavesTheFileAsItIsAndTheRestRuns) {
  const std::string noise = Contents(path_ + ".1");
  FaultFileSystem ffs;
  // Only renames of data file 1 fail, so the index can still be set aside; Injected() == 1 proves
  // exactly one rename was refused.
  ffs.Fail(FsOp::kRename, ENOSPC, "buffer.db.1", -1);
  Lbuf b(path_, clock_, ffs);
  ASSERT_TRUE(b.Open());
  EXPECT_EQ(ffs.Injected(), 1);
  // A failed set-aside leaves the noise file exactly as it was, and opening goes on with file 2.
  EXPECT_EQ(Contents(path_ + ".1"), noise);
  EXPECT_EQ(SetAside(), (std::vector<std::string>{"buffer.db"}));
  EXPECT_EQ(TakeNow(b).size(), 20u);
  ASSERT_TRUE(b.AddEvent(Winch(1)));
  ASSERT_TRUE(b.Close());
}

TEST_F(LbufTest, OpenCreatesFileOneAndConsumeWakesOnAdd) {
  auto b = OpenBuf();
  EXPECT_TRUE(fs::exists(path_ + ".1"));
  // The index is created readable and writable by its owner only, with no other permission bits.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto pending = std::async(std::launch::async, [&] { return b->Consume(Context::Background(), 100); });
  // The consumer must still be blocked after 50 ms, since the new buffer holds nothing.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(b->AddEvent(Winch(7)));
  auto got = pending.get();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Db, 1u);
  // The first record gets key 1 in data file 1.
  EXPECT_EQ((*got)[0].Id, 1u);
  EXPECT_EQ(SessionOf((*got)[0]), 7u);
  ASSERT_TRUE(b->Close());
  EXPECT_EQ(IndexKeys(path_), std::vector<uint64_t>{1});
}

TEST_F(LbufTest, ContextEndingWhileWaitingReturnsItsError) {
  auto b = OpenBuf();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The lambda takes its own copy of ctx, because structured bindings cannot be captured by
  // reference in every language mode.
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return b->Consume(ctx, 100); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled));
}

TEST_F(LbufTest, BatchesAndNothingTwiceAfterCommit) {
  ASSERT_TRUE(SeedRecords(path_, 300));
  auto b = OpenBuf();
  // 300 seeded records come back in batches of 100, the size TakeNow asks for.
  auto first = TakeNow(*b);
  ASSERT_EQ(first.size(), 100u);
  // Not committed: the same records come again.
  auto again = TakeNow(*b);
  ASSERT_EQ(again.size(), 100u);
  EXPECT_EQ(again[0].Id, first[0].Id);
  std::set<uint64_t> seen;
  std::vector<size_t> sizes;
  while (true) {
    auto batch = TakeNow(*b);
    if (batch.empty()) break;
    sizes.push_back(batch.size());
    for (const auto& m : batch) {
      EXPECT_TRUE(seen.insert(m.Id).second) << "record " << m.Id << " returned twice";
      // SeedRecords sets each record's session to its key, so a mismatch means a record came back
      // under the wrong key.
      EXPECT_EQ(SessionOf(m), m.Id);
      EXPECT_EQ(m.Db, 1u);
    }
    ASSERT_TRUE(b->Committed(batch));
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 100}));
  EXPECT_EQ(seen.size(), 300u);
}

TEST_F(LbufTest, RecordsSurviveReopen) {
  {
    auto b = OpenBuf();
    ASSERT_TRUE(b->AddEvent(Winch(1)));
    ASSERT_TRUE(b->AddEvent(Winch(2)));
    // Committed reads only Db and Id, so a message without a body is enough to delete record 1;
    // the scope's end closes the buffer through the destructor.
    ASSERT_TRUE(b->Committed({StoredMsg{1, 1, nullptr}}));
  }
  auto b = OpenBuf();
  auto got = TakeNow(*b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(SessionOf(got[0]), 2u);
}

TEST_F(LbufTest, RotationAndCleanup) {
  auto b = OpenBuf();
  shconn::CMShellOutput big;
  big.Data = std::string(64 * 1024, 'x');
  while (fs::file_size(path_ + ".1") <= 1000000) ASSERT_TRUE(b->AddEvent(big));
  // Once file 1 is past the default rotate size of 1000000 bytes, one tick adds file 2 and makes
  // it current.
  b->cleanupTick();
  ASSERT_TRUE(fs::exists(path_ + ".2"));
  ASSERT_TRUE(b->AddEvent(Winch(99)));  // goes to the new current file
  auto old = TakeNow(*b);
  ASSERT_FALSE(old.empty());
  for (const auto& m : old) EXPECT_EQ(m.Db, 1u);
  ASSERT_TRUE(b->Committed(old));
  // File 1 is drained and no longer current, so this tick deletes it.
  b->cleanupTick();
  EXPECT_FALSE(fs::exists(path_ + ".1"));
  auto next = TakeNow(*b);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].Db, 2u);
  // The current file is never retired, even when drained.
  ASSERT_TRUE(b->Committed(next));
  b->cleanupTick();
  EXPECT_TRUE(fs::exists(path_ + ".2"));
  // Messages of a file that is gone are skipped.
  EXPECT_TRUE(b->Committed({StoredMsg{1, 1, nullptr}}));
  ASSERT_TRUE(b->Close());
  EXPECT_EQ(IndexKeys(path_), std::vector<uint64_t>{2});
}

TEST_F(LbufTest, FilesPast255DrainInNumericOrder) {
  {
    // Fills the index by hand: its counter goes past 256, and files 255 and 256 are each given one
    // record whose session is the file's number.
    auto idx = Engine::Open(path_);
    ASSERT_TRUE(idx);
    ASSERT_TRUE((*idx)->Update([](Tx& tx) -> Result<void> {
      KX_TRY(tx.CreateBucketIfNotExists(bucketBufferFiles));
      for (int i = 0; i < 256; ++i) KX_TRY(tx.NextSequence(bucketBufferFiles));
      KX_TRY(tx.Put(bucketBufferFiles, U64Key(255), ""));
      return tx.Put(bucketBufferFiles, U64Key(256), "");
    }));
    for (uint64_t n : {255, 256}) {
      auto db = Engine::Open(path_ + "." + std::to_string(n));
      ASSERT_TRUE(db);
      ASSERT_TRUE((*db)->Update([n](Tx& tx) -> Result<void> {
        KX_TRY(tx.CreateBucketIfNotExists(bucketEvents));
        KX_TRY(tx.NextSequence(bucketEvents));
        return tx.Put(bucketEvents, U64Key(1), *Winch(n).Bytes());
      }));
    }
  }
  auto b = OpenBuf();
  ASSERT_TRUE(b->AddEvent(Winch(1000)));  // the newest file, 256, takes new records
  auto first = TakeNow(*b);
  ASSERT_EQ(first.size(), 1u);
  // File 255 drains first even though 256 also holds records, so files are drained by number.
  EXPECT_EQ(first[0].Db, 255u);
  ASSERT_TRUE(b->Committed(first));
  b->cleanupTick();
  EXPECT_FALSE(fs::exists(path_ + ".255"));
  auto second = TakeNow(*b);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].Db, 256u);
  EXPECT_EQ(SessionOf(second[0]), 256u);
  // The new record went to 256, the current file, after its existing record.
  EXPECT_EQ(SessionOf(second[1]), 1000u);
  ASSERT_TRUE(b->Committed(second));
  EXPECT_TRUE(TakeNow(*b).empty());
}

TEST_F(LbufTest, UndecodableRecordFailsConsumeAndStays) {
  {
    auto db = Engine::Open(path_ + ".1");
    ASSERT_TRUE(db);
    // A record that is not a valid message, listed in an index that names file 1.
    ASSERT_TRUE((*db)->Update([](Tx& tx) -> Result<void> {
      KX_TRY(tx.CreateBucketIfNotExists(bucketEvents));
      return tx.Put(bucketEvents, U64Key(1), "garbage");
    }));
    auto idx = Engine::Open(path_);
    ASSERT_TRUE((*idx)->Update([](Tx& tx) -> Result<void> {
      KX_TRY(tx.CreateBucketIfNotExists(bucketBufferFiles));
      KX_TRY(tx.NextSequence(bucketBufferFiles));
      return tx.Put(bucketBufferFiles, U64Key(1), "");
    }));
  }
  auto b = OpenBuf();
  // Consume fails the same way twice, so the undecodable record is neither skipped nor deleted.
  for (int i = 0; i < 2; ++i) {
    auto r = b->Consume(Context::Background(), 100);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), shconn::ErrClientMsgMissingType));
  }
}

TEST_F(LbufTest, SecondOpenTimesOut) {
  auto b = OpenBuf();
  Lbuf other(path_, clock_);
  auto st = other.Open();
  ASSERT_FALSE(st);
  // The first buffer holds the index lock, so the second Open gives up with the store's timeout.
  EXPECT_TRUE(Is(st.error(), localstore::kErrTimeout));
}

TEST_F(LbufTest, FailedOpenReleasesWhatItOpened) {
  // Creates the index and data file 1, then closes them so they can be reopened.
  OpenBuf()->Close().value();
  Lbuf failing(path_, clock_);
  {
    // Holding data file 1 makes the next Open fail after it has already opened the index.
    auto holder = Engine::Open(path_ + ".1");
    ASSERT_TRUE(holder);
    auto st = failing.Open();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), localstore::kErrTimeout));
  }
  // `failing` still exists, yet the index is free again.
  auto b = OpenBuf();
}

// Covers both early returns of Wait: a watermark already changed since c, and a context already
// canceled.
TEST(WaiterTest, ReturnsAtOnceAfterAChange) {
  waiter w;
  int64_t c = w.Current();
  w.Update();
  EXPECT_TRUE(w.Wait(Context::Background(), c));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto st = w.Wait(ctx, w.Current());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrCanceled));
}

}  // namespace
}  // namespace kx::lbuf

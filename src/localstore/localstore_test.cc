/*
 * Tests the embedded local store and its engine against a real file in a per-test temporary
 * folder. It covers bucket and key rules, byte ordering, file mode and persistence across a
 * reopen, and the exclusive file lock from a second thread and a second process. It also covers
 * reads during concurrent writes, the password and session views, and engine sequences, key order
 * and rollback.
 */
#include "localstore/localstore.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace kx::localstore {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep the folder apart from other tests and from concurrent runs.
    // Removing it first clears anything an earlier crashed run left.
    dir_ = fs::temp_directory_path() /
           ("localstore_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "internal.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

TEST_F(LocalStoreTest, BucketsAndKeys) {
  auto st = NewEmbeddedLocalStore(path_);
  ASSERT_TRUE(st) << st.error().Message();
  auto& s = **st;

  // None of these reads may create the bucket: Get fails, while IsSet and ListKeys report nothing
  // without an error.
  auto g = s.Get("never", "k");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(ErrNoDBBucket));
  EXPECT_EQ(g.error().Message(), "Unable to get DB Bucket!");
  EXPECT_FALSE(*s.IsSet("never", "k"));
  EXPECT_TRUE(s.ListKeys("never")->empty());
  // Reads did not create it.
  EXPECT_FALSE(s.Get("never", "k"));

  // Unset creates its bucket, so afterwards a read of an absent key in it gives "" rather than
  // ErrNoDBBucket.
  ASSERT_TRUE(s.Unset("fresh", "k"));
  EXPECT_EQ(*s.Get("fresh", "any"), "");
  EXPECT_FALSE(*s.IsSet("fresh", "any"));

  ASSERT_TRUE(s.Set("b", "a", "1"));
  ASSERT_TRUE(s.Set("b", "B", "2"));
  ASSERT_TRUE(s.Set("b", "", ""));
  ASSERT_TRUE(s.Set("b", std::string("\xff\x00", 2), std::string("v\0w", 3)));
  ASSERT_TRUE(s.Set("b", "a", "replaced"));
  // Byte order puts the empty key first, then "B" (0x42) before "a" (0x61), then the key starting
  // with 0xff. The embedded NUL in both key and value survives.
  EXPECT_EQ(*s.ListKeys("b"), (std::vector<std::string>{"", "B", "a", std::string("\xff\x00", 2)}));
  EXPECT_EQ(*s.Get("b", "a"), "replaced");
  EXPECT_EQ(*s.Get("b", std::string("\xff\x00", 2)), std::string("v\0w", 3));
  EXPECT_TRUE(*s.IsSet("b", ""));
  ASSERT_TRUE(s.Unset("b", "a"));
  // A second Unset of the same key is no error.
  ASSERT_TRUE(s.Unset("b", "a"));
  EXPECT_FALSE(*s.IsSet("b", "a"));
  ASSERT_TRUE(s.Close());

  struct stat sb;
  ASSERT_EQ(::stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // Reopening after Close shows the writes persisted, with "a" still deleted.
  auto again = NewEmbeddedLocalStore(path_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->ListKeys("b"), (std::vector<std::string>{"", "B", std::string("\xff\x00", 2)}));
}

TEST_F(LocalStoreTest, SecondOpenInProcessTimesOut) {
  auto first = NewEmbeddedLocalStore(path_);
  ASSERT_TRUE(first);
  auto t0 = steady_clock::now();
  Result<std::shared_ptr<LocalStore>> second = Error("not run");
  // The second open runs on another thread and the timing covers only that open. With the 1 s
  // default time-out it must take at least 900 ms and still fail well under 5 s.
  std::thread([&] { second = NewEmbeddedLocalStore(path_); }).join();
  auto took = steady_clock::now() - t0;
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrTimeout));
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(5000));
  // The failed attempt must not have loosened the first store's lock for
  // other programs: python's sqlite3 still finds the file locked.
  std::string cmd = "python3 -c \"import sqlite3,sys; c=sqlite3.connect(sys.argv[1], timeout=0.1); "
                    "c.execute('BEGIN EXCLUSIVE')\" " + path_ + " 2>/dev/null";
  EXPECT_NE(std::system(cmd.c_str()), 0);
  ASSERT_TRUE((*first)->Close());
  EXPECT_TRUE(NewEmbeddedLocalStore(path_));
}

TEST_F(LocalStoreTest, SecondProcessTimesOut) {
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The pipes order the steps. The child reports whether it got the store, then blocks on a read,
  // so it keeps the lock until the parent's own open has timed out.
  if (pid == 0) {
    // Child: hold the store until the parent is done.
    auto st = NewEmbeddedLocalStore(path_);
    char c = st ? 'y' : 'n';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto t0 = steady_clock::now();
  auto st = NewEmbeddedLocalStore(path_);
  auto took = steady_clock::now() - t0;
  (void)!::write(to_child[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrTimeout));
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(5000));
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) UniqueFd(fd).reset();
}

TEST_F(LocalStoreTest, ReadsStayIntactWhileOthersWrite) {
  auto st = NewEmbeddedLocalStore(path_);
  ASSERT_TRUE(st);
  std::shared_ptr<LocalStore> s = *st;
  const std::string value(10000, 'v');
  ASSERT_TRUE(s->Set("b", "stable", value));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100 && !stop; ++i) {
        // Three writers add up to 100 entries of 5000 bytes each while the main thread reads the
        // 10000-byte value 200 times. Every read must come back whole, since each Get is one
        // transaction.
        ASSERT_TRUE(s->Set("b", "k" + std::to_string(w) + "_" + std::to_string(i), std::string(5000, 'x')));
      }
    });
  }
  std::vector<std::string> reads;
  for (int i = 0; i < 200; ++i) reads.push_back(*s->Get("b", "stable"));
  stop = true;
  for (auto& t : writers) t.join();
  for (auto& r : reads) ASSERT_EQ(r, value);
}

TEST_F(LocalStoreTest, ViewsAndEngine) {
  auto st = NewEmbeddedLocalStore(path_);
  ASSERT_TRUE(st);
  SessionStore sessions{*st, "Sessions"};
  PasswordStore passwords{*st, "LocalPasswords"};
  // 12:00:00.750 at UTC+2 on 1 May 2024.
  SystemTime t = SystemTime(std::chrono::seconds(1714557600)) + milliseconds(750);
  // The stored text is in UTC and drops the 750 ms fraction.
  ASSERT_TRUE(sessions.SetUserExpireAt("alice", t));
  EXPECT_EQ(*(*st)->Get("Sessions", "alice"), "2024-05-01T10:00:00Z");
  EXPECT_EQ(*sessions.ListUsers(), std::vector<std::string>{"alice"});
  ASSERT_TRUE(sessions.UnsetUser("alice"));
  EXPECT_TRUE(sessions.ListUsers()->empty());
  // GetPassword goes through Get, so a bucket that was never written fails with ErrNoDBBucket
  // rather than returning "".
  EXPECT_FALSE(passwords.GetPassword("bob"));  // bucket never written
  ASSERT_TRUE(passwords.SetPassword("bob", "pw"));
  EXPECT_EQ(*passwords.GetPassword("bob"), "pw");
}

TEST_F(LocalStoreTest, EngineSequencesOrderAndRollback) {
  auto e = Engine::Open((dir_ / "buffer.db").string());
  ASSERT_TRUE(e);
  Engine& db = **e;
  ASSERT_TRUE(db.Update([](Tx& tx) -> Result<void> {
    KX_TRY(tx.CreateBucketIfNotExists("buffer_files"));
    for (uint64_t want : {1, 2}) {
      KX_ASSIGN_OR_RETURN(uint64_t n, tx.NextSequence("buffer_files"));
      EXPECT_EQ(n, want);
    }
    // U64Key is little-endian: 256 starts with byte 0x00 and 255 with byte 0xff, so byte order
    // visits 256 before 255.
    KX_TRY(tx.Put("buffer_files", U64Key(256), ""));
    return tx.Put("buffer_files", U64Key(255), "");
  }));
  std::vector<uint64_t> order;
  ASSERT_TRUE(db.View([&](Tx& tx) {
    return tx.ForEach("buffer_files", [&](std::string_view k, std::string_view) {
      uint64_t n;
      EXPECT_TRUE(ParseU64Key(k, &n));
      order.push_back(n);
      return Ok();
    });
  }));
  EXPECT_EQ(order, (std::vector<uint64_t>{256, 255}));
  // A failing update leaves nothing behind, the sequence included.
  const Error boom = Error::Sentinel("boom");
  // The put of "x" and the sequence bump both happen inside the failing update, so the later view
  // must still see two keys and sequence 2.
  Result<void> s = db.Update([&](Tx& tx) -> Result<void> {
    KX_TRY(tx.Put("buffer_files", "x", "y"));
    (void)tx.NextSequence("buffer_files");
    return boom;
  });
  EXPECT_TRUE(s.error().Is(boom));
  ASSERT_TRUE(db.View([&](Tx& tx) -> Result<void> {
    EXPECT_EQ(*tx.KeyCount("buffer_files"), 2u);
    EXPECT_EQ(*tx.Sequence("buffer_files"), 2u);
    // A write inside a View fails with kErrTxNotWritable instead of changing data.
    EXPECT_TRUE(tx.Put("buffer_files", "a", "b").error().Is(kErrTxNotWritable));
    EXPECT_FALSE(*tx.BucketExists("events"));
    return Ok();
  }));
}

}  // namespace
}  // namespace kx::localstore

/*
 * Tests the disk cache with a clock the test controls, and the resolver store built on it. Each
 * test gets a fresh temporary root. Open builds a cache under root/c whose clock reads the
 * fixture's now, so a test moves time by adding to now and then checks which buckets exist and
 * which Gets hit. The resolver tests point the application data directory at the same root and
 * check four things: stores for different clients are kept apart, values survive a round trip,
 * damaged files give errors, and the environment switch picks a store that keeps nothing.
 */
#include "localstore/dcache/dcache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "localstore/resolver_cache.h"

namespace kx::localstore {
namespace {

namespace fs = std::filesystem;
namespace sdk = client::sdk;
using dcache::ErrNotFound;
using std::chrono::minutes;
using std::chrono::seconds;

class DiskCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-dcache-XXXXXX";
    // mkdtemp replaces the X's and creates the directory.
    root = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root); }
  Result<std::shared_ptr<dcache::Cache>> Open(Duration expires, std::string path = "") {
    // The clock lambda captures this, so later changes to now move the cache's clock too.
    return dcache::New(Context::Background(),
                       {path.empty() ? root + "/c" : path, expires, [this] { return now; }});
  }
  std::vector<std::string> Buckets() {
    std::vector<std::string> out;
    // Names only, sorted, since directory order is unspecified.
    for (const auto& e : fs::directory_iterator(root + "/c")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string root;
  // 1700000040 is 28333334 × 60, so minuteOf leaves it unchanged and the first bucket is
  // dc-1700000040.
  SystemTime now = SystemTime(seconds(1'700'000'040));  // a whole minute
};

TEST_F(DiskCacheTest, NamesAndMinutes) {
  // The first 32 hex digits of the SHA-256 of "abc".
  EXPECT_EQ(dcache::encodeEntryName("abc"), "ba7816bf8f01cfea414140de5dae2223");
  const SystemTime m = SystemTime(seconds(1'700'000'040));
  // Exactly half a minute rounds up, one nanosecond less rounds down, and half a minute before m
  // rounds up to m.
  EXPECT_EQ(dcache::minuteOf(m + seconds(30)), m + minutes(1));
  EXPECT_EQ(dcache::minuteOf(m + seconds(30) - std::chrono::nanoseconds(1)), m);
  EXPECT_EQ(dcache::minuteOf(m - seconds(30)), m);
}

TEST_F(DiskCacheTest, ExpiresAndBuckets) {
  // 90 s is not a whole number of minutes, so New fails before touching the disk.
  auto bad = Open(seconds(90));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "dcache: Expires must be a multiple of One Minute");

  auto c = Open(minutes(2));
  ASSERT_TRUE(c) << c.error().Message();
  const Context ctx = Context::Background();
  ASSERT_TRUE((*c)->Set(ctx, "k", "one"));
  // Both writes fall in dc-1700000040, so the second replaces the file.
  ASSERT_TRUE((*c)->Set(ctx, "k", "two"));  // same minute: replaced
  EXPECT_EQ(*(*c)->Get(ctx, "k"), "two");
  struct stat st;
  ASSERT_EQ(stat((root + "/c/dc-1700000040/" + dcache::encodeEntryName("k")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((root + "/c/dc-1700000040").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // At 1700000100 s the write goes to a new bucket, while the old one still holds "two".
  now += minutes(1);
  ASSERT_TRUE((*c)->Set(ctx, "k", "three"));
  EXPECT_EQ(*(*c)->Get(ctx, "k"), "three");  // the newer bucket first
  EXPECT_THAT(Buckets(), ::testing::ElementsAre("dc-1700000040", "dc-1700000100"));

  // Two minutes: the current bucket and the one before.
  now += minutes(1);
  // The buckets read are dc-1700000160 and dc-1700000100, and the second holds "three".
  EXPECT_EQ(*(*c)->Get(ctx, "k"), "three");
  now += minutes(1);
  // At 1700000220 s the buckets read are dc-1700000220 and dc-1700000160, neither ever written.
  EXPECT_TRUE(Is((*c)->Get(ctx, "k").error(), ErrNotFound));

  // Opening drops buckets before the cut-off; the cut-off's own stays.
  ASSERT_TRUE(Open(minutes(2)));
  // The cut-off is 1700000100: dc-1700000040 is removed and dc-1700000100 kept.
  EXPECT_THAT(Buckets(), ::testing::ElementsAre("dc-1700000100"));

  // Zero is a whole number of minutes and is accepted; Set still writes a bucket, but Get reads
  // none.
  auto zero = Open(minutes(0));
  ASSERT_TRUE(zero);
  ASSERT_TRUE((*zero)->Set(ctx, "k", "v"));
  EXPECT_TRUE(Is((*zero)->Get(ctx, "k").error(), ErrNotFound));
}

TEST_F(DiskCacheTest, StrayNamesUnderTheRoot) {
  // A directory whose name doesn't parse, and a regular file named like a bucket from 60 s after
  // the epoch.
  fs::create_directories(root + "/c/dc-x");
  std::ofstream(root + "/c/dc-60") << "old";
  auto c = Open(minutes(2));
  ASSERT_TRUE(c) << c.error().Message();  // a stray name doesn't stop the cache
  EXPECT_TRUE(fs::exists(root + "/c/dc-x"));
  // That name parses as a time long before the cut-off, so it is removed like any expired bucket.
  EXPECT_FALSE(fs::exists(root + "/c/dc-60"));

  // An entry path taken by a directory is a miss, not an error.
  fs::create_directories(root + "/c/dc-1700000040/" + dcache::encodeEntryName("d"));
  EXPECT_TRUE(Is((*c)->Get(Context::Background(), "d").error(), ErrNotFound));
  // A bucket path taken by a file fails the write.
  now += minutes(1);
  // At 1700000100 s the bucket path is already taken by a regular file.
  std::ofstream(root + "/c/dc-1700000100") << "x";
  auto st = (*c)->Set(Context::Background(), "k", "v");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("dcache: Unable to create directory for key '" + root +
                                                         "/c/dc-1700000100/"));
}

class ResolverCacheTest : public DiskCacheTest {
 protected:
  void SetUp() override {
    DiskCacheTest::SetUp();
    // The skip switch is read from the environment, so it is cleared here to get the disk-backed
    // store.
    unsetenv("KXT_SKIP_RESOLVE_CACHE");
    // Stores go under the application data directory, here the temporary root.
    ctx = appdir::WithContext(Context::Background(), appdir::Appdir{.Data = root});
  }
  Context ctx = Context::Background();
};

TEST_F(ResolverCacheTest, ServersAndMethodsPerClient) {
  // Two client URLs give two separate stores, so b must not see a's entries.
  auto a = NewResolverStore(ctx, "https://a/v1/t/acme", minutes(5));
  auto b = NewResolverStore(ctx, "https://b/v1/t/acme", minutes(5));
  ASSERT_TRUE(a && b);
  sdk::Server s;
  s.ID.id = "s1";
  s.Hostname = "web";
  // Half a second past a whole second, with a second field of 120; the round trip must keep the
  // same string form.
  s.LastSeen = {SystemTime(seconds(1'700'000'000)) + std::chrono::milliseconds(500), 120};
  s.Labels = JsonValue(nlohmann::json{{"env", "prod"}});
  ASSERT_TRUE((*a)->SetServer(ctx, "web", s));
  auto got = (*a)->GetServer(ctx, "web");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Hostname, "web");
  EXPECT_EQ(got->LastSeen.String(), s.LastSeen.String());
  // Labels come back from JSON and can be reached by a dotted path.
  EXPECT_EQ(got->Get("labels.env"), "prod");
  EXPECT_TRUE(Is((*b)->GetServer(ctx, "web").error(), ErrNotFound));

  std::vector<sdk::UserAccessMethod> methods(2);
  methods[0].Identity = "root";
  methods[1].AccessCredential = {"encrypted-ssh-password"};
  methods[1].RuleIDs = {"r1"};
  ASSERT_TRUE((*a)->SetUserAccessMethods(ctx, {"s1"}, methods));
  auto back = (*a)->GetUserAccessMethods(ctx, {"s1"});
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].RuleIDs, methods[1].RuleIDs);

  // Damage: the decoding error comes back (the caller asks the platform).
  int dirs = 0;
  for (const auto& e : fs::recursive_directory_iterator(root + "/resolver_cache")) {
    // Each regular file is overwritten with text that isn't JSON; dirs counts the files, one for
    // each Set above.
    if (e.is_regular_file()) std::ofstream(e.path()) << "not json", ++dirs;
  }
  EXPECT_EQ(dirs, 2);
  // A damaged entry gives an error rather than a miss.
  EXPECT_FALSE((*a)->GetServer(ctx, "web"));
  EXPECT_FALSE((*a)->GetUserAccessMethods(ctx, {"s1"}));
}

TEST_F(ResolverCacheTest, SkipSelectsTheNoOpCache) {
  // Even set to the empty string, the variable selects the no-op store.
  setenv("KXT_SKIP_RESOLVE_CACHE", "", 1);
  auto c = NewResolverStore(ctx, "id", minutes(5));
  unsetenv("KXT_SKIP_RESOLVE_CACHE");
  ASSERT_TRUE(c);
  // Writes succeed but keep nothing, and no directory is created.
  EXPECT_TRUE((*c)->SetServer(ctx, "web", sdk::Server{}));
  EXPECT_TRUE(Is((*c)->GetServer(ctx, "web").error(), ErrNotFound));
  EXPECT_FALSE(fs::exists(root + "/resolver_cache"));
}

}  // namespace
}  // namespace kx::localstore

/*
 * Tests of the object-sync task, run against a scripted fake sync client, a fake clock, a seeded
 * pseudo-random source and a fault-injecting file system. RunScript builds a fresh task over a
 * per-test directory, adds the shared watchers, calls Init with a cancelable context, then Run.
 * The fake client answers each poll from its script and cancels the context once the script runs
 * out. A log hook collects each failed pass's error. Tests then check the snapshot files, the
 * sequence of Have hashes sent, what the watchers saw and those errors.
 */
#include "tasks/objsync/objsync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "account_event_loop_controller/account_event_loop_controller.h"
#include "base/fault_fs.h"
#include "lib/snappyframe/snappyframe.h"
#include "tasks/objsync/patch.h"
#include "lib/log/logger.h"

namespace kx::tasks::objsync {
namespace {

namespace fs = std::filesystem;
using client::sdk::ServerObjects;
using client::sdk::ServerSyncOptions;
using client::sdk::ServerSyncResponse;
using client::sdk::ServerSyncResult;

// Binary mode keeps the bytes exact, so a stored snapshot can be compared byte for byte with the
// document sent.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The unnamed stream is flushed and closed at the end of the statement, so the file is complete
// before the next line runs.
void WriteFile(const fs::path& p, std::string_view s) {
  std::ofstream(p, std::ios::binary).write(s.data(), std::streamsize(s.size()));
}

// Only the user id varies, so Doc("a") and Doc("b") differ in one spot and hash differently.
std::string Doc(std::string_view user) {
  return std::string(R"({"users":[{"id":")") + std::string(user) +
         R"(","attributes":{"name":"n"}}],"groups":[],"options":{"a":"b"}})";
}

// An empty `hash` means the document's true hash; passing another one tests the mismatch path. The
// 10 s is the next poll interval given to the task.
ServerSyncResult Full(std::string_view doc, std::string hash = "") {
  ServerSyncResponse r;
  r.Document = true;
  r.RawServerObjects = std::string(doc);
  r.SyncHash = hash.empty() ? HashBytes(doc) : hash;
  return {std::chrono::seconds(10), r, Ok()};
}

// Carries only a patch and the hash its result must have, with no raw document.
ServerSyncResult PatchAnswer(std::string patch, std::string hash) {
  ServerSyncResponse r;
  r.Patch = std::move(patch);
  r.SyncHash = std::move(hash);
  return {std::chrono::seconds(10), r, Ok()};
}

// A result with no response is the platform's no-change answer; only `next` varies, which the
// pacing test uses.
ServerSyncResult NoChange(Duration next = std::chrono::seconds(10)) { return {next, std::nullopt, Ok()}; }

// A patch turning `from` into `to`: the common prefix as add bytes, the rest
// as extra bytes.
std::string MakePatch(std::string_view from, std::string_view to) {
  // Example: Doc("alice") to Doc("bob") share the 17-byte prefix {"users":[{"id":", giving the
  // triple {17, to.size()-17, 0}. MakePatch(a, a) gives an empty extra part.
  size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  // The add bytes are zeros, so the prefix is taken from the source unchanged and only the tail
  // comes from the extra bytes.
  std::vector<ControlTriple> ctrl = {{int64_t(common), int64_t(to.size() - common), 0}};
  return BuildPatch(ctrl, std::string(common, '\0'), to.substr(common), int64_t(to.size()));
}

// Answers each poll with the next scripted result, streaming documents
// through the task's sink in small pieces as the real client does; after the
// last one it ends the task's context.
class FakeSyncClient final : public client::sdk::ServerSyncClient {
 public:
  // Each call records opts.Have first, so `haves` has one entry per poll, including the one extra
  // poll past the script.
  ServerSyncResult ServerSync(const Context&, const ServerSyncOptions& opts) override {
    haves.push_back(opts.Have);
    if (on_poll) on_poll(haves.size());
    EXPECT_EQ(opts.Protocol, "v1");
    // The poll after the last scripted answer cancels the task and fails with "stopped"; RunScript
    // drops that failure.
    if (haves.size() > script.size()) {
      cancel();
      return {Duration(0), std::nullopt, Error("stopped")};
    }
    // A copy, so resetting the raw document below leaves the script as it was.
    ServerSyncResult r = script[haves.size() - 1];
    if (r.response && r.response->RawServerObjects && opts.DocumentSink) {
      std::string_view doc = *r.response->RawServerObjects;
      // Seven-byte pieces split the document mid-token, so the task must assemble the stream and
      // cannot rely on whole values per call.
      for (size_t at = 0; at < doc.size(); at += 7) {
        // A sink error ends this answer with that error, as a failed save would.
        if (auto st = opts.DocumentSink(r.response->SyncHash, doc.substr(at, 7)); !st) {
          return {r.next, std::nullopt, st.error()};
        }
      }
      // Cleared so the task can only use what came through the sink.
      r.response->RawServerObjects.reset();
    }
    return r;
  }
  std::vector<ServerSyncResult> script;
  std::vector<std::string> haves;
  CancelFunc cancel;
  std::function<void(size_t poll)> on_poll;  // before the poll's answer, counted from 1
};

// Records before deciding to refuse, so a refusing watcher still counts the call it refused.
class RecordingWatcher final : public OnServerObjWatcher {
 public:
  kx::Result<void> OnServerObj(std::shared_ptr<const ServerObjects> objects) override {
    seen.push_back(objects);
    if (fail) return Error("watcher refused");
    return Ok();
  }
  std::vector<std::shared_ptr<const ServerObjects>> seen;
  bool fail = false;
};

class ObjSyncTest : public ::testing::Test {
 protected:
  // Collects the errors of failed sync passes.
  struct FailureHook final : log::Hook {
    // Only error-level entries with this exact message count; the error text comes from the
    // entry's "error" field, and mu_ guards failures_.
    explicit FailureHook(ObjSyncTest* t) : t(t) {}
    std::vector<log::Level> Levels() const override { return {log::Level::kError}; }
    kx::Result<void> Fire(const log::Entry& e) override {
      if (e.message() == "objectsync: Failed run") {
        std::lock_guard lock(t->mu_);
        t->failures_.push_back(e.data().at("error").Text());
      }
      return Ok();
    }
    ObjSyncTest* t;
  };

  // Process id and test name make the directory unique, and removing it first clears leftovers of
  // an earlier run.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("objsync_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    clock_.SetAutoAdvance(true);
    log::StandardLogger().AddHook(std::make_shared<FailureHook>(this));
  }
  // ClearHooks also removes any hook a test added, such as SavingHook.
  void TearDown() override {
    log::StandardLogger().ClearHooks();
    fs::remove_all(dir_);
  }

  // Runs the task until the script is used up.
  void RunScript(std::vector<ServerSyncResult> script) {
    client_.script = std::move(script);
    client_.haves.clear();
    failures_.clear();
    // A new task for each call, but watchers_ and dir_ persist, so a second RunScript in one test
    // sees the first's watchers and files.
    auto task = New(dir_.string(), &client_, nullptr, Deps{&clock_, &rand_, &fs_});
    for (auto& w : watchers_) ASSERT_TRUE(task->Add(w));
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Hands the cancel function to the fake client so the extra poll can end Run.
    client_.cancel = cancel;
    ASSERT_TRUE(task->Init(ctx));
    EXPECT_EQ(task->Name(), "objsync");
    task->Run();
    // The final "stopped" answer is the harness's, not the task's.
    ASSERT_FALSE(failures_.empty());
    failures_.pop_back();
  }

  // Lists every entry, not only ".dat" files, so leftovers and directories show too; sorted for
  // stable comparison.
  std::vector<std::string> DatFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  FakeClock clock_;
  // A fixed seed makes the random waits repeat from run to run.
  PseudoRandom rand_{42};
  FaultFileSystem fs_;
  FakeSyncClient client_;
  // One watcher by default; a test may push more before calling RunScript.
  std::vector<std::shared_ptr<RecordingWatcher>> watchers_ = {std::make_shared<RecordingWatcher>()};
  std::mutex mu_;
  std::vector<std::string> failures_;
};

// Needs openssl and basenc on the path. 64 digest bytes encode to 88 base64 characters ending in
// "==", so 86 remain once the padding and newline are stripped.
TEST_F(ObjSyncTest, HashMatchesOpensslCli) {
  fs::create_directories(dir_);
  std::string doc = Doc("u1");
  WriteFile(dir_ / "doc", doc);
  std::string cmd = "openssl dgst -sha3-512 -binary " + (dir_ / "doc").string() + " | basenc -w0 --base64url";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, p);
  ASSERT_EQ(::pclose(p), 0);
  std::string want(buf, n);
  while (!want.empty() && (want.back() == '\n' || want.back() == '=')) want.pop_back();
  EXPECT_EQ(want.size(), 86u);
  EXPECT_EQ(HashBytes(doc), want);
  EXPECT_EQ(*HashFile((dir_ / "doc").string()), want);
}

// old.dat is removed, while the directory keep.dat and the non-.dat sync_next123 survive. The
// third Have is the extra poll, still carrying the current hash.
TEST_F(ObjSyncTest, FullDocumentStoredExactlyThenOldSnapshotsRemoved) {
  fs::create_directories(dir_ / "keep.dat");
  WriteFile(dir_ / "old.dat", "stale");
  WriteFile(dir_ / "sync_next123", "leftover");
  std::string doc = Doc("u1");
  std::string h = HashBytes(doc);
  RunScript({Full(doc), NoChange()});
  // The streamed message is only evaluated when the check fails, that is when failures_ is not
  // empty.
  EXPECT_TRUE(failures_.empty()) << failures_[0];
  EXPECT_EQ(ReadFile(dir_ / (h + ".dat")), doc);
  EXPECT_EQ(DatFiles(), (std::vector<std::string>{h + ".dat", "keep.dat", "sync_next123"}));
  EXPECT_EQ(client_.haves, (std::vector<std::string>{"", h, h}));
  // The no-change answer hands the same objects to the watcher again.
  ASSERT_EQ(watchers_[0]->seen.size(), 2u);
  EXPECT_EQ(watchers_[0]->seen[1]->Users.at(0).ID, "u1");
  // The snapshot directory ends up 0700 and each snapshot 0600.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ / (h + ".dat")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// White space between tokens may be any amount; inside strings it is kept.
TEST_F(ObjSyncTest, BlanksBetweenTokensAreNotData) {
  // The id holds an escaped quote and backslash and decodes to u "  1\; the 200000 blanks spread
  // over about 28600 sink pieces.
  std::string doc = " {\"users\" :\r\n\t [ {\"id\":\"u \\\"  1\\\\\" ,  \"attributes\":{\"name\":\"n\"}}" +
                    std::string(200000, ' ') + "], \"groups\":[]}\n";
  RunScript({Full(doc)});
  EXPECT_TRUE(failures_.empty()) << failures_[0];
  ASSERT_EQ(watchers_[0]->seen.size(), 1u);
  EXPECT_EQ(watchers_[0]->seen[0]->Users.at(0).ID, "u \"  1\\");
}

// A full disk while a new snapshot is written: the error says so, and the
// current snapshot stays whole and in use.
TEST_F(ObjSyncTest, FullDiskKeepsTheCurrentSnapshot) {
  std::string a = Doc("a");
  // on_poll runs before poll 2 is answered, so the fault is armed before the second document
  // streams; it matches paths containing "/.sf-".
  client_.on_poll = [&](size_t poll) {
    if (poll == 2) fs_.Fail(FsOp::kWrite, ENOSPC, "/.sf-");
  };
  RunScript({Full(a), Full(Doc("b")), NoChange()});
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_THAT(failures_[0], ::testing::MatchesRegex("server sync: save snapshot: write .*: No space left on device"));
  EXPECT_EQ(fs_.Injected(), 1);
  EXPECT_EQ(DatFiles(), (std::vector<std::string>{HashBytes(a) + ".dat"}));
  EXPECT_EQ(ReadFile(dir_ / (HashBytes(a) + ".dat")), a);
  // The poll after the failure still sends a's hash, showing it stayed current.
  EXPECT_EQ(client_.haves[2], HashBytes(a));
  ASSERT_EQ(watchers_[0]->seen.size(), 2u);
  EXPECT_EQ(watchers_[0]->seen[1]->Users.at(0).ID, "a");
}

// A whole document is written under safefile's temporary name, a patch's
// output under "sync_next..."; either leaves no temporary file when the disk
// fills, and only a document whose hash matched is announced as being saved.
TEST_F(ObjSyncTest, TemporaryNamesAndTheSavingLine) {
  struct SavingHook final : log::Hook {
    std::vector<log::Level> Levels() const override { return {log::Level::kDebug}; }
    kx::Result<void> Fire(const log::Entry& e) override {
      if (e.message() == "objectsync: saving data") {
        std::lock_guard lock(mu);
        haves.push_back(e.data().at("have").Text());
      }
      return Ok();
    }
    std::mutex mu;
    std::vector<std::string> haves;
  };
  // The level is restored after the loop so later tests are not run at debug level.
  const log::Level level = log::StandardLogger().GetLevel();
  log::StandardLogger().SetLevel(log::Level::kDebug);
  auto saving = std::make_shared<SavingHook>();
  log::StandardLogger().AddHook(saving);
  std::string a = Doc("a"), b = Doc("b");
  struct Case {
    const char* temp;
    ServerSyncResult second;
  };
  // The first case fails the write of a whole document, the second the write of a patch's output.
  const Case cases[] = {{"/.sf-", Full(b)}, {"/sync_next", PatchAnswer(MakePatch(a, b), HashBytes(b))}};
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs_.Clear();
    // Injected() counts across Clear(), so each case checks the increase.
    const int injected = fs_.Injected();
    client_.on_poll = [&](size_t poll) {
      if (poll == 2) fs_.Fail(FsOp::kWrite, ENOSPC, c.temp);
    };
    RunScript({Full(a), c.second, NoChange()});
    ASSERT_EQ(failures_.size(), 1u) << c.temp;
    EXPECT_THAT(failures_[0], ::testing::HasSubstr("No space left on device")) << c.temp;
    EXPECT_EQ(fs_.Injected(), injected + 1) << c.temp;
    EXPECT_EQ(DatFiles(), (std::vector<std::string>{HashBytes(a) + ".dat"})) << c.temp;
  }
  log::StandardLogger().SetLevel(level);
  std::lock_guard lock(saving->mu);
  // Each case logs the saving line only for a's document, never for b.
  EXPECT_EQ(saving->haves, (std::vector<std::string>{HashBytes(a), HashBytes(a)}));
}

TEST_F(ObjSyncTest, WrongDocumentHashIsRefused) {
  std::string a = Doc("a");
  // A well-formed hash that does not match the document is refused, and nothing new is stored.
  RunScript({Full(a), Full(Doc("b"), HashBytes("other")), NoChange()});
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0], "objectsync: response didn't match expected hash");
  EXPECT_EQ(DatFiles(), (std::vector<std::string>{HashBytes(a) + ".dat"}));
  EXPECT_EQ(client_.haves[2], HashBytes(a));
}

TEST_F(ObjSyncTest, SyncHashThatIsNoHashNamesNoFile) {
  // The parent exists so a write escaping the directory could succeed if attempted, which the last
  // check would catch.
  fs::create_directories(dir_.parent_path());
  // One value climbs out of the directory; 86 dots have the right length but are not base64url
  // characters.
  for (const std::string& bad : std::vector<std::string>{"../escaped", std::string(86, '.')}) {
    SCOPED_TRACE(bad);
    RunScript({Full(Doc("a"), bad)});
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_NE(failures_[0].find("is not a SHA3-512 hash"), std::string::npos) << failures_[0];
    EXPECT_TRUE(DatFiles().empty());
  }
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escaped.dat"));
}

TEST_F(ObjSyncTest, AccountManagementHeaderDrivesTheLoop) {
  struct Controller : account_event_loop_controller::AccountEventLoopController {
    bool IsRunning() override { return running; }
    void SetAccountEventLoopTicker(Duration d) override {
      calls.push_back("ticker " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    }
    void StartAccountEventLoop() override { running = true, calls.push_back("start"); }
    void StopAccountEventLoop() override { running = false, calls.push_back("stop"); }
    bool running = false;
    std::vector<std::string> calls;
  };
  struct Case {
    const char* header;
    bool running;
    std::vector<std::string> calls;
  } cases[] = {{"true", false, {"ticker 300", "start"}}, {"false", false, {}}, {"false", true, {"stop"}},
               {"yes", true, {}}, {"", false, {}}, {"1", true, {"ticker 300"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Controller ctl;
    ctl.running = c.running;
    ServerSyncResult answer = NoChange();
    answer.account_event_loop = client::sdk::AccountEventLoopHeaders{std::chrono::seconds(300), c.header};
    client_.script = {answer};
    client_.haves.clear();
    // No file system in Deps, so the real one is used.
    auto task = New(dir_.string(), &client_, &ctl, Deps{&clock_, &rand_});
    auto [ctx, cancel] = WithCancel(Context::Background());
    client_.cancel = cancel;
    ASSERT_TRUE(task->Init(ctx));
    task->Run();
    EXPECT_EQ(ctl.calls, c.calls);
  }
}

TEST_F(ObjSyncTest, PatchAppliesAndReplacesSnapshot) {
  std::string a = Doc("alice"), b = Doc("bob");
  RunScript({Full(a), PatchAnswer(MakePatch(a, b), HashBytes(b))});
  EXPECT_TRUE(failures_.empty()) << failures_[0];
  // After the patch the next poll asks with b's hash, and a's file is gone.
  EXPECT_EQ(client_.haves, (std::vector<std::string>{"", HashBytes(a), HashBytes(b)}));
  EXPECT_EQ(DatFiles(), (std::vector<std::string>{HashBytes(b) + ".dat"}));
  EXPECT_EQ(ReadFile(dir_ / (HashBytes(b) + ".dat")), b);
  ASSERT_EQ(watchers_[0]->seen.size(), 2u);
  EXPECT_EQ(watchers_[0]->seen[1]->Users.at(0).ID, "bob");
}

// A patch whose result is the current snapshot still notifies but leaves the single file in place.
TEST_F(ObjSyncTest, PatchToSameSnapshotIsAcceptedWithoutRename) {
  std::string a = Doc("alice");
  RunScript({Full(a), PatchAnswer(MakePatch(a, a), HashBytes(a))});
  EXPECT_TRUE(failures_.empty()) << failures_[0];
  EXPECT_EQ(DatFiles(), (std::vector<std::string>{HashBytes(a) + ".dat"}));
  EXPECT_EQ(watchers_[0]->seen.size(), 2u);
}

TEST_F(ObjSyncTest, DamagedPatchesKeepCurrentSnapshot) {
  std::string a = Doc("alice"), b = Doc("bob");
  std::string good = MakePatch(a, b);
  auto with_int = [&](size_t off, int64_t v) {
    std::string p = good;
    EncodeInt(v, p.data() + off);
    return p;
  };
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string bad_crc = good;
  // Flipping one bit of a stored checksum leaves the patch well-framed but fails verification.
  bad_crc[32 + 14] ^= 1;  // first data chunk's checksum in the control block
  // The control length read at offset 8 is asserted positive below, showing the offsets used match
  // a real header.
  int64_t ctrl_len = DecodeInt(good.data() + 8);
  std::string reserved = good;
  reserved[32 + 10] = 0x02;  // the control block's data chunk becomes a reserved type
  // The add length exceeds the new size by one.
  std::string overrun_add =
      BuildPatch(std::vector<ControlTriple>{{int64_t(b.size()) + 1, 0, 0}}, std::string(b.size() + 1, '\0'), "",
                 int64_t(b.size()));
  // The extra length exceeds the new size by one.
  std::string overrun_copy =
      BuildPatch(std::vector<ControlTriple>{{0, int64_t(b.size()) + 1, 0}}, "", b + "x", int64_t(b.size()));
  struct Case {
    const char* name;
    std::string patch;
    std::string want;
  };
  std::vector<Case> cases = {
      {"wrong magic", bad_magic, "server sync: apply patch: corrupt patch: header magic mismatch"},
      {"negative length", with_int(16, -1), "server sync: apply patch: corrupt patch: header fields invalid"},
      {"overrunning add", overrun_add, "server sync: apply patch: corrupt patch: header NewSize wrong"},
      {"overrunning copy", overrun_copy, "server sync: apply patch: corrupt patch: Copy larger than NewSize"},
      {"truncated", good.substr(0, good.size() - 10), "server sync: apply patch: corrupt patch: copy failed: snappy: corrupt input"},
      {"truncated header", good.substr(0, 20),
       "server sync: apply patch: patch of 20 bytes is shorter than its 32-byte header: unexpected EOF"},
      {"bad checksum", bad_crc, "server sync: apply patch: snappy: corrupt input"},
      {"reserved chunk", reserved, "server sync: apply patch: snappy: unsupported input"},
  };
  ASSERT_GT(ctrl_len, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    watchers_[0]->seen.clear();
    // Each case starts from an empty directory; after the refused patch the current snapshot, its
    // file and the single notification all remain.
    RunScript({Full(a), PatchAnswer(c.patch, HashBytes(b))});
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0], c.want);
    EXPECT_EQ(client_.haves[2], HashBytes(a));
    EXPECT_EQ(DatFiles(), (std::vector<std::string>{HashBytes(a) + ".dat"}));
    EXPECT_EQ(ReadFile(dir_ / (HashBytes(a) + ".dat")), a);
    EXPECT_EQ(watchers_[0]->seen.size(), 1u);
  }
}

// The patch applies but its result does not hash as claimed, so the current snapshot is forgotten
// and the next poll sends an empty Have; a's file stays on disk.
TEST_F(ObjSyncTest, PatchWithWrongResultHashForgetsCurrent) {
  std::string a = Doc("alice"), b = Doc("bob");
  RunScript({Full(a), PatchAnswer(MakePatch(a, b), HashBytes("not b"))});
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0], "objectsync: malformed patch or source");
  EXPECT_EQ(client_.haves[2], "");
  EXPECT_EQ(DatFiles(), (std::vector<std::string>{HashBytes(a) + ".dat"}));
}

// With nothing current, a no-change answer fails to notify and a patch tries to open a file named
// by an empty hash.
TEST_F(ObjSyncTest, NoCurrentSnapshot) {
  RunScript({NoChange(), PatchAnswer(MakePatch("", "x"), HashBytes("x"))});
  ASSERT_EQ(failures_.size(), 2u);
  EXPECT_EQ(failures_[0], "_current is unset");
  EXPECT_EQ(failures_[1], "server sync: apply patch: open " + (dir_ / ".dat").string() + ": No such file or directory");
  EXPECT_TRUE(watchers_[0]->seen.empty());
}

TEST_F(ObjSyncTest, RefusingWatcherStopsNotificationAndAbandonsSnapshot) {
  auto second = std::make_shared<RecordingWatcher>();
  watchers_.push_back(second);
  std::string a = Doc("alice"), b = Doc("bob");
  // The comma expression creates the directory, then yields the path to write.
  WriteFile((fs::create_directories(dir_), dir_ / "older.dat"), "x");
  RunScript({Full(a), NoChange()});
  watchers_[0]->fail = true;
  // The second run's b is refused by the first watcher, so the second watcher is not called and
  // nothing is current for the no-change answer.
  RunScript({Full(b), NoChange()});
  ASSERT_EQ(failures_.size(), 2u);
  EXPECT_EQ(failures_[0], "watcher refused");
  EXPECT_EQ(failures_[1], "_current is unset");
  EXPECT_EQ(second->seen.size(), 2u);  // only from the first run
  // Nothing was removed in the refused pass.
  EXPECT_EQ(DatFiles(), (std::vector<std::string>{HashBytes(a) + ".dat", HashBytes(b) + ".dat"}));
}

// Seven sleeps: the first wait, then one after each of the six scripted answers; the extra poll
// ends the run without sleeping.
TEST_F(ObjSyncTest, Pacing) {
  using std::chrono::seconds;
  RunScript({NoChange(seconds(10)), NoChange(seconds(3600)), NoChange(seconds(9)), NoChange(seconds(3601)),
             NoChange(Duration(0)), NoChange(seconds(10))});
  auto sleeps = clock_.SleepLog();
  ASSERT_EQ(sleeps.size(), 7u);
  EXPECT_GE(sleeps[0], seconds(1));
  EXPECT_LT(sleeps[0], seconds(3));
  EXPECT_EQ(sleeps[1], seconds(10));
  EXPECT_EQ(sleeps[2], seconds(3600));
  // 9 s, 3601 s and zero fall outside the 10 s to 3600 s range accepted here and are replaced by a
  // wait of 30 to 90 s.
  for (int i : {3, 4, 5}) {
    EXPECT_GE(sleeps[i], seconds(30)) << i;
    EXPECT_LE(sleeps[i], seconds(90)) << i;
  }
  EXPECT_EQ(sleeps[6], seconds(10));
}

}  // namespace
}  // namespace kx::tasks::objsync

/*
 * Keeps a local copy of the server's object document in step with the server and hands each parsed
 * copy to registered watchers. Run sleeps a random first delay, then calls sync in a loop. Between
 * calls it waits the period the server asked for, or a back-off delay when the reply gave no
 * usable period. Each sync sends the hash it holds, and the reply carries one of three things: a
 * whole document streamed into a SnapshotWriter, a patch applied to the held snapshot file, or no
 * change. A new snapshot is named `<hash>.dat` only when its SHA3-512 hash equals the one the
 * server named. current_ then moves to it, watchers are notified, and other `.dat` files are
 * removed.
 */
#include "tasks/objsync/objsync.h"
#include "base/json.h"
#include "utils/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/cleanup.h"
#include "account_event_loop_controller/account_event_loop_controller.h"
#include "base/errorf.h"
#include "base/mutex.h"
#include "cachedhttp/http.h"
#include "base/interval.h"
#include "base/text.h"
#include "lib/log/logger.h"
#include "mkdirperms/mkdirperms.h"
#include "base/oserror.h"
#include "base/unique_fd.h"
#include "safefile/safefile.h"
#include "tasks/objsync/patch.h"
#include "version/version.h"
#include "xbackoff/xbackoff.h"

namespace kx::tasks::objsync {

const Error ErrMalformedPatch = Error::Sentinel("objectsync: malformed patch or source");
const Error ErrNoCurrentFile = Error::Sentinel("_current is unset");

Error NewDataMismatchError() { return Error("objectsync: response didn't match expected hash"); }

namespace {


// JSON text read through with every run of white space between tokens cut
// to one space. The parser keeps each character it skips until the next
// token, so a document padded with hundreds of megabytes of blanks would
// otherwise be held whole.
class CompactJsonBuf final : public std::streambuf {
 public:
  explicit CompactJsonBuf(std::streambuf* src) : src_(src) {}

 protected:
  // Refills out_ from one read of the source, and reads again when a whole read reduces to
  // nothing, such as blanks right after an emitted blank. n never passes the read size, which
  // equals out_'s size. in_string_, escaped_ and blank_ persist across reads, so strings and blank
  // runs split between reads are handled alike. Example: `{  "a b" :\n 1}` comes out as `{ "a b" :
  // 1}`.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    size_t n = 0;
    while (n == 0) {
      std::streamsize got = src_->sgetn(in_.data(), std::streamsize(in_.size()));
      // End of file and read errors both end the stream here; ParseSnapshot tells them apart
      // afterwards by the file's bad bit.
      if (got <= 0) return traits_type::eof();
      for (char c : std::string_view(in_.data(), size_t(got))) {
        if (in_string_) {
          out_[n++] = c;
          // A backslash makes the next character literal, so an escaped quote does not end the
          // string.
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            in_string_ = false;
          }
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
          if (!blank_) out_[n++] = ' ';
          blank_ = true;
        } else {
          blank_ = false;
          in_string_ = c == '"';
          out_[n++] = c;
        }
      }
    }
    setg(out_.data(), out_.data(), out_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::streambuf* const src_;
  std::array<char, 1 << 16> in_;
  std::array<char, 1 << 16> out_;
  bool in_string_ = false;
  bool escaped_ = false;
  bool blank_ = false;
};

// The snapshot parsed as it is read: the text is never held whole.
Result<Result<client::sdk::ServerObjects>> ParseSnapshot(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return PathError("open", path, errno);
  CompactJsonBuf compact(file.rdbuf());
  std::istream in(&compact);
  auto doc = ParseJSON(in);
  // Checked before the parse result, so a read failure is reported as one rather than as malformed
  // JSON.
  if (file.bad()) return PathError("read", path, errno);
  if (!doc) return Result<client::sdk::ServerObjects>(doc.error().Wrap("server objects"));
  return client::sdk::ServerObjects::FromJSON(*doc);
}

// A sync hash names a snapshot file: SHA3-512 in unpadded URL-safe base64.
bool IsSyncHash(std::string_view h) {
  // 64 bytes in unpadded base64 take ceil(512 / 6) = 86 characters. The alphabet check means no
  // '/' or '.' can reach the path built from the hash.
  if (h.size() != 86) return false;
  for (char c : h) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// A new snapshot on its way in: written to a temporary file beside its final
// name and hashed as it is written; Commit names it only when the hash is
// the one expected. Dropped uncommitted, it leaves nothing behind.
class SnapshotWriter final : public PatchSink {
 public:
  // A patch's output is named "sync_next..." while it is written, so that it
  // can't be taken for a snapshot; a whole document uses safefile's own name.
  static Result<std::unique_ptr<SnapshotWriter>> Create(FileSystem& fs, const std::string& dir,
                                                        const std::string& expected, bool patch_output = false) {
    // Validated before the hash is joined into a path.
    if (!IsSyncHash(expected)) {
      return Errorf("sync hash {} is not a SHA3-512 hash in URL-safe base64", Quote(expected.substr(0, 100)));
    }
    std::string target = dir + "/" + expected + ".dat";
    KX_ASSIGN_OR_RETURN(auto f, patch_output ? safefile::CreateWithTempPrefix(target, 0600, "sync_next", fs)
                                             : safefile::Create(target, 0600, fs));
    return std::unique_ptr<SnapshotWriter>(new SnapshotWriter(std::move(f), expected));
  }

  Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      // Goes through Reserve and Commit in pieces no larger than the free buffer space, so the
      // hash and byte count see exactly what a patch writer would.
      KX_ASSIGN_OR_RETURN(std::span<char> room, Reserve(data.size()));
      std::memcpy(room.data(), data.data(), room.size());
      KX_TRY(Commit(room.size()));
      data.remove_prefix(room.size());
    }
    return Ok();
  }

  Result<std::span<char>> Reserve(size_t max) override {
    // Flushes only when the buffer is full, so the span returned always has at least one byte of
    // room, capped at max.
    if (used_ == kBufSize) KX_TRY(Flush());
    return std::span<char>(buf_.data() + used_, std::min(max, kBufSize - used_));
  }

  Result<void> Commit(size_t n) override {
    // n must not exceed the span Reserve returned. Bytes are hashed as they are committed, before
    // they reach the file.
    hash_.Update(std::string_view(buf_.data() + used_, n));
    size_ += n;
    used_ += n;
    return Ok();
  }

  // The hash of what was written. When it is not the expected one the
  // temporary file is removed at once.
  Result<std::string> Finish() {
    KX_TRY(Flush());
    std::string got = hash_.Final();
    // Closing without Commit drops the temporary file, so a mismatch leaves no snapshot under the
    // expected name.
    if (got != expected_) (void)file_->Close();
    return got;
  }
  // Names the snapshot; only after Finish gave the expected hash.
  Result<void> Commit() { return file_->Commit(); }
  size_t size() const { return size_; }
  const std::string& expected() const { return expected_; }

 private:
  static constexpr size_t kBufSize = 1 << 18;
  SnapshotWriter(std::unique_ptr<safefile::File> f, std::string expected)
      : file_(std::move(f)), expected_(std::move(expected)), buf_(kBufSize) {}
  Result<void> Flush() {
    std::string_view rest(buf_.data(), used_);
    while (!rest.empty()) {
      KX_ASSIGN_OR_RETURN(size_t n, file_->Write(rest));
      rest.remove_prefix(n);
    }
    // Each time the flushed bytes since the last call reach kWritebackEvery, StartWriteback is
    // called on the file and the count starts again.
    unsynced_ += used_;
    used_ = 0;
    if (unsynced_ >= kWritebackEvery) {
      StartWriteback(file_->Fd());
      unsynced_ = 0;
    }
    return Ok();
  }

  std::unique_ptr<safefile::File> file_;
  const std::string expected_;
  utils::Sha3Hasher hash_;
  std::vector<char> buf_;
  size_t used_ = 0;  // bytes of buf_ not written yet
  size_t size_ = 0;
  size_t unsynced_ = 0;
};

class objSync final : public TaskBase<ObjSyncTask> {
 public:
  objSync(std::string dir, client::sdk::ServerSyncClient* client,
          account_event_loop_controller::AccountEventLoopController* ael, Deps deps)
      : TaskBase("objsync", deps.clock, deps.rand),
        dir_(std::move(dir)),
        fs_(deps.fs ? *deps.fs : DefaultFileSystem()),
        client_(client),
        account_event_loop_(ael) {}

  kx::Result<void> Init(const Context& ctx) override {
    ctx_ = ctx;
    // The snapshot directory is created with mode 0700 before Run uses it.
    return mkdirperms::MakeDirsWithPerms(dir_, 0700);
  }

  kx::Result<void> Add(std::shared_ptr<OnServerObjWatcher> watcher) override {
    MutexLock lock(mtx_);
    watchers_.push_back(std::move(watcher));
    return Ok();
  }

  void Run() override {
    // The SyncAPI profile, on this task's clock and generator.
    auto backoff = xbackoff::Profile(ScaledInterval(std::chrono::seconds(60)), ScaledInterval(std::chrono::seconds(60)), *clock_, *rand_);
    bool first = true;
    while (!ctx_.Done()) {
      Duration wait;
      if (first) {
        first = false;
        // The first wait falls at a random point from initMinPeriod towards initMaxPeriod, then
        // scaled, so many clients starting together do not poll at the same moment.
        wait = ScaledInterval(initMinPeriod + Duration(rand_->Uniform(uint64_t((initMaxPeriod - initMinPeriod).count()))));
      } else if (Duration next = nextPeriod(); next != Duration(0)) {
        // A usable server period resets the back-off, so the next reply without one starts again
        // from the back-off's first delay.
        backoff->Reset();
        wait = next;
      } else {
        wait = backoff->NextBackOff();
      }
      if (!clock_->Sleep(ctx_, wait)) return;
      // A failed pass is only logged; the loop goes on, and the next wait follows the period
      // stored by that pass.
      if (auto st = sync(); !st) log_.WithError(st.error()).Error("objectsync: Failed run");
    }
  }

 private:
  std::string current() {
    MutexLock lock(mtx_);
    return current_;
  }
  void setCurrent(std::string h) {
    MutexLock lock(mtx_);
    current_ = std::move(h);
  }
  Duration nextPeriod() {
    MutexLock lock(mtx_);
    return next_period_;
  }
  std::string snapshotPath(std::string_view hash) const { return dir_ + "/" + std::string(hash) + ".dat"; }

  kx::Result<void> sync() {
    // The pass context is cancelled when sync returns, by any path, so nothing tied to it outlives
    // the pass.
    auto [pass_ctx, cancel] = WithCancel(ctx_);
    Cleanup cancel_at_end([&cancel] { cancel(); });
    std::string have = current();

    // A whole document streams into its snapshot file as it arrives.
    std::unique_ptr<SnapshotWriter> doc;
    client::sdk::ServerSyncOptions opts;
    opts.Protocol = "v1";
    opts.Version = version::Version();
    opts.Have = have;
    // The writer is created on the first chunk and named after the hash sent with it. A hash that
    // is not a sync hash fails the sink before anything is written.
    opts.DocumentSink = [&](std::string_view hash, std::string_view chunk) -> kx::Result<void> {
      if (!doc) {
        KX_ASSIGN_OR_RETURN(doc, SnapshotWriter::Create(fs_, dir_, std::string(hash)));
      }
      return doc->Write(chunk);
    };
    client::sdk::ServerSyncResult res = client_->ServerSync(pass_ctx, opts);
    {
      MutexLock lock(mtx_);
      // The shortest period is ours: tests that shorten our intervals may ask for less.
      bool usable = res.next >= ScaledInterval(std::chrono::seconds(10)) && res.next <= std::chrono::seconds(3600);
      next_period_ = usable ? res.next : Duration(0);
    }
    if (res.account_event_loop) driveAccountEventLoop(*res.account_event_loop);
    if (!res.status) {
      if (Is(res.status.error(), cachedhttp::kErrBodyTooLarge) && !have.empty()) {
        // A patch too large to hold: the next poll asks for the whole document, which streams.
        setCurrent("");
      }
      log_.WithError(res.status.error()).Error("objectsync: ServerSync response error");
      // Apart from the too-large case above, current_ is left as it is, so the next poll offers
      // the same hash again.
      return res.status.error().Wrap("server sync");
    }
    if (res.response) {
      const auto& r = *res.response;
      log_.WithField("full_size", doc ? doc->size() : r.RawServerObjects ? r.RawServerObjects->size() : 0)
          .WithField("diff_size", r.Patch ? r.Patch->size() : 0)
          .WithField("next_sync", res.next)
          .WithField("sync_hash", r.SyncHash)
          .Debug("objectsync: ServerSync response");
      // A patch is applied to the snapshot named by `have`, the hash this pass sent.
      if (r.Patch) return applyDiff(have, r.SyncHash, *r.Patch);
      if (!doc) {
        // An empty document, or one the client held in memory.
        KX_ASSIGN_OR_RETURN(doc, SnapshotWriter::Create(fs_, dir_, r.SyncHash));
        if (r.RawServerObjects) KX_TRY(doc->Write(*r.RawServerObjects));
      }
      return save(*doc);
    }
    log_.WithField("next_sync", res.next).Debug("objectsync: ServerSync no changes");
    // With no change, the held snapshot is parsed again and passed to every watcher, including
    // watchers added since the last change. With nothing held, this returns ErrNoCurrentFile.
    return notify();
  }

  void driveAccountEventLoop(const client::sdk::AccountEventLoopHeaders& h) {
    // An absent header leaves the controller as it is.
    if (h.ManageServerAccounts.empty()) return;
    auto on = ParseBool(h.ManageServerAccounts);
    auto* ctl = account_event_loop_;
    // A value that does not parse as a boolean is only logged, and the controller is not touched.
    // A null controller makes the valid values do nothing as well.
    if (!on) {
      log_.WithField("err", fmt::format("parsing {} as a boolean: invalid syntax", Quote(h.ManageServerAccounts)))
          .Error("ServerSync: failed to parse server account management header, not managing server account "
                 "password policy");
    } else if (*on && ctl) {
      int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(h.Interval).count();
      log_.Debug(fmt::format("setting a new ticker with interval {} seconds", secs));
      ctl->SetAccountEventLoopTicker(h.Interval);
      if (!ctl->IsRunning()) ctl->StartAccountEventLoop();
    } else if (!*on && ctl) {
      if (ctl->IsRunning()) ctl->StopAccountEventLoop();
    }
  }

  kx::Result<void> save(SnapshotWriter& doc) {
    KX_ASSIGN_OR_WRAP(std::string have, doc.Finish(), "server sync: save snapshot");
    // Finish has already dropped the temporary file in this case.
    if (have != doc.expected()) {
      log_.WithField("have", have)
          .WithField("expected", doc.expected())
          .WithField("data_len", doc.size())
          .Error("objectsync: new data didn't match expected hash");
      return NewDataMismatchError();
    }
    log_.WithField("have", have).Debug("objectsync: saving data");
    KX_TRY_WRAP(doc.Commit(), "server sync: save snapshot");
    return update(have);
  }

  kx::Result<void> applyDiff(const std::string& have, const std::string& expected, std::string_view diff) {
    log_.WithField("have", have).Debug("objectsync: applying diff");
    std::string old_path = snapshotPath(have);
    // The old snapshot is read through this descriptor by FileSource while the patch is applied.
    // The descriptor is closed before Finish.
    UniqueFd old_fd(::open(old_path.c_str(), O_RDONLY | O_CLOEXEC));
    constexpr std::string_view kWhat = "server sync: apply patch";
    if (old_fd.get() < 0) return PathError("open", old_path, errno).Wrap(kWhat);
    KX_ASSIGN_OR_WRAP(auto out, SnapshotWriter::Create(fs_, dir_, expected, /*patch_output=*/true), kWhat);
    FileSource src(old_fd.get(), old_path);
    KX_TRY_WRAP(Apply(src, *out, diff), kWhat);
    old_fd.Close();
    KX_ASSIGN_OR_WRAP(std::string got, out->Finish(), kWhat);
    if (got == expected) KX_TRY_WRAP(out->Commit(), kWhat);
    // Finish has already dropped the output. Clearing current_ makes the next request send an
    // empty Have instead of the same base again.
    if (got != expected) {
      log_.WithField("current", current())
          .WithField("got", got)
          .WithField("expected", expected)
          .Error("objectsync: diff applied, but failed to get correct outcome");
      setCurrent("");
      return ErrMalformedPatch;
    }
    return update(got);
  }

  // A snapshot stays current only when every watcher accepts it; only then are the other snapshot
  // files removed.
  kx::Result<void> update(const std::string& name) {
    setCurrent(name);
    auto st = notify();
    if (st) return removeOld();
    log_.WithField("current", current())
        .WithError(st.error())
        .WithField("name", name)
        .Error("objectsync: could not apply, abandoning current state");
    setCurrent("");
    return st;
  }

  kx::Result<void> notify() {
    std::string cur = current();
    if (cur.empty()) return ErrNoCurrentFile;
    std::string path = snapshotPath(cur);
    KX_ASSIGN_OR_RETURN(auto parsed, ParseSnapshot(path));
    if (!parsed) {
      log_.WithError(parsed.error()).WithField("path", path).Error("objectsync: Parsing current file failed");
      return parsed.error();
    }
    auto objects = std::make_shared<const client::sdk::ServerObjects>(std::move(*parsed));
    // The watcher list is copied under the lock and called outside it, so mtx_ is not held during
    // OnServerObj. The first watcher that fails stops the loop, and later watchers do not get this
    // copy.
    std::vector<std::shared_ptr<OnServerObjWatcher>> watchers;
    {
      MutexLock lock(mtx_);
      watchers = watchers_;
    }
    for (const auto& w : watchers) {
      if (auto st = w->OnServerObj(objects); !st) {
        log_.WithError(st.error()).WithField("path", path).Error("objectsync: Updating watcher failed");
        return st;
      }
    }
    return Ok();
  }

  kx::Result<void> removeOld() {
    std::string cur = current();
    DIR* d = ::opendir(dir_.c_str());
    // The directory is opened before the empty check, so a missing directory is reported even with
    // nothing current.
    if (!d) return PathError("open", dir_, errno);
    Cleanup close_dir([d] { ::closedir(d); });
    if (cur.empty()) return Ok();
    while (true) {
      // readdir returns null both at the end and on error, and only errno, cleared first, tells
      // the two apart.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) return PathError("readdirent", dir_, errno);
        return Ok();
      }
      std::string_view name = e->d_name;
      // Names starting with the current hash, such as `<cur>.dat`, are kept. Every other `.dat`
      // entry is a candidate for removal.
      if (name == "." || name == ".." || !name.ends_with(".dat") || name.starts_with(cur)) continue;
      std::string path = dir_ + "/" + std::string(name);
      struct stat st;
      // lstat does not follow links, so a link named `.dat` is removed itself rather than what it
      // points to. An entry gone meanwhile is skipped.
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return PathError("lstat", path, errno);
      }
      if (S_ISDIR(st.st_mode)) continue;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
    }
  }

  const std::string dir_;
  FileSystem& fs_;
  Context ctx_;
  client::sdk::ServerSyncClient* const client_;
  Mutex mtx_;
  std::vector<std::shared_ptr<OnServerObjWatcher>> watchers_ KX_GUARDED_BY(mtx_);
  std::string current_ KX_GUARDED_BY(mtx_);
  Duration next_period_ KX_GUARDED_BY(mtx_){0};
  account_event_loop_controller::AccountEventLoopController* const account_event_loop_;
};

}  // namespace

Result<std::string> HashFile(const std::string& path) {
  // Reads the file in 64 KiB pieces and retries reads interrupted by a signal. It returns the same
  // Sha3Hasher form that snapshots are compared against. An empty file gives the hash of no bytes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);
  utils::Sha3Hasher h;
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) return h.Final();
    h.Update(std::string_view(buf.data(), size_t(n)));
  }
}

std::unique_ptr<ObjSyncTask> New(std::string dir, client::sdk::ServerSyncClient* client,
                                 account_event_loop_controller::AccountEventLoopController* account_event_loop,
                                 Deps deps) {
  // client and the controller are kept as raw pointers, so they must outlive the task. The
  // controller may be null, and then account event loop headers are ignored. A null deps.fs means
  // DefaultFileSystem.
  return std::make_unique<objSync>(std::move(dir), client, account_event_loop, deps);
}

}  // namespace kx::tasks::objsync

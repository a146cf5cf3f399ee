/*
 * Buffers client messages on disk across numbered data files, with an index store at path_ listing
 * the numbers; each data file is path_ plus "." and its number. Open reconciles the index with the
 * files on disk, drops damaged files, makes the highest number the writer and starts a cleanup
 * thread, which Close stops before closing the stores. AddEvent appends to the writer, Consume
 * reads a batch from the oldest file and blocks on waiter_ while it finds none, and Committed
 * deletes delivered ids. Every five seconds the cleanup thread starts a new writer when the
 * current one is too large, removes the oldest file once empty and wakes consumers.
 */
#include "lbuf/lbuf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/errorf.h"
#include "base/oserror.h"
#include "lib/log/logger.h"

namespace kx::lbuf {

using localstore::Engine;
using localstore::EngineOptions;
using localstore::ParseU64Key;
using localstore::Tx;
using localstore::U64Key;

// Bumps the watermark and, if anyone has waited, closes that Signal to wake all its waiters and
// installs a fresh one for later waits; waiters still holding the old signal see it stay closed.
void waiter::Update() {
  std::lock_guard lock(mtx_);
  watermark_.fetch_add(1);
  if (c_) {
    {
      std::lock_guard l(c_->mu);
      c_->closed = true;
    }
    c_->cv.notify_all();
    c_ = std::make_shared<Signal>();
  }
}

// c is the watermark the caller read before looking for data; if it has moved since, an update
// came in between and the call returns at once instead of missing it.
Result<void> waiter::Wait(const Context& ctx, int64_t c) {
  std::shared_ptr<Signal> sig;
  {
    std::lock_guard lock(mtx_);
    if (watermark_.load() != c) return Ok();
    if (!c_) c_ = std::make_shared<Signal>();
    sig = c_;
  }
  // Cancellation wakes the sleeper too; taking sig->mu before notifying keeps the wakeup from
  // landing between the predicate check and the sleep.
  auto reg = ctx.OnDone([sig] {
    std::lock_guard l(sig->mu);
    sig->cv.notify_all();
  });
  std::unique_lock l(sig->mu);
  sig->cv.wait(l, [&] { return sig->closed || ctx.Done(); });
  if (sig->closed) return Ok();
  // Reached only when woken by cancellation, so the context's error is returned.
  return *ctx.Err();
}

Lbuf::Lbuf(std::string path, Clock& clock, FileSystem& fs)
    : path_(std::move(path)), clock_(clock), fs_(fs), quit_(WithCancel(Context::Background())) {}

Lbuf::~Lbuf() {
  // Close runs only after a successful Open.
  if (open_) (void)Close();
}

bool Lbuf::setAside(const std::string& path, const Error& why) {
  // A name no other file has: a rename never replaces anything kept aside before.
  static std::atomic<uint64_t> seq{0};
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // Seconds, process id and a process-wide counter together make the name unique, so repeated
  // damage in one second still gets distinct names.
  std::string to = fmt::format("{}.damaged-{}-{}-{}", path, secs, ::getpid(), seq.fetch_add(1));
  // On a failed rename the file stays where it is and false tells the caller not to reopen that
  // path.
  if (auto st = fs_.Rename(path, to); !st) {
    log::WithFields({{"path", path}, {"err", why}, {"rename_err", st.error()}})
        .Error("event buffer: damaged file could not be set aside; it is left as it is and not used");
    return false;
  }
  log::WithFields({{"path", path}, {"moved_to", to}, {"err", why}})
      .Error("event buffer: damaged file set aside; starting without it");
  return true;
}

// Opens the index and reads every key, treating an unparsable key as damage. A damaged index is
// renamed aside and a new empty one opened at the same path; any other error, or a failed rename,
// is returned unchanged.
Result<std::unique_ptr<Engine>> Lbuf::openIndex() {
  auto db = Engine::Open(path_, EngineOptions{std::chrono::seconds(1), 0600});
  if (db) {
    // Read it through: a truncated file may open and fail only on reading.
    auto read = (*db)->View([&](Tx& tx) -> Result<void> {
      KX_ASSIGN_OR_RETURN(bool exists, tx.BucketExists(bucketBufferFiles));
      if (!exists) return Ok();
      return tx.ForEach(bucketBufferFiles, [&](std::string_view key, std::string_view) -> Result<void> {
        uint64_t n;
        if (!ParseU64Key(key, &n)) {
          return Errorf("buffer index: bad key of {} bytes", key.size()).WithPayload(localstore::DamagedFile{});
        }
        return Ok();
      });
    });
    if (read) return db;
    (void)(*db)->Close();
    db = read.error();
  }
  // Only damage that was set aside leads to a fresh open; the data files it listed are then found
  // again by dataFilesOnDisk and adopted.
  if (!localstore::IsDamaged(db.error()) || !setAside(path_, db.error())) return db.error();
  return Engine::Open(path_, EngineOptions{std::chrono::seconds(1), 0600});
}

std::vector<uint64_t> Lbuf::dataFilesOnDisk() {
  // Splits path_ into directory and base name: "/x" lists "/", while a bare name lists the current
  // directory.
  std::string dir = ".", base = path_;
  if (auto slash = path_.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path_.substr(0, slash);
    base = path_.substr(slash + 1);
  }
  std::vector<uint64_t> out;
  auto names = fs_.List(dir);
  if (!names) {
    // On a listing failure nothing is adopted and Open goes on with the index alone.
    log::WithFields({{"path", dir}, {"err", names.error()}}).Error("event buffer: cannot list the data files");
    return out;
  }
  for (const auto& name : *names) {
    if (!name.starts_with(base + ".")) continue;
    std::string_view digits = std::string_view(name).substr(base.size() + 1);
    // Only base.N names count, N being 1 to 19 digits without a leading zero: "buf.db.12" gives
    // 12, while "buf.db.012", "buf.db.0" and set-aside names are skipped; 19 digits always fit in
    // uint64_t, so stoull cannot overflow.
    if (digits.empty() || digits.size() > 19 || digits[0] == '0') continue;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    out.push_back(std::stoull(std::string(digits)));
  }
  return out;
}

// A damaged file yields a null DbPtr rather than an error, and Open then drops it from the index
// whether or not the rename worked; any other open error is returned and fails Open.
Result<Lbuf::DbPtr> Lbuf::openData(uint64_t n) {
  const std::string path = dataPath(n);
  auto db = Engine::Open(path, EngineOptions{std::chrono::seconds(1), 0600});
  if (db) {
    auto read = (*db)->View([&](Tx& tx) -> Result<void> {
      KX_ASSIGN_OR_RETURN(bool exists, tx.BucketExists(bucketEvents));
      if (!exists) return Ok();
      // Counting walks the event bucket, so damage that opening alone misses shows up here.
      KX_TRY(tx.KeyCount(bucketEvents));
      return Ok();
    });
    if (read) return DbPtr(std::move(*db));
    (void)(*db)->Close();
    db = read.error();
  }
  if (!localstore::IsDamaged(db.error())) return db.error();
  (void)setAside(path, db.error());
  return DbPtr();
}

Result<void> Lbuf::Open() {
  // Undoes whatever Open has set up so far, so a failed Open leaves no store open.
  auto fail = [this](Error e) {
    closeAll();
    if (filesdb_) (void)filesdb_->Close();
    filesdb_.reset();
    return e;
  };
  KX_ASSIGN_OR_RETURN(filesdb_, openIndex());

  std::vector<uint64_t> listed;
  auto st = filesdb_->View([&](Tx& tx) -> Result<void> {
    KX_ASSIGN_OR_RETURN(bool exists, tx.BucketExists(bucketBufferFiles));
    if (!exists) return Ok();
    return tx.ForEach(bucketBufferFiles, [&](std::string_view key, std::string_view) -> Result<void> {
      uint64_t n;
      // Unparsable keys are skipped here; openIndex already treats them as damage.
      if (ParseU64Key(key, &n)) listed.push_back(n);
      return Ok();
    });
  });
  if (!st) return fail(st.error());

  // Data files the index does not name (it was damaged, or lost an update)
  // still hold events: take them in.
  std::vector<uint64_t> adopt;
  for (uint64_t n : dataFilesOnDisk()) {
    if (std::find(listed.begin(), listed.end(), n) == listed.end()) adopt.push_back(n);
  }
  if (!adopt.empty()) {
    st = filesdb_->Update([&](Tx& tx) -> Result<void> {
      KX_TRY(tx.CreateBucketIfNotExists(bucketBufferFiles));
      for (uint64_t n : adopt) KX_TRY(tx.Put(bucketBufferFiles, U64Key(n), ""));
      return Ok();
    });
    if (!st) return fail(st.error());
    for (uint64_t n : adopt) {
      log::WithFields({{"path", dataPath(n)}}).Warn("event buffer: adopted a data file the index did not list");
      listed.push_back(n);
    }
  }

  std::vector<uint64_t> dropped;
  for (uint64_t n : listed) {
    // Damaged files count too, so new numbers never reuse the number of a set-aside file.
    max_number_ = std::max(max_number_, n);
    auto db = openData(n);
    if (!db) return fail(db.error());
    if (!*db) {
      dropped.push_back(n);
      continue;
    }
    std::unique_lock lock(bufmtx_);
    bufdb_[n] = std::move(*db);
    // The largest number is the newest file, whatever the byte order of the
    // index keys (little-endian keys sort 256 before 255).
    if (n >= current_writer_) current_writer_ = n;
  }
  // All dropped files leave the index in one update.
  if (!dropped.empty()) {
    st = filesdb_->Update([&](Tx& tx) -> Result<void> {
      for (uint64_t n : dropped) KX_TRY(tx.Delete(bucketBufferFiles, U64Key(n)));
      return Ok();
    });
    if (!st) return fail(st.error());
  }
  bool empty;
  {
    std::shared_lock lock(bufmtx_);
    empty = bufdb_.empty();
  }
  // With no usable data file a new writer is made, so curdb finds one once Open returns.
  if (empty) {
    if (auto r = rotateBufDb(); !r) return fail(r.error());
  }
  open_ = true;
  // The thread starts only once every file is in place and open_ is set.
  cleanup_ = std::thread([this] { periodicCleanup(); });
  return Ok();
}

Result<void> Lbuf::rotateBufDb() {
  DbPtr db;
  uint64_t n = 0;
  KX_TRY(filesdb_->Update([&](Tx& tx) -> Result<void> {
    KX_TRY(tx.CreateBucketIfNotExists(bucketBufferFiles));
    // Past every number seen, adopted and set-aside files included.
    do {
      KX_ASSIGN_OR_RETURN(n, tx.NextSequence(bucketBufferFiles));
    } while (n <= max_number_);
    // With max_number_ 7 and the sequence at 3, the loop draws 4 through 8, so 8 is stored.
    KX_TRY(tx.Put(bucketBufferFiles, U64Key(n), ""));
    // The data file is opened inside the index update, so a failed open fails the whole update and
    // returns before bufdb_ or current_writer_ change.
    KX_ASSIGN_OR_RETURN(auto opened, Engine::Open(dataPath(n), EngineOptions{Duration(0), 0600}));
    db = DbPtr(std::move(opened));
    return Ok();
  }));
  max_number_ = n;
  std::unique_lock lock(bufmtx_);
  bufdb_[n] = db;
  current_writer_ = n;
  return Ok();
}

std::pair<Lbuf::DbPtr, uint64_t> Lbuf::curdb() {
  std::shared_lock lock(bufmtx_);
  auto it = bufdb_.find(current_writer_);
  // Gives a null pointer and 0 when no writer is open, as after Close.
  if (it == bufdb_.end()) return {nullptr, 0};
  return {it->second, it->first};
}

std::pair<Lbuf::DbPtr, uint64_t> Lbuf::oldestDb() {
  std::shared_lock lock(bufmtx_);
  if (bufdb_.empty()) return {nullptr, 0};
  // The first entry of bufdb_ is taken as the oldest file.
  return {bufdb_.begin()->second, bufdb_.begin()->first};
}

Lbuf::DbPtr Lbuf::dbByName(uint64_t n) {
  std::shared_lock lock(bufmtx_);
  auto it = bufdb_.find(n);
  return it == bufdb_.end() ? nullptr : it->second;
}

void Lbuf::removeDb(uint64_t n) {
  std::unique_lock lock(bufmtx_);
  auto it = bufdb_.find(n);
  if (it == bufdb_.end()) return;
  (void)it->second->Close();
  bufdb_.erase(it);
}

Result<void> Lbuf::AddEvent(const shconn::ClientMsg& msg) {
  // Encoded before any store is touched, so a message that cannot be encoded adds nothing.
  KX_ASSIGN_OR_RETURN(std::string line, msg.Bytes());
  auto [db, n] = curdb();
  if (!db) return Error("event buffer is not open");
  Result<void> st = db->Update([&](Tx& tx) -> Result<void> {
    KX_TRY(tx.CreateBucketIfNotExists(bucketEvents));
    // Ids come from the writer file's own sequence, so they are unique only within one file;
    // StoredMsg pairs each with its file number.
    KX_ASSIGN_OR_RETURN(uint64_t seq, tx.NextSequence(bucketEvents));
    return tx.Put(bucketEvents, U64Key(seq), line);
  });
  // Consumers are woken even when the write failed.
  waiter_.Update();
  return st;
}

Result<std::vector<StoredMsg>> Lbuf::Consume(const Context& ctx, int desired) {
  while (!ctx.Done()) {
    // The mark is read before the files, so an event added while reading makes Wait return at
    // once.
    int64_t mark = waiter_.Current();
    auto [db, n] = oldestDb();
    if (db) {
      std::vector<StoredMsg> msgs;
      auto st = db->View([&](Tx& tx) -> Result<void> {
        KX_ASSIGN_OR_RETURN(bool exists, tx.BucketExists(bucketEvents));
        if (!exists) return Ok();
        // A bad key or an undecodable message fails the whole call rather than being skipped.
        return tx.ForEach(
            bucketEvents,
            [&](std::string_view key, std::string_view value) -> Result<void> {
              uint64_t id;
              if (!ParseU64Key(key, &id)) return Errorf("event buffer: bad key of {} bytes", key.size());
              KX_ASSIGN_OR_RETURN(auto msg, shconn::Decode(value));
              msgs.push_back(StoredMsg{n, id, std::shared_ptr<shconn::ClientMsg>(std::move(msg))});
              return Ok();
            },
            size_t(std::max(desired, 0)));
      });
      if (!st) return st.error();
      // An oldest file without events makes the call wait even when newer files hold some; the
      // cleanup tick removes that file and bumps the watermark, so the next pass reads the next
      // file.
      if (!msgs.empty()) return msgs;
    }
    KX_TRY(waiter_.Wait(ctx, mark));
  }
  return *ctx.Err();
}

Result<void> Lbuf::Committed(const std::vector<StoredMsg>& msgs) {
  std::map<uint64_t, std::vector<uint64_t>> groups;
  // Grouping by file gives one transaction per file; ids of files already removed are skipped.
  for (const auto& m : msgs) groups[m.Db].push_back(m.Id);
  for (const auto& [n, ids] : groups) {
    DbPtr db = dbByName(n);
    if (!db) continue;
    KX_TRY(db->Update([&](Tx& tx) -> Result<void> {
      KX_TRY(tx.CreateBucketIfNotExists(bucketEvents));
      for (uint64_t id : ids) KX_TRY(tx.Delete(bucketEvents, U64Key(id)));
      return Ok();
    }));
  }
  return Ok();
}

void Lbuf::rotateIfLarge() {
  auto [db, n] = curdb();
  if (!db) return;
  std::string path = dataPath(n);
  struct stat st;
  // The size comes from stat on the real file system, not fs_; a failed stat skips rotation for
  // this tick.
  if (::stat(path.c_str(), &st) != 0) {
    log::WithField("path", path).WithField("err", PathError("stat", path, errno))
        .Error("stat on local buffer");
    return;
  }
  // The rotated-out file stays in bufdb_ and is drained by Consume before cleanupEmpty removes it.
  if (int64_t(st.st_size) <= rotate_size_.load()) return;
  log::WithField("size", int64_t(st.st_size)).WithField("path", path).Debug("rotating buffer db");
  if (auto r = rotateBufDb(); !r) log::WithField("err", r.error()).Error("rotate bufdb");
}

void Lbuf::cleanupEmpty() {
  auto [db, n] = oldestDb();
  {
    std::shared_lock lock(bufmtx_);
    // The writer is never removed and only the oldest file is checked, so at most one file goes
    // per tick.
    if (!db || n == current_writer_) return;
  }
  bool empty = false;
  auto st = db->View([&](Tx& tx) -> Result<void> {
    KX_ASSIGN_OR_RETURN(bool exists, tx.BucketExists(bucketEvents));
    // A file with no event bucket is kept, since empty stays false.
    if (!exists) return Ok();
    KX_ASSIGN_OR_RETURN(uint64_t count, tx.KeyCount(bucketEvents));
    empty = count == 0;
    return Ok();
  });
  if (!st) {
    log::WithField("db", n).WithField("err", st.error()).Error("failed to check for empty bufdb");
    return;
  }
  if (!empty) return;
  std::string path = dataPath(n);
  log::WithField("path", path).WithField("id", n).Debug("removing empty db");
  // The store is closed and dropped from bufdb_ before its file is removed; a failed index update
  // is only logged and the file is still removed.
  removeDb(n);
  auto idx = filesdb_->Update([&](Tx& tx) -> Result<void> {
    KX_TRY(tx.CreateBucketIfNotExists(bucketBufferFiles));
    return tx.Delete(bucketBufferFiles, U64Key(n));
  });
  if (!idx) log::WithField("path", path_).WithField("err", idx.error()).Error("failed to remove bufdb from index");
  if (auto rm = fs_.Remove(path); !rm) {
    log::WithField("path", path).WithField("id", n).WithField("err", rm.error()).Error("failed to remove buffer data file");
  }
}

void Lbuf::cleanupTick() {
  rotateIfLarge();
  cleanupEmpty();
  // Wakes consumers so one waiting on a file just removed moves on to the next.
  waiter_.Update();
}

// Ticks every five seconds while clock_.Sleep on quit_'s context returns true; Close cancels that
// context.
void Lbuf::periodicCleanup() {
  while (clock_.Sleep(quit_.first, std::chrono::seconds(5))) cleanupTick();
}

void Lbuf::closeAll() {
  std::unique_lock lock(bufmtx_);
  for (auto& [n, db] : bufdb_) (void)db->Close();
  bufdb_.clear();
}

Result<void> Lbuf::Close() {
  // The cleanup thread is cancelled and joined before the stores close, so no tick runs on a
  // closed file.
  quit_.second();
  if (cleanup_.joinable()) cleanup_.join();
  open_ = false;
  closeAll();
  if (!filesdb_) return Ok();
  return filesdb_->Close();
}

}  // namespace kx::lbuf

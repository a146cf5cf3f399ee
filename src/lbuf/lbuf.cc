#include "lbuf/lbuf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errorf.h"
#include "lib/log/logger.h"

namespace kx::lbuf {

using localstore::Engine;
using localstore::EngineOptions;
using localstore::ParseU64Key;
using localstore::Tx;
using localstore::U64Key;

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

Status waiter::Wait(const Context& ctx, int64_t c) {
  std::shared_ptr<Signal> sig;
  {
    std::lock_guard lock(mtx_);
    if (watermark_.load() != c) return Ok();
    if (!c_) c_ = std::make_shared<Signal>();
    sig = c_;
  }
  auto reg = ctx.OnDone([sig] {
    std::lock_guard l(sig->mu);
    sig->cv.notify_all();
  });
  std::unique_lock l(sig->mu);
  sig->cv.wait(l, [&] { return sig->closed || ctx.Done(); });
  if (sig->closed) return Ok();
  return *ctx.Err();
}

Lbuf::Lbuf(std::string path, Clock& clock)
    : path_(std::move(path)), clock_(clock), quit_(WithCancel(Context::Background())) {}

Lbuf::~Lbuf() {
  if (open_) (void)Close();
}

Status Lbuf::Open() {
  auto fail = [this](Error e) {
    closeAll();
    (void)filesdb_->Close();
    filesdb_.reset();
    return e;
  };
  KX_ASSIGN_OR_RETURN(filesdb_, Engine::Open(path_, EngineOptions{std::chrono::seconds(1), 0600}));

  std::vector<uint64_t> numbers;
  auto listed = filesdb_->View([&](Tx& tx) -> Status {
    KX_ASSIGN_OR_RETURN(bool exists, tx.BucketExists(bucketBufferFiles));
    if (!exists) return Ok();
    return tx.ForEach(bucketBufferFiles, [&](std::string_view key, std::string_view) -> Status {
      uint64_t n;
      if (!ParseU64Key(key, &n)) return Errorf("buffer index: bad key of {} bytes", key.size());
      numbers.push_back(n);
      return Ok();
    });
  });
  if (!listed) return fail(listed.error());

  for (uint64_t n : numbers) {
    auto db = Engine::Open(dataPath(n), EngineOptions{std::chrono::seconds(1), 0600});
    if (!db) return fail(db.error());
    std::unique_lock lock(bufmtx_);
    bufdb_[n] = DbPtr(std::move(*db));
    // The largest number is the newest file, whatever the byte order of the
    // index keys (little-endian keys sort 256 before 255).
    if (n >= current_writer_) current_writer_ = n;
  }
  bool empty;
  {
    std::shared_lock lock(bufmtx_);
    empty = bufdb_.empty();
  }
  if (empty) {
    if (auto st = rotateBufDb(); !st) return fail(st.error());
  }
  open_ = true;
  cleanup_ = std::thread([this] { periodicCleanup(); });
  return Ok();
}

Status Lbuf::rotateBufDb() {
  DbPtr db;
  uint64_t n = 0;
  KX_TRY(filesdb_->Update([&](Tx& tx) -> Status {
    KX_TRY(tx.CreateBucketIfNotExists(bucketBufferFiles));
    KX_ASSIGN_OR_RETURN(n, tx.NextSequence(bucketBufferFiles));
    KX_TRY(tx.Put(bucketBufferFiles, U64Key(n), ""));
    KX_ASSIGN_OR_RETURN(auto opened, Engine::Open(dataPath(n), EngineOptions{Duration(0), 0600}));
    db = DbPtr(std::move(opened));
    return Ok();
  }));
  std::unique_lock lock(bufmtx_);
  bufdb_[n] = db;
  current_writer_ = n;
  return Ok();
}

std::pair<Lbuf::DbPtr, uint64_t> Lbuf::curdb() {
  std::shared_lock lock(bufmtx_);
  auto it = bufdb_.find(current_writer_);
  if (it == bufdb_.end()) return {nullptr, 0};
  return {it->second, it->first};
}

std::pair<Lbuf::DbPtr, uint64_t> Lbuf::oldestDb() {
  std::shared_lock lock(bufmtx_);
  if (bufdb_.empty()) return {nullptr, 0};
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

Status Lbuf::AddEvent(const shconn::ClientMsg& msg) {
  KX_ASSIGN_OR_RETURN(std::string line, msg.Bytes());
  auto [db, n] = curdb();
  if (!db) return Error("event buffer is not open");
  Status st = db->Update([&](Tx& tx) -> Status {
    KX_TRY(tx.CreateBucketIfNotExists(bucketEvents));
    KX_ASSIGN_OR_RETURN(uint64_t seq, tx.NextSequence(bucketEvents));
    return tx.Put(bucketEvents, U64Key(seq), line);
  });
  waiter_.Update();
  return st;
}

Result<std::vector<StoredMsg>> Lbuf::Consume(const Context& ctx, int desired) {
  while (!ctx.Done()) {
    int64_t mark = waiter_.Current();
    auto [db, n] = oldestDb();
    if (db) {
      std::vector<StoredMsg> msgs;
      auto st = db->View([&](Tx& tx) -> Status {
        KX_ASSIGN_OR_RETURN(bool exists, tx.BucketExists(bucketEvents));
        if (!exists) return Ok();
        return tx.ForEach(
            bucketEvents,
            [&](std::string_view key, std::string_view value) -> Status {
              uint64_t id;
              if (!ParseU64Key(key, &id)) return Errorf("event buffer: bad key of {} bytes", key.size());
              KX_ASSIGN_OR_RETURN(auto msg, shconn::Decode(value));
              msgs.push_back(StoredMsg{n, id, std::shared_ptr<shconn::ClientMsg>(std::move(msg))});
              return Ok();
            },
            size_t(std::max(desired, 0)));
      });
      if (!st) return st.error();
      if (!msgs.empty()) return msgs;
    }
    KX_TRY(waiter_.Wait(ctx, mark));
  }
  return *ctx.Err();
}

Status Lbuf::Committed(const std::vector<StoredMsg>& msgs) {
  std::map<uint64_t, std::vector<uint64_t>> groups;
  for (const auto& m : msgs) groups[m.Db].push_back(m.Id);
  for (const auto& [n, ids] : groups) {
    DbPtr db = dbByName(n);
    if (!db) continue;
    KX_TRY(db->Update([&](Tx& tx) -> Status {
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
  if (::stat(path.c_str(), &st) != 0) {
    log::WithField("path", path).WithField("err", Errorf("stat {}: {}", path, std::strerror(errno)))
        .Error("stat on local buffer");
    return;
  }
  if (int64_t(st.st_size) <= rotateSize) return;
  log::WithField("size", int64_t(st.st_size)).WithField("path", path).Debug("rotating buffer db");
  if (auto r = rotateBufDb(); !r) log::WithField("err", r.error()).Error("rotate bufdb");
}

void Lbuf::cleanupEmpty() {
  auto [db, n] = oldestDb();
  {
    std::shared_lock lock(bufmtx_);
    if (!db || n == current_writer_) return;
  }
  bool empty = false;
  auto st = db->View([&](Tx& tx) -> Status {
    KX_ASSIGN_OR_RETURN(bool exists, tx.BucketExists(bucketEvents));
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
  removeDb(n);
  auto idx = filesdb_->Update([&](Tx& tx) -> Status {
    KX_TRY(tx.CreateBucketIfNotExists(bucketBufferFiles));
    return tx.Delete(bucketBufferFiles, U64Key(n));
  });
  if (!idx) log::WithField("path", path_).WithField("err", idx.error()).Error("failed to remove bufdb from index");
  if (::unlink(path.c_str()) != 0) {
    log::WithField("path", path)
        .WithField("id", n)
        .WithField("err", Errorf("remove {}: {}", path, std::strerror(errno)))
        .Error("failed to remove buffer data file");
  }
}

void Lbuf::cleanupTick() {
  rotateIfLarge();
  cleanupEmpty();
  waiter_.Update();
}

void Lbuf::periodicCleanup() {
  while (clock_.Sleep(quit_.first, std::chrono::seconds(5))) cleanupTick();
}

void Lbuf::closeAll() {
  std::unique_lock lock(bufmtx_);
  for (auto& [n, db] : bufdb_) (void)db->Close();
  bufdb_.clear();
}

Status Lbuf::Close() {
  quit_.second();
  if (cleanup_.joinable()) cleanup_.join();
  open_ = false;
  closeAll();
  if (!filesdb_) return Ok();
  return filesdb_->Close();
}

}  // namespace kx::lbuf

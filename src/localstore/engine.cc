/*
 * A bucketed key-value store kept in one SQLite file. Engine::Open makes the file with the
 * caller's mode and opens it in exclusive locking mode. It takes the write lock at once and
 * creates the buckets and kv tables in that first transaction, then holds the lock until Close.
 * View and Update run a callback inside a transaction under mu_ and hand it a Tx. Each Tx method
 * prepares a Stmt, checks writability and that the bucket exists, and maps SQLite failures to
 * Errors, marked DamagedFile when the file reports corruption.
 */
#include "localstore/engine.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/oserror.h"

namespace kx::localstore {

// Returned by Open when the exclusive lock can't be had within the busy timeout.
const Error kErrTimeout = Error::Sentinel("timeout");
// Returned by Tx calls that name a bucket missing from the buckets table; CreateBucketIfNotExists
// is the one that doesn't check.
const Error kErrBucketNotFound = Error::Sentinel("bucket not found");
// Returned by each mutating Tx call made inside View.
const Error kErrTxNotWritable = Error::Sentinel("tx not writable");

namespace {

// Reads the connection's last result code. Extended codes are off, so this is a primary code, and
// a corrupt or not-a-database file matches here and gets a DamagedFile payload.
Error Marked(sqlite3* db, Error e) {
  int code = db ? sqlite3_errcode(db) : SQLITE_OK;
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return std::move(e).WithPayload(DamagedFile{});
  return e;
}

// A null handle means sqlite3_open_v2 couldn't allocate one, hence the fixed message.
Error SqlError(sqlite3* db, std::string_view what) {
  return Marked(db, Error(fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : "out of memory")));
}

// One prepared statement, finalized on every way out.
class Stmt {
 public:
  // A failed prepare leaves s_ null; ok() reports it, and callers check ok() before binding.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr);
  }
  // Finalizing a null statement is a no-op, so a failed prepare needs no special case.
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Result<void> ok() const {
    if (rc_ != SQLITE_OK) return SqlError(db_, "prepare");
    return Ok();
  }
  // Every value is bound as a blob, and SQLITE_TRANSIENT makes SQLite copy it, so the view only
  // has to live through this call.
  Stmt& Bind(int i, std::string_view v) {
    // A null pointer would bind SQL NULL; an empty blob needs a real one.
    sqlite3_bind_blob(s_, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindInt(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(s_); }
  // A row counts as success too, so a statement that yields rows can run through Exec.
  Result<void> Exec(std::string_view what) {
    int rc = Step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return SqlError(db_, what);
    return Ok();
  }
  // SQLite returns a null pointer for a zero-length blob, which becomes an empty view; the view is
  // valid only until the next Step or the end of the Stmt.
  std::string_view Col(int i) {
    const void* p = sqlite3_column_blob(s_, i);
    int n = sqlite3_column_bytes(s_, i);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
  }
  int64_t ColInt(int i) { return sqlite3_column_int64(s_, i); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

// Runs whole scripts. SQLite's message buffer is freed here, with the handle's message used when
// SQLite gave none, and the SQL text leads the error.
Result<void> ExecSql(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return Marked(db, Error(fmt::format("{}: {}", sql, m)));
  }
  return Ok();
}

}  // namespace

// Eight bytes, least significant first: 1 becomes 01 followed by seven zero bytes, and 256 becomes
// 00 01 followed by six. ForEach orders keys bytewise, so 256 comes before 1.
std::string U64Key(uint64_t n) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return k;
}

// Inverse of U64Key; any length other than eight is rejected and *n is left untouched.
bool ParseU64Key(std::string_view key, uint64_t* n) {
  if (key.size() != 8) return false;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(key[i]);
  *n = v;
  return true;
}

// Writability is fixed when Run starts: Update gives a writable Tx, View a read-only one.
Result<void> Tx::RequireWritable() const {
  if (!writable_) return kErrTxNotWritable;
  return Ok();
}

// A step result that is neither row nor done is returned as an SQL error.
Result<bool> Tx::BucketExists(std::string_view bucket) {
  Stmt s(db_, "SELECT 1 FROM buckets WHERE name = ?");
  KX_TRY(s.ok());
  s.Bind(1, bucket);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SqlError(db_, "bucket lookup");
}

Result<void> Tx::RequireBucket(std::string_view bucket) {
  KX_ASSIGN_OR_RETURN(bool exists, BucketExists(bucket));
  if (!exists) return kErrBucketNotFound;
  return Ok();
}

// INSERT OR IGNORE leaves an existing bucket, its keys and its sequence as they are, and a new
// bucket starts at sequence 0; an empty name is refused.
Result<void> Tx::CreateBucketIfNotExists(std::string_view bucket) {
  KX_TRY(RequireWritable());
  if (bucket.empty()) return Error("bucket name required");
  Stmt s(db_, "INSERT OR IGNORE INTO buckets(name, seq) VALUES(?, 0)");
  KX_TRY(s.ok());
  return s.Bind(1, bucket).Exec("create bucket");
}

// Keys go first, then the bucket row, both in the caller's transaction, so if the second fails
// Run's rollback undoes the first.
Result<void> Tx::DeleteBucket(std::string_view bucket) {
  KX_TRY(RequireWritable());
  KX_TRY(RequireBucket(bucket));
  Stmt kv(db_, "DELETE FROM kv WHERE bucket = ?");
  KX_TRY(kv.ok());
  KX_TRY(kv.Bind(1, bucket).Exec("delete bucket keys"));
  Stmt b(db_, "DELETE FROM buckets WHERE name = ?");
  KX_TRY(b.ok());
  return b.Bind(1, bucket).Exec("delete bucket");
}

// Three outcomes: a missing bucket gives kErrBucketNotFound, a missing key an empty optional, and
// otherwise a copy of the value.
Result<std::optional<std::string>> Tx::Get(std::string_view bucket, std::string_view key) {
  KX_TRY(RequireBucket(bucket));
  Stmt s(db_, "SELECT value FROM kv WHERE bucket = ? AND key = ?");
  KX_TRY(s.ok());
  s.Bind(1, bucket).Bind(2, key);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(std::string(s.Col(0)));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return SqlError(db_, "get");
}

// REPLACE overwrites the value of a key that already exists.
Result<void> Tx::Put(std::string_view bucket, std::string_view key, std::string_view value) {
  KX_TRY(RequireWritable());
  KX_TRY(RequireBucket(bucket));
  Stmt s(db_, "INSERT OR REPLACE INTO kv(bucket, key, value) VALUES(?, ?, ?)");
  KX_TRY(s.ok());
  return s.Bind(1, bucket).Bind(2, key).Bind(3, value).Exec("put");
}

// Deleting a key that isn't there still succeeds.
Result<void> Tx::Delete(std::string_view bucket, std::string_view key) {
  KX_TRY(RequireWritable());
  KX_TRY(RequireBucket(bucket));
  Stmt s(db_, "DELETE FROM kv WHERE bucket = ? AND key = ?");
  KX_TRY(s.ok());
  return s.Bind(1, bucket).Bind(2, key).Exec("delete");
}

// Keys come in bytewise order, and limit 0 binds -1, which SQLite reads as no limit. The views
// passed to fn are valid only during that call, and the first error fn returns ends the loop and
// is returned.
Result<void> Tx::ForEach(std::string_view bucket,
                   const std::function<Result<void>(std::string_view, std::string_view)>& fn,
                   size_t limit) {
  KX_TRY(RequireBucket(bucket));
  Stmt s(db_, "SELECT key, value FROM kv WHERE bucket = ? ORDER BY key LIMIT ?");
  KX_TRY(s.ok());
  s.Bind(1, bucket).BindInt(2, limit == 0 ? -1 : static_cast<int64_t>(limit));
  for (;;) {
    int rc = s.Step();
    if (rc == SQLITE_DONE) return Ok();
    if (rc != SQLITE_ROW) return SqlError(db_, "iterate");
    KX_TRY(fn(s.Col(0), s.Col(1)));
  }
}

// count(*) always yields one row, so anything else is an error.
Result<uint64_t> Tx::KeyCount(std::string_view bucket) {
  KX_TRY(RequireBucket(bucket));
  Stmt s(db_, "SELECT count(*) FROM kv WHERE bucket = ?");
  KX_TRY(s.ok());
  s.Bind(1, bucket);
  if (s.Step() != SQLITE_ROW) return SqlError(db_, "count");
  return static_cast<uint64_t>(s.ColInt(0));
}

// Increments, then reads back: the first call on a new bucket returns 1, the next returns 2.
Result<uint64_t> Tx::NextSequence(std::string_view bucket) {
  KX_TRY(RequireWritable());
  KX_TRY(RequireBucket(bucket));
  Stmt u(db_, "UPDATE buckets SET seq = seq + 1 WHERE name = ?");
  KX_TRY(u.ok());
  KX_TRY(u.Bind(1, bucket).Exec("next sequence"));
  return Sequence(bucket);
}

// Makes no writability check, so a View may call it; a missing bucket row gives
// kErrBucketNotFound.
Result<uint64_t> Tx::Sequence(std::string_view bucket) {
  Stmt s(db_, "SELECT seq FROM buckets WHERE name = ?");
  KX_TRY(s.ok());
  s.Bind(1, bucket);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return static_cast<uint64_t>(s.ColInt(0));
  if (rc == SQLITE_DONE) return kErrBucketNotFound;
  return SqlError(db_, "sequence");
}

Result<std::unique_ptr<Engine>> Engine::Open(const std::string& path, EngineOptions opts) {
  // SQLite would create the file with its own mode; make it with ours first.
  // Only a file we create is opened here: closing another descriptor of a
  // file this process already holds would drop the process's POSIX locks on it.
  FileSystem& fs = opts.fs ? *opts.fs : DefaultFileSystem();
  if (auto f = fs.Open(path, O_RDWR | O_CREAT | O_EXCL, opts.mode)) {
    KX_TRY((*f)->Close());
  } else if (!IsExist(f.error())) {
    return f.error();
  }

  sqlite3* db = nullptr;
  // SQLITE_OPEN_CREATE is not passed, so the file made above must already be there; FULLMUTEX
  // serializes use of the handle across threads.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SqlError(db, fmt::format("open {}", path));
    // The handle can be non-null even on failure, so it is closed after its message has been
    // taken.
    sqlite3_close_v2(db);
    return e;
  }
  auto fail = [&](Error e) -> Result<std::unique_ptr<Engine>> {
    sqlite3_close_v2(db);
    return e;
  };
  // The busy wait in milliseconds: 1.5 s gives 1500, zero or less waits INT_MAX ms, and longer
  // values are clamped to INT_MAX.
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts.lock_timeout).count();
  sqlite3_busy_timeout(db, opts.lock_timeout <= Duration(0) ? INT_MAX : static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
  // Primary result codes only, so rc and sqlite3_errcode compare directly with SQLITE_BUSY,
  // SQLITE_CORRUPT and the like.
  sqlite3_extended_result_codes(db, 0);
  if (auto s = ExecSql(db, "PRAGMA locking_mode=EXCLUSIVE"); !s) return fail(s.error());
  // Taking the write lock now, and keeping it (exclusive mode) until Close,
  // is what makes a second opener wait and time out.
  rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  // Busy or locked after the timeout means another connection holds the file.
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return fail(kErrTimeout);
  if (rc != SQLITE_OK) return fail(SqlError(db, fmt::format("lock {}", path)));
  // Tables are created on first use and left as they are afterwards; the COMMIT in the same script
  // ends the transaction begun above.
  Result<void> s = ExecSql(db,
                     "CREATE TABLE IF NOT EXISTS buckets(name BLOB PRIMARY KEY, seq INTEGER NOT NULL);"
                     "CREATE TABLE IF NOT EXISTS kv(bucket BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
                     " PRIMARY KEY(bucket, key)) WITHOUT ROWID;"
                     "COMMIT");
  if (!s) {
    (void)ExecSql(db, "ROLLBACK");
    return fail(s.error().Wrap(fmt::format("open {}", path)));
  }
  return std::unique_ptr<Engine>(new Engine(path, db));
}

// Errors from closing are dropped here; call Close to see them.
Engine::~Engine() { (void)Close(); }

Result<void> Engine::Close() {
  std::lock_guard l(mu_);
  // A second Close returns Ok.
  if (!db_) return Ok();
  int rc = sqlite3_close_v2(db_);
  sqlite3* db = db_;
  // db_ is cleared whatever the outcome, so the handle is never used again through the Engine.
  db_ = nullptr;
  if (rc != SQLITE_OK) return SqlError(db, "close");
  return Ok();
}

// mu_ is held for the whole callback, so transactions on one Engine run one at a time.
Result<void> Engine::Run(bool writable, const std::function<Result<void>(Tx&)>& fn) {
  std::lock_guard l(mu_);
  if (!db_) return Error("database not open");
  // IMMEDIATE takes the write lock at the start of an update; a read begins deferred.
  if (auto s = ExecSql(db_, writable ? "BEGIN IMMEDIATE" : "BEGIN"); !s) return s;
  Tx tx(db_, writable);
  Result<void> result = fn(tx);
  // A failed callback is undone, and a read-only one is rolled back since it has nothing to
  // commit; either way the callback's result is returned and a rollback failure is ignored.
  if (!result || !writable) {
    (void)ExecSql(db_, "ROLLBACK");
    return result;
  }
  // If COMMIT fails, the transaction is rolled back and the commit error returned.
  if (auto s = ExecSql(db_, "COMMIT"); !s) {
    (void)ExecSql(db_, "ROLLBACK");
    return s;
  }
  return Ok();
}

Result<void> Engine::View(const std::function<Result<void>(Tx&)>& fn) { return Run(false, fn); }
Result<void> Engine::Update(const std::function<Result<void>(Tx&)>& fn) { return Run(true, fn); }

}  // namespace kx::localstore
